#include "hub/compression.h"

#include <algorithm>
#include <atomic>

namespace compression {
namespace {
// Relaxed: written once before any reader thread starts.
std::atomic<std::int32_t> g_level{kDefaultHubLevel};
}  // namespace

std::int32_t hub_level() { return g_level.load(std::memory_order_relaxed); }

void set_hub_level(std::int64_t level) {
  g_level.store(static_cast<std::int32_t>(std::clamp<std::int64_t>(level, 1, 22)), std::memory_order_relaxed);
}

}  // namespace compression
