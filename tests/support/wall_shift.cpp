// Preloaded into a daemon under test (LD_PRELOAD): its wall clock reads the real one plus
// a number of seconds the test writes into the file named by QUARN_TEST_WALL_SHIFT, so a
// test can set the clock forward or back as a time sync or a wake from sleep does, for
// this process alone. The monotonic clocks are left alone.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {

using ClockGettime = int (*)(clockid_t, timespec*);

ClockGettime real_clock_gettime() {
  static const auto f = reinterpret_cast<ClockGettime>(::dlsym(RTLD_NEXT, "clock_gettime"));
  return f;
}

// The shared word the test writes, mapped once; none when the variable or file is missing.
const std::atomic<std::int64_t>* shift_word() {
  static const std::atomic<std::int64_t>* word = [] () -> const std::atomic<std::int64_t>* {
    const char* path = std::getenv("QUARN_TEST_WALL_SHIFT");
    if (!path) return nullptr;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* p = ::mmap(nullptr, sizeof(std::int64_t), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<const std::atomic<std::int64_t>*>(p);
  }();
  return word;
}

std::int64_t shift_secs() {
  const auto* w = shift_word();
  return w ? w->load(std::memory_order_relaxed) : 0;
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
