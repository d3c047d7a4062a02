/*
 * Runs the worker's accept loop with hooks in place of real sessions and real sleeping, so that
 * its back-off can be checked without waiting, and tables the port that an environment variable
 * yields. The helper feeds the loop one script entry per session, raises the shutdown flag from
 * inside the last one and returns the delays the loop asked for.
 */
#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hub/worker/worker.h"

namespace {

using namespace std::chrono_literals;

// Drives the loop with scripted sessions: "fail" or "end"; the flag is raised during the
// last, so a failed last session still waits out its back-off and an ended one does not.
std::vector<std::chrono::seconds> sleeps_for(const std::vector<std::string>& script) {
  ShutdownFlag flag;
  std::size_t i = 0;
  std::vector<std::chrono::seconds> sleeps;
  worker::LoopHooks hooks{
      [&]() -> std::expected<void, std::string> {
        const std::string step = script.at(i++);
        // Raised before the outcome is returned, so the loop finds the flag set when this session
        // ends; a further session would make script.at() throw.
        if (i == script.size()) flag.raise();
        if (step == "fail") return std::unexpected(std::string("bind udp 0.0.0.0:19783: Address already in use"));
        return {};
      },
      [&](std::chrono::seconds d) { sleeps.push_back(d); },
  };
  worker::accept_loop(flag, hooks);
  EXPECT_EQ(i, script.size());
  return sleeps;
}

// A normal end waits too, at the reset delay, and doubling goes on from there: fail, fail, end,
// fail, fail gives 1, 2, 1, 2 and 4 s. After 16 s the cap applies, giving 30 and not 32.
TEST(AcceptLoopTest, BackoffDoublesToThirtySecondsAndResetsAfterANormalEnd) {
  struct Row {
    std::vector<std::string> script;
    std::vector<std::chrono::seconds> sleeps;
  } rows[] = {
      {{"fail", "fail", "fail", "fail", "fail", "fail", "fail", "fail"}, {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}},
      {{"end", "fail", "end"}, {1s, 2s}},
      {{"fail", "fail", "end", "fail", "fail"}, {1s, 2s, 1s, 2s, 4s}},
      {{"end"}, {}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(sleeps_for(row.script), row.sleeps) << ::testing::PrintToString(row.script);
  }
}

TEST(AcceptLoopTest, ARaisedFlagRunsNoSession) {
  ShutdownFlag flag;
  flag.raise();
  int sessions = 0;
  worker::accept_loop(flag, {[&]() -> std::expected<void, std::string> {
                               ++sessions;
                               return {};
                             },
                             [](std::chrono::seconds) {}});
  EXPECT_EQ(sessions, 0);
}

// Text that is empty, not a number or above 65535 falls back to the default, as an unset variable
// does; "0" yields no port at all.
TEST(AcceptLoopTest, OverlayPortComesFromTheTestVariable) {
  struct Row {
    const char* value;
    std::optional<std::uint16_t> port;
  } rows[] = {{nullptr, 19783}, {"", 19783}, {"0", std::nullopt}, {"40123", 40123}, {"x1", 19783}, {"70000", 19783}};
  for (const auto& row : rows) {
    if (row.value) {
      ::setenv(worker::kOverlayPortVar, row.value, 1);
    } else {
      ::unsetenv(worker::kOverlayPortVar);
    }
    EXPECT_EQ(worker::overlay_port(), row.port) << (row.value ? row.value : "(unset)");
  }
  ::unsetenv(worker::kOverlayPortVar);
}

}  // namespace
