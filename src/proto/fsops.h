#pragma once
// The binary file bodies: PushChunk (the body of PushFile) and PullFileReply. Layouts
// are in wire.h; both carry at most wire::MAX_CHUNK data bytes, which their senders
// and the serving side enforce, not these codecs.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fsops {

// Why the file sync gives up on a PullFileReply body shorter than its header.
inline constexpr std::string_view kMalformedPullReply = "malformed PullFileReply";

// A decoded PushFile body. `data` views the body it was decoded from and lives as long
// as that body does.
struct PushChunk {
  std::uint32_t id = 0;
  std::uint64_t offset = 0;  // 0 starts the file anew (create or truncate)
  std::string path;
  std::optional<std::string> node;  // none when the node length is 0
  std::span<const std::uint8_t> data;
};

// A decoded PullFileReply body; `data` views the body.
struct PullFileReply {
  std::uint32_t id = 0;
  bool eof = false;
  std::span<const std::uint8_t> data;
};

// The PushChunk body, allocated once at its exact size. No node and an empty node both
// give node length 0.
std::vector<std::uint8_t> encode_push(std::uint32_t id, std::uint64_t offset, std::string_view path,
                                      const std::optional<std::string>& node, std::span<const std::uint8_t> data);

// No value when the body is shorter than its lengths say or the path or node is not
// valid UTF-8. Copies only the path and the node.
std::optional<PushChunk> decode_push(std::span<const std::uint8_t> body);

// The same chunk for the node that serves it: node length 0, everything else unchanged.
std::vector<std::uint8_t> forward_push(const PushChunk& chunk);

// The PullFileReply body: id, eof and the data, in one allocation of 5 + n bytes.
std::vector<std::uint8_t> encode_pull_reply(std::uint32_t id, bool eof, std::span<const std::uint8_t> data);

// Sets the header of a PullFileReply body whose data was read in straight after it, so
// that the body is the reply's one allocation. REQUIRES: body holds at least 5 bytes.
void set_pull_header(std::span<std::uint8_t> body, std::uint32_t id, bool eof);

// Any non-zero eof byte reads as true; a body under 5 bytes is kMalformedPullReply.
std::expected<PullFileReply, std::string> decode_pull_reply(std::span<const std::uint8_t> body);

}  // namespace fsops
