#pragma once
// A program run as a child process whose stdout the test reads line by line; stopped by
// its pid. Header-only so that every test folder can use it.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace support {

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;

  // args[0] is the program's path; stdout becomes the pipe, stderr is inherited. The child
  // is killed when the calling thread ends: a test killed midway (by ctest's time limit,
  // say) leaves nothing running.
  //
  // own_group: the child leads a process group of its own, for a child the test stops
  // (SIGSTOP). In the test's group, it would be hung up (SIGHUP, then SIGCONT) by the
  // kernel as soon as that group is orphaned while it is stopped: when the shell that
  // started the tests exits, say.
  static Child start(std::vector<std::string> args, bool own_group = false) {
    int fds[2];
    Child c;
    // Built before the fork: a child of a threaded process must not allocate, as another
    // thread may have held the allocator's lock at the fork.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::pipe2(fds, O_CLOEXEC) != 0) return c;
    const pid_t parent = ::getpid();
    c.pid = ::fork();
    if (c.pid == 0) {
      if (own_group) ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the test ended before the prctl
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // Also here: a SIGSTOP sent right after the start must not reach the child in the
    // test's group.
    if (own_group && c.pid > 0) ::setpgid(c.pid, c.pid);
    ::close(fds[1]);
    c.out = ::fdopen(fds[0], "r");
    return c;
  }

  // The next line without its newline; "" at end of output.
  std::string line() {
    char buf[4096];
    if (!out || !std::fgets(buf, sizeof buf, out)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  // SIGTERM, then wait().
  int stop() {
    if (pid > 0) ::kill(pid, SIGTERM);
    return wait();
  }

  // Reaps the child; its exit status, or -1 when it did not exit normally.
  int wait() {
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    pid = -1;
    if (out) std::fclose(out);
    out = nullptr;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

}  // namespace support
