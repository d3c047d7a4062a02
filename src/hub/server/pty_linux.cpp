// Linux pseudo-terminals: /dev/ptmx with TIOCGPTPEER, posix_spawn of the child.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "core/host.h"
#include "core/store.h"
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

bool slave_held(int master) {
  // The master reports a hang-up once no process holds the slave side.
  struct pollfd p = {master, 0, 0};
  return ::poll(&p, 1, 0) >= 0 && (p.revents & (POLLHUP | POLLNVAL)) == 0;
}

std::expected<Fd, std::string> duplicate(int fd) {
  Fd d(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!d) return std::unexpected(fmt::format("dup: {}", os(errno)));
  return d;
}

Waker::Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Waker::fire() {
  if (!fd_) return;
  std::uint64_t one = 1;
  ssize_t n = ::write(fd_.get(), &one, sizeof one);
  (void)n;  // a counter already at its top is fired anyway
}

std::expected<void, std::string> set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(fmt::format("fcntl: {}", os(errno)));
  }
  return {};
}

namespace {

// Waits until fd is ready for `events` or wake fired; true when it was the wake.
enum class Wait { Ready, Woken, HungUp };

// Waits until fd is ready for `events`, hung up or failed, or `wake` fired first.
Wait wait_ready(int fd, short events, int wake) {
  struct pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  while (::poll(fds, wake >= 0 ? 2 : 1, -1) < 0 && errno == EINTR) {
  }
  if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return Wait::HungUp;
  if (wake >= 0 && (fds[1].revents & POLLIN) != 0 && (fds[0].revents & events) == 0) return Wait::Woken;
  return Wait::Ready;
}

}  // namespace

std::expected<std::size_t, std::string> read_some(int fd, std::span<std::uint8_t> out, int wake) {
  for (;;) {
    ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // The master reads EIO once no process holds the slave side any more.
    if (errno == EIO) return 0;
    if (errno == EAGAIN) {
      // A hung-up terminal is left for the next read to report (EIO, or its last bytes).
      if (wait_ready(fd, POLLIN, wake) == Wait::Woken) return 0;
      continue;
    }
    return std::unexpected(fmt::format("read: {}", os(errno)));
  }
}

std::optional<std::size_t> read_ready(int fd, std::span<std::uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::nullopt;
    return 0;  // EIO once no process holds the slave side, or a failed read
  }
}

Poller::Poller() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

bool Poller::add(int fd, std::uint64_t key) {
  if (!fd_ || fd < 0) return false;
  struct epoll_event ev{};
  ev.events = EPOLLIN;  // hang-ups and errors are always reported
  ev.data.u64 = key;
  return ::epoll_ctl(fd_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

void Poller::remove(int fd) {
  if (fd_ && fd >= 0) ::epoll_ctl(fd_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void Poller::wait(std::vector<std::uint64_t>& keys) {
  keys.clear();
  struct epoll_event evs[64];
  int n;
  while ((n = ::epoll_wait(fd_.get(), evs, 64, -1)) < 0 && errno == EINTR) {
  }
  for (int i = 0; i < n; ++i) keys.push_back(evs[i].data.u64);
}

std::expected<std::size_t, std::string> write_some(int fd, std::span<const std::uint8_t> data, int wake, bool wait) {
  if (data.empty()) return 0;
  for (;;) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return std::unexpected(fmt::format("write: {}", os(errno)));
    if (!wait) return 0;
    // A terminal whose other side is gone with its input full never takes more, yet its
    // writes only say "try again" while poll reports the hang-up at once: stop here.
    switch (wait_ready(fd, POLLOUT, wake)) {
      case Wait::HungUp: return std::unexpected(std::string("write: hung up"));
      case Wait::Woken: return 0;
      case Wait::Ready: break;
    }
  }
}

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = write_some(fd, data);
    if (!n) return std::unexpected(n.error());
    data = data.subspan(*n);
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

std::vector<pid_t> children() {
  std::vector<pid_t> out;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return out;
  while (struct dirent* e = ::readdir(tasks)) {
    char* end = nullptr;
    const long tid = std::strtol(e->d_name, &end, 10);
    if (tid <= 0 || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/children", tid);
    // Blank-separated pids, read whole before they are parsed.
    auto text = store::read_file(path);
    if (!text) continue;
    const char* p = text->c_str();
    for (char* next = nullptr;; p = next) {
      const long pid = std::strtol(p, &next, 10);
      if (next == p) break;
      if (pid > 0) out.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(tasks);
  return out;
}

bool reap_if_ended(pid_t pid) {
  if (pid <= 0) return true;  // waitpid would take any child of the group or process
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r != 0;
}

std::expected<pid_t, std::string> spawn(const Command& command, int slave) {
  auto fail = [&](int err) { return std::unexpected(fmt::format("spawn {}: {}", command.program, os(err))); };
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

  // The child opens the terminal by its name: the first terminal a session leader opens
  // becomes its controlling terminal, which posix_spawn cannot ask for otherwise.
  char name[128];
  if (int rc = ::ttyname_r(slave, name, sizeof name); rc != 0) return fail(rc);

  // posix_spawn starts the child without copying the daemon's address space (a vfork-like
  // clone), so the cost does not grow with the daemon's size or thread count. The set-up
  // is the fork path's: new session, the terminal as controlling terminal and standard
  // streams and no other descriptor, every signal at its default and none blocked, the
  // working directory.
  posix_spawnattr_t attr;
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0) return fail(rc);
  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
    ::posix_spawnattr_destroy(&attr);
    return fail(rc);
  }
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  int rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions, 0, name, O_RDWR, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, 0, 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, 0, 2);
  // Whatever started the daemon may have left descriptors open across exec; the shell
  // gets none of them.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0 && command.cwd) rc = ::posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());
  pid_t pid = 0;
  // Like execvpe: PATH is searched in the daemon's own environment.
  if (rc == 0) rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(rc);
  // The daemon raised its own descriptor limit (host::raise_descriptor_limit); the session's
  // programs get the one it was started with. posix_spawn has no attribute for it, but the
  // child has only just run exec (the spawn waits for that). Best effort.
  if (const auto started = host::started_descriptor_limit()) {
    rlimit r{};
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &r) == 0) {
      r.rlim_cur = std::min(*started, r.rlim_max);
      ::prlimit(pid, RLIMIT_NOFILE, &r, nullptr);
    }
  }
  return pid;
}

void signal_group(pid_t group, int sig) {
  if (group > 0) ::kill(-group, sig);
}

void signal_process(pid_t pid, int sig) {
  if (pid > 0) ::kill(pid, sig);
}

void signal_session(pid_t sid, std::initializer_list<int> sigs) {
  if (sid <= 0) return;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (struct dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    // The session is the sixth field of /proc/<pid>/stat; the name before it is in
    // parentheses and may hold anything, so fields are counted after its last ')'.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr) continue;
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    if (std::sscanf(p + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4) continue;
    if (session != sid) continue;
    for (int sig : sigs) ::kill(static_cast<pid_t>(pid), sig);
  }
  ::closedir(proc);
}

}  // namespace pty
