#pragma once
// Makes a daemon wake as from a real suspend: started with LD_PRELOAD=QUARN_SUSPEND_CLOCK_LIB
// and QUARN_TEST_SUSPEND_CLOCK naming a file made by create(), its monotonic clocks read the
// real one minus the nanoseconds last written by set(). A test that freezes the daemon's
// process tree adds the time it stayed frozen before thawing it: the daemon's clock then
// went no further during the freeze, as Linux's CLOCK_MONOTONIC and macOS's
// mach_absolute_time do not during a suspend, and its timers run on from where they were.

#include <cstdint>
#include <filesystem>

#include "support/shared_word.h"

namespace suspend_clock {

inline constexpr const char* kVar = "QUARN_TEST_SUSPEND_CLOCK";

// Writes `lag_ns` into the file at `path` (made when missing); false on any failure.
inline bool set(const std::filesystem::path& path, std::int64_t lag_ns) { return shared_word::write(path, lag_ns); }

// The file at no lag, before the daemon starts and maps it.
inline bool create(const std::filesystem::path& path) { return set(path, 0); }

}  // namespace suspend_clock
