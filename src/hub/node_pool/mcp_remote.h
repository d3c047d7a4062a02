#pragma once
// Output of automation sessions that run on other nodes, kept flowing into this node's
// poll store: one collector and drain thread per link, re-attach after every redial,
// retirement of sessions that exit or become unreachable.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "hub/node_pool/node_pool.h"

namespace mcp_remote {

// Makes sure the link has its collector sink and its drain thread "quarn-mcp-remote-{}".
void spawn_mcp_drain(NodePool& pool, const std::shared_ptr<RemoteEntry>& link, const std::string& node_id,
                     McpPollStore* store);

// Binds the node's automation sessions to its live link and attaches each there again.
void reattach_sessions(NodePool& pool, const std::string& node_id);

// Retires every automation session of the node bound to `generation` (exit code -1).
void retire_node_sessions(NodePool& pool, const std::string& node_id, std::uint64_t generation,
                          const std::map<uuid::Uuid, std::uint64_t>& offsets);

// The drain's work on one collected frame (exposed for tests).
struct Drain {
  NodePool& pool;
  std::string node_id;  // the node of the link: only its own sessions are fed
  McpPollStore& store;
  std::shared_ptr<McpDropped> dropped;
  std::uint64_t generation;
  std::map<uuid::Uuid, std::uint64_t> offsets;

  void on_frame(const Frame& f);
  // After the collector closed: reports what is left in the dropped map.
  void finish();
};

}  // namespace mcp_remote
