#pragma once
// Makes a daemon wake as from a real suspend: started with LD_PRELOAD=QUARN_SUSPEND_CLOCK_LIB
// and QUARN_TEST_SUSPEND_CLOCK naming a file made by create(), its monotonic clocks read the
// real one minus the nanoseconds last written by set(). A test that freezes the daemon's
// process tree adds the time it stayed frozen before thawing it: the daemon's clock then
// went no further during the freeze, as Linux's CLOCK_MONOTONIC and macOS's
// mach_absolute_time do not during a suspend, and its timers run on from where they were.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

namespace suspend_clock {

inline constexpr const char* kVar = "QUARN_TEST_SUSPEND_CLOCK";

// Writes `lag_ns` into the file at `path` (made when missing); false on any failure.
inline bool set(const std::filesystem::path& path, std::int64_t lag_ns) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::pwrite(fd, &lag_ns, sizeof lag_ns, 0) == static_cast<ssize_t>(sizeof lag_ns);
  ::close(fd);
  return ok;
}

// The file at no lag, before the daemon starts and maps it.
inline bool create(const std::filesystem::path& path) { return set(path, 0); }

}  // namespace suspend_clock
