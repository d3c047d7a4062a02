#include "hub/node_pool/node_pool.h"

#include <thread>

#include <fmt/format.h>

#include "hub/perf.h"

namespace {

// How long a request waits for room in a link's writer queue.
constexpr auto kLinkEnqueueDeadline = std::chrono::seconds(2);
constexpr auto kLinkEnqueueRetry = std::chrono::milliseconds(10);
constexpr std::string_view kQueueFull = "node congested / not responding (write queue full)";
constexpr std::string_view kLinkClosed = "node link closed";

// Offers the item to the link's writer queue until it fits, the queue closes or the deadline passes.
std::expected<void, std::string> enqueue_with_deadline(const channel::Sender<LinkWrite>& writer, LinkWrite item) {
  auto deadline = std::chrono::steady_clock::now() + kLinkEnqueueDeadline;
  for (;;) {
    switch (writer.try_send(item)) {
      case channel::SendResult::Sent: return {};
      case channel::SendResult::Closed: return std::unexpected(std::string(kLinkClosed));
      case channel::SendResult::Full: break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(std::string(kQueueFull));
    std::this_thread::sleep_for(kLinkEnqueueRetry);
  }
}

}  // namespace

void NodePool::set_node_state(const std::string& node_id, NodeState state, std::optional<std::uint64_t> last_seen,
                              std::optional<std::string> daemon_version, std::optional<std::string> daemon_build,
                              std::optional<SystemInfo> system, std::optional<std::uint32_t> attempt) {
  {
    std::lock_guard lock(records_mu_);
    auto it = records_.find(node_id);
    if (it == records_.end()) it = records_.emplace(node_id, NodeRecord::make(state)).first;
    NodeRecord& r = it->second;
    r.state = state;
    r.last_seen = last_seen;
    r.daemon_version = daemon_version;
    r.daemon_build = daemon_build;
    r.system = system;
    r.attempt = attempt;
  }
  NodeStatus body{node_id, state, last_seen, std::move(daemon_version), std::move(system), attempt,
                  std::move(daemon_build)};
  status::broadcast_push(pushes_, messages::frame_of(Tag::NodeStateChanged, body), push_timing_);

  NodeChangeHook hook;
  {
    std::lock_guard lock(hook_mu_);
    hook = hook_;
  }
  if (hook) (*hook)(node_id);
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

void NodePool::connect_node(RemoteDial target) {
  std::lock_guard lock(targets_mu_);
  targets_.insert_or_assign(target.worker, std::move(target));
}

void NodePool::disconnect_node(const std::string& node_id) {
  {
    std::lock_guard lock(targets_mu_);
    targets_.erase(node_id);
  }
  std::shared_ptr<RemoteEntry> dropped;
  {
    std::lock_guard lock(remotes_mu_);
    if (auto it = remotes_.find(node_id); it != remotes_.end()) {
      dropped = std::move(it->second);
      remotes_.erase(it);
    }
  }
  if (dropped) dropped->closed->store(true);
  set_node_state(node_id, NodeState::Offline, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

std::optional<RemoteDial> NodePool::dial_target(const std::string& node_id) const {
  std::lock_guard lock(targets_mu_);
  auto it = targets_.find(node_id);
  if (it == targets_.end()) return std::nullopt;
  return it->second;
}

bool NodePool::has_dial_target(const std::string& node_id) const {
  std::lock_guard lock(targets_mu_);
  return targets_.contains(node_id);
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

std::shared_ptr<RemoteEntry> NodePool::live_remote(const std::string& node_id) const {
  std::lock_guard lock(remotes_mu_);
  auto it = remotes_.find(node_id);
  if (it == remotes_.end() || it->second->closed->load()) return nullptr;
  return it->second;
}

std::vector<std::string> NodePool::live_remote_node_ids() const {
  std::vector<std::string> ids;
  std::lock_guard lock(remotes_mu_);
  for (const auto& [id, link] : remotes_) {
    if (!link->closed->load()) ids.push_back(id);
  }
  return ids;
}

std::expected<void, std::string> NodePool::with_remote(const std::string& node_id, const std::optional<RemoteDial>&,
                                                       std::uint64_t sink, const outbound::Sender& reply,
                                                       const Frame& request) {
  auto link = live_remote(node_id);
  // Dialing on demand comes with the node links; until then only a live link serves.
  if (!link) return std::unexpected(std::string(kNotConnected));
  return route_op(*link, sink, reply, request);
}

std::expected<void, std::string> NodePool::with_remote_autodial(const std::string& node_id, std::uint64_t sink,
                                                                const outbound::Sender& reply, const Frame& request) {
  return with_remote(node_id, dial_target(node_id), sink, reply, request);
}

std::expected<void, std::string> NodePool::route_op(RemoteEntry& link, std::uint64_t sink,
                                                    const outbound::Sender& reply, const Frame& request) {
  {
    std::lock_guard lock(link.sinks->mu);
    auto& list = link.sinks->list;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == sink; });
    if (it != list.end()) it->second = reply;
    else list.emplace_back(sink, reply);
  }
  auto r = enqueue_with_deadline(link.writer, LinkWrite{request.payload, request.tag, "routed-op"});
  if (!r) return std::unexpected(fmt::format("write op to remote worker: {}", r.error()));
  return {};
}

std::expected<void, std::string> NodePool::forward_input(const std::string& node_id, const Frame& input) {
  auto link = live_remote(node_id);
  if (!link) return std::unexpected(std::string(kNotConnected));
  switch (link->writer.try_send(LinkWrite{input.payload, Tag::Input, "input"})) {
    case channel::SendResult::Sent: return {};
    case channel::SendResult::Full: perf::count_out_drop(perf::kRemoteInputQueue); return {};
    case channel::SendResult::Closed: return std::unexpected(std::string(kNotConnected));
  }
  return {};
}

std::vector<std::string> NodePool::forward_kill_all(const Frame& request) {
  std::vector<std::string> reached;
  for (const auto& id : live_remote_node_ids()) {
    auto link = live_remote(id);
    if (link && enqueue_with_deadline(link->writer, LinkWrite{request.payload, Tag::KillAll, "kill-all"})) {
      reached.push_back(id);
    }
  }
  if (!reached.empty()) {
    std::lock_guard lock(routes_mu_);
    std::erase_if(routes_, [&](const auto& e) { return std::find(reached.begin(), reached.end(), e.second) != reached.end(); });
  }
  return reached;
}

void NodePool::drop_sinks(std::uint64_t sink) {
  std::vector<std::shared_ptr<RemoteEntry>> links;
  {
    std::lock_guard lock(remotes_mu_);
    for (const auto& [id, link] : remotes_) links.push_back(link);
  }
  for (const auto& link : links) {
    std::lock_guard lock(link->sinks->mu);
    std::erase_if(link->sinks->list, [&](const auto& e) { return e.first == sink; });
  }
}
