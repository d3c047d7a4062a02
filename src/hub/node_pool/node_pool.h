#pragma once
// The daemon's one shared object for other nodes: what is known about each node,
// where to dial it, which sessions live on it, the live links, and the control
// connections that receive pushed node and mapping state.
//
// Every map and list has its own mutex; no operation holds two of them, and none
// holds a pool lock while it pushes or runs the node change hook.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "hub/node_pool/status.h"
#include "hub/outbound.h"
#include "proto/frame.h"
#include "proto/messages.h"
#include "proto/node_messages.h"
#include "proto/uuid.h"

// node_status of a node that has no record.
inline constexpr std::uint8_t NODE_STATUS_UNKNOWN = 0xFF;

// Where to dial a node. Interim copy of the remote-dial record of the node core.
struct RemoteDial {
  std::string worker;     // the node's worker endpoint id
  std::string relay_url;
  bool insecure_relay = false;
};

// What is known about one node. The flag and the lock are shared handles: a thread
// that took one keeps it while the record's other fields change.
struct NodeRecord {
  NodeState state = NodeState::Connecting;
  std::optional<std::uint64_t> last_seen;  // Unix ms when the current link came up
  std::optional<std::string> daemon_version;
  std::optional<std::string> daemon_build;
  std::optional<SystemInfo> system;
  std::optional<std::uint32_t> attempt;
  std::optional<std::chrono::steady_clock::time_point> last_dial;
  std::shared_ptr<std::atomic<bool>> maintain_running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::mutex> dial_lock = std::make_shared<std::mutex>();

  static NodeRecord make(NodeState state) {
    NodeRecord r;
    r.state = state;
    return r;
  }
};

// One item of a node link's writer queue; `label` names the producer in slow-write warnings.
struct LinkWrite {
  std::vector<std::uint8_t> body;
  Tag tag;
  std::string_view label;
};

// Items a node link's writer may have waiting.
inline constexpr std::size_t LINK_QUEUE_CAPACITY = 256;

// Sink ids at or above this are a link's own collectors, never a client connection.
inline constexpr std::uint64_t TEMP_SINK_BASE = std::uint64_t{1} << 56;

// One live link to a node, shared by the remotes map and the link's threads.
struct RemoteEntry {
  struct Sinks {
    std::mutex mu;
    std::vector<std::pair<std::uint64_t, outbound::Sender>> list;  // guarded by mu
  };

  RemoteEntry(channel::Sender<LinkWrite> w, std::uint64_t gen) : writer(std::move(w)), generation(gen) {}

  channel::Sender<LinkWrite> writer;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Sinks> sinks = std::make_shared<Sinks>();
  const std::uint64_t generation;
};

class NodePool {
 public:
  using NodeChangeHook = std::shared_ptr<const std::function<void(const std::string&)>>;

  // Texts of failed routing.
  static constexpr std::string_view kNotConnected = "remote node not connected (open the feather to redial)";

  explicit NodePool(status::PushTiming push_timing = {}) : push_timing_(push_timing) {}
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;

  // ---- node records
  // Replaces the node's record fields as a whole (absent clears), pushes
  // NodeStateChanged built from these values, then runs the hook.
  void set_node_state(const std::string& node_id, NodeState state, std::optional<std::uint64_t> last_seen,
                      std::optional<std::string> daemon_version, std::optional<std::string> daemon_build,
                      std::optional<SystemInfo> system, std::optional<std::uint32_t> attempt);
  // The record's state as its byte, or NODE_STATUS_UNKNOWN.
  std::uint8_t node_status(const std::string& node_id) const;
  // (node id, copy of the record) for every known node.
  std::vector<std::pair<std::string, NodeRecord>> node_state_snapshot() const;
  // Installs the single hook run after every node state change, replacing any earlier one.
  void set_node_change_hook(NodeChangeHook hook);

  // ---- dial targets
  // Stores or replaces the node's dial target.
  void connect_node(RemoteDial target);
  // Drops the node's target and live link and sets it offline with no attempt.
  void disconnect_node(const std::string& node_id);
  std::optional<RemoteDial> dial_target(const std::string& node_id) const;
  bool has_dial_target(const std::string& node_id) const;

  // ---- pushes
  // Adds a client's outbound sender to the push list; returns its id.
  std::uint64_t register_conn_sender(outbound::Sender sender);
  void unregister_conn_sender_by_id(std::uint64_t id);
  void push_mapping_state(const MappingStateChanged& m);

  // ---- routes
  std::optional<std::string> route_of(const uuid::Uuid& session) const;
  void bind_route(const uuid::Uuid& session, const std::string& node_id);
  void unbind_route(const uuid::Uuid& session);

  // ---- links
  // The node's link when it is not closed.
  std::shared_ptr<RemoteEntry> live_remote(const std::string& node_id) const;
  std::vector<std::string> live_remote_node_ids() const;
  // Hands a request to the node's live link, registering (sink, reply) among its sinks.
  // Without a live link: kNotConnected (dialing on demand arrives with the links).
  std::expected<void, std::string> with_remote(const std::string& node_id, const std::optional<RemoteDial>& dial,
                                               std::uint64_t sink, const outbound::Sender& reply, const Frame& request);
  std::expected<void, std::string> with_remote_autodial(const std::string& node_id, std::uint64_t sink,
                                                        const outbound::Sender& reply, const Frame& request);
  // Offers an Input frame to the node's link without waiting; a full queue drops and
  // counts it and still succeeds.
  std::expected<void, std::string> forward_input(const std::string& node_id, const Frame& input);
  // Queues KillAll on every live link, forgets routes to the nodes reached, returns their ids.
  std::vector<std::string> forward_kill_all(const Frame& request);
  // Takes a closing connection's sink off every link, so links keep none of its handles.
  void drop_sinks(std::uint64_t sink);

 private:
  std::expected<void, std::string> route_op(RemoteEntry& link, std::uint64_t sink, const outbound::Sender& reply,
                                            const Frame& request);

  const status::PushTiming push_timing_;

  mutable std::mutex records_mu_;
  std::unordered_map<std::string, NodeRecord> records_;  // guarded by records_mu_; never shrinks

  status::PushList pushes_;

  mutable std::mutex remotes_mu_;
  std::unordered_map<std::string, std::shared_ptr<RemoteEntry>> remotes_;  // guarded by remotes_mu_

  mutable std::mutex routes_mu_;
  std::map<uuid::Uuid, std::string> routes_;  // guarded by routes_mu_

  mutable std::mutex targets_mu_;
  std::unordered_map<std::string, RemoteDial> targets_;  // guarded by targets_mu_

  mutable std::mutex hook_mu_;
  NodeChangeHook hook_;  // guarded by hook_mu_

  std::atomic<std::uint64_t> next_generation_{0};
};
