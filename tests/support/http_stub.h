#pragma once
// A loopback HTTP/1.1 server for one test: records each request and answers every one
// with the status and body the test set, or with replies scripted for its path (or never
// answers, when told to stall; or answers late, when held). Serves connections one at a
// time on its own thread and stops when destroyed. Speaks plain HTTP, or another layer
// (TLS, tls_stub.h) given as a Transport.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace support {

// The byte layer of one accepted connection.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::string scheme() const = 0;
  // Starts a connection on fd (a handshake, for instance); false drops it.
  virtual bool open(int fd) = 0;
  // Bytes already received and buffered above the socket.
  virtual bool pending() = 0;
  virtual ssize_t recv(char* buf, std::size_t n) = 0;
  virtual ssize_t send(const char* buf, std::size_t n) = 0;
  // Ends the connection before fd is closed.
  virtual void close() = 0;
};

class PlainTransport : public Transport {
 public:
  std::string scheme() const override { return "http"; }
  bool open(int fd) override {
    fd_ = fd;
    return true;
  }
  bool pending() override { return false; }
  ssize_t recv(char* buf, std::size_t n) override { return ::read(fd_, buf, n); }
  ssize_t send(const char* buf, std::size_t n) override { return ::send(fd_, buf, n, MSG_NOSIGNAL); }
  void close() override {}

 private:
  int fd_ = -1;
};

class HttpStub {
 public:
  struct Request {
    std::string line;  // "GET /path HTTP/1.1"
    std::string head;  // request line and headers
    std::string body;
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::string> headers;  // extra header lines ("Location: ...")
    long declared_length = -1;         // Content-Length to claim instead of the body's (a cut-off body)
    // How the reply goes out: whole; the status line and then nothing; or one byte per
    // `gap` from the start of the head or of the body.
    enum class Pace { Whole, StatusThenStall, TrickleHead, TrickleBody } pace = Pace::Whole;
    std::chrono::milliseconds gap{100};
    bool held = false;  // sent only once release() is called after the request came
    // When set, the body goes out chunked and this many trailer lines of about 1 KiB follow
    // its last chunk; kEndless: until the client leaves.
    std::optional<std::size_t> trailer_lines;
    static constexpr std::size_t kEndless = SIZE_MAX;
  };

  explicit HttpStub(std::unique_ptr<Transport> transport = std::make_unique<PlainTransport>())
      : transport_(std::move(transport)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpStub() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    released_.notify_all();
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  std::string url() const { return transport_->scheme() + "://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  void reply(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Answers requests for `path` (the request target up to any "?") with `replies` in
  // turn, the last one again from then on; other paths keep the common reply.
  void route(std::string path, std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    routes_[std::move(path)] = std::deque<Reply>(replies.begin(), replies.end());
  }
  // Records requests from now on but answers none of them.
  void stall() { stall_ = true; }
  // Records requests from now on and answers each only once release() is called.
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
      ++releases_;
    }
    released_.notify_all();
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Waits for fd to become readable; false once the stub is being destroyed.
  bool wait(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return ::poll(p, 2, -1) > 0 && !(p[1].revents & POLLIN);
  }
  bool read_more(int c, std::string& in) {
    char buf[65536];
    if (!transport_->pending() && !wait(c)) return false;
    const ssize_t n = transport_->recv(buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // "POST /v1/x?y HTTP/1.1" gives "/v1/x".
  static std::string target_path(const std::string& line) {
    const std::size_t from = line.find(' ') + 1;
    const std::size_t to = line.find_first_of(" ?", from);
    return line.substr(from, to == std::string::npos ? std::string::npos : to - from);
  }

  void serve() {
    while (wait(fd_)) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (transport_->open(c)) {
        handle(c);
        transport_->close();
      }
      ::close(c);
    }
  }

  void handle(int c) {
    std::string in;
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(c, in)) return;
    }
    std::string head = in.substr(0, end);
    std::string lower = head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::size_t length = 0;
    if (auto at = lower.find("content-length:"); at != std::string::npos) {
      length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
    }
    while (in.size() < end + 4 + length) {
      if (!read_more(c, in)) return;
    }
    std::string out;
    Reply::Pace pace = Reply::Pace::Whole;
    std::chrono::milliseconds gap{0};
    std::size_t head_size = 0;
    std::size_t trailers = 0;
    {
      std::unique_lock lock(mu_);
      std::string line = head.substr(0, head.find("\r\n"));
      Reply r{status_, body_};
      if (auto route = routes_.find(target_path(line)); route != routes_.end() && !route->second.empty()) {
        r = route->second.front();
        if (route->second.size() > 1) route->second.pop_front();
      }
      requests_.push_back({std::move(line), head, in.substr(end + 4, length)});
      const std::size_t length = r.declared_length >= 0 ? static_cast<std::size_t>(r.declared_length) : r.body.size();
      out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n";
      out += r.trailer_lines ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(length) + "\r\n";
      for (const auto& h : r.headers) out += h + "\r\n";
      out += "Connection: close\r\n\r\n";
      head_size = out.size();
      if (r.trailer_lines) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", r.body.size());
        out += size + r.body + "\r\n0\r\n";
        trailers = *r.trailer_lines;
      } else {
        out += r.body;
      }
      pace = r.pace;
      gap = r.gap;
      const std::uint64_t releases = releases_;
      released_.wait(lock, [&] { return (!held_ && (!r.held || releases_ != releases)) || stopping_; });
      if (stopping_) return;
    }
    if (stall_) {
      wait(-1);  // poll ignores a negative fd: only the stub's end wakes this
      return;
    }
    std::size_t whole = out.size();  // sent at once, then the rest byte by byte
    switch (pace) {
      case Reply::Pace::Whole: break;
      case Reply::Pace::StatusThenStall: whole = out.find("\r\n") + 2; break;
      case Reply::Pace::TrickleHead: whole = 0; break;
      case Reply::Pace::TrickleBody: whole = head_size; break;
    }
    if (!send_all(std::string_view(out).substr(0, whole))) return;
    if (trailers != 0) {
      const std::string line = "X-Trailer: " + std::string(1000, 't') + "\r\n";
      for (std::size_t sent = 0; sent < trailers; ++sent) {
        if (pause(std::chrono::milliseconds(0)) || !send_all(line)) return;
      }
      send_all("\r\n");
      return;
    }
    if (pace == Reply::Pace::StatusThenStall) {
      // Until the client gives up, so that the next connection is served.
      char buf[256];
      while (wait(c) && transport_->recv(buf, sizeof buf) > 0) {
      }
      return;
    }
    for (std::size_t i = whole; i < out.size(); ++i) {
      if (pause(gap) || !send_all(std::string_view(out).substr(i, 1))) return;
    }
  }

  bool send_all(std::string_view bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = transport_->send(bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Waits for `gap`; true when the stub is being destroyed meanwhile.
  bool pause(std::chrono::milliseconds gap) {
    pollfd p{stop_[0], POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(gap.count())) > 0;
  }

  const std::unique_ptr<Transport> transport_;  // used by the serving thread only
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stall_{false};
  std::mutex mu_;
  std::condition_variable released_;
  int status_ = 200;                              // guarded by mu_
  std::string body_;                              // guarded by mu_
  std::map<std::string, std::deque<Reply>> routes_;  // guarded by mu_
  bool held_ = false;                             // guarded by mu_
  std::uint64_t releases_ = 0;                    // guarded by mu_
  bool stopping_ = false;                         // guarded by mu_
  std::vector<Request> requests_;                 // guarded by mu_
};

}  // namespace support
