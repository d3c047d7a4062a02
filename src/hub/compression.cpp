/*
 * Holds one process-wide compression level and uses it when both halves of a control link are
 * wrapped. The level goes to the writer alone; the reader is created without one.
 */
#include "hub/compression.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

namespace compression {
namespace {
// Relaxed: written once before any reader thread starts.
std::atomic<std::int32_t> g_level{kDefaultHubLevel};
}  // namespace

std::int32_t hub_level() { return g_level.load(std::memory_order_relaxed); }

void set_hub_level(std::int64_t level) {
  // Clamped while still 64 bits wide: 4294967299 becomes 22, where narrowing first would have
  // turned it into 3.
  g_level.store(static_cast<std::int32_t>(std::clamp<std::int64_t>(level, 1, 22)), std::memory_order_relaxed);
}

std::expected<RemoteHalves, std::string> wrap_remote_halves(std::unique_ptr<stream::ByteReader> reader,
                                                           std::unique_ptr<stream::ByteWriter> writer) {
  auto r = LayerReader::create(std::move(reader));
  if (!r) return std::unexpected(fmt::format("wrap remote reader: {}", r.error().message));
  auto w = LayerWriter::create(std::move(writer), hub_level());
  if (!w) return std::unexpected(fmt::format("wrap remote writer: {}", w.error().message));
  return RemoteHalves{std::move(*r), std::move(*w)};
}

}  // namespace compression
