/*
 * Decides what happens around a terminal session and lays out its binary bodies: the forwarded
 * Spawn, the part of the output ring an Attach gets back, the liveness class, the writer id shown
 * to a local client. The functions keep no state and read no clock, so callers pass in times,
 * offsets and ids. Offsets are positions in a session's whole output; ring_capacity bounds how
 * much of it is kept, and plan_replay picks the range to send within the same wire::MAX_REPLAY
 * limit.
 */
#include "proto/session_messages.h"

#include <algorithm>
#include <cstring>

namespace session_messages {
namespace {

// Liveness bounds, in milliseconds since the newest output (or since creation).
constexpr std::uint64_t kActiveUpTo = 5'000;
constexpr std::uint64_t kStalledFrom = 120'000;
// Longer bound for a session that has produced no output yet, measured from its creation.
constexpr std::uint64_t kSilentStalledFrom = 300'000;

// Code point of the last UTF-8 character of a non-empty text; none when it is malformed.
std::optional<char32_t> last_code_point(std::string_view s) {
  // An empty text would wrap this index, so callers check first. The loop then steps back over at
  // most three continuation bytes to the lead byte.
  std::size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  auto lead = static_cast<unsigned char>(s[start]);
  std::size_t len = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
  // Refuses a stray continuation byte and a character that does not end exactly at the end: E2 80
  // announces three bytes but has two.
  if (len == 0 || start + len != s.size()) return std::nullopt;
  // The mask keeps the lead byte's payload bits. For E2 80 83 that is 2, then 0x80, then 0x2003,
  // which counts as white space.
  char32_t cp = len == 1 ? lead : lead & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) cp = cp << 6 | (static_cast<unsigned char>(s[start + i]) & 0x3F);
  return cp;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// a - b, or 0 when b is not earlier than a.
std::uint64_t elapsed(std::int64_t a, std::int64_t b) {
  // Subtracting as unsigned avoids signed overflow when the two times are very far apart.
  return a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b) : 0;
}

}  // namespace

Spawn forwarded(Spawn r) {
  r.node_id.reset();
  if (r.exec_cmd && !r.exec_cmd->empty()) {
    auto last = last_code_point(*r.exec_cmd);
    // A malformed ending counts as not white space. "ls" becomes "ls\r", while "ls\n" stays as it
    // is.
    if (!last || !is_white_space(*last)) r.exec_cmd->push_back('\r');
  }
  return r;
}

std::uint64_t ring_capacity(const std::optional<std::uint64_t>& ring_bytes, std::string_view kind) {
  // An explicit size wins over the kind, which is matched by substring: "ai" anywhere in it
  // selects RING_BYTES_AI.
  std::uint64_t bytes = ring_bytes ? std::max<std::uint64_t>(*ring_bytes, 1)
                        : kind.find("ai") != std::string_view::npos ? wire::RING_BYTES_AI
                                                                     : wire::RING_BYTES_DEFAULT;
  return std::min<std::uint64_t>(bytes, wire::MAX_REPLAY);
}

Replay plan_replay(std::int64_t since_offset, std::uint64_t total, std::uint64_t oldest_held) {
  Replay r{total, total};
  if (since_offset < 0) return r;
  auto since = static_cast<std::uint64_t>(since_offset);
  // An offset past the end cannot belong to this output, so nothing is replayed and reset is set.
  // An offset equal to total is valid and gives an empty range.
  if (since > total) {
    r.reset = true;
    return r;
  }
  // With since 100, oldest_held 400 and total 1000, the replay is [400, 1000) and 300 bytes count
  // as dropped. Capping oldest_held at total keeps the subtraction below from wrapping.
  std::uint64_t start = std::max(since, std::min(oldest_held, total));
  // A ring is never larger than one frame; should one be, the older bytes count as dropped.
  if (total - start > wire::MAX_REPLAY) start = total - wire::MAX_REPLAY;
  r.from_offset = start;
  r.dropped_bytes = start - since;
  return r;
}

std::string_view liveness_name(Liveness l) {
  switch (l) {
    case Liveness::Active: return "active";
    case Liveness::Idle: return "idle";
    case Liveness::PossiblyStalled: return "possiblyStalled";
    case Liveness::Dead: return "dead";
  }
  return {};
}

Activity classify(bool alive, std::optional<std::int64_t> last_output_ms, std::int64_t created_ms,
                  std::int64_t now_ms) {
  Activity a;
  if (last_output_ms) a.last_output_ms_ago = elapsed(now_ms, *last_output_ms);
  if (!alive) {
    a.liveness = Liveness::Dead;
  } else if (a.last_output_ms_ago) {
    std::uint64_t d = *a.last_output_ms_ago;
    // 5,000 ms is still Active, 5,001 is Idle and 120,000 is PossiblyStalled.
    a.liveness = d <= kActiveUpTo ? Liveness::Active : d < kStalledFrom ? Liveness::Idle : Liveness::PossiblyStalled;
  } else {
    a.liveness = elapsed(now_ms, created_ms) < kSilentStalledFrom ? Liveness::Idle : Liveness::PossiblyStalled;
  }
  return a;
}

void set_usage(SessionInfo& info, const std::optional<Usage>& usage) {
  // Clearing first keeps old figures from surviving when there are none now.
  info.cpu.reset();
  info.memory_bytes.reset();
  if (usage) {
    info.cpu = usage->cpu;
    info.memory_bytes = usage->memory_bytes;
  }
}

std::optional<std::uint64_t> relayed_writer(std::optional<std::uint64_t> writer,
                                            std::optional<std::uint64_t> link_sink, std::uint64_t local_sink) {
  if (!writer || !link_sink) return writer;
  // Sink ids differ between the link and the local side. With link_sink 7 and local_sink 3, writer
  // 7 becomes 3 and writer 9 becomes WRITER_ELSEWHERE; a free seat stays none.
  return *writer == *link_sink ? local_sink : wire::WRITER_ELSEWHERE;
}

std::optional<TerminalBody> read_terminal_body(std::span<const std::uint8_t> body) {
  if (body.size() < wire::SESSION_ID_BYTES) return std::nullopt;
  TerminalBody t;
  std::memcpy(t.session.data(), body.data(), wire::SESSION_ID_BYTES);
  // A view, not a copy: the frame body must outlive the result. A body of just the id gives empty
  // data.
  t.data = body.subspan(wire::SESSION_ID_BYTES);
  return t;
}

std::vector<std::uint8_t> terminal_body(const uuid::Uuid& session, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> body;
  body.reserve(wire::SESSION_ID_BYTES + data.size());
  body.insert(body.end(), session.begin(), session.end());
  body.insert(body.end(), data.begin(), data.end());
  return body;
}

}  // namespace session_messages
