/*
 * Keeps one steady-clock instant, set by whichever call comes first; readers pass through mark(),
 * so uptime never counts from an unset start.
 */
#include "core/start_clock.h"

#include <mutex>

namespace start_clock {
namespace {
std::once_flag once;
std::chrono::steady_clock::time_point start;  // written once under `once`
}  // namespace

void mark() {
  std::call_once(once, [] { start = std::chrono::steady_clock::now(); });
}

std::chrono::steady_clock::time_point instant() {
  mark();
  return start;
}

std::chrono::steady_clock::duration uptime() { return std::chrono::steady_clock::now() - instant(); }

}  // namespace start_clock
