/*
 * Checks and names frame tags by indexing a table built at compile time from QUARN_TAGS, with one
 * entry for every possible byte.
 */
#include "proto/tag.h"

#include <array>

#include <fmt/format.h>

namespace tag {
namespace {

struct Entry {
  bool valid = false;
  std::string_view name;
};

constexpr std::array<Entry, 256> make_table() {
  std::array<Entry, 256> t{};
#define QUARN_TAG_ENTRY(n, value) t[value] = Entry{true, #n};
  QUARN_TAGS(QUARN_TAG_ENTRY)
#undef QUARN_TAG_ENTRY
  return t;
}

constexpr auto kTable = make_table();

}  // namespace

io_error::Result<Tag> from_byte(std::uint8_t byte) {
  // Bytes without a tag, such as 0 or 15, keep the default entry and fail here.
  if (!kTable[byte].valid) {
    return io_error::fail(io_error::Kind::InvalidData, fmt::format("unknown frame tag {:#04x}", byte));
  }
  return static_cast<Tag>(byte);
}

std::string_view name(Tag t) { return kTable[to_byte(t)].name; }

bool is_control_request(Tag t) {
  switch (t) {
    case Tag::Hello:
    case Tag::PairHello:
    case Tag::PairProof:
    case Tag::TunnelOpen:
    case Tag::FileMapOpen:
      return false;
    default:
      // A new tag below 128 counts as a control request unless it is listed above.
      return to_byte(t) < 128;
  }
}

}  // namespace tag
