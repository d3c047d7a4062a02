// An idle link costs a laptop's node no wake-ups beyond what keeps it alive.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/linked_nodes.h"
#include "support/proc_counts.h"

namespace nodes {
namespace {

using namespace std::chrono_literals;

// The thread that waits for the end of A's link to B (its name, as /proc shows it).
constexpr std::string_view kSupervisor = "quarn-remote-su";

class NodesIdleTest : public LinkedNodesTest {};

// Scenario: A linked to B, nothing asked of the link for three seconds. The thread that
// waits for the link's end sleeps through it; when B dies, it still wakes, takes the link
// down and ends.
TEST_F(NodesIdleTest, LinkSupervisorSleepsUntilTheLinkEnds) {
  ASSERT_TRUE(eventually([&] { return support::thread_wakes(a_.pid(), kSupervisor).threads == 1; }))
      << support::thread_names(a_.pid());
  const auto before = support::thread_wakes(a_.pid(), kSupervisor);
  std::this_thread::sleep_for(3s);  // the window wake-ups are counted over, not a wait for anything
  const auto after = support::thread_wakes(a_.pid(), kSupervisor);
  ASSERT_EQ(after.threads, 1);
  // A thread that waits for an event is woken by it alone; a poll every 50 ms would be 60.
  EXPECT_LE(after.wakes - before.wakes, 3) << "the link supervisor woke while the link idled";

  FrameClient c(a_.socket());
  c.hello();
  b_.kill_hard();
  EXPECT_TRUE(c.wait_for([&](const RawFrame& f) { return is_state(f, b_, "offline") || is_state(f, b_, "connecting"); }, 30s))
      << log_tail(a_, 3000);
  EXPECT_TRUE(eventually([&] { return support::thread_wakes(a_.pid(), kSupervisor).threads == 0; }, 30s))
      << support::thread_names(a_.pid());
}

}  // namespace
}  // namespace nodes
