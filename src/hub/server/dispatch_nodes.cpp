/*
 * Answers requests about nodes, port mappings and pairing by decoding the frame's payload, calling
 * the object that owns the state, and sending the outcome on ctx.reply. Node requests go to the
 * NodePool, mapping requests to the installed manager through with_manager, and authorization to
 * the PairState. A body that does not decode is mostly refused with id 0, since the request's own
 * id is inside that body; once decoded, node and pairing answers carry that id. Status queries
 * work on a snapshot of the pool, which the two row builders turn into NodeStatus lists.
 */
#include "hub/server/dispatch_nodes.h"

#include "core/identity.h"
#include "overlay/pairing.h"
#include "hub/mapping/mapping.h"
#include "hub/server/dispatch.h"
#include "proto/pair_messages.h"
#include "proto/utf8.h"

namespace dispatch {
namespace {

// The values are passed by position, so their order here must match NodeStatus; two swapped fields
// of the same type would still compile.
NodeStatus status_of(const std::string& id, const NodeRecord& r) {
  return NodeStatus{id,
                    r.state,
                    r.last_seen,
                    r.daemon_version,
                    r.system,
                    r.attempt,
                    r.daemon_build};
}

// The mapping requests carry no id of their own: every answer has id 0. Runs `act` on
// the decoded request with the installed manager; its error text goes back as "mapping".
template <class Req, class Act>
void with_manager(const Frame& f, const ConnContext& ctx, std::string_view bad, Act act) {
  // Decoding comes before the manager look-up, so a malformed body is reported as a protocol error
  // even on a daemon without mappings.
  auto req = record::decode<Req>(f.payload);
  if (!req) return send_error(ctx.reply, 0, kProtocol, bad);
  auto manager = mapping::installed_manager();
  if (!manager) return send_error(ctx.reply, 0, kUnsupported, kNoMappings);
  // `act` may return any expected whose error is text; a success value is not looked at, only
  // whether there is one.
  if (auto r = act(*manager, *req); !r) return send_error(ctx.reply, 0, kMapping, r.error());
  send_reply(ctx.reply, Tag::Ack, Ack{0, true});
}

}  // namespace

std::vector<NodeStatus> node_statuses(const NodeSnapshot& snapshot) {
  std::vector<NodeStatus> out;
  out.reserve(snapshot.size());
  for (const auto& [id, record] : snapshot) out.push_back(status_of(id, record));
  return out;
}

std::vector<NodeStatus> node_status_for(const NodeSnapshot& snapshot, const std::string& node_id) {
  std::vector<NodeStatus> out;
  for (const auto& [id, record] : snapshot) {
    // The scan goes on after a match, so a snapshot holding the same id twice would give two rows.
    if (id == node_id) out.push_back(status_of(id, record));
  }
  return out;
}

void connect_node_arm(const Frame& f, const ConnContext& ctx, NodePool& pool) {
  auto req = record::decode<ConnectNode>(f.payload);
  if (!req) return send_error(ctx.reply, 0, kProtocol, "bad ConnectNode");
  auto target = RemoteDial::parse(req->node_id, req->relay_url, req->insecure_relay);
  // From here the request's id is known, and a bad target is refused with it before the pool is
  // touched.
  if (!target) return send_error(ctx.reply, req->id, kConnectNode, target.error());
  // The target is moved into the call and must not be used after this line.
  if (auto r = pool.connect_node(std::move(*target)); !r) return send_error(ctx.reply, req->id, kConnectNode, r.error());
  send_reply(ctx.reply, Tag::Ack, Ack{req->id, true});
}

void disconnect_node_arm(const Frame& f, const ConnContext& ctx, NodePool& pool) {
  auto req = record::decode<DisconnectNode>(f.payload);
  if (!req) return send_error(ctx.reply, 0, kProtocol, "bad DisconnectNode");
  pool.disconnect_node(req->node_id);
  send_reply(ctx.reply, Tag::Ack, Ack{req->id, true});
}

void node_status_query_arm(const Frame& f, const ConnContext& ctx, const NodePool& pool) {
  auto req = record::decode<NodeStatusQuery>(f.payload);
  if (!req) return send_error(ctx.reply, 0, kProtocol, "bad NodeStatusQuery");
  auto snapshot = pool.node_state_snapshot();
  // Without a node_id every node is listed. An unknown node_id still gets a normal reply with no
  // rows, not an error.
  auto nodes = req->node_id ? node_status_for(snapshot, *req->node_id) : node_statuses(snapshot);
  send_reply(ctx.reply, Tag::NodeStatesReply, NodeStatesReply{req->id, std::move(nodes)});
}

void node_states_snapshot_arm(const Frame& f, const ConnContext& ctx, const NodePool& pool) {
  auto req = record::decode<NodeStatesSnapshot>(f.payload);
  send_reply(ctx.reply, Tag::NodeStatesReply,
             NodeStatesReply{req ? req->id : 0, node_statuses(pool.node_state_snapshot())});
}

void map_add_arm(const Frame& f, const ConnContext& ctx) {
  with_manager<MapAddReq>(f, ctx, "bad MapAdd", [](MappingManager& m, const MapAddReq& r) {
    auto added = m.add(r.kind, r.local, r.remote, r.node_id, r.mode, r.name);
    // The manager's success value is dropped here, as the answer is a plain Ack: both branches
    // become an expected without a value, which with_manager can test.
    return added ? std::expected<void, std::string>{} : std::unexpected(added.error());
  });
}
void map_remove_arm(const Frame& f, const ConnContext& ctx) {
  with_manager<MapRemoveReq>(f, ctx, "bad MapRemove",
                             [](MappingManager& m, const MapRemoveReq& r) { return m.remove(r.id); });
}
void map_set_enabled_arm(const Frame& f, const ConnContext& ctx) {
  with_manager<MapSetEnabledReq>(f, ctx, "bad MapSetEnabled", [](MappingManager& m, const MapSetEnabledReq& r) {
    return m.set_enabled(r.id, r.enabled);
  });
}
void map_list_arm(const Frame&, const ConnContext& ctx) {
  auto manager = mapping::installed_manager();
  // Unlike the other mapping arms, a missing manager is no error here: the client gets an empty
  // list. The request's body is never read.
  send_reply(ctx.reply, Tag::MapListReply, MapListReply{manager ? manager->list() : std::vector<Mapping>{}});
}

void pair_node_arm(const Frame& f, const ConnContext& ctx) {
  auto req = record::decode<PairNode>(f.payload);
  if (!req) return send_error(ctx.reply, 0, kProtocol, "bad PairNode");
  auto paired = pairing::pair_node(req->token);
  if (!paired) {
    // A failed pairing is a PairNodeReply with its flag false, no node id and the error text, so
    // the client gets the same reply type either way.
    return send_reply(ctx.reply, Tag::PairNodeReply, PairNodeReply{req->id, false, std::nullopt, paired.error()});
  }
  send_reply(ctx.reply, Tag::PairNodeReply, PairNodeReply{req->id, true, paired->node_id, std::nullopt});
}

void authorize_peer_arm(const Frame& f, const ConnContext& ctx, PairState* pair) {
  auto req = record::decode<AuthorizePeer>(f.payload);
  if (!req) return send_error(ctx.reply, 0, kProtocol, "bad AuthorizePeer");
  // Trimming comes first, so an id pasted with blanks around it still parses.
  auto key = identity::parse_endpoint_id(utf8::trim(req->endpoint_id));
  if (!key) return send_error(ctx.reply, req->id, kAuthorizePeer, kBadEndpointId);
  // `pair` may be null. This is checked after the key, so a malformed id is reported as such even
  // when there is no pairing state.
  if (!pair) return send_error(ctx.reply, req->id, kAuthorizePeer, kNoPairState);
  if (auto r = pair->authorize_and_persist(*key); !r) return send_error(ctx.reply, req->id, kAuthorizePeer, r.error());
  send_reply(ctx.reply, Tag::Ack, Ack{req->id, true});
}

}  // namespace dispatch
