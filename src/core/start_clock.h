#pragma once
// The process start instant on the monotonic clock.

#include <chrono>

namespace start_clock {

// Records the start instant; main calls it first. Later calls keep the first value.
void mark();

// The start instant (marked on first use if main never did).
std::chrono::steady_clock::time_point instant();

// Time since the start instant.
std::chrono::steady_clock::duration uptime();

}  // namespace start_clock
