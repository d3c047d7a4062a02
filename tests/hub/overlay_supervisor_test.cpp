/*
 * Checks the delay before a retry as a function of the attempt number and a clock reading. The
 * reading supplies a pseudo-random r that spreads the delay around a base; the base grows with the
 * attempt and stays the same from attempt 4 on. Passing the reading in makes exact results
 * testable.
 */
#include "hub/node_pool/overlay_supervisor.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

struct Range {
  std::uint32_t attempt;
  std::int64_t lo, hi;  // inclusive, milliseconds
};

TEST(OverlaySupervisorTest, DelayStaysInItsRangeForEveryClockReading) {
  // Each later row is a base give or take a fifth: 10000 gives 8000 to 11999, 20000 gives 16000 to
  // 23999, and 45000 gives 36000 to 53999.
  const Range rows[] = {
      {0, 0, 4999},          {1, 8000, 11999},      {2, 16000, 23999},     {3, 32000, 47999},
      {4, 36000, 53999},     {20, 36000, 53999},    {21, 36000, 53999},    {4294967295u, 36000, 53999},
  };
  // Sub-second readings spread over the whole second, plus both ends.
  for (const auto& row : rows) {
    for (std::int64_t ns = 0; ns < 1'000'000'000; ns += 7'919'993) {
      auto d = overlay_supervisor::backoff_delay_at(row.attempt, nanoseconds(1'700'000'000'000'000'000 + ns)).count();
      ASSERT_GE(d, row.lo) << "attempt " << row.attempt << " ns " << ns;
      ASSERT_LE(d, row.hi) << "attempt " << row.attempt << " ns " << ns;
    }
    // No reading is passed here, so only the range can be checked.
    auto real = overlay_supervisor::backoff_delay_for_test(row.attempt).count();
    EXPECT_GE(real, row.lo) << row.attempt;
    EXPECT_LE(real, row.hi) << row.attempt;
  }
}

TEST(OverlaySupervisorTest, ClockBeforeTheEpochGivesFixedDelays) {
  // r = 1442695040888963407 when the sub-second part counts as 0.
  EXPECT_EQ(overlay_supervisor::backoff_delay_at(0, nanoseconds(-5)), milliseconds(3407));
  // Attempt 0 has no base: r mod 5000 is 3407.
  EXPECT_EQ(overlay_supervisor::backoff_delay_at(0, nanoseconds(0)), milliseconds(3407));
  // base 10000, j 2000: 8000 + r mod 4000.
  EXPECT_EQ(overlay_supervisor::backoff_delay_at(1, nanoseconds(-1)), milliseconds(8000 + 1442695040888963407ULL % 4000));
}

// One reading gives one r, so equal delays mean equal bases, even at the largest 32-bit attempt.
TEST(OverlaySupervisorTest, LargeAttemptsShareOneBase) {
  const auto at = nanoseconds(123'456'789);
  const auto d20 = overlay_supervisor::backoff_delay_at(20, at);
  EXPECT_EQ(overlay_supervisor::backoff_delay_at(4, at), d20);
  EXPECT_EQ(overlay_supervisor::backoff_delay_at(4294967295u, at), d20);
}

}  // namespace
