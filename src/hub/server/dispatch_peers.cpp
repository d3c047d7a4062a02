/*
 * Reports how each connected peer is reached, for this node or, through a queued job, for another
 * one. Locally the registry's connections are copied out, each is condensed into one row by
 * peer_status, and the rows are sorted just before sending.
 */
#include "hub/server/dispatch_peers.h"

#include "core/identity.h"
#include "hub/server/dispatch.h"
#include "proto/messages.h"

namespace dispatch {

// The job holds the pool through shared_from_this, so the pool must be owned by a shared_ptr. It
// passes no dial facts and no session uuid, so a failure has no route to unbind.
void peers_status_arm(const Frame& f, const ConnContext& ctx, Registry& registry, NodePool& pool) {
  auto req = record::decode<OpOnly>(f.payload);
  if (!req) return send_error(ctx.reply, 0, kProtocol, "bad PeersStatus");
  if (!messages::is_local(req->node_id)) {
    // A live link only: the job never dials.
    return submit(ctx, [ctx = RoutedCtx(ctx), pool = pool.shared_from_this(), node = *req->node_id, f, id = req->id] {
      forward_with_facts(ctx, *pool, node, std::nullopt, f, id, std::nullopt);
    });
  }
  handle_peers_status(f, ctx, registry);
}

void handle_peers_status(const Frame& f, const ConnContext& ctx, Registry& registry) {
  // The arm passes only the raw frame, so it is decoded again here for its id; a body that fails
  // to decode gets id 0.
  auto req = record::decode<OpOnly>(f.payload);
  PeersStatusReply reply{req ? req->id : 0, peer_statuses(peer_conn_snapshot(registry))};
  pair_messages::sort_peers(reply.peers);
  send_reply(ctx.reply, Tag::PeersStatusReply, reply);
}

std::vector<std::pair<PeerId, Registry::PeerConn>> peer_conn_snapshot(const Registry& registry) {
  return registry.all_peer_conns();
}

std::vector<PeerStatus> peer_statuses(const std::vector<std::pair<PeerId, Registry::PeerConn>>& pairs) {
  std::vector<PeerStatus> rows;
  rows.reserve(pairs.size());
  for (const auto& [peer, conn] : pairs) rows.push_back(peer_status(peer, conn->paths()));
  return rows;
}

PeerStatus peer_status(const PeerId& peer, const PeerPaths& snapshot) {
  PeerStatus row;
  row.id = identity::endpoint_text(peer);
  row.id_short = pair_messages::id_short(row.id);
  bool relay_seen = false;
  bool direct_seen = false;
  std::optional<pair_messages::PathKind> selected_kind;
  for (const auto& p : snapshot.paths) {
    bool selected = snapshot.selected && *snapshot.selected == p.id;
    if (p.kind == PeerPath::Kind::Relay) {
      relay_seen = true;
      // The first relay path fills the field and the selected one overwrites it: with A, then B
      // selected, then C, the row ends with B.
      if (!row.relay_url || selected) row.relay_url = p.relay_url;
    } else {
      direct_seen = true;
      if (!row.ip || selected) {
        row.ip = p.ip;
        row.port = p.port;
      }
    }
    if (selected) {
      selected_kind = p.kind == PeerPath::Kind::Direct ? pair_messages::PathKind::Direct : pair_messages::PathKind::Relay;
      // A negative time is skipped, as the unsigned cast would turn it into a huge number.
      // Fractions are cut off: 1.9 ms becomes 1.
      if (p.rtt && p.rtt->count() >= 0) row.rtt_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*p.rtt).count());
    }
  }
  // With no selected path, selected_kind stays empty and the type rests on the two seen flags
  // alone.
  row.conn_type = std::string(pair_messages::conn_type(selected_kind, direct_seen, relay_seen));
  return row;
}

}  // namespace dispatch
