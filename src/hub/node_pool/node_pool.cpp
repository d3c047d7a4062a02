#include "hub/node_pool/node_pool.h"

#include <thread>

#include <fmt/format.h>

#include "hub/perf.h"
#include "proto/wire.h"

NodePool::NodePool(status::PushTiming push_timing, LinkTiming link_timing, Dialer dialer)
    : push_timing_(push_timing), timing_(std::move(link_timing)), dialer_(std::move(dialer)) {}

void NodePool::set_node_state(const std::string& node_id, NodeState state, std::optional<std::uint64_t> last_seen,
                              std::optional<std::string> daemon_version, std::optional<std::string> daemon_build,
                              std::optional<SystemInfo> system, std::optional<std::uint32_t> attempt) {
  {
    std::lock_guard lock(records_mu_);
    NodeRecord& r = record_locked(node_id, state);
    r.state = state;
    r.last_seen = last_seen;
    r.daemon_version = daemon_version;
    r.daemon_build = daemon_build;
    r.system = system;
    r.attempt = attempt;
  }
  NodeStatus body{node_id, state, last_seen, std::move(daemon_version), std::move(system), attempt,
                  std::move(daemon_build)};
  // Pushed as long as a frame carries it: a node id or a linked node's version as long as a
  // frame would end the writer of every connection it reached, each client then waiting
  // for answers that never come.
  if (auto frame = messages::frame_of(Tag::NodeStateChanged, body); frame->payload.size() <= wire::MAX_BODY) {
    status::broadcast_push(pushes_, frame, push_timing_);
  }

  NodeChangeHook hook;
  {
    std::lock_guard lock(hook_mu_);
    hook = hook_;
  }
  if (hook) (*hook)(node_id);
}

NodeRecord& NodePool::record_locked(const std::string& node_id, NodeState state) {
  if (auto it = records_.find(node_id); it != records_.end()) return it->second;
  const auto now = std::chrono::steady_clock::now();
  // Handles are only handed out under records_mu_: one held by the record alone stays so.
  auto idle = [&](const NodeRecord& r) {
    const bool unlinked = r.state == NodeState::Offline || r.state == NodeState::Connecting;
    return unlinked && !r.maintain_running->load() && r.maintain_running.use_count() == 1 &&
           r.dial_lock.use_count() == 1 && r.link_lock.use_count() == 1 && r.link_ended.use_count() == 1 &&
           !(r.last_dial && now - *r.last_dial < timing_.min_redial);
  };
  while (records_.size() >= kMaxRecords || record_id_bytes_ + node_id.size() > kMaxRecordIdBytes) {
    auto oldest = records_.end();
    for (auto it = records_.begin(); it != records_.end(); ++it) {
      if (idle(it->second) && (oldest == records_.end() || it->second.made < oldest->second.made)) oldest = it;
    }
    if (oldest == records_.end()) break;
    record_id_bytes_ -= oldest->first.size();
    records_.erase(oldest);
  }
  NodeRecord r = NodeRecord::make(state);
  r.made = records_made_++;
  record_id_bytes_ += node_id.size();
  return records_.emplace(node_id, std::move(r)).first->second;
}

std::uint8_t NodePool::node_status(const std::string& node_id) const {
  std::lock_guard lock(records_mu_);
  auto it = records_.find(node_id);
  return it == records_.end() ? NODE_STATUS_UNKNOWN : static_cast<std::uint8_t>(it->second.state);
}

std::vector<std::pair<std::string, NodeRecord>> NodePool::node_state_snapshot() const {
  std::lock_guard lock(records_mu_);
  return {records_.begin(), records_.end()};
}

void NodePool::set_node_change_hook(NodeChangeHook hook) {
  NodeChangeHook old;
  {
    std::lock_guard lock(hook_mu_);
    old = std::exchange(hook_, std::move(hook));
  }
  // `old` is released here, outside the lock.
}

std::uint64_t NodePool::register_conn_sender(outbound::Sender sender) { return pushes_.add(std::move(sender)); }

void NodePool::unregister_conn_sender_by_id(std::uint64_t id) { pushes_.remove(id); }

void NodePool::push_mapping_state(const MappingStateChanged& m) {
  status::broadcast_push(pushes_, messages::frame_of(Tag::MappingStateChanged, m), push_timing_);
}

std::optional<std::string> NodePool::route_of(const uuid::Uuid& session) const {
  std::lock_guard lock(routes_mu_);
  auto it = routes_.find(session);
  if (it == routes_.end()) return std::nullopt;
  return it->second;
}

void NodePool::bind_route(const uuid::Uuid& session, const std::string& node_id) {
  std::lock_guard lock(routes_mu_);
  routes_.insert_or_assign(session, node_id);
}

void NodePool::unbind_route(const uuid::Uuid& session) {
  std::lock_guard lock(routes_mu_);
  routes_.erase(session);
}

void NodePool::unbind_route_to(const uuid::Uuid& session, const std::string& node_id) {
  std::lock_guard lock(routes_mu_);
  if (auto it = routes_.find(session); it != routes_.end() && it->second == node_id) routes_.erase(it);
}

