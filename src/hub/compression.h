#pragma once
// Serves node_pool (control links), mapping (tunnels, file syncs) and server (start-up).
// The zstd level of the node's compressed links (control links to remote nodes,
// mapping tunnels, file syncs), read when a stream opens.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "core/zstd_layer.h"
#include "proto/stream.h"

namespace compression {

inline constexpr std::int32_t kDefaultHubLevel = 3;

// The level; written once at serve start before any link exists, read without a lock.
std::int32_t hub_level();

// Sets the level, clamped to 1..=22.
void set_hub_level(std::int64_t level);

// A dialled control link's halves past their raw Hello / HelloOk, compressed from here on.
struct RemoteHalves {
  LayerReader reader;
  LayerWriter writer;  // at hub_level()
};

// Wraps both halves; "wrap remote reader: {}" or "wrap remote writer: {}" when libzstd
// refuses a context, and both halves are then dropped (closing them).
std::expected<RemoteHalves, std::string> wrap_remote_halves(std::unique_ptr<stream::ByteReader> reader,
                                                           std::unique_ptr<stream::ByteWriter> writer);

}  // namespace compression
