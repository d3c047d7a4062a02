#pragma once
// PeersStatus: one row per live overlay control connection, sorted by peer id, with how
// the connection reaches its peer. The rows come from the registry's peer connections;
// their path facts are read after the registry's lock is released.

#include <memory>
#include <utility>
#include <vector>

#include "hub/node_pool/node_pool.h"
#include "hub/server/registry.h"
#include "hub/server/shared.h"
#include "proto/frame.h"
#include "proto/pair_messages.h"

namespace dispatch {

// The arm: "bad PeersStatus" with id 0 when the body is no OpOnly; a request naming
// another node goes over its live link (never dialed); else handle_peers_status.
void peers_status_arm(const Frame& request, const ConnContext& ctx, Registry& registry, NodePool& pool);

// Sends PeersStatusReply for this node.
void handle_peers_status(const Frame& request, const ConnContext& ctx, Registry& registry);

std::vector<std::pair<PeerId, Registry::PeerConn>> peer_conn_snapshot(const Registry& registry);

// One row per pair, in the same order.
std::vector<PeerStatus> peer_statuses(const std::vector<std::pair<PeerId, Registry::PeerConn>>& pairs);

// The row of one connection from its paths: relayUrl and ip/port from the selected path
// when it is of that kind, else from the first of that kind; rttMs from the selected path.
PeerStatus peer_status(const PeerId& peer, const PeerPaths& paths);

}  // namespace dispatch
