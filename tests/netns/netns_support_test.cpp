// How the programs a namespace test starts live beside the test process: one the test stops
// (SIGSTOP, as a starved target is) outlives the orphaning of the test's process group, as
// when the shell that started the tests exits mid-run. Needs root; skips without.

#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "netns/netns_support.h"
#include "support/orphaned_group.h"

namespace {

using namespace std::chrono_literals;

// Scenario: the process group the test runs in is orphaned while a program it started in a
// namespace is stopped. The kernel hangs up (SIGHUP, then SIGCONT) the stopped members of
// such a group; the program, in a group of its own, stays stopped.
TEST(NetnsProcTest, AStoppedProgramOutlivesTheOrphaningOfTheTestsProcessGroup) {
  if (auto why = netns::unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string what = support::after_orphaning([](const std::function<void()>& frozen) -> std::string {
    netns::Net net;
    if (!net.start()) return "the hub namespace could not be built";
    netns::Proc p = net.run("r", {"sleep", "60"});
    if (p.pid() <= 0 || ::kill(p.pid(), SIGSTOP) != 0) return "the program did not start";
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (support::process_state(p.pid()) != 'T' && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    if (support::process_state(p.pid()) != 'T') return "the program did not stop";
    frozen();
    if (support::process_state(p.pid()) != 'T') {
      const auto status = p.wait(5s);
      return "thawed by the kernel, then " + (status ? "ended, status " + std::to_string(*status) : "running");
    }
    ::kill(p.pid(), SIGCONT);
    return "stopped";
  });
  EXPECT_EQ(what, "stopped") << "what became of the stopped program";
}

}  // namespace
