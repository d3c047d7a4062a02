#include "proto/pair_messages.h"

#include <algorithm>

namespace pair_messages {
namespace {

bool starts_char(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// Byte offset of character n (from 0), or the size when there are fewer.
std::size_t char_offset(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (starts_char(s[i]) && seen++ == n) return i;
  }
  return s.size();
}

}  // namespace

std::string id_short(std::string_view id) {
  // Counted and cut in characters, so a non-ASCII text is never split inside one.
  auto chars = static_cast<std::size_t>(std::count_if(id.begin(), id.end(), starts_char));
  if (chars < 20) return std::string(id);
  std::string out(id.substr(0, char_offset(id, 8)));
  out += "...";
  out += id.substr(char_offset(id, chars - 8));
  return out;
}

std::string_view conn_type(std::optional<PathKind> selected, bool has_direct, bool has_relay) {
  if (selected) {
    if (*selected == PathKind::Direct) return kConnDirect;
    return has_direct ? kConnMixed : kConnRelay;
  }
  if (has_direct && has_relay) return kConnMixed;
  if (has_direct) return kConnDirect;
  if (has_relay) return kConnRelay;
  return kConnNone;
}

void sort_peers(std::vector<PeerStatus>& peers) {
  // std::string compares as unsigned bytes; a prefix sorts first.
  std::stable_sort(peers.begin(), peers.end(), [](const PeerStatus& a, const PeerStatus& b) { return a.id < b.id; });
}

}  // namespace pair_messages
