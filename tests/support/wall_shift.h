#pragma once
// Moves the wall clock of a daemon started with LD_PRELOAD=QUARN_WALL_SHIFT_LIB and
// QUARN_TEST_WALL_SHIFT naming a file made by create(): the preloaded library adds the
// seconds last written by set() to every reading of the daemon's wall clock.

#include <cstdint>
#include <filesystem>

#include "support/shared_word.h"

namespace wall_shift {

inline constexpr const char* kVar = "QUARN_TEST_WALL_SHIFT";

// Writes `seconds` into the file at `path` (made when missing); false on any failure.
inline bool set(const std::filesystem::path& path, std::int64_t seconds) { return shared_word::write(path, seconds); }

// The file at 0 s, before the daemon starts and maps it.
inline bool create(const std::filesystem::path& path) { return set(path, 0); }

}  // namespace wall_shift
