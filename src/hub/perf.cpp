/*
 * Times frame dispatches and counts dropped frames for the log. A dispatch that stalls is warned
 * of at once, and its duration also goes into per-tag statistics behind a mutex, which the first
 * dispatch past the summary period turns into one line and empties. Drops are counted with atomics
 * alone, and threads compete for the right to log a warning.
 */
#include "hub/perf.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/logging.h"

namespace perf {
namespace {

constexpr std::string_view kTarget = "quarn_hub::perf";

std::uint64_t micros(std::chrono::nanoseconds d) {
  // Rounds down, so 1999 ns gives 1; a negative duration gives 0 instead of wrapping to a huge
  // unsigned value.
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count() / 1000);
}

struct Table {
  std::mutex mu;
  DispatchTable table;  // guarded by mu
};

Table& table() {
  static Table t{{}, DispatchTable(Clock::now())};
  return t;
}

DropCounter& drops() {
  static DropCounter d;
  return d;
}

}  // namespace

std::optional<std::uint64_t> stall_ms(std::chrono::nanoseconds elapsed) {
  if (elapsed < STALL_THRESHOLD) return std::nullopt;
  return static_cast<std::uint64_t>(elapsed.count() / 1'000'000);
}

std::optional<std::string> DispatchTable::add(std::string_view name, std::chrono::nanoseconds elapsed,
                                              Clock::time_point now) {
  auto it = stats_.find(name);
  if (it == stats_.end()) it = stats_.emplace(std::string(name), TagStat{}).first;
  std::uint64_t us = micros(elapsed);
  it->second.n += 1;
  it->second.total_us += us;
  it->second.max_us = std::max(it->second.max_us, us);
  // No timer runs here: the period is only checked when a dispatch is added, so after a quiet
  // spell the summary waits for the next one and includes it.
  if (now - last_summary_ < SUMMARY_PERIOD) return std::nullopt;

  std::vector<std::string> lines;
  lines.reserve(stats_.size());
  for (const auto& [tag, s] : stats_) {
    // The average is a whole number: dispatches of 10, 20 and 40 us print avg_us=23 max_us=40.
    lines.push_back(fmt::format("{}: n={} avg_us={} max_us={}", tag, s.n, s.n == 0 ? 0 : s.total_us / s.n, s.max_us));
  }
  std::sort(lines.begin(), lines.end());
  stats_.clear();
  last_summary_ = now;
  return fmt::format("{}", fmt::join(lines, " | "));
}

DropCounter::Outcome DropCounter::count(Clock::time_point now) {
  std::uint64_t total = total_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::int64_t now_ns = now.time_since_epoch().count();
  // The exchange succeeds only while the origin is still 0, so threads racing on the first drop
  // all go on to load the one value that was stored.
  std::int64_t expected = 0;
  // The first drop fixes the origin; a clock reading of exactly 0 is nudged so 0 stays "unset".
  origin_ns_.compare_exchange_strong(expected, now_ns == 0 ? 1 : now_ns, std::memory_order_relaxed);
  std::int64_t origin = origin_ns_.load(std::memory_order_relaxed);
  std::uint64_t now_us = now_ns > origin ? static_cast<std::uint64_t>(now_ns - origin) / 1000 : 0;

  std::uint64_t last = last_warn_us_.load(std::memory_order_relaxed);
  // A thread whose clock reading is older than the last warning gets 0 here, where a plain
  // subtraction would wrap and look like a long wait.
  std::uint64_t since = now_us > last ? now_us - last : 0;
  if (since < DROP_WARN_PERIOD_US) return {total, false};
  // Of the threads that read the same last warning time, one exchange succeeds; the others still
  // return their total, but without a warning.
  bool won = last_warn_us_.compare_exchange_strong(last, now_us, std::memory_order_relaxed);
  return {total, won};
}

void record_dispatch(Tag tag, std::chrono::nanoseconds elapsed) {
  std::string_view name = tag::name(tag);  // static names: nothing to build per dispatch
  if (auto ms = stall_ms(elapsed)) {
    logging::warn(kTarget, "dispatch stall: frame handling blocked the dispatch loop",
                  {{"tag", name}, {"elapsed_ms", *ms}});
  }
  Table& t = table();
  std::lock_guard lock(t.mu);
  // Logged under the lock on purpose: summaries of concurrent dispatches must not interleave.
  if (auto summary = t.table.add(name, elapsed, Clock::now())) {
    logging::info(kTarget, "dispatch timing aggregate (60s)", {{"dispatch_stats", *summary}});
  }
}

void count_out_drop(std::string_view what) {
  auto o = drops().count(Clock::now());
  if (o.warn) {
    logging::warn(kTarget, "out-channel full: dropping frames toward the client",
                  {{"what", what}, {"total_dropped", o.total}});
  }
}

std::uint64_t dropped_total() { return drops().total(); }

}  // namespace perf
