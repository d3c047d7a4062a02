// The receive window's growth rule, driven by an explicit clock.

#include "p2p/window_tuner.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
constexpr uint64_t kMs = 1'000'000;

class WindowTunerTest : public ::testing::Test {
 protected:
  // The reader consumes `bytes` in steps of `step`, one step every `gap_ns`; returns the
  // credit given back in total.
  uint64_t consume(uint64_t bytes, uint64_t step, uint64_t gap_ns, uint64_t srtt_ns) {
    uint64_t credit = 0;
    for (uint64_t done = 0; done < bytes; done += step) {
      now_ += gap_ns;
      credit += tuner_.on_consumed(step, now_, srtt_ns);
    }
    return credit;
  }
  WindowTuner tuner_{256 * kKiB, 16 * kMiB};
  uint64_t now_ = 1'000 * kMs;
};

TEST_F(WindowTunerTest, GrowsWhileTheReaderKeepsUpWithinARoundTrip) {
  // 64 KiB every 1 ms at a 50 ms round trip: half a window always goes in well under two
  // round trips, so the window doubles at each half-window until its maximum.
  uint64_t consumed = 64 * kMiB;
  uint64_t credit = consume(consumed, 64 * kKiB, kMs, 50 * kMs);
  EXPECT_EQ(tuner_.window(), 16 * kMiB);
  // All growth went back as credit on top of the consumed bytes, never past the maximum.
  EXPECT_EQ(credit, consumed + 16 * kMiB - 256 * kKiB);
}

TEST_F(WindowTunerTest, SlowReaderKeepsTheInitialWindow) {
  // 64 KiB every 100 ms at a 50 ms round trip: the reader, not the window, is the limit.
  uint64_t credit = consume(8 * kMiB, 64 * kKiB, 100 * kMs, 50 * kMs);
  EXPECT_EQ(tuner_.window(), 256 * kKiB);
  EXPECT_EQ(credit, 8 * kMiB);  // exactly what was consumed: back-pressure holds
}

TEST_F(WindowTunerTest, StepsAtTheEdgeOfTwoRoundTrips) {
  struct Row {
    uint64_t half_window_ns;  // time to consume half the window
    uint64_t srtt_ns;
    uint64_t window_after;
  };
  const Row rows[] = {
      {99 * kMs, 50 * kMs, 512 * kKiB},   // just under two round trips: grows
      {100 * kMs, 50 * kMs, 256 * kKiB},  // two round trips: stays
      {10 * kMs, 0, 256 * kKiB},          // no round-trip sample yet: stays
  };
  for (const auto& r : rows) {
    WindowTuner t(256 * kKiB, 16 * kMiB);
    uint64_t t0 = 5'000 * kMs;
    EXPECT_EQ(t.on_consumed(1, t0, r.srtt_ns), 1u);
    uint64_t credit = t.on_consumed(128 * kKiB - 1, t0 + r.half_window_ns, r.srtt_ns);
    EXPECT_EQ(t.window(), r.window_after) << r.half_window_ns << " ns, srtt " << r.srtt_ns;
    EXPECT_EQ(credit, 128 * kKiB - 1 + (r.window_after - 256 * kKiB)) << r.half_window_ns;
  }
}

TEST_F(WindowTunerTest, NeverGrowsPastTheMaximum) {
  WindowTuner t(3 * kMiB, 4 * kMiB);
  uint64_t now = kMs;
  uint64_t credit = t.on_consumed(2 * kMiB, now, 50 * kMs);
  EXPECT_EQ(t.window(), 4 * kMiB);
  EXPECT_EQ(credit, 3 * kMiB);  // 2 MiB consumed plus the last 1 MiB of growth
  EXPECT_EQ(t.on_consumed(2 * kMiB, now + kMs, 50 * kMs), 2 * kMiB);
}

}  // namespace
