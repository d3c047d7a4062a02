/*
 * Turns a clock reading and an attempt number into a redial delay with no stored random state, so
 * equal inputs give equal delays.
 */
#include "hub/node_pool/overlay_supervisor.h"

#include <algorithm>

namespace overlay_supervisor {

std::chrono::milliseconds backoff_delay_at(std::uint32_t attempt, std::chrono::nanoseconds since_epoch) {
  // One step of Knuth's MMIX generator over the sub-second nanoseconds.
  std::uint64_t nanos = 0;
  if (since_epoch.count() > 0) nanos = static_cast<std::uint64_t>(since_epoch.count() % 1'000'000'000);
  const std::uint64_t r = nanos * 6364136223846793005ULL + 1442695040888963407ULL;
  if (attempt == 0) return std::chrono::milliseconds(r % 5000);
  // Capping the shift at 20 keeps a large attempt from shifting past 64 bits; from attempt 4
  // (80,000) the base stays 45,000.
  const std::uint64_t base = std::min<std::uint64_t>(5000ULL << std::min<std::uint32_t>(attempt, 20), 45000);
  const std::uint64_t j = base / 5;
  // Attempt 1: base 10,000 and j 2,000 give 8,000 to 11,999 ms.
  const std::uint64_t delay = std::min<std::uint64_t>(base - j + r % (2 * j), 54000);
  return std::chrono::milliseconds(delay);
}

std::chrono::milliseconds backoff_delay_for_test(std::uint32_t attempt) {
  return backoff_delay_at(attempt, std::chrono::system_clock::now().time_since_epoch());
}

}  // namespace overlay_supervisor
