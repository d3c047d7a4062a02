#pragma once
// Node, mapping and stream-descriptor records: the node requests (NodeStatusQuery,
// NodeStatesSnapshot, ConnectNode, DisconnectNode) and their NodeStatus answers; the
// mapping requests and Mapping itself, also the record of the mapping store file; the
// descriptors TunnelTarget and FileMapOpen that open tunnel and file-map streams.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "proto/messages.h"
#include "proto/record.h"
#include "proto/wire.h"

// State of a remote node; written as its name. The node pool sets only the first four.
enum class NodeState : std::uint8_t {
  Online = 0,
  Connecting = 1,
  Reconnecting = 2,
  Offline = 3,
  RelayOnly = 4,
  VersionSkewed = 5,
  VersionMismatch = 6,
  Unauthorized = 7,
};

// One mapping of a local endpoint onto a target on a remote node.
struct Mapping {
  std::string id;  // UUID v7, lower-case hyphenated
  std::string kind;  // "tcp", "unix" or "file"
  std::string local;
  std::string remote;
  std::string node_id;
  bool enabled = true;
  std::string mode = messages::default_mode_ro();
  std::optional<std::string> name;
};

// Body of MapAdd; carries no request id.
struct MapAddReq {
  std::string kind;
  std::string local;
  std::string remote;
  std::string node_id;
  std::string mode = messages::default_mode_ro();
  std::optional<std::string> name;
};

// Body of MapRemove; `id` names a mapping.
struct MapRemoveReq {
  std::string id;
};

// Body of MapSetEnabled; `id` names a mapping.
struct MapSetEnabledReq {
  std::string id;
  bool enabled = false;
};

// The whole mapping table, in store order (tag MapListReply); carries no id.
struct MapListReply {
  std::vector<Mapping> mappings;
};

// Pushed on every change of a mapping (tag MappingStateChanged).
struct MappingStateChanged {
  std::string id;
  std::string status;  // "binding", "bound", "disabled" or "offline"
  std::uint32_t active_conns = 0;
  bool node_online = false;
};

// One remote node as the node pool holds it; also the body of NodeStateChanged.
struct NodeStatus {
  std::string node_id;
  NodeState status = NodeState::Offline;
  std::optional<std::uint64_t> last_seen;  // Unix ms the link came up; online only
  std::optional<std::string> daemon_version;
  std::optional<SystemInfo> system;
  std::optional<std::uint32_t> attempt;      // key left out when none
  std::optional<std::string> daemon_build;   // key left out when none
};

// Answer to NodeStatusQuery and NodeStatesSnapshot (tag NodeStatesReply).
struct NodeStatesReply {
  std::uint32_t id = 0;
  std::vector<NodeStatus> nodes;
};

struct NodeStatusQuery {
  std::uint32_t id = 0;
  std::optional<std::string> node_id;  // none: every node
};

struct NodeStatesSnapshot {
  std::uint32_t id = 0;
};

struct ConnectNode {
  std::uint32_t id = 0;
  std::string node_id;
  std::string relay_url;
  bool insecure_relay = false;
};

struct DisconnectNode {
  std::uint32_t id = 0;
  std::string node_id;
};

// First frame of a tunnel stream (tag TunnelOpen).
struct TunnelTarget {
  std::string kind;
  std::string target;  // "host:port" or an absolute socket path
  std::uint32_t compression_level = wire::DEFAULT_COMPRESSION_LEVEL;
};

// First frame of a file-map stream (tag FileMapOpen).
struct FileMapOpen {
  std::string remote;
  std::string mode;  // required: no default here
  std::uint32_t compression_level = wire::DEFAULT_COMPRESSION_LEVEL;
  bool subscribe = false;
};

template <>
struct record::Codec<NodeState> {
  // A name other than the eight fails as "unknown variant `x`, expected one of ...".
  static bool read(json::Reader& r, NodeState& out);
  static void write(json::Writer& w, NodeState v);
};

template <>
struct record::Def<Mapping> {
  static constexpr std::string_view name = "Mapping";
  static constexpr std::size_t array_required = 5;
  static constexpr auto fields = std::tuple{
      req("id", &Mapping::id),
      req("kind", &Mapping::kind),
      req("local", &Mapping::local),
      req("remote", &Mapping::remote),
      req("nodeId", &Mapping::node_id),
      dflt("enabled", &Mapping::enabled),
      dflt("mode", &Mapping::mode),
      opt("name", &Mapping::name),
  };
};

template <>
struct record::Def<MapAddReq> {
  static constexpr std::string_view name = "MapAddReq";
  static constexpr std::size_t array_required = 4;
  static constexpr auto fields = std::tuple{
      req("kind", &MapAddReq::kind),
      req("local", &MapAddReq::local),
      req("remote", &MapAddReq::remote),
      req("nodeId", &MapAddReq::node_id),
      dflt("mode", &MapAddReq::mode),
      opt("name", &MapAddReq::name),
  };
};

template <>
struct record::Def<MapRemoveReq> {
  static constexpr std::string_view name = "MapRemoveReq";
  static constexpr std::size_t array_required = 1;
  static constexpr auto fields = std::tuple{
      req("id", &MapRemoveReq::id),
  };
};

template <>
struct record::Def<MapSetEnabledReq> {
  static constexpr std::string_view name = "MapSetEnabledReq";
  static constexpr std::size_t array_required = 2;
  static constexpr auto fields = std::tuple{
      req("id", &MapSetEnabledReq::id),
      req("enabled", &MapSetEnabledReq::enabled),
  };
};

template <>
struct record::Def<MapListReply> {
  static constexpr std::string_view name = "MapListReply";
  static constexpr std::size_t array_required = 1;
  static constexpr auto fields = std::tuple{
      req("mappings", &MapListReply::mappings),
  };
};

template <>
struct record::Def<MappingStateChanged> {
  static constexpr std::string_view name = "MappingStateChanged";
  static constexpr std::size_t array_required = 4;
  static constexpr auto fields = std::tuple{
      req("id", &MappingStateChanged::id),
      req("status", &MappingStateChanged::status),
      req("activeConns", &MappingStateChanged::active_conns),
      req("nodeOnline", &MappingStateChanged::node_online),
  };
};

template <>
struct record::Def<NodeStatus> {
  static constexpr std::string_view name = "NodeStatus";
  static constexpr std::size_t array_required = 5;
  static constexpr auto fields = std::tuple{
      req("nodeId", &NodeStatus::node_id),
      req("status", &NodeStatus::status),
      opt("lastSeen", &NodeStatus::last_seen),
      opt("daemonVersion", &NodeStatus::daemon_version),
      opt("system", &NodeStatus::system),
      opt("attempt", &NodeStatus::attempt).omit(),
      opt("daemonBuild", &NodeStatus::daemon_build).omit(),
  };
};

template <>
struct record::Def<NodeStatesReply> {
  static constexpr std::string_view name = "NodeStatesReply";
  static constexpr std::size_t array_required = 2;
  static constexpr auto fields = std::tuple{
      req("id", &NodeStatesReply::id),
      req("nodes", &NodeStatesReply::nodes),
  };
};

template <>
struct record::Def<NodeStatusQuery> {
  static constexpr std::string_view name = "NodeStatusQuery";
  static constexpr std::size_t array_required = 1;
  static constexpr auto fields = std::tuple{
      req("id", &NodeStatusQuery::id),
      opt("nodeId", &NodeStatusQuery::node_id),
  };
};

template <>
struct record::Def<NodeStatesSnapshot> {
  static constexpr std::string_view name = "NodeStatesSnapshot";
  static constexpr std::size_t array_required = 1;
  static constexpr auto fields = std::tuple{
      req("id", &NodeStatesSnapshot::id),
  };
};

template <>
struct record::Def<ConnectNode> {
  static constexpr std::string_view name = "ConnectNode";
  static constexpr std::size_t array_required = 3;
  static constexpr auto fields = std::tuple{
      req("id", &ConnectNode::id),
      req("nodeId", &ConnectNode::node_id),
      req("relayUrl", &ConnectNode::relay_url),
      dflt("insecureRelay", &ConnectNode::insecure_relay),
  };
};

template <>
struct record::Def<DisconnectNode> {
  static constexpr std::string_view name = "DisconnectNode";
  static constexpr std::size_t array_required = 2;
  static constexpr auto fields = std::tuple{
      req("id", &DisconnectNode::id),
      req("nodeId", &DisconnectNode::node_id),
  };
};

template <>
struct record::Def<TunnelTarget> {
  static constexpr std::string_view name = "TunnelTarget";
  static constexpr std::size_t array_required = 2;
  static constexpr auto fields = std::tuple{
      req("kind", &TunnelTarget::kind),
      req("target", &TunnelTarget::target),
      dflt("compressionLevel", &TunnelTarget::compression_level),
  };
};

template <>
struct record::Def<FileMapOpen> {
  static constexpr std::string_view name = "FileMapOpen";
  static constexpr std::size_t array_required = 2;
  static constexpr auto fields = std::tuple{
      req("remote", &FileMapOpen::remote),
      req("mode", &FileMapOpen::mode),
      dflt("compressionLevel", &FileMapOpen::compression_level),
      dflt("subscribe", &FileMapOpen::subscribe),
  };
};

namespace node_messages {

// "online", "connecting", "reconnecting", "offline", "relayOnly", "versionSkewed",
// "versionMismatch", "unauthorized".
std::string_view state_name(NodeState s);

// The mapping store file and the command line's JSON listing: "[]" when empty, else one
// object per mapping, two-space indentation, no line break after the closing bracket.
std::string mappings_pretty(const std::vector<Mapping>& mappings);

}  // namespace node_messages
