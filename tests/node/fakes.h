#pragma once
// Stand-ins for what the command line talks to: a scripted daemon on a Unix socket and a
// loopback HTTP server for the control plane. Each serves on its own thread and stops
// when destroyed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proto/frame.h"
#include "proto/record.h"
#include "proto/stream.h"

namespace fakes {

// Listens on `fd` until stopped; runs `on_conn` for each accepted connection in turn.
class Acceptor {
 public:
  Acceptor(int fd, std::function<void(int)> on_conn) : fd_(fd), on_conn_(std::move(on_conn)) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) std::abort();
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN)) return;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++connections_;
        on_conn_(c);
        ::close(c);
      }
    });
  }
  ~Acceptor() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;
  int connections() const { return connections_; }

 private:
  const int fd_;
  const std::function<void(int)> on_conn_;
  int stop_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A daemon that runs `script` on every connection, then closes it.
class Daemon {
 public:
  using Script = std::function<void(int fd)>;

  Daemon(const std::filesystem::path& path, Script script) : acceptor_(listen_at(path), std::move(script)) {}
  int connections() const { return acceptor_.connections(); }

  static Frame read(int fd) {
    stream::FdStream in(fd);
    auto f = frame::read_frame(in);
    return f ? std::move(*f) : Frame{Tag::Error, {}};
  }
  static void write(int fd, Tag tag, std::string_view body) {
    stream::FdStream out(fd);
    (void)frame::write_frame(out, tag, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  }
  static void write_raw(int fd, std::string_view bytes) { (void)!::write(fd, bytes.data(), bytes.size()); }
  // Reads the Hello and accepts it with the given protocol version.
  static void greet(int fd, std::uint32_t proto = 4) {
    read(fd);
    write(fd, Tag::HelloOk,
          "{\"id\":1,\"proto\":" + std::to_string(proto) + ",\"daemonPid\":1,\"sessionCount\":0}");
  }
  // Greets, reads one request and answers it with one frame.
  static Script answer(Tag tag, std::string body) {
    return [tag, body](int fd) {
      greet(fd);
      read(fd);
      write(fd, tag, body);
    };
  }

 private:
  static int listen_at(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) std::abort();
    return fd;
  }

  Acceptor acceptor_;
};

// A loopback HTTP/1.1 server that records each request and answers with the reply set.
class Http {
 public:
  struct Request {
    std::string head;
    std::string body;
  };

  Http() : acceptor_(listen_loopback(port_), [this](int c) { handle(c); }) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void reply(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  static int listen_loopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port = ntohs(addr.sin_port);
    return fd;
  }

  void handle(int c) {
    std::string in;
    char buf[65536];
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    Request req{in.substr(0, head_end), in.substr(head_end + 4)};
    std::string lower = req.head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::size_t length = 0;
    if (auto at = lower.find("content-length:"); at != std::string::npos) {
      length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
    }
    while (req.body.size() < length) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    std::string out;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      out = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " + std::to_string(body_.size()) +
            "\r\nConnection: close\r\n\r\n" + body_;
    }
    (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }

  std::uint16_t port_ = 0;
  std::mutex mu_;
  int status_ = 200;               // guarded by mu_
  std::string body_;               // guarded by mu_
  std::vector<Request> requests_;  // guarded by mu_
  Acceptor acceptor_;              // last: serves only once the fields above exist
};

}  // namespace fakes
