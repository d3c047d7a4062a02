#pragma once
// Servers on loopback TCP and on a Unix socket for tunnel and mapping tests. The echo
// servers give each connection back what it sends and, once its client ends its side, the
// trailer before the server closes (proof that the other direction outlived a half-close).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ports.h"

namespace support {

// Listeners on loopback TCP and on a Unix socket; each connection is served by `serve` on
// a thread of its own (it owns the descriptor). Joined at destruction.
class Servers {
 public:
  Servers(const std::filesystem::path& sock, std::function<void(int)> serve) : serve_(std::move(serve)) {
    tcp_ = listen_loopback(port_, 128);
    EXPECT_GE(tcp_, 0);
    tcp_target_ = "127.0.0.1:" + std::to_string(port_);
    unix_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un su{};
    su.sun_family = AF_UNIX;
    std::strncpy(su.sun_path, sock.c_str(), sizeof su.sun_path - 1);
    EXPECT_EQ(::bind(unix_, reinterpret_cast<sockaddr*>(&su), sizeof su), 0);
    EXPECT_EQ(::listen(unix_, 128), 0);
    unix_target_ = sock.string();
    for (int fd : {tcp_, unix_}) accepters_.emplace_back([this, fd] { accept_loop(fd); });
  }
  ~Servers() {
    for (int fd : {tcp_, unix_}) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : accepters_) t.join();
    std::lock_guard lock(mu_);
    for (auto& t : conns_) t.join();
    ::close(tcp_);
    ::close(unix_);
  }
  Servers(const Servers&) = delete;
  Servers& operator=(const Servers&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& tcp_target() const { return tcp_target_; }
  const std::string& unix_target() const { return unix_target_; }

 private:
  void accept_loop(int fd) {
    for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, c] { serve_(c); });
    }
  }

  std::function<void(int)> serve_;
  int tcp_ = -1, unix_ = -1;
  std::uint16_t port_ = 0;
  std::string tcp_target_, unix_target_;
  std::vector<std::thread> accepters_;
  std::mutex mu_;
  std::vector<std::thread> conns_;  // guarded by mu_
};

class EchoServers : public Servers {
 public:
  static constexpr std::string_view kTrailer = "bye";

  explicit EchoServers(const std::filesystem::path& sock) : Servers(sock, echo) {}

 private:
  static void echo(int c) {
    std::array<char, 65536> buf;
    for (;;) {
      ssize_t n = ::read(c, buf.data(), buf.size());
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(c, buf.data() + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) break;
        off += w;
      }
    }
    ::send(c, kTrailer.data(), kTrailer.size(), MSG_NOSIGNAL);
    ::close(c);
  }
};

}  // namespace support
