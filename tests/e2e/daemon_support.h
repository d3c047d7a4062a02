#pragma once
// A private quarnd for end-to-end tests: its own HOME, root and socket under a fresh
// temporary directory, started from the built binary and killed at the end.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/frame.h"
#include "proto/messages.h"

namespace e2e {

using namespace std::chrono_literals;

struct Exit {
  int status = -1;  // exit status, or -1 when killed by a signal or still running
  std::string err;  // everything written to standard error
};

// The whole file ("" when it cannot be read).
std::string slurp(const std::filesystem::path& p);
// Polls `cond` every 20 ms until it holds or the limit passes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s);

// Waits for the child `pid` to end and gives its wait status; one still running after
// `limit` is killed (SIGKILL) and the test fails with "{what} did not end".
int wait_child(pid_t pid, std::string_view what, std::chrono::milliseconds limit = 20s);

// Deterministic bytes that do not compress, so a link's compression cannot shrink them.
std::string noise(std::size_t n, std::uint64_t seed);

class Daemon {
 public:
  // A fresh temporary directory; nothing runs yet.
  Daemon();
  ~Daemon();  // kills every process it started and removes the directory
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Gives the daemons started later NAME=value, ahead of the inherited environment.
  void set_env(const std::string& name, const std::string& value) { extra_env_.push_back(name + "=" + value); }
  // Starts this executable instead of the built quarnd (a copy that may replace itself).
  void set_program(const std::filesystem::path& program) { program_ = program.string(); }
  // Daemons started later inherit fd as descriptor 3, left open across exec, as a careless
  // parent would leave one; fd stays the caller's.
  void pass_descriptor(int fd) { passed_fd_ = fd; }
  // Daemons started later write standard error into fd (a pipe of the test's, say; it
  // stays the caller's) instead of their file, which stderr_text and wait_exit then miss.
  void set_stderr(int fd) { stderr_fd_ = fd; }
  // Daemons started later run as this user (a second local user's), their directory
  // given to it first; the test itself stays root.
  void run_as(uid_t uid, gid_t gid) { user_ = std::pair{uid, gid}; }
  // Runs in the child of later starts just before the exec, after the streams, umask and
  // user are set: what an unusual parent leaves a daemon (a closed stream, an ignored or
  // blocked signal, a limit, a working directory). Exec-safe calls only.
  void set_inherit(std::function<void()> setup) { inherit_ = std::move(setup); }
  // The serve options of daemons started later ({"--no-relay"} until set).
  void set_serve_args(std::vector<std::string> args) { serve_args_ = std::move(args); }
  // Starts `quarnd --root <dir>/root` with the serve options and `umask`; returns its pid.
  // Auto-update is off unless set_env switches it on. The daemon leads a process group of
  // its own and is killed when the calling thread ends.
  pid_t start(mode_t umask = 022);
  // start(), then waits until the socket accepts a connection.
  pid_t start_serving(mode_t umask = 022);
  // Waits up to `timeout` for `pid` to exit.
  std::optional<Exit> wait_exit(pid_t pid, std::chrono::milliseconds timeout);
  // Waits up to `timeout` until `pid` is stopped: every one of its threads, not only the
  // signal's (kill() returns before a SIGSTOP reaches the others, which may still run).
  bool wait_stopped(pid_t pid, std::chrono::milliseconds timeout);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path node_root() const { return dir_ / "root" / "node"; }
  std::filesystem::path socket() const { return node_root() / "daemon.sock"; }
  // Everything the daemon started as child `index` wrote to standard error so far.
  std::string stderr_text(std::size_t index = 0) const;
  // Every daily log file of the root, concatenated (the panic log left out).
  std::string log_files() const;

 private:
  struct Child {
    pid_t pid;
    std::filesystem::path err_path;
    bool reaped = false;
  };
  std::filesystem::path dir_;
  std::vector<Child> children_;
  std::vector<std::string> extra_env_;
  std::string program_ = QUARND_BIN;
  std::vector<std::string> serve_args_{"--no-relay"};
  int passed_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<std::pair<uid_t, gid_t>> user_;
  std::function<void()> inherit_;
};

// A client connection with a receive time-out, so a missing reply fails the test.
class Client {
 public:
  explicit Client(const std::filesystem::path& socket, std::chrono::milliseconds timeout = 5s);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(Tag tag, std::string_view body);
  void send_raw(std::span<const std::uint8_t> bytes);
  io_error::Result<Frame> recv();
  // True when bytes arrive within `timeout`.
  bool readable(std::chrono::milliseconds timeout);
  // Hello, then the HelloOk it answers.
  HelloOk handshake();
  // True when the daemon closed the connection (end of stream) before the time-out.
  bool closed_by_daemon();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Body text of a frame.
std::string text(const Frame& f);

// The ErrorReply a frame carries (fails the test when it is not one).
ErrorReply error_of(const Frame& f);

}  // namespace e2e
