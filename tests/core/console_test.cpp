#include "core/console.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "proto/io_error.h"

namespace {

constexpr int kThrew = 125;  // the status of a child whose body threw

struct Ended {
  int status = -1;  // exit status, -1 when a signal ended it
  std::string err;  // what went to stderr, when it was kept
};

// Runs body in a child whose stdout is `out` and whose stderr is a pipe the parent reads
// (or, with err_gone, one whose reader is gone); the child exits with body's status, or
// kThrew.
Ended in_child(const char* out, bool err_gone, const std::function<int()>& body) {
  int err[2];
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  if (err_gone) ::close(err[0]);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_IGN);
    ::dup2(::open(out, O_WRONLY), 1);
    ::dup2(err[1], 2);
    try {
      std::_Exit(body());
    } catch (...) {
      std::_Exit(kThrew);
    }
  }
  ::close(err[1]);
  Ended e;
  if (!err_gone) {
    char buf[512];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) e.err.append(buf, static_cast<std::size_t>(n));
    ::close(err[0]);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  e.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return e;
}

TEST(ConsoleTest, OutputThatCannotBeWrittenMakesTheStatusFailWithTheFirstCause) {
  const Ended full = in_child("/dev/full", false, [] {
    console::print(stdout, "listing {}\n", 1);
    return console::finish(0);
  });
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "quarnd: write output: " + io_error::os_text(ENOSPC) + "\n");

  // A failing status stays; output that was written changes nothing.
  EXPECT_EQ(in_child("/dev/full", false, [] {
              console::print(stdout, "x");
              return console::finish(3);
            }).status,
            3);
  const Ended fine = in_child("/dev/null", false, [] {
    console::print(stdout, "x");
    console::flush(stdout);
    return console::finish(0);
  });
  EXPECT_EQ(fine.status, 0);
  EXPECT_EQ(fine.err, "");
}

TEST(ConsoleTest, LinesToAStderrWhoseReaderIsGoneAreLost) {
  const Ended e = in_child("/dev/null", true, [] {
    for (int i = 0; i < 3; ++i) console::print(stderr, "quarnd: line {}\n", i);
    return console::finish(0);
  });
  EXPECT_EQ(e.status, 0) << (e.status == kThrew ? "a write threw" : "");
}

}  // namespace
