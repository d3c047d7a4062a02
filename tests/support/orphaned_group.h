#pragma once
// A process group orphaned while a child of one of its members is frozen, as when the shell
// that started a test run exits mid-run: the kernel hangs up (SIGHUP, then SIGCONT) the
// stopped members of such a group.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>

namespace support {

// The state letter of a process (R, S, T...), from /proc; 0 when there is none.
inline char process_state(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Runs `runner` in a process of a new process group, whose leader exits once the runner
// calls `frozen` (its child is stopped by then); `frozen` returns after the leader was
// reaped, the group orphaned. Returns what the runner returned, or why it could not run.
inline std::string after_orphaning(const std::function<std::string(const std::function<void()>& frozen)>& runner) {
  int frozen[2], go[2], report[2];
  if (::pipe2(frozen, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t leader = ::fork();
  if (leader < 0) return "fork failed";
  if (leader == 0) {
    ::setpgid(0, 0);  // its parent, the test, is outside the group: the group is not orphaned yet
    if (::fork() == 0) {
      ::close(frozen[0]);
      ::close(go[1]);
      ::close(report[0]);
      const std::string what = runner([&] {
        (void)!::write(frozen[1], "f", 1);
        char c;
        (void)!::read(go[0], &c, 1);  // the leader is gone and reaped
      });
      (void)!::write(report[1], what.data(), what.size());
      ::_exit(0);
    }
    ::close(frozen[1]);  // so that a runner that fails early ends the wait too
    char c;
    (void)!::read(frozen[0], &c, 1);
    ::_exit(0);
  }
  ::close(frozen[0]);
  ::close(frozen[1]);
  ::close(go[0]);
  ::close(report[1]);
  int st = 0;
  const bool reaped = ::waitpid(leader, &st, 0) == leader;  // its exit orphaned the group
  (void)!::write(go[1], "g", 1);
  ::close(go[1]);
  std::string what;
  char buf[256];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) what.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  return reaped ? what : "the group's leader was not reaped";
}

}  // namespace support
