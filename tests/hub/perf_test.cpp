/*
 * Checks the timing and drop statistics: the stall threshold, the per-tag dispatch summary and the
 * limit on drop warnings. Time points are passed in, so a minute goes by without sleeping; only
 * the last test touches process-wide state.
 */
#include "hub/perf.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using perf::Clock;

struct StallCase {
  std::chrono::nanoseconds elapsed;
  std::optional<std::uint64_t> ms;
};

TEST(PerfTest, StallThresholdIsFiftyMilliseconds) {
  // Durations are cut to whole milliseconds: 50.999999 ms reports 50, and 49.999 ms is no stall.
  for (const auto& c : {StallCase{50ms, 50}, StallCase{49'999us, std::nullopt}, StallCase{1500ms, 1500},
                        StallCase{50'999'999ns, 50}, StallCase{0ns, std::nullopt}}) {
    EXPECT_EQ(perf::stall_ms(c.elapsed), c.ms) << c.elapsed.count();
  }
}

TEST(PerfTest, SummaryComesAfterSixtySecondsSortedByTagAndStartsOver) {
  auto t0 = Clock::time_point{} + 1h;
  perf::DispatchTable t(t0);
  EXPECT_EQ(t.add("Spawn", 4000us, t0 + 1s), std::nullopt);
  EXPECT_EQ(t.add("List", 100us, t0 + 2s), std::nullopt);
  EXPECT_EQ(t.add("List", 300us, t0 + 59s), std::nullopt);
  auto summary = t.add("List", 1999ns, t0 + 60s);  // 1 µs after truncation
  ASSERT_TRUE(summary);
  // List sums to 100 + 300 + 1 = 401 µs, and 401 / 3 is cut to 133.
  EXPECT_EQ(*summary, "List: n=3 avg_us=133 max_us=300 | Spawn: n=1 avg_us=4000 max_us=4000");

  EXPECT_EQ(t.add("Kill", 7us, t0 + 61s), std::nullopt);
  // Exactly 60 seconds after the last summary is enough, and the earlier tags are gone.
  EXPECT_EQ(t.add("Kill", 9us, t0 + 120s), "Kill: n=2 avg_us=8 max_us=9");
}

TEST(PerfTest, DropsWarnOnlyFiveSecondsAfterTheFirstAndThenAtMostEveryFiveSeconds) {
  perf::DropCounter d;
  auto t0 = Clock::time_point{} + 1h;
  for (int i = 0; i < 10; ++i) {
    auto o = d.count(t0 + i * 100ms);
    EXPECT_FALSE(o.warn) << i;
    EXPECT_EQ(o.total, static_cast<std::uint64_t>(i + 1));
  }
  auto late = d.count(t0 + 6s);
  EXPECT_TRUE(late.warn);
  EXPECT_EQ(late.total, 11u);
  // One second after the warning at 6 s is too soon; 11 s is exactly five after it.
  EXPECT_FALSE(d.count(t0 + 7s).warn);
  EXPECT_TRUE(d.count(t0 + 11s).warn);
  // Drops without a warning count too: 10 + 1 + 1 + 1.
  EXPECT_EQ(d.total(), 13u);
}

TEST(PerfTest, ProcessWideDropCountAddsUp) {
  // The count is shared by the whole process, so only its growth can be checked.
  auto before = perf::dropped_total();
  perf::count_out_drop(perf::kControlReply);
  perf::count_out_drop(perf::kRawReply);
  EXPECT_EQ(perf::dropped_total(), before + 2);
}

}  // namespace
