// The control handlers of terminal sessions: attach and the writer seat, input, resize,
// kill, kill-all and the session lists.

#include <algorithm>
#include <thread>

#include "core/logging.h"
#include "core/stats.h"
#include "hub/perf.h"
#include "hub/server/control.h"
#include "hub/server/dispatch.h"
#include "hub/server/reaper.h"
#include "proto/messages.h"
#include "proto/record.h"

namespace control {
namespace {

constexpr std::string_view kTarget = "quarn_hub::server::control";
// How long ListAcrossNodes waits for each linked node after asking it.
constexpr auto kListAcrossNodesTimeout = std::chrono::milliseconds(1500);
constexpr std::string_view kNoSession = "nosession";
constexpr std::string_view kUnknownUuid = "unknown uuid";
constexpr std::string_view kBadUuid = "bad uuid";
// How often KillAll looks whether the sessions' readers have reported their ends.
constexpr auto kExitPoll = std::chrono::milliseconds(2);

std::uint32_t op_id(const Frame& f) {
  auto op = record::decode<OpOnly>(f.payload);
  return op ? op->id : 0;
}

std::optional<std::string> epoch_of(const ConnContext& ctx) {
  return ctx.epoch ? std::optional<std::string>(*ctx.epoch) : std::nullopt;
}

void bad(const ConnContext& ctx, std::string_view what) {
  dispatch::send_error(ctx.reply, 0, dispatch::kProtocol, fmt::format("bad {}", what));
}

void ack(const ConnContext& ctx, std::uint32_t id) { dispatch::send_reply(ctx.reply, Tag::Ack, Ack{id, true}); }

// The session a request names, or the error already sent.
std::optional<std::pair<uuid::Uuid, std::shared_ptr<Session>>> lookup(const ConnContext& ctx, Registry& registry,
                                                                      std::uint32_t id, const std::string& text) {
  auto u = uuid::parse(text);
  if (!u) {
    dispatch::send_error(ctx.reply, id, dispatch::kProtocol, kBadUuid);
    return std::nullopt;
  }
  auto s = registry.find_session(*u);
  if (!s) {
    dispatch::send_error(ctx.reply, id, kNoSession, kUnknownUuid);
    return std::nullopt;
  }
  return std::pair{*u, std::move(s)};
}

// Offers the frame until the queue takes it, the connection is gone or the deadline passes.
bool deliver_patiently(const outbound::Sender& reply, const FrameRef& frame) {
  const auto deadline = std::chrono::steady_clock::now() + SCROLLBACK_DEADLINE;
  for (;;) {
    switch (reply.try_send(frame)) {
      case channel::SendResult::Sent: return true;
      case channel::SendResult::Closed: return false;
      case channel::SendResult::Full: break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    reply.wait_for_room(deadline, outbound::wire_size(*frame));
  }
}

}  // namespace

void handle_attach(const Frame& f, const ConnContext& ctx, Registry& registry) {
  auto req = record::decode<Attach>(f.payload);
  if (!req) return bad(ctx, "Attach");
  auto found = lookup(ctx, registry, req->id, req->uuid);
  if (!found) return;
  auto& [id, s] = *found;
  // The answer and the replay keep their places among the session's frames: output
  // queued before them (for this connection's earlier attachment) still comes first.
  outbound::SessionReplies keyed(ctx.reply.id(), outbound::session_key(id));
  s->resize({req->rows, req->cols});
  auto attached = s->attach_with_replay(id, req->since_offset, ctx.reply, ctx.sink);
  // It ended after the lookup and its Exited went out: as good as gone.
  if (!attached) return dispatch::send_error(ctx.reply, req->id, kNoSession, kUnknownUuid);
  auto& snap = *attached;
  if (!req->read_only) s->take_writer(id, ctx.sink, ctx.peer);
  const auto& r = snap.replay;
  dispatch::send_reply(ctx.reply, Tag::Attached,
                       Attached{req->id, req->uuid, s->shell_pid, r.from_offset, r.to_offset, epoch_of(ctx), r.reset,
                                r.dropped_bytes});
  if (snap.scrollback.empty()) return;
  // One frame, however large: the ring never holds more than one frame carries.
  if (!deliver_patiently(ctx.reply, frame::make(Tag::Scrollback, std::move(snap.scrollback)))) {
    s->remove_sink(ctx.sink);
  }
}

void handle_detach(const Frame& f, const ConnContext& ctx, Registry& registry) {
  auto req = record::decode<Detach>(f.payload);
  if (!req) return ack(ctx, 0);
  // The Ack comes after the named sessions' output queued before it, as it did before
  // output could be held back in its own lane.
  std::vector<std::uint64_t> keys;
  for (const auto& text : req->uuids) {
    if (auto id = uuid::parse(text)) keys.push_back(outbound::session_key(*id));
  }
  outbound::SessionReplies keyed(ctx.reply.id(), std::move(keys));
  for (const auto& text : req->uuids) {
    auto id = uuid::parse(text);
    if (!id) continue;
    auto s = registry.find_session(*id);
    if (!s) continue;
    s->remove_sink(ctx.sink);
    s->release_writer(*id, ctx.sink);
  }
  ack(ctx, req->id);
}

void handle_take_write(const Frame& f, const ConnContext& ctx, Registry& registry) {
  auto req = record::decode<TakeWrite>(f.payload);
  if (!req) return bad(ctx, "TakeWrite");
  auto found = lookup(ctx, registry, req->id, req->uuid);
  if (!found) return;
  outbound::SessionReplies keyed(ctx.reply.id(), outbound::session_key(found->first));
  found->second->seize_writer(found->first, ctx.sink, ctx.peer);
  ack(ctx, req->id);
}

void handle_release_write(const Frame& f, const ConnContext& ctx, Registry& registry) {
  auto req = record::decode<ReleaseWrite>(f.payload);
  if (!req) return bad(ctx, "ReleaseWrite");
  auto id = uuid::parse(req->uuid);
  if (!id) return dispatch::send_error(ctx.reply, req->id, dispatch::kProtocol, kBadUuid);
  outbound::SessionReplies keyed(ctx.reply.id(), outbound::session_key(*id));
  if (auto s = registry.find_session(*id)) s->release_writer(*id, ctx.sink);
  ack(ctx, req->id);
}

void handle_input(const Frame& f, const ConnContext& ctx, Registry& registry) {
  auto body = session_messages::read_terminal_body(f.payload);
  if (!body) return;
  auto s = registry.find_session(body->session);
  // Only the seat holder types; read-only viewers and former holders are ignored.
  if (!s || !s->writer_is(ctx.sink)) return;
  // Waits while the program keeps reading (a paste is never cut short); drops only input
  // for a program that has stopped taking it.
  if (s->offer_input({body->data.begin(), body->data.end()}) == InputOffer::Dropped) {
    perf::count_out_drop(perf::kLocalInputQueue);
  }
}

void handle_resize(const Frame& f, const ConnContext& ctx, Registry& registry) {
  auto req = record::decode<Resize>(f.payload);
  if (!req) return bad(ctx, "Resize");
  if (auto id = uuid::parse(req->uuid)) {
    if (auto s = registry.find_session(*id)) s->resize({req->rows, req->cols});
  }
  ack(ctx, req->id);
}

void handle_kill(const Frame& f, const ConnContext& ctx, Registry& registry) {
  auto req = record::decode<Kill>(f.payload);
  if (!req) return bad(ctx, "Kill");
  const auto id = uuid::parse(req->uuid);
  // The Ack goes out before the kill starts, and among the session's frames, so it always
  // comes before the session's Exited.
  std::optional<outbound::SessionReplies> keyed;
  if (id) keyed.emplace(ctx.reply.id(), outbound::session_key(*id));
  ack(ctx, req->id);
  if (id) {
    if (auto s = registry.find_session(*id); s && !reaper::spawn_kill_thread(s)) {
      logging::error(kTarget, "failed to spawn thread", {{"uuid", req->uuid}});
    }
  }
}

void kill_all_local(const Frame& f, const ConnContext& ctx, Registry& registry) {
  const std::uint32_t id = op_id(f);
  const reaper::SessionList all = reaper::snapshot(registry);
  reaper::SessionList pending = all;
  for (auto& [u, s] : pending) reaper::signal_group_term(*s);
  const auto deadline = std::chrono::steady_clock::now() + reaper::KILL_GRACE;
  while (std::chrono::steady_clock::now() < deadline) {
    // Those that ended are finished by their own output readers.
    std::erase_if(pending, [](auto& e) {
      auto polled = e.second->try_wait_child();
      return polled && polled->has_value();
    });
    if (pending.empty()) break;
    std::this_thread::sleep_for(reaper::KILL_POLL);
  }
  for (auto& [u, s] : pending) {
    reaper::signal_group_kill(*s);
    auto code = s->kill_and_wait_child();
    reaper::finish_session(registry, u, s, code ? reaper::exit_code_of(*code) : -1);
  }
  // Background jobs left on the terminals go as when their windows close.
  for (auto& [u, s] : all) s->hang_up();
  // Those that ended in the grace period are reported by their readers, which may lag
  // (one reader serves every terminal): the Ack that says they are gone waits for that,
  // and reports itself what a reader has not reported by then.
  const auto reported_by = std::chrono::steady_clock::now() + reaper::KILL_GRACE;
  for (auto& [u, s] : all) {
    while (!s->exited_out() && std::chrono::steady_clock::now() < reported_by) std::this_thread::sleep_for(kExitPoll);
    if (s->exited_out()) continue;
    auto polled = s->try_wait_child();
    reaper::finish_session(registry, u, s, polled && *polled ? reaper::exit_code_of(**polled) : -1);
  }
  ack(ctx, id);
}

SessionSnapshot session_snapshot(const uuid::Uuid& id, const Session& s) {
  return SessionSnapshot{id,
                         s.kind,
                         s.cwd,
                         s.exec_cmd,
                         s.quarn_id,
                         s.wing_id,
                         s.quarn_name,
                         s.wing_name,
                         s.origin,
                         s.shell_pid,
                         s.spawned_at,
                         s.started_ms,
                         s.last_output_ms.load(std::memory_order_relaxed),
                         s.output_bytes.load(std::memory_order_relaxed),
                         s.is_alive(),
                         s.total_written()};
}

SessionInfo session_info(const SessionSnapshot& snap, const std::optional<session_messages::Usage>& usage,
                         std::uint64_t now_ms) {
  SessionInfo info;
  info.uuid = uuid::to_string(snap.id);
  info.shell_pid = snap.shell_pid;
  info.kind = snap.kind;
  info.cwd = snap.cwd;
  info.exec_cmd = snap.exec_cmd;
  info.alive = snap.alive;
  info.total_written = snap.total_written;
  info.spawned_at = snap.spawned_at;
  info.quarn_id = snap.quarn_id;
  info.wing_id = snap.wing_id;
  info.quarn_name = snap.quarn_name;
  info.wing_name = snap.wing_name;
  info.origin = snap.origin;
  session_messages::set_usage(info, usage);
  auto last = snap.last_output_ms ? std::optional<std::int64_t>(static_cast<std::int64_t>(snap.last_output_ms))
                                  : std::nullopt;
  auto activity = session_messages::classify(snap.alive, last, static_cast<std::int64_t>(snap.started_ms),
                                             static_cast<std::int64_t>(now_ms));
  info.liveness = std::string(session_messages::liveness_name(activity.liveness));
  info.last_output_ms_ago = activity.last_output_ms_ago;
  return info;
}

std::vector<SessionInfo> collect_session_infos(Registry& registry) {
  // Sessions are read after the registry is released: reading one can wait on its output
  // ring (an attach copying a long scrollback), and every new connection needs the registry.
  std::vector<std::pair<uuid::Uuid, std::shared_ptr<Session>>> held;
  {
    auto& sessions = registry.sessions();
    std::lock_guard lock(sessions.mu);
    held.assign(sessions.map.begin(), sessions.map.end());
  }
  std::vector<SessionSnapshot> snaps;
  snaps.reserve(held.size());
  for (const auto& [id, s] : held) snaps.push_back(session_snapshot(id, *s));
  std::vector<std::uint32_t> pids;
  for (const auto& s : snaps) {
    if (s.shell_pid) pids.push_back(*s.shell_pid);
  }
  const auto usage = stats::sample_usage(pids);
  const std::uint64_t now = session::uptime_ms();
  std::vector<SessionInfo> out;
  out.reserve(snaps.size());
  for (const auto& s : snaps) {
    std::optional<session_messages::Usage> u;
    if (s.shell_pid) {
      if (auto it = usage.find(*s.shell_pid); it != usage.end()) u = session_messages::Usage{it->second.cpu, it->second.memory};
    }
    out.push_back(session_info(s, u, now));
  }
  return out;
}

void handle_list(const Frame& f, const ConnContext& ctx, Registry& registry) {
  dispatch::send_reply(ctx.reply, Tag::ListReply, ListReply{op_id(f), collect_session_infos(registry)});
}

void list_across_nodes(const Frame& f, const outbound::WeakSender& reply_to, Registry& registry, NodePool& pool) {
  NodeSessionsReply reply{op_id(f), {}};
  reply.nodes.push_back(NodeSessions{std::nullopt, true, collect_session_infos(registry)});
  const auto ids = pool.live_remote_node_ids();
  auto jobs = pool.spawn_list_fanout(ids, reply.id, kListAcrossNodesTimeout);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::optional<ListReply> answer;
    if (jobs[i].thread.joinable()) {
      jobs[i].thread.join();
      answer = std::move(*jobs[i].result);
    }
    NodeSessions node{ids[i], answer.has_value(), {}};
    if (answer) {
      node.sessions = std::move(answer->sessions);
      for (auto& s : node.sessions) s.node_id = ids[i];
    }
    reply.nodes.push_back(std::move(node));
  }
  if (auto to = reply_to.lock()) dispatch::send_reply(*to, Tag::NodeSessionsReply, reply);
}

}  // namespace control
