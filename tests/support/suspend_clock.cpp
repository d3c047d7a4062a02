// Preloaded into a daemon under test (LD_PRELOAD): its monotonic clocks read the real one
// minus a lag in nanoseconds the test writes into the file named by
// QUARN_TEST_SUSPEND_CLOCK (suspend_clock.h). Waits until a monotonic deadline get the lag
// back, so that they end when the daemon's clock reaches the deadline: condition variables,
// mutexes, semaphores, and the futex waits libstdc++ makes through syscall() (futures,
// atomic waits). The wall clock is left alone: it does move on during a suspend.

#include <dlfcn.h>
#include <linux/futex.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>

#include "shared_word.h"

namespace {

using ClockGettime = int (*)(clockid_t, timespec*);
using CondClockwait = int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec*);
using MutexClocklock = int (*)(pthread_mutex_t*, clockid_t, const timespec*);
using SemClockwait = int (*)(sem_t*, clockid_t, const timespec*);
using Syscall = long (*)(long, ...);

template <typename F>
F next_symbol(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

std::int64_t lag_ns() {
  static const auto* word = shared_word::map("QUARN_TEST_SUSPEND_CLOCK");
  return shared_word::read(word);
}

bool monotonic(clockid_t id) {
  return id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_RAW || id == CLOCK_MONOTONIC_COARSE;
}

timespec moved(timespec ts, std::int64_t ns) {
  std::int64_t total = static_cast<std::int64_t>(ts.tv_nsec) + ns % 1'000'000'000;
  ts.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
  while (total < 0) {
    total += 1'000'000'000;
    --ts.tv_sec;
  }
  while (total >= 1'000'000'000) {
    total -= 1'000'000'000;
    ++ts.tv_sec;
  }
  ts.tv_nsec = static_cast<long>(total);
  return ts;
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* ts) noexcept {
  static const auto real = next_symbol<ClockGettime>("clock_gettime");
  if (!real) return -1;
  const int r = real(id, ts);
  if (r == 0 && monotonic(id)) *ts = moved(*ts, -lag_ns());
  return r;
}

extern "C" int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t id,
                                      const timespec* abstime) {
  static const auto real = next_symbol<CondClockwait>("pthread_cond_clockwait");
  if (!real) return -1;
  if (!monotonic(id)) return real(cond, mutex, id, abstime);
  const timespec at = moved(*abstime, lag_ns());
  return real(cond, mutex, id, &at);
}

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t id, const timespec* abstime) {
  static const auto real = next_symbol<MutexClocklock>("pthread_mutex_clocklock");
  if (!real) return -1;
  if (!monotonic(id)) return real(mutex, id, abstime);
  const timespec at = moved(*abstime, lag_ns());
  return real(mutex, id, &at);
}

extern "C" int sem_clockwait(sem_t* sem, clockid_t id, const timespec* abstime) {
  static const auto real = next_symbol<SemClockwait>("sem_clockwait");
  if (!real) return -1;
  if (!monotonic(id)) return real(sem, id, abstime);
  const timespec at = moved(*abstime, lag_ns());
  return real(sem, id, &at);
}

// A FUTEX_WAIT_BITSET without FUTEX_CLOCK_REALTIME waits until a CLOCK_MONOTONIC deadline.
extern "C" long syscall(long number, ...) {
  static const auto real = next_symbol<Syscall>("syscall");
  std::va_list ap;
  va_start(ap, number);
  long a[6];
  for (long& v : a) v = va_arg(ap, long);
  va_end(ap);
  if (!real) return -1;
  const int op = static_cast<int>(a[1]);
  if (number == SYS_futex && (op & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET && !(op & FUTEX_CLOCK_REALTIME) && a[3] != 0) {
    const timespec at = moved(*reinterpret_cast<const timespec*>(a[3]), lag_ns());
    return real(number, a[0], a[1], a[2], reinterpret_cast<long>(&at), a[4], a[5]);
  }
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
