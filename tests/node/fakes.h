#pragma once
// A stand-in for the daemon the command line talks to: a scripted server on a Unix
// socket that serves on its own thread and stops when destroyed. The control plane's
// stand-in is support/http_stub.h.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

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

}  // namespace fakes
