#pragma once
// The zstd level of the node's compressed links (control links to remote nodes,
// mapping tunnels, file syncs), read when a stream opens.

#include <cstdint>

namespace compression {

inline constexpr std::int32_t kDefaultHubLevel = 3;

// The level; written once at serve start before any link exists, read without a lock.
std::int32_t hub_level();

// Sets the level, clamped to 1..=22.
void set_hub_level(std::int64_t level);

}  // namespace compression
