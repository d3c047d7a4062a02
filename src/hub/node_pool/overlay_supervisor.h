#pragma once
// The jittered redial delay of node links and their supervisors.

#include <chrono>
#include <cstdint>

namespace overlay_supervisor {

// The delay before redial attempt n: n = 0 gives 0-4,999 ms; n >= 1 a base of
// min(5 s x 2^min(n, 20), 45 s) spread by +-20 %, at most 54 s. The jitter comes from
// the sub-second part of the wall clock.
std::chrono::milliseconds backoff_delay_for_test(std::uint32_t attempt);

// The same delay for a wall-clock reading (time since the Unix epoch; negative counts as 0).
std::chrono::milliseconds backoff_delay_at(std::uint32_t attempt, std::chrono::nanoseconds since_epoch);

}  // namespace overlay_supervisor
