#pragma once
// Moves the wall clock of a daemon started with LD_PRELOAD=QUARN_WALL_SHIFT_LIB and
// QUARN_TEST_WALL_SHIFT naming a file made by create(): the preloaded library adds the
// seconds last written by set() to every reading of the daemon's wall clock.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

namespace wall_shift {

inline constexpr const char* kVar = "QUARN_TEST_WALL_SHIFT";

// Writes `seconds` into the file at `path` (made when missing); false on any failure.
inline bool set(const std::filesystem::path& path, std::int64_t seconds) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::pwrite(fd, &seconds, sizeof seconds, 0) == static_cast<ssize_t>(sizeof seconds);
  ::close(fd);
  return ok;
}

// The file at 0 s, before the daemon starts and maps it.
inline bool create(const std::filesystem::path& path) { return set(path, 0); }

}  // namespace wall_shift
