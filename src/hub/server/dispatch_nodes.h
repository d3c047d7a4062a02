#pragma once
// The node, mapping and allowlist arms of dispatch. They run on the serving thread and
// are never routed to another node, whatever their nodeId means. Without an installed
// mapping manager the mapping arms answer as a daemon without mappings.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/pair.h"
#include "hub/node_pool/node_pool.h"
#include "hub/server/shared.h"
#include "proto/frame.h"
#include "proto/node_messages.h"

namespace dispatch {

inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kNoMappings = "mappings unavailable on this daemon";
inline constexpr std::string_view kMapping = "mapping";
inline constexpr std::string_view kAuthorizePeer = "authorize_peer";
inline constexpr std::string_view kBadEndpointId = "bad endpoint id";
inline constexpr std::string_view kNoPairState = "pairing state unavailable on this daemon";

using NodeSnapshot = std::vector<std::pair<std::string, NodeRecord>>;

// One NodeStatus per node, in snapshot order.
std::vector<NodeStatus> node_statuses(const NodeSnapshot& snapshot);
// The NodeStatus of that node only (exact comparison); empty for an unknown node.
std::vector<NodeStatus> node_status_for(const NodeSnapshot& snapshot, const std::string& node_id);

inline constexpr std::string_view kConnectNode = "connect_node";

// Stores the node's dial target (its maintain thread links it in the background); Ack.
void connect_node_arm(const Frame& request, const ConnContext& ctx, NodePool& pool);
// Drops the node's target and link and marks it offline; Ack, also for unknown ids.
void disconnect_node_arm(const Frame& request, const ConnContext& ctx, NodePool& pool);

void node_status_query_arm(const Frame& request, const ConnContext& ctx, const NodePool& pool);
// A body that does not decode is answered with id 0, not with an error.
void node_states_snapshot_arm(const Frame& request, const ConnContext& ctx, const NodePool& pool);

void map_add_arm(const Frame& request, const ConnContext& ctx);
void map_list_arm(const Frame& request, const ConnContext& ctx);
void map_remove_arm(const Frame& request, const ConnContext& ctx);
void map_set_enabled_arm(const Frame& request, const ConnContext& ctx);

// Pairs this node with the node of the request's token (blocking the serving thread for
// the dial and handshake) and answers PairNodeReply; failures go in its error.
void pair_node_arm(const Frame& request, const ConnContext& ctx);

// Adds the trimmed endpoint id to the allowlist and rewrites peers.json.
void authorize_peer_arm(const Frame& request, const ConnContext& ctx, PairState* pair);

}  // namespace dispatch
