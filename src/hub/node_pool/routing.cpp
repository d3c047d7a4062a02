// Requests that name another node: find or dial the node's link, register the client
// as a sink, and queue the request rewritten as the node's own local request.

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

#include "hub/node_pool/node_pool.h"
#include "hub/node_pool/remote_pool.h"
#include "hub/perf.h"
#include "proto/frame.h"
#include "proto/fs_messages.h"
#include "proto/messages.h"
#include "proto/session_messages.h"
#include "proto/wire.h"

namespace {

template <class R>
std::optional<std::vector<std::uint8_t>> without_node(std::span<const std::uint8_t> body) {
  auto r = record::decode<R>(body);
  if (!r) return std::nullopt;
  r->node_id.reset();
  return record::encode(*r);
}

// For requests whose missing nodeId makes the node follow its own route for the session:
// marked as the node's own ("local"), the node serves them itself, so routes that point
// both ways between two nodes never pass one back and forth.
template <class R>
std::optional<std::vector<std::uint8_t>> for_the_node(std::span<const std::uint8_t> body) {
  auto r = record::decode<R>(body);
  if (!r) return std::nullopt;
  r->node_id = "local";
  return record::encode(*r);
}

// The body a routed request goes with: decoded, nodeId null (or "local"), encoded again;
// the body as received when it does not decode (the node then judges it).
std::vector<std::uint8_t> routed_body(const Frame& request) {
  std::optional<std::vector<std::uint8_t>> out;
  switch (request.tag) {
    case Tag::Spawn: out = without_node<Spawn>(request.payload); break;
    case Tag::Attach: out = for_the_node<Attach>(request.payload); break;
    case Tag::Resize: out = for_the_node<Resize>(request.payload); break;
    case Tag::Detach: out = without_node<Detach>(request.payload); break;
    case Tag::Kill: out = for_the_node<Kill>(request.payload); break;
    case Tag::TakeWrite: out = without_node<TakeWrite>(request.payload); break;
    case Tag::ReleaseWrite: out = without_node<ReleaseWrite>(request.payload); break;
    case Tag::List:
    case Tag::PeersStatus: out = without_node<OpOnly>(request.payload); break;
    default: out = fs_messages::forward_body(request.tag, request.payload); break;
  }
  return out ? std::move(*out) : request.payload;
}

template <class R>
std::vector<std::string> uuid_named(std::span<const std::uint8_t> body) {
  auto r = record::decode<R>(body);
  if (!r) return {};
  return {r->uuid};
}

// The sessions a request names, whose frames its answer keeps its place among (as the
// node's own answers do).
std::vector<uuid::Uuid> sessions_named(const Frame& request) {
  std::vector<std::string> texts;
  switch (request.tag) {
    case Tag::Spawn: texts = uuid_named<Spawn>(request.payload); break;
    case Tag::Attach: texts = uuid_named<Attach>(request.payload); break;
    case Tag::Kill: texts = uuid_named<Kill>(request.payload); break;
    case Tag::TakeWrite: texts = uuid_named<TakeWrite>(request.payload); break;
    case Tag::ReleaseWrite: texts = uuid_named<ReleaseWrite>(request.payload); break;
    case Tag::Detach:
      if (auto d = record::decode<Detach>(request.payload)) texts = d->uuids;
      break;
    default: break;
  }
  std::vector<uuid::Uuid> out;
  for (const auto& t : texts) {
    if (auto u = uuid::parse(t)) out.push_back(*u);
  }
  return out;
}

// The session an Attach or Spawn binds to the node it goes to.
std::optional<uuid::Uuid> bound_session(const Frame& request) {
  std::optional<std::string> text;
  if (request.tag == Tag::Attach) {
    if (auto a = record::decode<Attach>(request.payload)) text = a->uuid;
  } else if (request.tag == Tag::Spawn) {
    if (auto s = record::decode<Spawn>(request.payload)) text = s->uuid;
  }
  return text ? uuid::parse(*text) : std::nullopt;
}

}  // namespace

std::shared_ptr<RemoteEntry> NodePool::live_remote(const std::string& node_id) const {
  std::lock_guard lock(remotes_mu_);
  auto it = remotes_.find(node_id);
  if (it == remotes_.end() || it->second->closed->load()) return nullptr;
  return it->second;
}

std::vector<std::string> NodePool::live_remote_node_ids() const {
  std::vector<std::string> ids;
  std::lock_guard lock(remotes_mu_);
  for (const auto& [id, link] : remotes_) {
    if (!link->closed->load()) ids.push_back(id);
  }
  return ids;
}

std::expected<void, std::string> NodePool::with_remote(const std::string& node_id, const std::optional<RemoteDial>& dial,
                                                       std::uint64_t sink, const outbound::WeakSender& reply,
                                                       const Frame& request, bool* sent) {
  if (sent) *sent = false;
  // A connection that closed before its job ran dials nothing for nobody.
  if (!reply.lock()) {
    if (auto link = live_remote(node_id)) send_unanswered(*link, sink, request);
    return {};
  }
  auto link = live_remote(node_id);
  if (!link) {
    if (!dial) return std::unexpected(std::string(kNotConnected));
    auto dialed = try_dial(node_id, *dial);
    if (!dialed) return std::unexpected(dialed.error());
    link = *dialed;
  }
  return route_op(*link, sink, reply, request, sent);
}

std::expected<void, std::string> NodePool::with_remote_autodial(const std::string& node_id, std::uint64_t sink,
                                                                const outbound::WeakSender& reply,
                                                                const Frame& request) {
  return with_remote(node_id, dial_target(node_id), sink, reply, request);
}

bool NodePool::refuse_in_turn(const std::string& node_id, std::uint64_t sink, const outbound::WeakSender& reply,
                              const Frame& answer) {
  auto link = live_remote(node_id);
  auto to = reply.lock();
  if (!link || !to) return false;
  // The node answers a CurrentDir at once and in turn: its answer marks the turn.
  LinkWrite item{record::encode(CurrentDir{0, std::nullopt}), Tag::CurrentDir, "routed-op", sink};
  auto id = link->replies->add(sink, std::move(to), item.tag, item.body, std::nullopt, std::nullopt, {}, answer);
  if (!id) return false;
  if (remote_pool::enqueue_with_deadline(*link, std::move(item), timing_)) return true;
  // Answered already when the link closed meanwhile.
  return !link->replies->cancel(*id);
}

std::expected<std::shared_ptr<RemoteEntry>, std::string> NodePool::try_dial(const std::string& node_id,
                                                                           const RemoteDial& target) {
  auto lock_handle = dial_lock(node_id);
  std::unique_lock lock(*lock_handle, std::try_to_lock);
  if (!lock.owns_lock()) return std::unexpected(std::string(kDialInFlight));
  return install_remote(node_id, target, dialer_);
}

std::expected<void, std::string> NodePool::route_op(RemoteEntry& link, std::uint64_t sink,
                                                    const outbound::WeakSender& reply, const Frame& request,
                                                    bool* sent_out) {
  auto to = reply.lock();
  if (!to) {
    send_unanswered(link, sink, request);
    return {};
  }
  LinkWrite item{routed_body(request), request.tag, "routed-op"};
  std::vector<uuid::Uuid> release;
  // Read once: an Attach's or a Spawn's session is the one it binds to the node, and the
  // seat it may take, as a TakeWrite's.
  const auto named = sessions_named(request);
  const auto named_by = [&](std::initializer_list<Tag> tags) -> std::optional<uuid::Uuid> {
    if (named.empty() || std::find(tags.begin(), tags.end(), request.tag) == tags.end()) return std::nullopt;
    return named.front();
  };
  std::optional<uuid::Uuid> seat;
  // Held until the request is queued: a seat given back and queued behind another client's
  // later take or attach left the node's seat with the link for nobody, every client here
  // told another holds it.
  std::unique_lock<std::mutex> in_turn;
  if (named_by({Tag::Attach, Tag::Spawn, Tag::TakeWrite, Tag::ReleaseWrite, Tag::Detach})) {
    in_turn = std::unique_lock(link.seat_order);
  }
  bool gone = false;
  {
    // Checked under the sink lock: a closing connection seals its queue before it
    // takes its sink off the links, so it is never registered again afterwards.
    std::lock_guard lock(link.sinks->mu);
    gone = to->sealed();
    if (!gone) {
      auto& list = link.sinks->list;
      auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == sink; });
      if (it != list.end()) it->second = *to;
      else list.emplace_back(sink, *to);
      bool seated = false;
      release = seat_op(*link.sinks, sink, request, item, seated);
      // Only a move counted on the session's record is settled by its answer.
      if (seated) seat = named_by({Tag::TakeWrite, Tag::Attach, Tag::Spawn});
    }
  }
  if (gone) {
    send_unanswered(link, sink, request);
    return {};
  }
  // The seat a leaving holder had goes back before the node hears of anything later.
  for (const auto& u : release) give_back_seat(link, u);
  auto sent = send_request(link, sink, std::move(to), std::move(item), named_by({Tag::Attach, Tag::Spawn}), seat, named);
  if (!sent && seat) {
    // No answer will come to settle the take.
    std::lock_guard lock(link.sinks->mu);
    if (auto holder = link_seats::taken(link.sinks->seats, *seat)) remote_pool::announce_holder(*link.sinks, *seat, *holder);
  }
  if (sent_out) *sent_out = sent.has_value();
  if (sent) return {};
  // Refused as the connection began closing: nobody waits for the answer now.
  if (!reply.lock()) {
    send_unanswered(link, sink, request);
    return {};
  }
  return std::unexpected(fmt::format("write op to remote worker: {}", sent.error()));
}

void NodePool::send_unanswered(RemoteEntry& link, std::uint64_t sink, const Frame& request) {
  auto body = fs_messages::forward_body(request.tag, request.payload);
  if (!body) return;
  (void)send_request(link, sink, std::nullopt, LinkWrite{std::move(*body), request.tag, "routed-op"});
}

std::expected<std::uint32_t, std::string> NodePool::send_request(RemoteEntry& link, std::uint64_t sink,
                                                                 std::optional<outbound::Sender> to, LinkWrite item,
                                                                 std::optional<uuid::Uuid> route,
                                                                 std::optional<uuid::Uuid> seat,
                                                                 std::vector<uuid::Uuid> about) {
  const bool wanted = to.has_value();
  item.sink = sink;
  auto id = link.replies->add(sink, std::move(to), item.tag, item.body, route, seat, std::move(about));
  if (!id) {
    switch (id.error()) {
      case reply_map::Refusal::Closed: return std::unexpected(std::string(kNotConnected));
      case reply_map::Refusal::Full: return std::unexpected(std::string(kQueueFull));
      case reply_map::Refusal::NoId: return std::unexpected(std::string(kNoRequestId));
    }
  }
  // Checked once the id is the link's: a request re-encoded for the node, or given a longer
  // id, can pass the limit its client's frame kept.
  if (item.body.size() > wire::MAX_BODY) {
    link.replies->cancel(*id);
    return std::unexpected(std::string(frame::kTooLarge));
  }
  if (auto r = remote_pool::enqueue_with_deadline(link, std::move(item), timing_); !r) {
    // Answered already when the link closed meanwhile: that answer stands.
    if (link.replies->cancel(*id) || !wanted) return std::unexpected(r.error());
  }
  return *id;
}

std::expected<void, std::string> NodePool::forward_input(const std::string& node_id, std::uint64_t sink,
                                                        const Frame& input) {
  auto link = live_remote(node_id);
  if (!link) return std::unexpected(std::string(kNotConnected));
  if (auto body = session_messages::read_terminal_body(input.payload)) {
    std::lock_guard lock(link->sinks->mu);
    // Only the local client the link's seat stands for types, as on a local session.
    if (!link_seats::may_type(link->sinks->seats, body->session, sink)) return {};
  }
  LinkWrite item{input.payload, Tag::Input, "input", sink};
  switch (remote_pool::offer(*link, item)) {
    case channel::SendResult::Sent: return {};
    case channel::SendResult::Full: perf::count_out_drop(perf::kRemoteInputQueue); return {};
    case channel::SendResult::Closed: return std::unexpected(std::string(kNotConnected));
  }
  return {};
}

void NodePool::drop_sinks(std::uint64_t sink) {
  std::vector<std::shared_ptr<RemoteEntry>> links;
  {
    std::lock_guard lock(remotes_mu_);
    for (const auto& [id, link] : remotes_) links.push_back(link);
  }
  for (const auto& link : links) {
    std::vector<uuid::Uuid> release;
    // In turn with the other clients' seat changes: a give-back queued ahead of this
    // client's own take or attach still waiting for room would be undone by it.
    std::lock_guard in_turn(link->seat_order);
    {
      std::lock_guard lock(link->sinks->mu);
      std::erase_if(link->sinks->list, [&](const auto& e) { return e.first == sink; });
      std::vector<uuid::Uuid> left;
      release = link_seats::drop(link->sinks->seats, sink, &left);
      link->sinks->unwatched.insert(left.begin(), left.end());
    }
    link->replies->drop_sink(sink);
    for (const auto& u : release) give_back_seat(*link, u);
  }
}

void NodePool::give_back_seat(RemoteEntry& link, const uuid::Uuid& session) {
  ReleaseWrite req{0, "releaseWrite", uuid::to_string(session), std::nullopt};
  LinkWrite item{record::encode(req), Tag::ReleaseWrite, "seat-release"};
  // Nobody waits for the answer: the node's WriterChanged tells the clients that stay.
  auto id = link.replies->add(TEMP_SINK_BASE + collector_counter_.fetch_add(1), std::nullopt, item.tag, item.body);
  if (!id) return;
  if (remote_pool::offer_seat_return(link, item) != channel::SendResult::Sent) link.replies->cancel(*id);
}

std::vector<uuid::Uuid> NodePool::seat_op(RemoteEntry::Sinks& sinks, std::uint64_t sink, const Frame& request,
                                          LinkWrite& item, bool& seated) {
  auto& seats = sinks.seats;
  switch (request.tag) {
    case Tag::Attach:
      if (auto a = record::decode<Attach>(request.payload); a && uuid::parse(a->uuid)) {
        seated = link_seats::attach(seats, *uuid::parse(a->uuid), sink, !a->read_only);
        sinks.unwatched.erase(*uuid::parse(a->uuid));
      }
      return {};
    case Tag::Spawn:
      if (auto u = bound_session(request)) {
        seated = link_seats::attach(seats, *u, sink, true);
        sinks.unwatched.erase(*u);
      }
      return {};
    case Tag::TakeWrite: {
      auto t = record::decode<TakeWrite>(request.payload);
      auto u = t ? uuid::parse(t->uuid) : std::nullopt;
      if (!u) return {};
      // A move the node does not announce (its seat stays with the link) is announced
      // here when the node answers, before its Ack.
      seated = link_seats::take(seats, *u, sink);
      return {};
    }
    case Tag::ReleaseWrite: {
      auto r = record::decode<ReleaseWrite>(request.payload);
      auto u = r ? uuid::parse(r->uuid) : std::nullopt;
      if (!u || link_seats::release(seats, *u, sink)) return {};
      // Another local client holds the link's seat: the node only answers, in turn.
      item = LinkWrite{record::encode(Detach{r->id, "detach", {}, std::nullopt}), Tag::Detach, "routed-op"};
      return {};
    }
    case Tag::Detach: {
      auto d = record::decode<Detach>(request.payload);
      if (!d) return {};
      auto leave = link_seats::detach(seats, sink, d->uuids);
      // Sessions other local clients stay attached to are not left by the link.
      if (leave.detach.size() != d->uuids.size()) {
        item.body = record::encode(Detach{d->id, d->op, std::move(leave.detach), std::nullopt});
      }
      return std::move(leave.release);
    }
    default: return {};
  }
}

void NodePool::retire_link(const std::string& node_id, RemoteEntry& link) {
  mark_closed(*link.closed);
  give_up_routes(node_id, link.replies->close());
}

void NodePool::give_up_routes(const std::string& node_id, std::vector<reply_map::Waiter> waiters) {
  reply_map::answer_gone(std::move(waiters), [&](const reply_map::Refused& r) {
    // An automation session's record keeps its route: the next link attaches it again, or
    // forgets both when the node does not serve it.
    if (!is_mcp_session(r.session, node_id)) unbind_route_to(r.session, node_id);
  });
}
