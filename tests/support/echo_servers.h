#pragma once
// Echo servers on loopback TCP and on a Unix socket for tunnel and mapping tests: each
// connection gets back what it sends and, once its client ends its side, the trailer
// before the server closes (proof that the other direction outlived a half-close).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace support {

class EchoServers {
 public:
  static constexpr std::string_view kTrailer = "bye";

  explicit EchoServers(const std::filesystem::path& sock) {
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(tcp_, reinterpret_cast<sockaddr*>(&sa), len), 0);
    ::getsockname(tcp_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    unix_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un su{};
    su.sun_family = AF_UNIX;
    std::strncpy(su.sun_path, sock.c_str(), sizeof su.sun_path - 1);
    EXPECT_EQ(::bind(unix_, reinterpret_cast<sockaddr*>(&su), sizeof su), 0);
    unix_target_ = sock.string();
    for (int fd : {tcp_, unix_}) {
      ::listen(fd, 64);
      accepters_.emplace_back([this, fd] { accept_loop(fd); });
    }
  }
  ~EchoServers() {
    for (int fd : {tcp_, unix_}) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : accepters_) t.join();
    std::lock_guard lock(mu_);
    for (auto& t : conns_) t.join();
    ::close(tcp_);
    ::close(unix_);
  }
  EchoServers(const EchoServers&) = delete;
  EchoServers& operator=(const EchoServers&) = delete;

  std::uint16_t port() const { return port_; }
  std::string tcp_target() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& unix_target() const { return unix_target_; }

 private:
  void accept_loop(int fd) {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      conns_.emplace_back([c] {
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
      });
    }
  }

  int tcp_ = -1, unix_ = -1;
  std::uint16_t port_ = 0;
  std::string unix_target_;
  std::vector<std::thread> accepters_;
  std::mutex mu_;
  std::vector<std::thread> conns_;  // guarded by mu_
};

}  // namespace support
