// Linux pseudo-terminals: /dev/ptmx with TIOCGPTPEER, fork and exec of the child.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include <fmt/format.h>

#include "hub/server/pty.h"
#include "proto/io_error.h"

extern char** environ;

namespace pty {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

std::string os(int err) { return io_error::os_text(err); }

struct winsize to_winsize(WinSize s) {
  struct winsize w{};
  w.ws_row = s.rows;
  w.ws_col = s.cols;
  return w;
}

}  // namespace

std::expected<Pair, std::string> open(WinSize size) {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return std::unexpected(fmt::format("openpty: {}", os(errno)));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    return std::unexpected(fmt::format("openpty: {}", os(errno)));
  }
  Fd slave(::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return std::unexpected(fmt::format("openpty: {}", os(errno)));
  struct winsize w = to_winsize(size);
  if (::ioctl(master.get(), TIOCSWINSZ, &w) != 0) return std::unexpected(fmt::format("openpty: {}", os(errno)));
  return Pair{std::move(master), std::move(slave)};
}

std::expected<void, std::string> resize(int master, WinSize size) {
  struct winsize w = to_winsize(size);
  if (::ioctl(master, TIOCSWINSZ, &w) != 0) return std::unexpected(fmt::format("resize: {}", os(errno)));
  return {};
}

std::optional<pid_t> foreground_group(int master) {
  pid_t g = ::tcgetpgrp(master);
  if (g <= 0) return std::nullopt;
  return g;
}

std::expected<Fd, std::string> duplicate(int fd) {
  Fd d(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!d) return std::unexpected(fmt::format("dup: {}", os(errno)));
  return d;
}

std::expected<std::size_t, std::string> read_some(int fd, std::span<std::uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // The master reads EIO once no process holds the slave side any more.
    if (errno == EIO) return 0;
    return std::unexpected(fmt::format("read: {}", os(errno)));
  }
}

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("write: {}", os(errno)));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::int64_t exit_code(int status) {
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

std::expected<std::optional<std::int64_t>, std::string> Child::try_wait() {
  if (code_) return code_;
  if (pid_ <= 0) return std::unexpected(std::string("no child"));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(fmt::format("waitpid: {}", os(errno)));
  if (r == 0) return std::nullopt;
  code_ = exit_code(status);
  return code_;
}

std::expected<std::int64_t, std::string> Child::wait() {
  if (code_) return *code_;
  if (pid_ <= 0) return std::unexpected(std::string("no child"));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(fmt::format("waitpid: {}", os(errno)));
  code_ = exit_code(status);
  return *code_;
}

void Child::kill() {
  if (!code_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

void wait_ended(pid_t pid) {
  if (pid <= 0) return;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

std::expected<pid_t, std::string> spawn(const Command& command, int slave) {
  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::map<std::string, std::string> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  for (const auto& [k, v] : command.env) vars[k] = v;
  std::vector<std::string> env_text;
  env_text.reserve(vars.size());
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text{command.program};
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);
  const char* cwd = command.cwd ? command.cwd->c_str() : nullptr;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(fmt::format("spawn {}: {}", command.program, os(errno)));
  Fd report_read(report[0]);
  Fd report_write(report[1]);

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(fmt::format("spawn {}: {}", command.program, os(errno)));
  if (pid == 0) {
    // The daemon ignores SIGPIPE and may block signals; the child starts clean.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = 0;
    if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) err = errno;
    for (int target = 0; err == 0 && target < 3; ++target) {
      if (::dup2(slave, target) < 0) err = errno;
    }
    if (err == 0 && cwd != nullptr && ::chdir(cwd) != 0) err = errno;
    if (err == 0) {
      ::execvpe(argv[0], argv.data(), envp.data());
      err = errno;
    }
    ssize_t ignored = ::write(report_write.get(), &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  report_write.reset();
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(fmt::format("spawn {}: {}", command.program, os(err)));
  }
  return pid;
}

void signal_group(pid_t group, int sig) {
  if (group > 0) ::kill(-group, sig);
}

void signal_process(pid_t pid, int sig) {
  if (pid > 0) ::kill(pid, sig);
}

}  // namespace pty
