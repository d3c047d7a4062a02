#pragma once
// Pseudo-terminals and their children: open a pair, start a program on the slave side as
// the leader of a new session, resize, and signal process groups. One implementation
// per platform (pty_linux.cpp).

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace pty {

// An owned descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

struct WinSize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};

// The two sides of a new terminal; both close-on-exec.
struct Pair {
  Fd master;
  Fd slave;
};

// Opens a pair sized rows x cols (pixel sizes 0).
std::expected<Pair, std::string> open(WinSize size);

// Resizes the terminal; errors are reported, callers usually ignore them.
std::expected<void, std::string> resize(int master, WinSize size);

// The terminal's foreground process group, when it reports one.
std::optional<pid_t> foreground_group(int master);

// Whether any process still holds the terminal's slave side open.
bool slave_held(int master);

// A second descriptor of the master for its reader or writer.
std::expected<Fd, std::string> duplicate(int fd);

// A level-triggered wake-up that a blocked terminal read or write also watches. Once
// fired it stays fired. Without a descriptor (the system refused one) it never fires.
class Waker {
 public:
  Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void fire();
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

// Makes reads and writes of the descriptor's open file (every duplicate of it) return
// at once instead of blocking; read_some and write_some below wait in poll instead.
std::expected<void, std::string> set_nonblocking(int fd);

// Reads up to out.size() bytes; 0 at the end of output (EIO once every slave is closed).
// Waits while nothing can be read; a fired `wake` (-1: none) ends the wait with 0 once
// nothing is left to read.
std::expected<std::size_t, std::string> read_some(int fd, std::span<std::uint8_t> out, int wake = -1);

// Reads up to out.size() bytes without waiting: none while nothing can be read, 0 at the
// end of output or on a read error (both end a terminal's output alike).
std::optional<std::size_t> read_ready(int fd, std::span<std::uint8_t> out);

// Waits on many descriptors at once, level-triggered: a watched descriptor that can be
// read, or has hung up, is reported by the key it was added with until it is removed.
// Without a descriptor of its own (the system refused one) every add fails.
class Poller {
 public:
  Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  explicit operator bool() const { return static_cast<bool>(fd_); }
  bool add(int fd, std::uint64_t key);
  // Must come before fd is closed: a duplicate of it would keep it watched.
  void remove(int fd);
  // Blocks until at least one watched descriptor is ready; replaces keys with theirs.
  void wait(std::vector<std::uint64_t>& keys);

 private:
  Fd fd_;
};

// Writes some of data, waiting while the terminal takes nothing; 0 when `wake` fired
// first, an error once the terminal hung up. Never blocks when `wait` is false: then 0
// means the terminal has no room now.
std::expected<std::size_t, std::string> write_some(int fd, std::span<const std::uint8_t> data, int wake = -1,
                                                   bool wait = true);

// Writes all of data.
std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> data);

// What to run: the program, its arguments after the program itself, variables set over
// the daemon's own environment, and the working directory (none: the daemon's).
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> cwd;
};

// The exit code of a wait status: the exit status, or 128 + the signal number.
std::int64_t exit_code(int status);

// A started child (pid 0: none, every call fails or does nothing). Not locked: the session keeps it behind its `child` mutex.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code once the child has ended (reaping it), none while it runs.
  std::expected<std::optional<std::int64_t>, std::string> try_wait();
  // Blocks until the child ends and reaps it.
  std::expected<std::int64_t, std::string> wait();
  // SIGKILL to the child unless it was reaped already.
  void kill();

 private:
  const pid_t pid_;
  std::optional<std::int64_t> code_;  // once reaped
};

// Blocks until the child has ended without reaping it, so the caller needs no lock and
// the pid cannot be reused meanwhile. Returns at once when it was reaped already.
void wait_ended(pid_t pid);

// This process's children, running or ended and not yet reaped (on Linux, the children
// files of /proc/self/task). REQUIRES: nothing starts or reaps a child meanwhile.
std::vector<pid_t> children();

// Reaps pid if it has ended, without blocking: true once it is reaped, or when it is no
// child of this process (any more); false while it runs.
bool reap_if_ended(pid_t pid);

// Starts the command on the slave side: a new session and process group led by the child,
// with the terminal as its controlling terminal and standard streams. Fails with the text
// "spawn {program}: {cause}" when the program cannot be started. The child gets the soft
// descriptor limit the daemon started with (host::started_descriptor_limit).
std::expected<pid_t, std::string> spawn(const Command& command, int slave);

// Signals to a process group and to one process; failures are ignored.
void signal_group(pid_t group, int sig);
void signal_process(pid_t pid, int sig);
// Sends each signal in turn to every process of the session `sid` (a terminal's session
// is led by the process it was started for, and its id outlives that process). One pass
// over the process table. Failures are ignored.
void signal_session(pid_t sid, std::initializer_list<int> sigs);

}  // namespace pty
