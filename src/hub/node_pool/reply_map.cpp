/*
 * Matches replies from a link to the requests that asked for them, when several requesters share
 * that link. Table::add files a request under an id free in the table and patches that id into the
 * body; deliver_reply reads the id from the answer, takes the waiter out and puts the requester's
 * own id back before sending. When the link ends, the waiters that Table::close hands out can go
 * to answer_gone, which answers them with an error. The table's state is guarded by one mutex, and
 * replies are sent after it is released.
 */
#include "hub/node_pool/reply_map.h"

#include <charconv>
#include <limits>

#include "hub/perf.h"
#include "proto/json.h"
#include "proto/messages.h"
#include "proto/wire.h"

namespace reply_map {
namespace {

// The bytes [begin, end) of the top-level "id" number of a JSON object.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Walks the top-level keys only, skipping other values whole, so an "id" nested in one of them is
// not taken. Reports the number's place rather than its value, which lets with_id replace just
// those bytes. Nullopt when the body is no object, has no "id", or the id is not an unsigned
// integer.
std::optional<Span> json_id(std::span<const std::uint8_t> body) {
  json::Reader r(body);
  if (r.peek_ws() != '{' || !r.enter()) return std::nullopt;
  std::string scratch;
  bool first = true;
  for (;;) {
    const int more = r.next_key(first);
    if (more <= 0) return std::nullopt;
    std::string_view key;
    if (!r.parse_str(scratch, key)) return std::nullopt;
    const bool is_id = key == "id";
    if (!r.parse_colon()) return std::nullopt;
    if (!is_id) {
      if (!r.skip_value()) return std::nullopt;
      continue;
    }
    const int c = r.peek_ws();
    if (c < '0' || c > '9') return std::nullopt;
    const std::size_t begin = r.pos();
    json::Number n;
    if (!r.parse_any_number(n) || n.kind != json::Number::Kind::Unsigned) return std::nullopt;
    return Span{begin, r.pos()};
  }
}

// These bodies start with the id as four big-endian bytes; the others are treated as JSON.
bool binary_id(Tag tag) { return tag == Tag::PushFile || tag == Tag::PullFileReply; }

// The whole text must be the number: "12x" and "" both give nullopt, as does a value past 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  auto v = parse_u64(text);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// REQUIRES: w.instead is set. Its payload is moved out, so this works once per waiter.
void answer_instead(Waiter& w) {
  if (!w.to) return;
  if (w.to->try_send(frame::make(w.instead->tag, std::move(w.instead->payload))) != channel::SendResult::Sent) {
    perf::count_out_drop(perf::kControlReply);
  }
}

}  // namespace

bool is_event(Tag tag) {
  switch (tag) {
    case Tag::Scrollback:
    case Tag::PtyOutput:
    case Tag::Exited:
    case Tag::WriterChanged:
    case Tag::NodeStateChanged:
    case Tag::MappingStateChanged: return true;
    default: return false;
  }
}

std::optional<std::string> id_text(Tag tag, std::span<const std::uint8_t> body) {
  if (binary_id(tag)) {
    if (body.size() < 4) return std::nullopt;
    // Bytes 00 00 01 02 give 258, returned as "258", so both encodings share one text form.
    const std::uint32_t id = (std::uint32_t{body[0]} << 24) | (std::uint32_t{body[1]} << 16) |
                             (std::uint32_t{body[2]} << 8) | std::uint32_t{body[3]};
    return std::to_string(id);
  }
  auto s = json_id(body);
  if (!s) return std::nullopt;
  return std::string(body.begin() + static_cast<std::ptrdiff_t>(s->begin),
                     body.begin() + static_cast<std::ptrdiff_t>(s->end));
}

// Returns a copy of the body with its id replaced. In JSON the rest stays byte for byte and the
// length may change: {"id":7,"a":1} with "12" becomes {"id":12,"a":1}.
std::optional<std::vector<std::uint8_t>> with_id(Tag tag, std::span<const std::uint8_t> body, std::string_view id) {
  if (binary_id(tag)) {
    auto v = parse_u64(id);
    if (body.size() < 4 || !v) return std::nullopt;
    // A wider id goes in its low 32 bits, as the node itself would answer it.
    const auto n = static_cast<std::uint32_t>(*v);
    std::vector<std::uint8_t> out(body.begin(), body.end());
    out[0] = static_cast<std::uint8_t>(n >> 24);
    out[1] = static_cast<std::uint8_t>(n >> 16);
    out[2] = static_cast<std::uint8_t>(n >> 8);
    out[3] = static_cast<std::uint8_t>(n);
    return out;
  }
  auto s = json_id(body);
  if (!s) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(body.size() + id.size());
  out.insert(out.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(s->begin));
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(s->end), body.end());
  return out;
}

// Keeps the requester's id if it fits 32 bits and is free, otherwise picks another. With "5"
// already waiting and next_ at 9, the body is rewritten to 9 and the waiter remembers "5". On a
// refusal the body is unchanged and nothing is filed.
std::expected<std::uint32_t, Refusal> Table::add(std::uint64_t sink, std::optional<outbound::Sender> to, Tag tag,
                                                 std::vector<std::uint8_t>& body, std::optional<uuid::Uuid> route,
                                                 std::optional<uuid::Uuid> seat, std::vector<uuid::Uuid> about,
                                                 std::optional<Frame> instead) {
  auto own = id_text(tag, body);
  if (!own) return std::unexpected(Refusal::NoId);
  std::lock_guard lock(mu_);
  // Checked under this lock: a closing connection seals its queue before its requests
  // are dropped here, so none is added after that.
  if (closed_ || (to && to->sealed())) return std::unexpected(Refusal::Closed);
  if (waiting_.size() >= kCapacity) return std::unexpected(Refusal::Full);
  std::uint32_t id = 0;
  if (auto mine = parse_u32(*own); mine && !waiting_.contains(*mine)) {
    id = *mine;
  } else {
    // The counter can run into ids kept from requesters, so those in use are skipped.
    do id = next_++;
    while (waiting_.contains(id));
  }
  if (std::to_string(id) != *own) {
    auto rewritten = with_id(tag, body, std::to_string(id));
    if (!rewritten) return std::unexpected(Refusal::NoId);
    body = std::move(*rewritten);
  }
  waiting_.emplace(id, Waiter{sink, std::move(to), std::move(*own), route, seat, std::move(about), std::move(instead)});
  return id;
}

// Removes the entry, so a second reply with the same id finds no waiter.
std::optional<Waiter> Table::take(std::uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return std::nullopt;
  Waiter w = std::move(it->second);
  waiting_.erase(it);
  return w;
}

bool Table::cancel(std::uint32_t id) { return take(id).has_value(); }

// Only the sender goes. The entry stays, so its id is not reused while the reply may still come,
// and deliver_reply can still run the callbacks for it.
void Table::abandon(std::uint32_t id) {
  std::optional<outbound::Sender> released;  // dropped after the lock
  std::lock_guard lock(mu_);
  if (auto it = waiting_.find(id); it != waiting_.end()) released = std::exchange(it->second.to, std::nullopt);
}

void Table::drop_sink(std::uint64_t sink) {
  // Declared before the lock and so destroyed after it: the senders are let go with the mutex
  // free.
  std::vector<outbound::Sender> released;
  std::lock_guard lock(mu_);
  for (auto& [id, w] : waiting_) {
    if (w.sink == sink && w.to) released.push_back(*std::exchange(w.to, std::nullopt));
  }
}

std::vector<Waiter> Table::close() {
  std::vector<Waiter> out;
  std::lock_guard lock(mu_);
  // Set under the lock that add takes, so no request can slip in behind the waiters handed out
  // here.
  closed_ = true;
  out.reserve(waiting_.size());
  for (auto& [id, w] : waiting_) out.push_back(std::move(w));
  waiting_.clear();
  return out;
}

std::size_t Table::size() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void deliver_reply(Table& table, const Frame& frame, const std::function<void(const Refused&)>& refused,
                   const std::function<void(const uuid::Uuid&)>& seated,
                   const std::function<void(std::uint64_t sink)>& attached) {
  auto link_id = id_text(frame.tag, frame.payload);
  auto id = link_id ? parse_u32(*link_id) : std::nullopt;
  if (!id) return;
  auto waiter = table.take(*id);
  if (!waiter) return;
  // The stored answer replaces whatever the node said, and none of the callbacks run.
  if (waiter->instead) return answer_instead(*waiter);
  if (frame.tag == Tag::Error && waiter->route) refused(Refused{*waiter->route, waiter->sink});
  if (waiter->seat && seated) seated(*waiter->seat);
  if (frame.tag == Tag::Attached && attached) attached(waiter->sink);
  // Checked after the callbacks, which must run even when the requester has been abandoned or
  // dropped.
  if (!waiter->to) return;
  std::string_view own = waiter->id_text;
  // ErrorReply ids are 32 bits wide; a wider request id is answered with 0, as a node does.
  if (frame.tag == Tag::Error && !parse_u32(own)) own = "0";
  auto body = with_id(frame.tag, frame.payload, own);
  if (!body) return;
  std::vector<std::uint64_t> keys;
  for (const auto& u : waiter->about) keys.push_back(outbound::session_key(u));
  outbound::SessionReplies keyed(waiter->to->id(), std::move(keys));
  // A reply that cannot be queued is counted and dropped, not retried.
  if (waiter->to->try_send(frame::make(frame.tag, std::move(*body))) != channel::SendResult::Sent) {
    perf::count_out_drop(perf::kControlReply);
  }
}

void answer_gone(std::vector<Waiter> waiters, const std::function<void(const Refused&)>& refused) {
  // Encoded once with id 0; with_id then makes each waiter its own copy.
  const std::vector<std::uint8_t> error =
      record::encode(ErrorReply{0, std::string(kErrorCode), std::string(kWentOffline)});
  for (auto& w : waiters) {
    // Comes before the stored answer and the sender check, so a routed waiter is reported in
    // either case.
    if (w.route && refused) refused(Refused{*w.route, w.sink});
    if (w.instead) {
      answer_instead(w);
      continue;
    }
    if (!w.to) continue;
    std::string_view own = parse_u32(w.id_text) ? std::string_view(w.id_text) : std::string_view("0");
    auto body = with_id(Tag::Error, error, own);
    if (!body) continue;
    if (w.to->try_send(frame::make(Tag::Error, std::move(*body))) != channel::SendResult::Sent) {
      perf::count_out_drop(perf::kControlReply);
    }
  }
}

}  // namespace reply_map
