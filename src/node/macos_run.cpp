// The six ways the agent code runs a command. Children are started with posix_spawnp,
// which reports a program that cannot be executed as the call's own error.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "node/macos.h"
#include "proto/io_error.h"
#include "proto/utf8.h"

extern char** environ;

namespace macos {
namespace {

enum class Streams {
  Capture,   // stdin null, stdout and stderr into pipes
  Inherit,   // all three inherited
  Detached,  // all three null, new session
};

// Descriptors closed when the owner goes; -1 is none.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Ran {
  int status = -1;  // wait status
  std::string out;
  std::string err;
  bool exited_zero() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Starts the child; the errno of a failed start otherwise. With Capture, `out` and `err`
// receive the read ends of the child's stdout and stderr.
std::expected<pid_t, int> start(std::string_view program, const Args& args, Streams mode, Fd& out, Fd& err) {
  Fd out_w, err_w;
  if (mode == Streams::Capture) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errno);
    out.fd = p[0], out_w.fd = p[1];
    if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errno);
    err.fd = p[0], err_w.fd = p[1];
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawnattr_init(&attr);
  // The command line ignores SIGPIPE and SIGXFSZ; its children start with the defaults.
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (mode == Streams::Capture) {
    ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
    ::posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  } else if (mode == Streams::Detached) {
    ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    flags |= POSIX_SPAWN_SETSID;
  }
  ::posix_spawnattr_setflags(&attr, flags);

  const std::string prog(program);
  std::vector<char*> argv{const_cast<char*>(prog.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, prog.c_str(), &fa, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

// Drains both pipes together (a child filling one while we block on the other would
// never exit), then reaps the child.
Ran finish(pid_t pid, Fd& out, Fd& err) {
  Ran r;
  Fd* fds[2] = {&out, &err};
  std::string* sinks[2] = {&r.out, &r.err};
  char buf[16384];
  while (out.fd >= 0 || err.fd >= 0) {
    pollfd p[2];
    nfds_t n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i]->fd >= 0) which[n] = i, p[n++] = {fds[i]->fd, POLLIN, 0};
    }
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (p[k].revents == 0) continue;
      const ssize_t got = ::read(p[k].fd, buf, sizeof buf);
      if (got > 0) sinks[which[k]]->append(buf, static_cast<std::size_t>(got));
      else if (got == 0 || errno != EINTR) fds[which[k]]->reset();
    }
  }
  out.reset();
  err.reset();
  while (::waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
  }
  return r;
}

// Runs to the end with captured output; the errno of a failed start otherwise.
std::expected<Ran, int> run_captured(std::string_view program, const Args& args) {
  Fd out, err;
  auto pid = start(program, args, Streams::Capture, out, err);
  if (!pid) return std::unexpected(pid.error());
  return finish(*pid, out, err);
}

std::string start_failure(std::string_view program, int err) {
  return fmt::format("running `{}`: {}", program, io_error::os_text(err));
}

}  // namespace

Status run_checked(std::string_view program, const Args& args) {
  auto ran = run_captured(program, args);
  if (!ran) return std::unexpected(start_failure(program, ran.error()));
  if (ran->exited_zero()) return {};
  const std::string err = utf8::lossy(ran->err);
  const std::string_view trimmed = utf8::trim(err);
  return std::unexpected(fmt::format("`{} {}` failed{}", program, fmt::join(args, " "),
                                     trimmed.empty() ? std::string() : fmt::format(": {}", trimmed)));
}

Status run_inherit(std::string_view program, const Args& args) {
  Fd out, err;
  auto pid = start(program, args, Streams::Inherit, out, err);
  if (!pid) return std::unexpected(start_failure(program, pid.error()));
  int status;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {};
}

void run_quiet(std::string_view program, const Args& args) { (void)run_captured(program, args); }

std::optional<std::string> capture_stdout(std::string_view program, const Args& args) {
  auto ran = run_captured(program, args);
  if (!ran || !ran->exited_zero()) return std::nullopt;
  return utf8::lossy(ran->out);
}

bool command_succeeds(std::string_view program, const Args& args) {
  auto ran = run_captured(program, args);
  return ran && ran->exited_zero();
}

Status spawn_detached(std::string_view program, const Args& args) {
  Fd out, err;
  auto pid = start(program, args, Streams::Detached, out, err);
  if (!pid) return std::unexpected(fmt::format("spawning detached `{}`: {}", program, io_error::os_text(pid.error())));
  return {};
}

}  // namespace macos
