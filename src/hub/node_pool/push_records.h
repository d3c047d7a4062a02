#pragma once
// Bodies of the two pushed events. Interim copies until the shared node records of
// the wire protocol land; the field tables match them key for key.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "proto/messages.h"

namespace push_records {

// Body of NodeStateChanged: one node's record as the pool holds it.
struct NodeStatus {
  std::string node_id;
  std::string status;
  std::optional<std::uint64_t> last_seen;
  std::optional<std::string> daemon_version;
  std::optional<SystemInfo> system;
  std::optional<std::uint32_t> attempt;       // key left out when none
  std::optional<std::string> daemon_build;    // key left out when none
};

// Body of MappingStateChanged.
struct MappingStateChanged {
  std::string id;
  std::string status;
  std::uint32_t active_conns = 0;
  bool node_online = false;
};

}  // namespace push_records

template <>
struct record::Def<push_records::NodeStatus> {
  using R = push_records::NodeStatus;
  static constexpr std::string_view name = "NodeStatus";
  static constexpr std::size_t array_required = 2;
  static constexpr auto fields = std::tuple{
      req("nodeId", &R::node_id),
      req("status", &R::status),
      opt("lastSeen", &R::last_seen),
      opt("daemonVersion", &R::daemon_version),
      opt("system", &R::system),
      opt("attempt", &R::attempt).omit(),
      opt("daemonBuild", &R::daemon_build).omit(),
  };
};

template <>
struct record::Def<push_records::MappingStateChanged> {
  using R = push_records::MappingStateChanged;
  static constexpr std::string_view name = "MappingStateChanged";
  static constexpr std::size_t array_required = 4;
  static constexpr auto fields = std::tuple{
      req("id", &R::id),
      req("status", &R::status),
      req("activeConns", &R::active_conns),
      req("nodeOnline", &R::node_online),
  };
};
