/*
 * Checks how CPU and memory figures are added up over process trees, first on a hand-made snapshot
 * and then on live processes. The live test forks a leader with two spinning children, asks
 * repeatedly until measurements arrive, then kills the group and asks until the leader's entry is
 * gone. The fixture's leader_ tells teardown whether a group is left to kill.
 */
#include "core/stats.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/scratch.h"

using namespace std::chrono_literals;

class StatsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Without this guard, -1 would turn the call into kill(1) and 0 would signal the test's own
    // group.
    if (leader_ > 0) {
      ::kill(-leader_, SIGKILL);
      ::waitpid(leader_, nullptr, 0);
    }
  }

  static bool sampler_running() {
    DIR* d = ::opendir("/proc/self/task");
    bool found = false;
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      // The kernel keeps 15 characters of a thread name, and comm adds a newline.
      found |= scratch::slurp(std::string("/proc/self/task/") + e->d_name + "/comm") == "quarn-stats-sam\n";
    }
    ::closedir(d);
    return found;
  }

  // A process group: a sleeping leader with two busy children, like a shell running two jobs.
  void start_tree() {
    int ready[2];
    // Carries the children's ids back, since only the leader learns them from fork.
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    leader_ = ::fork();
    ASSERT_GE(leader_, 0);
    // Both sides call setpgid, so the group exists whichever runs first. The children inherit it,
    // and one kill of the group reaches all three.
    if (leader_ == 0) {
      ::setpgid(0, 0);
      pid_t kids[2];
      for (pid_t& k : kids) {
        k = ::fork();
        if (k == 0) {
          for (;;) asm volatile("" ::: "memory");
        }
      }
      (void)!::write(ready[1], kids, sizeof kids);
      for (;;) ::pause();
    }
    ::setpgid(leader_, leader_);
    // Blocks until both children are forked; so small a pipe write arrives in one piece.
    ASSERT_EQ(::read(ready[0], kids_, sizeof kids_), static_cast<ssize_t>(sizeof kids_));
    ::close(ready[0]);
    ::close(ready[1]);
  }

  pid_t leader_ = -1;
  pid_t kids_[2] = {};
};

TEST_F(StatsTest, TreeSumsOverOneSnapshot) {
  stats::Snapshot snap;
  // Process 10 reaches 11, 12 and, through 12, 13: CPU 1 + 20 + 30 + 4 = 55, memory 100 + 1000 +
  // 10000 + 5 = 11105.
  snap.usage = {{10, {1.0f, 100}}, {11, {20.0f, 1000}}, {12, {30.0f, 10000}}, {13, {4.0f, 5}},
                {20, {1.0f, 1}},   {21, {2.0f, 2}}};
  snap.children = {{10, {11, 12}}, {12, {13, 99}}, {20, {21}}, {21, {20}}};
  // The repeated 12 gives one entry, and 99 and 7 have no usage, so three entries remain.
  const std::uint32_t pids[] = {12, 10, 99, 20, 12, 7};
  const auto got = stats::tree_usage(snap, pids);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FLOAT_EQ(got.at(10).cpu, 55.0f);
  EXPECT_EQ(got.at(10).memory, 11105u);
  EXPECT_FLOAT_EQ(got.at(12).cpu, 34.0f);
  EXPECT_EQ(got.at(12).memory, 10005u);
  EXPECT_FLOAT_EQ(got.at(20).cpu, 3.0f) << "a cycle counts each process once";
  EXPECT_FALSE(got.contains(99)) << "listed as a child but never measured";
}

TEST_F(StatsTest, EmptyRequestStartsNothing) {
  // The sampler runs on for the rest of the process once a request started it.
  if (sampler_running()) GTEST_SKIP() << "an earlier test of this process started the sampler";
  EXPECT_TRUE(stats::sample_usage({}).empty());
  EXPECT_FALSE(sampler_running());
}

TEST_F(StatsTest, BusyChildrenAddUpUnderTheirParent) {
  start_tree();
  const std::uint32_t leader = static_cast<std::uint32_t>(leader_);
  const std::uint32_t kids[] = {static_cast<std::uint32_t>(kids_[0]), static_cast<std::uint32_t>(kids_[1])};
  const std::uint32_t all[] = {leader, kids[0], kids[1]};
  EXPECT_TRUE(stats::sample_usage(all).empty()) << "no measurement exists before the first request";

  // CPU usage needs two measurements 1.5 s apart. The spinning children get what a loaded
  // machine leaves them, a few percent at worst; the leader itself only sleeps, so its figure
  // reaches theirs only by adding them up.
  std::map<std::uint32_t, stats::Usage> got;
  const auto kids_cpu = [&] { return got[kids[0]].cpu + got[kids[1]].cpu; };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    got = stats::sample_usage(all);
    if (got.size() == 3 && kids_cpu() >= 2.0f) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(sampler_running());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_GE(kids_cpu(), 2.0f);
  // The small allowance covers float rounding in the two sums.
  EXPECT_GE(got[leader].cpu + 0.01f, kids_cpu());
  EXPECT_GT(got[leader].memory, got[kids[0]].memory + got[kids[1]].memory);
  EXPECT_GT(got[kids[0]].memory, 0u);

  ::kill(-leader_, SIGKILL);
  ::waitpid(leader_, nullptr, 0);
  leader_ = 0;  // its group id may be another's by teardown
  const std::uint32_t gone[] = {leader};
  bool dropped = false;
  const auto deadline2 = std::chrono::steady_clock::now() + 20s;
  while (!dropped && std::chrono::steady_clock::now() < deadline2) {
    // A measurement taken before the kill may still answer at first, hence the polling.
    dropped = stats::sample_usage(gone).empty();
    if (!dropped) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(dropped) << "an exited process gets no entry";
  leader_ = -1;
}
