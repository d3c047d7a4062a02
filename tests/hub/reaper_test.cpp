#include "hub/server/reaper.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "hub/server/pty.h"

namespace {

// Children of the test process stand in for those an earlier image of the daemon left.
class ReaperTest : public ::testing::Test {
 protected:
  void TearDown() override {
    release();
    for (pid_t pid : started_) {
      if (!unreaped(pid)) continue;  // its pid may be another process's by now
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // A child that exits with `code`: at once, or once release() is called when `held`.
  pid_t child(int code, bool held = false) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[1]);
      char c;
      if (held) (void)!::read(p[0], &c, 1);
      ::_exit(code);
    }
    ::close(p[0]);
    if (held) holds_.push_back(p[1]);
    else ::close(p[1]);
    started_.push_back(pid);
    return pid;
  }
  void release() {
    for (int fd : holds_) ::close(fd);
    holds_.clear();
  }
  // True while pid is a child that nobody has reaped yet.
  static bool unreaped(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
  }
  static bool listed(pid_t pid) {
    const auto all = pty::children();
    return std::find(all.begin(), all.end(), pid) != all.end();
  }

  std::vector<pid_t> started_;
  std::vector<int> holds_;
};

TEST_F(ReaperTest, ChildrenListsRunningAndEndedChildren) {
  const pid_t running = child(0, true);
  const pid_t ended = child(0);
  pty::wait_ended(ended);
  EXPECT_TRUE(listed(running));
  EXPECT_TRUE(listed(ended));
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  EXPECT_FALSE(listed(ended));
}

TEST_F(ReaperTest, InheritedChildrenAreReapedOnceTheyEnd) {
  const pid_t running = child(0, true);
  const pid_t ended = child(3);
  pty::wait_ended(ended);
  std::vector<pid_t> inherited{ended, running};

  reaper::reap_inherited(inherited);
  EXPECT_EQ(inherited, std::vector<pid_t>{running});
  EXPECT_FALSE(unreaped(ended));
  EXPECT_TRUE(unreaped(running));

  release();
  pty::wait_ended(running);
  reaper::reap_inherited(inherited);
  EXPECT_TRUE(inherited.empty());
  EXPECT_FALSE(unreaped(running));
}

TEST_F(ReaperTest, OwnChildrenKeepTheirStatusForTheirSession) {
  const pid_t gone = child(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const pid_t own = child(7);
  pty::wait_ended(own);
  // No row may make the reap wait for any child but its own pid.
  for (const pid_t pid : {gone, ::getppid(), pid_t{0}, pid_t{-1}}) {
    std::vector<pid_t> inherited{pid};
    reaper::reap_inherited(inherited);
    EXPECT_TRUE(inherited.empty()) << pid;  // no child of this process: nothing to wait for
  }
  int status = 0;
  ASSERT_EQ(::waitpid(own, &status, 0), own);
  EXPECT_EQ(pty::exit_code(status), 7);
}

}  // namespace
