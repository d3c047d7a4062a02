// The arms of dispatch for terminal sessions, and the hand-over of requests that name
// another node to the node pool. Routed work runs as a job on the connection's worker,
// since reaching a node may mean dialing it; only Input goes out on the serving thread,
// unless such a job of its connection still waits.

#include <map>
#include <mutex>

#include "core/logging.h"
#include "hub/mcp.h"
#include "hub/node_pool/mcp_remote.h"
#include "hub/perf.h"
#include "hub/server/control.h"
#include "hub/server/dispatch.h"
#include "hub/server/session.h"
#include "hub/server/spawn.h"
#include "proto/messages.h"
#include "proto/session_messages.h"

namespace dispatch {
namespace {

constexpr std::string_view kPtyTarget = "quarn_hub::server::ops::pty";
// At most one "no live connection" notice per node in this time.
constexpr std::uint64_t kNoticeEveryMs = 5000;

std::mutex notice_mu;
std::map<std::string, std::uint64_t> last_notice_ms;  // guarded by notice_mu; never shrinks

void bad(const ConnContext& ctx, std::string_view what) {
  send_error(ctx.reply, 0, kProtocol, fmt::format("bad {}", what));
}

template <class R>
std::optional<R> decode_or_refuse(const Frame& f, const ConnContext& ctx, std::string_view name) {
  auto r = record::decode<R>(f.payload);
  if (!r) {
    bad(ctx, name);
    return std::nullopt;
  }
  return std::move(*r);
}

// Binds the session to the node: true when that made the route (it led elsewhere or nowhere).
bool bind_route(NodePool& pool, std::string_view uuid_text, const std::string& node) {
  auto u = uuid::parse(uuid_text);
  if (!u) return false;
  const bool made = pool.route_of(*u) != node;
  pool.bind_route(*u, node);
  return made;
}

// Queues a routed session request. While it waits, the connection's Input for another
// node queues behind it (input_arm): what the client types after a Spawn, an Attach or a
// seat request reaches the node after that request, as it would reach a local session.
void submit_routed(const ConnContext& ctx, std::function<void()> job, std::size_t held = 0) {
  auto waiting = ctx.routed_jobs;
  waiting->fetch_add(1);
  // Counted down once the job is gone: run, or dropped unrun with its worker.
  std::shared_ptr<void> done(nullptr, [waiting](void*) { waiting->fetch_sub(1); });
  submit(ctx, [job = std::move(job), done = std::move(done)] { job(); }, held);
}

void forward_routed_input(NodePool& pool, const std::string& node, std::uint64_t sink, const Frame& f) {
  if (pool.forward_input(node, sink, f)) return;
  perf::count_out_drop(perf::kRemoteInputNoConn);
  const std::uint64_t now = session::uptime_ms();
  {
    std::lock_guard lock(notice_mu);
    auto [it, fresh] = last_notice_ms.try_emplace(node, 0);
    const std::uint64_t elapsed = fresh ? now : (now > it->second ? now - it->second : 0);
    if (elapsed < kNoticeEveryMs) return;
    it->second = now;
  }
  auto body = session_messages::read_terminal_body(f.payload);
  logging::debug(kPtyTarget, "remote input dropped: no live connection to node",
                 {{"node", node}, {"uuid", body ? uuid::to_string(body->session) : std::string()}});
}

}  // namespace

std::optional<std::string> route_target(const NodePool& pool, const std::optional<std::string>& node_id,
                                        std::string_view uuid_text) {
  if (node_id) return messages::is_local(node_id) ? std::nullopt : node_id;
  auto id = uuid::parse(uuid_text);
  return id ? pool.route_of(*id) : std::nullopt;
}

std::optional<RemoteDial> dial_facts(const ConnContext& ctx, const NodePool& pool, const std::string& node_id,
                                     const std::optional<std::string>& relay_url, const std::optional<bool>& insecure,
                                     std::uint32_t id) {
  if (relay_url) {
    auto parsed = RemoteDial::parse(node_id, *relay_url, insecure.value_or(false));
    if (parsed) return std::move(*parsed);
    send_error(ctx.reply, id, kRemoteDispatch, parsed.error());
    return std::nullopt;
  }
  if (auto target = pool.dial_target(node_id)) return target;
  send_error(ctx.reply, id, kRemoteDispatch, kMissingRelayFacts);
  return std::nullopt;
}

bool forward_with_facts(const RoutedCtx& ctx, NodePool& pool, const std::string& node_id,
                        const std::optional<RemoteDial>& facts, const Frame& f, std::uint32_t id,
                        const std::optional<std::string>& uuid_text, bool made_route) {
  bool sent = false;
  auto r = pool.with_remote(node_id, facts, ctx.sink, ctx.reply, f, &sent);
  if (r && sent) return true;
  // A request its client left queued when it closed never reaches the node: the route it
  // made goes, or a client naming ever new sessions would leave one for good for each.
  if (uuid_text && (!r || made_route)) {
    if (auto u = uuid::parse(*uuid_text)) pool.unbind_route(*u);
  }
  if (!r) send_error(ctx, id, kRemoteDispatch, r.error());
  return false;
}

void queue_routed(const ConnContext& ctx, const std::shared_ptr<NodePool>& pool, const std::string& node_id,
                  const Frame& f, std::uint32_t id) {
  submit_routed(
      ctx,
      [ctx = RoutedCtx(ctx), pool, node_id, f, id] {
        auto r = pool->with_remote_autodial(node_id, ctx.sink, ctx.reply, f);
        if (!r) send_error(ctx, id, kRemoteDispatch, r.error());
      },
      f.payload.size());
}

void queue_routed_with_facts(const ConnContext& ctx, const std::shared_ptr<NodePool>& pool, const std::string& node_id,
                             std::optional<RemoteDial> facts, const Frame& f, std::uint32_t id,
                             std::optional<std::string> uuid_text, bool made_route) {
  submit_routed(
      ctx,
      [ctx = RoutedCtx(ctx), pool, node_id, facts = std::move(facts), f, id, uuid_text = std::move(uuid_text),
       made_route] {
        forward_with_facts(ctx, *pool, node_id, facts, f, id, uuid_text, made_route);
      },
      f.payload.size());
}

void spawn_arm(const Frame& f, const ConnContext& ctx, const std::shared_ptr<Registry>& registry,
               const std::shared_ptr<NodePool>& pool) {
  auto req = decode_or_refuse<Spawn>(f, ctx, "Spawn");
  if (!req) return;
  if (messages::is_local(req->node_id)) return spawn::handle_spawn(f, ctx, registry);
  const std::string node = *req->node_id;
  auto facts = dial_facts(ctx, *pool, node, req->relay_url, req->insecure_relay, req->id);
  if (!facts) return;
  const bool made_route = bind_route(*pool, req->uuid, node);
  Frame out = f;
  if (req->exec_cmd) {
    Spawn copy = *req;
    copy.exec_cmd = spawn::normalize_exec_cmd(*copy.exec_cmd);
    out.payload = record::encode(copy);
  }
  const bool automation = req->origin == "mcp" || req->origin == "cli";
  submit_routed(ctx, [ctx = RoutedCtx(ctx), pool, node, facts = std::move(facts), out, id = req->id, text = req->uuid, automation,
               cols = req->cols, rows = req->rows, made_route] {
    if (!forward_with_facts(ctx, *pool, node, facts, out, id, text, made_route)) return;
    // Automation sessions on other nodes feed this node's poll store as local ones do.
    auto u = uuid::parse(text);
    McpPollStore* store = mcp::poll_store();
    auto link = pool->live_remote(node);
    if (!automation || !u || !store || !link) return;
    mcp_remote::spawn_mcp_drain(*pool, link, node, store);
    store->begin_generation(*u, link->generation);
    pool->register_mcp_session(*u, node, cols, rows, link->generation, store);
  });
}

void attach_arm(const Frame& f, const ConnContext& ctx, Registry& registry, const std::shared_ptr<NodePool>& pool) {
  auto req = decode_or_refuse<Attach>(f, ctx, "Attach");
  if (!req) return;
  auto node = route_target(*pool, req->node_id, req->uuid);
  if (!node) return control::handle_attach(f, ctx, registry);
  auto facts = dial_facts(ctx, *pool, *node, req->relay_url, req->insecure_relay, req->id);
  if (!facts) return;
  const bool made_route = bind_route(*pool, req->uuid, *node);
  queue_routed_with_facts(ctx, pool, *node, std::move(facts), f, req->id, req->uuid, made_route);
}

void input_arm(const Frame& f, const ConnContext& ctx, Registry& registry, NodePool& pool) {
  auto body = session_messages::read_terminal_body(f.payload);
  if (!body) return;
  auto node = pool.route_of(body->session);
  // Input carries no nodeId to mark it as this node's own, as routed requests are. Input
  // from an overlay peer, which is how another node's routed Input arrives, is typed here
  // when this node holds the session: a node link does not name its node, so following
  // this node's own route instead could pass it back and forth between nodes routed at
  // each other. Unrouted input never needs that look-up.
  if (!node || (ctx.peer && registry.find_session(body->session))) return control::handle_input(f, ctx, registry);
  if (ctx.routed_jobs->load() > 0) {
    return submit_routed(
        ctx, [pool = pool.shared_from_this(), node = *node, sink = ctx.sink, f] { forward_routed_input(*pool, node, sink, f); },
        f.payload.size());
  }
  forward_routed_input(pool, *node, ctx.sink, f);
}

void resize_arm(const Frame& f, const ConnContext& ctx, Registry& registry, const std::shared_ptr<NodePool>& pool) {
  auto req = decode_or_refuse<Resize>(f, ctx, "Resize");
  if (!req) return;
  auto node = route_target(*pool, req->node_id, req->uuid);
  if (!node) return control::handle_resize(f, ctx, registry);
  queue_routed(ctx, pool, *node, f, req->id);
}

void detach_arm(const Frame& f, const ConnContext& ctx, Registry& registry, const std::shared_ptr<NodePool>& pool) {
  auto req = decode_or_refuse<Detach>(f, ctx, "Detach");
  if (!req) return;
  if (messages::is_local(req->node_id)) return control::handle_detach(f, ctx, registry);
  queue_routed(ctx, pool, *req->node_id, f, req->id);
}

void kill_arm(const Frame& f, const ConnContext& ctx, Registry& registry, const std::shared_ptr<NodePool>& pool) {
  auto req = decode_or_refuse<Kill>(f, ctx, "Kill");
  if (!req) return;
  auto node = route_target(*pool, req->node_id, req->uuid);
  if (!node) return control::handle_kill(f, ctx, registry);
  submit_routed(ctx, [ctx = RoutedCtx(ctx), pool, node = *node, f, id = req->id, text = req->uuid] {
    auto r = pool->with_remote_autodial(node, ctx.sink, ctx.reply, f);
    if (!r) return send_error(ctx, id, kRemoteDispatch, r.error());
    // The session is the node's now: later requests without nodeId stay here.
    if (auto u = uuid::parse(text)) pool->unbind_route(*u);
  });
}

void list_arm(const Frame& f, const ConnContext& ctx, Registry& registry, const std::shared_ptr<NodePool>& pool) {
  auto req = decode_or_refuse<OpOnly>(f, ctx, "List");
  if (!req) return;
  if (messages::is_local(req->node_id)) return control::handle_list(f, ctx, registry);
  queue_routed(ctx, pool, *req->node_id, f, req->id);
}

void take_write_arm(const Frame& f, const ConnContext& ctx, Registry& registry, const std::shared_ptr<NodePool>& pool) {
  auto req = decode_or_refuse<TakeWrite>(f, ctx, "TakeWrite");
  if (!req) return;
  if (messages::is_local(req->node_id)) return control::handle_take_write(f, ctx, registry);
  queue_routed(ctx, pool, *req->node_id, f, req->id);
}

void release_write_arm(const Frame& f, const ConnContext& ctx, Registry& registry,
                       const std::shared_ptr<NodePool>& pool) {
  auto req = decode_or_refuse<ReleaseWrite>(f, ctx, "ReleaseWrite");
  if (!req) return;
  if (messages::is_local(req->node_id)) return control::handle_release_write(f, ctx, registry);
  queue_routed(ctx, pool, *req->node_id, f, req->id);
}

void list_across_nodes_arm(const Frame& f, const ConnContext& ctx, const std::shared_ptr<Registry>& registry,
                           const std::shared_ptr<NodePool>& pool) {
  // The fan-out waits on linked nodes: the job keeps only a weak handle meanwhile.
  submit(ctx, [f, ctx = RoutedCtx(ctx), registry, pool] { control::list_across_nodes(f, ctx.reply, *registry, *pool); });
}

}  // namespace dispatch
