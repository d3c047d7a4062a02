// Preloaded into a daemon under test (LD_PRELOAD): its wall clock reads the real one plus
// a number of seconds the test writes into the file named by QUARN_TEST_WALL_SHIFT, so a
// test can set the clock forward or back as a time sync or a wake from sleep does, for
// this process alone. The monotonic clocks are left alone.

#include <dlfcn.h>
#include <time.h>

#include <cstdint>

#include "shared_word.h"

namespace {

using ClockGettime = int (*)(clockid_t, timespec*);

ClockGettime real_clock_gettime() {
  static const auto f = reinterpret_cast<ClockGettime>(::dlsym(RTLD_NEXT, "clock_gettime"));
  return f;
}

std::int64_t shift_secs() {
  static const auto* word = shared_word::map("QUARN_TEST_WALL_SHIFT");
  return shared_word::read(word);
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* ts) noexcept {
  const ClockGettime real = real_clock_gettime();
  if (!real) return -1;
  const int r = real(id, ts);
  if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec += shift_secs();
  return r;
}

extern "C" time_t time(time_t* out) noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out) *out = ts.tv_sec;
  return ts.tv_sec;
}
