/*
 * Packs and unpacks the two binary file bodies, with integers in big-endian order and text as
 * length-prefixed bytes. Encoders append the fields in wire order; decoders check the lengths
 * first and then read at fixed or computed offsets. Decoded data stays a view into the input,
 * while the path and node are copied.
 */
#include "proto/fsops.h"

#include <algorithm>

#include "proto/utf8.h"
#include "proto/wire.h"

namespace fsops {
namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Does no bounds check: the caller must have shown that at + bytes lies within body. Bytes 00 00
// 01 02 give 258.
std::uint64_t get_be(std::span<const std::uint8_t> body, std::size_t at, std::size_t bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v = v << 8 | body[at + i];
  return v;
}

void put_text(std::vector<std::uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

std::string_view text_at(std::span<const std::uint8_t> body, std::size_t at, std::size_t len) {
  return {reinterpret_cast<const char*>(body.data() + at), len};
}

}  // namespace

std::vector<std::uint8_t> encode_push(std::uint32_t id, std::uint64_t offset, std::string_view path,
                                      const std::optional<std::string>& node, std::span<const std::uint8_t> data) {
  std::string_view n = node ? std::string_view(*node) : std::string_view();
  std::vector<std::uint8_t> out;
  out.reserve(wire::PUSH_HEADER_BYTES + path.size() + n.size() + data.size());
  put_u32(out, id);
  put_u64(out, offset);
  put_u32(out, static_cast<std::uint32_t>(path.size()));
  put_text(out, path);
  put_u32(out, static_cast<std::uint32_t>(n.size()));
  put_text(out, n);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::optional<PushChunk> decode_push(std::span<const std::uint8_t> body) {
  // Lengths are compared by subtraction so that a length near 2^32 cannot wrap.
  if (body.size() < 16) return std::nullopt;
  // The path length sits at 12, after the 4-byte id and the 8-byte offset, and the path itself
  // starts at 16.
  std::size_t p = get_be(body, 12, 4);
  // The first test must pass before the second subtraction can be trusted not to wrap; the last 4
  // bytes are the node length.
  if (body.size() - 16 < p || body.size() - 16 - p < 4) return std::nullopt;
  PushChunk c;
  c.id = static_cast<std::uint32_t>(get_be(body, 0, 4));
  c.offset = get_be(body, 4, 8);
  std::string_view path = text_at(body, 16, p);
  if (!utf8::valid(path)) return std::nullopt;
  std::size_t n = get_be(body, 16 + p, 4);
  // The check above left room for the node length, so node_at is at most body.size() and the next
  // subtraction cannot wrap. With a 3-byte path the node starts at 23.
  std::size_t node_at = wire::PUSH_HEADER_BYTES + p;
  if (body.size() - node_at < n) return std::nullopt;
  if (n != 0) {
    std::string_view node = text_at(body, node_at, n);
    if (!utf8::valid(node)) return std::nullopt;
    c.node.emplace(node);
  }
  c.path.assign(path);
  // Whatever follows the node is data, which may be empty.
  c.data = body.subspan(node_at + n);
  return c;
}

std::vector<std::uint8_t> forward_push(const PushChunk& chunk) {
  return encode_push(chunk.id, chunk.offset, chunk.path, std::nullopt, chunk.data);
}

std::vector<std::uint8_t> encode_pull_reply(std::uint32_t id, bool eof, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(wire::PULL_HEADER_BYTES + data.size());
  set_pull_header(out, id, eof);
  std::copy(data.begin(), data.end(), out.begin() + wire::PULL_HEADER_BYTES);
  return out;
}

void set_pull_header(std::span<std::uint8_t> body, std::uint32_t id, bool eof) {
  // Shifts run 24, 16, 8, 0, which puts the id's high byte first.
  for (int i = 0; i < 4; ++i) body[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
  body[4] = eof ? 1 : 0;
}

std::expected<PullFileReply, std::string> decode_pull_reply(std::span<const std::uint8_t> body) {
  if (body.size() < wire::PULL_HEADER_BYTES) return std::unexpected(std::string(kMalformedPullReply));
  return PullFileReply{static_cast<std::uint32_t>(get_be(body, 0, 4)), body[4] != 0,
                       body.subspan(wire::PULL_HEADER_BYTES)};
}

}  // namespace fsops
