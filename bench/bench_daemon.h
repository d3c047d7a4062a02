#pragma once
// A private quarnd for a benchmark run, and handshaked connections to its control socket.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proto/frame.h"
#include "proto/handshake.h"
#include "proto/record.h"
#include "proto/stream.h"
#include "support/ports.h"

namespace bench {

// The quarnd under test: QUARND_BENCH_BIN when set (to compare two builds in one
// checkout), else the one built beside the benchmarks.
inline const char* quarnd_bin() {
  const char* env = std::getenv("QUARND_BENCH_BIN");
  return env && *env ? env : QUARND_BIN;
}

inline std::filesystem::path new_scratch_dir() {
  char tmpl[] = "/tmp/quarnd-bench-XXXXXX";
  return std::filesystem::path(::mkdtemp(tmpl));
}

// quarnd rooted in `dir` with only `env` as its environment; killed, and `dir` removed,
// on destruction.
class Daemon {
 public:
  Daemon(std::filesystem::path dir, std::vector<std::string> env) : dir_(std::move(dir)) {
    std::string root = (dir_ / "root").string();
    env.push_back("QUARN_AUTO_UPDATE=0");  // a benchmark reaches nothing off the machine
    const char* bin = quarnd_bin();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const char* argv[] = {bin, "--root", root.c_str(), "--no-relay", nullptr};
      ::execve(bin, const_cast<char* const*>(argv), envp.data());
      ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    struct stat st {};
    while (std::chrono::steady_clock::now() < deadline &&
           !(::lstat(socket().c_str(), &st) == 0 && (st.st_mode & 0777) == 0600 &&
             support::unix_listening(socket().native()))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~Daemon() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  std::filesystem::path socket() const { return dir_ / "root" / "node" / "daemon.sock"; }
  pid_t pid() const { return pid_; }
  long threads() const { return status_field("Threads:"); }
  long rss_kb() const { return status_field("VmRSS:"); }

 private:
  long status_field(std::string_view key) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    }
    return -1;
  }

 public:

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

// Connects `fd` to the control socket at `path` and completes the Hello exchange.
inline bool connect_and_greet(int fd, const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
  stream::FdStream s(fd);
  auto hello = record::encode(handshake::hello(static_cast<std::uint32_t>(::getpid())));
  return frame::write_frame(s, Tag::Hello, hello) && frame::read_frame(s);
}

// A handshaked control connection reading through a buffer, so a frame costs one read of
// the socket, as a terminal's read does.
class FrameConn {
 public:
  explicit FrameConn(const std::filesystem::path& socket)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)), s_(fd_), ok_(connect_and_greet(fd_, socket)) {}
  ~FrameConn() { ::close(fd_); }
  FrameConn(const FrameConn&) = delete;
  FrameConn& operator=(const FrameConn&) = delete;
  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  bool send(Tag tag, std::span<const std::uint8_t> body) { return frame::write_frame(s_, tag, body).has_value(); }
  bool send(Tag tag, const std::string& body) {
    return send(tag, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  }
  std::optional<Frame> recv() {
    auto f = frame::read_frame(in_);
    return f ? std::optional<Frame>(std::move(*f)) : std::nullopt;
  }

 private:
  int fd_;
  stream::FdStream s_;
  stream::BufferedReader in_{s_};
  bool ok_;
};

}  // namespace bench
