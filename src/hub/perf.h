#pragma once
// Serves server (dispatch, replies) and node_pool (routed requests).
// Watches where the control server can fall behind: dispatches that block a serving
// thread, and frames dropped because a client's outbound queue was full. Reports only
// through log events (target quarn_hub::perf); state is process-wide and in memory.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "proto/tag.h"

namespace perf {

using Clock = std::chrono::steady_clock;

// A dispatch this long or longer is logged as a stall.
inline constexpr auto STALL_THRESHOLD = std::chrono::milliseconds(50);
// Period of the per-tag timing summary.
inline constexpr auto SUMMARY_PERIOD = std::chrono::seconds(60);
// At most one drop warning per period.
inline constexpr std::uint64_t DROP_WARN_PERIOD_US = 5'000'000;

// Drop tags: what kind of frame was dropped.
inline constexpr std::string_view kControlReply = "control-reply";
inline constexpr std::string_view kRawReply = "raw-reply";
inline constexpr std::string_view kLocalInputQueue = "local-input-queue";
inline constexpr std::string_view kRemoteInputQueue = "remote-input-queue";
inline constexpr std::string_view kRemoteInputNoConn = "remote-input-no-conn";

struct TagStat {
  std::uint64_t n = 0;
  std::uint64_t total_us = 0;
  std::uint64_t max_us = 0;
};

// Whole milliseconds of a dispatch that stalled its loop; none below the threshold.
std::optional<std::uint64_t> stall_ms(std::chrono::nanoseconds elapsed);

// Per-tag timings since the last summary. Not locked: the process-wide table is.
class DispatchTable {
 public:
  explicit DispatchTable(Clock::time_point start) : last_summary_(start) {}

  // Adds one dispatch. When SUMMARY_PERIOD has passed since the last summary, returns
  // the summary ("List: n=3 avg_us=120 max_us=300 | ...", by tag name) and starts over.
  std::optional<std::string> add(std::string_view name, std::chrono::nanoseconds elapsed, Clock::time_point now);

 private:
  std::map<std::string, TagStat, std::less<>> stats_;
  Clock::time_point last_summary_;
};

// Lock-free count of dropped frames with a rate-limited warning.
class DropCounter {
 public:
  struct Outcome {
    std::uint64_t total;  // drops so far, this one included
    bool warn;            // this drop should be logged
  };

  // Counts one drop at `now`. The first call fixes the origin of the warning clock, so
  // drops in the first period after it are counted without a warning.
  Outcome count(Clock::time_point now);
  std::uint64_t total() const { return total_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::int64_t> origin_ns_{0};  // 0 until the first drop
  std::atomic<std::uint64_t> last_warn_us_{0};
};

// Records one dispatch of `tag` that took `elapsed`: warns on a stall, logs the summary
// once a period. Called by every connection loop after each request.
void record_dispatch(Tag tag, std::chrono::nanoseconds elapsed);

// Counts one frame dropped toward a client under `what`; never blocks.
void count_out_drop(std::string_view what);

// Frames dropped in this process so far.
std::uint64_t dropped_total();

}  // namespace perf
