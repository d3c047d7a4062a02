// An idle link costs a laptop's node no wake-ups beyond what keeps it alive.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/linked_nodes.h"
#include "support/proc_counts.h"

namespace nodes {
namespace {

using namespace std::chrono_literals;

// The threads of A's link to B that wait for something to happen (names as /proc shows
// them): the one that waits for the link's end, and the one that watches for a stuck write.
constexpr std::string_view kSupervisor = "quarn-remote-su";
constexpr std::string_view kWriteWatchdog = "quarn-remote-wd";

class NodesIdleTest : public LinkedNodesTest {};

// Scenario: A linked to B, nothing asked of the link for three seconds. The thread that
// waits for the link's end and the stuck-write watchdog sleep through it; when B dies, the
// supervisor still wakes, takes the link down and ends, and the watchdog ends with the
// link's writer.
TEST_F(NodesIdleTest, LinkSupervisorSleepsUntilTheLinkEnds) {
  for (auto name : {kSupervisor, kWriteWatchdog}) {
    ASSERT_TRUE(eventually([&] { return support::thread_wakes(a_.pid(), name).threads == 1; }))
        << name << ": " << support::thread_names(a_.pid());
  }
  // Settles the link's first writes (the handshake's answers) before the window.
  FrameClient c(a_.socket());
  c.hello();
  const auto before = support::thread_wakes(a_.pid(), kSupervisor);
  const auto before_watchdog = support::thread_wakes(a_.pid(), kWriteWatchdog);
  std::this_thread::sleep_for(3s);  // the window wake-ups are counted over, not a wait for anything
  const auto after = support::thread_wakes(a_.pid(), kSupervisor);
  const auto after_watchdog = support::thread_wakes(a_.pid(), kWriteWatchdog);
  ASSERT_EQ(after.threads, 1);
  ASSERT_EQ(after_watchdog.threads, 1);
  // A thread that waits for an event is woken by it alone; a poll every 50 ms would be 60,
  // the watchdog's every 250 ms 12.
  EXPECT_LE(after.wakes - before.wakes, 3) << "the link supervisor woke while the link idled";
  EXPECT_LE(after_watchdog.wakes - before_watchdog.wakes, 3) << "the write watchdog woke while nothing was written";

  b_.kill_hard();
  EXPECT_TRUE(c.wait_for([&](const RawFrame& f) { return is_state(f, b_, "offline") || is_state(f, b_, "connecting"); }, 30s))
      << log_tail(a_, 3000);
  for (auto name : {kSupervisor, kWriteWatchdog}) {
    EXPECT_TRUE(eventually([&] { return support::thread_wakes(a_.pid(), name).threads == 0; }, 30s))
        << name << ": " << support::thread_names(a_.pid());
  }
}

}  // namespace
}  // namespace nodes
