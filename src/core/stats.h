#pragma once
// CPU and memory of process trees, for session listings. A background sampler
// ("quarn-stats-sampler") measures every process of the machine each 1.5 s while requests
// keep coming (10 s after the last one it idles); callers only read its latest snapshot.

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "core/host.h"

namespace stats {

inline constexpr std::chrono::milliseconds kPeriod{1500};
inline constexpr std::uint64_t kDemandWindowMs = 10'000;

struct Usage {
  float cpu = 0;              // percent of one core; a busy multi-threaded process exceeds 100
  std::uint64_t memory = 0;   // resident bytes
};

// One measurement; immutable once published.
struct Snapshot {
  std::map<std::uint32_t, Usage> usage;
  std::map<std::uint32_t, std::vector<std::uint32_t>> children;  // parent -> its children
};

// The sums over each pid's process tree, for the pids the latest snapshot knows. Never
// waits for a measurement; an empty list records no demand and starts nothing.
std::map<std::uint32_t, Usage> sample_usage(std::span<const std::uint32_t> pids);

// The same sums over one snapshot. Each process counts once per tree, even should the
// parent links of a measurement form a cycle.
std::map<std::uint32_t, Usage> tree_usage(const Snapshot& snap, std::span<const std::uint32_t> pids);

// A snapshot of a refreshed table.
Snapshot snapshot_of(const host::ProcessTable& table);

// Starts the sampler thread once per process; a thread that cannot start leaves every
// snapshot empty.
void ensure_sampler_started();

// The body of the sampler thread; never returns.
[[noreturn]] void sampler_loop();

}  // namespace stats
