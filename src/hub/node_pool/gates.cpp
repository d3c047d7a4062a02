// ConnectNode and DisconnectNode, the gates that give each node at most one maintain
// thread and one dial at a time, and the maintain loop that redials with back-off.

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "core/logging.h"
#include "core/thread.h"
#include "hub/node_pool/mcp_remote.h"
#include "hub/node_pool/node_pool.h"

namespace {

constexpr std::string_view kTarget = "quarn_hub::node_pool::gates";

}  // namespace

std::string short_node_id(std::string_view node_id) {
  if (node_id.size() > 8 && (static_cast<unsigned char>(node_id[8]) & 0xC0) != 0x80) {
    return std::string(node_id.substr(0, 8));
  }
  return std::string(node_id);
}

std::uint64_t unix_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::expected<void, std::string> NodePool::connect_node(RemoteDial target) {
  const std::string node_id = target.worker;
  bool moved = false;
  {
    std::lock_guard lock(targets_mu_);
    auto it = targets_.find(node_id);
    if (it == targets_.end() && targets_.size() >= timing_.max_nodes) {
      return std::unexpected(fmt::format(fmt::runtime(kTooManyNodes), timing_.max_nodes));
    }
    moved = it != targets_.end() && elsewhere(it->second, target);
    targets_.insert_or_assign(node_id, std::move(target));
  }
  auto flag = running_flag(node_id);
  bool expected = false;
  if (!flag->compare_exchange_strong(expected, true)) {
    // A maintain thread serves the node. A node that moved to another relay is dialed there
    // now, not after the wait its dials to the old relay earned.
    if (moved) redial_moved_now(node_id);
    return {};
  }
  spawn_maintain(node_id, 0);
  return {};
}

bool NodePool::elsewhere(const RemoteDial& a, const RemoteDial& b) {
  return a.relay != b.relay || a.insecure != b.insecure;
}

bool NodePool::moved_since(const std::string& node_id, const RemoteDial& dialed) const {
  auto now = dial_target(node_id);
  return now && elsewhere(*now, dialed);
}

void NodePool::redial_moved_now(const std::string& node_id) {
  {
    std::lock_guard lock(redials_->mu);
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::uint32_t> attempts;
    std::erase_if(redials_->due, [&](const auto& e) {
      if (e.second.first != node_id) return false;
      attempts.push_back(e.second.second);
      return true;
    });
    for (auto a : attempts) redials_->due.emplace(now, std::pair{node_id, a});
  }
  redials_->cv.notify_all();  // the redial thread, and a maintain loop waiting out a back-off
}

void NodePool::wait_redial(const std::string& node_id, const RemoteDial& dialed, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(redials_->mu);
  redials_->cv.wait_until(lock, until, [&] { return moved_since(node_id, dialed); });
}

// REQUIRES: the node's maintain flag is set and owned by the caller.
void NodePool::spawn_maintain(const std::string& node_id, std::uint32_t attempt) {
  auto t = thread::spawn("quarn-remote-maintain-" + short_node_id(node_id),
                         [pool = shared_from_this(), node_id, attempt] { pool->maintain_loop(node_id, attempt); });
  if (t) {
    t->detach();
  } else {
    running_flag(node_id)->store(false);
  }
}

bool NodePool::park_redial(const std::string& node_id, std::uint32_t attempt, std::chrono::steady_clock::time_point at,
                           const RemoteDial& dialed) {
  std::unique_lock lock(redials_->mu);
  if (redials_->stop) return false;
  // A ConnectNode that moved the node since its dial found nothing parked to bring forward.
  if (moved_since(node_id, dialed)) at = std::chrono::steady_clock::now();
  if (!redials_->started) {
    // Holds the pool only weakly: the pool's end stops it.
    auto t = thread::spawn("quarn-redial", [state = redials_, weak = weak_from_this()] {
      std::unique_lock lock(state->mu);
      while (!state->stop) {
        if (state->due.empty()) {
          state->cv.wait(lock);
          continue;
        }
        auto first = state->due.begin();
        // A copy: a moved node's entry may be taken out of `due` while this waits.
        if (const auto when = first->first; std::chrono::steady_clock::now() < when) {
          state->cv.wait_until(lock, when);
          continue;
        }
        auto [node, attempt] = std::move(first->second);
        state->due.erase(first);
        lock.unlock();
        if (auto pool = weak.lock()) pool->spawn_maintain(node, attempt);
        lock.lock();
      }
    });
    if (!t) return false;
    t->detach();
    redials_->started = true;
  }
  redials_->due.emplace(at, std::pair{node_id, attempt});
  lock.unlock();
  redials_->cv.notify_all();
  return true;
}

NodePool::~NodePool() {
  {
    std::lock_guard lock(redials_->mu);
    redials_->stop = true;
  }
  redials_->cv.notify_all();
}

void NodePool::disconnect_node(const std::string& node_id) {
  auto node_lock = link_lock(node_id);
  std::lock_guard serial(*node_lock);
  {
    std::lock_guard lock(records_mu_);
    ++records_.at(node_id).disconnects;  // link_lock made the record
  }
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
  if (dropped) retire_link(node_id, *dropped);
  dropped.reset();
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

std::shared_ptr<std::atomic<bool>> NodePool::running_flag(const std::string& node_id) {
  std::lock_guard lock(records_mu_);
  return record_locked(node_id, NodeState::Connecting).maintain_running;
}

std::shared_ptr<std::mutex> NodePool::dial_lock(const std::string& node_id) {
  std::lock_guard lock(records_mu_);
  return record_locked(node_id, NodeState::Connecting).dial_lock;
}

std::shared_ptr<Notify> NodePool::link_ended(const std::string& node_id) {
  std::lock_guard lock(records_mu_);
  return record_locked(node_id, NodeState::Connecting).link_ended;
}

std::shared_ptr<std::mutex> NodePool::link_lock(const std::string& node_id) {
  std::lock_guard lock(records_mu_);
  return record_locked(node_id, NodeState::Connecting).link_lock;
}

std::uint64_t NodePool::disconnects(const std::string& node_id) const {
  std::lock_guard lock(records_mu_);
  auto it = records_.find(node_id);
  return it == records_.end() ? 0 : it->second.disconnects;
}

std::expected<std::shared_ptr<RemoteEntry>, std::string> NodePool::dial_locked(const std::string& node_id,
                                                                               const RemoteDial& target,
                                                                               const Dialer& dialer) {
  auto lock_handle = dial_lock(node_id);
  std::lock_guard lock(*lock_handle);
  return install_remote(node_id, target, dialer);
}

void NodePool::maintain_loop(const std::string& node_id, std::uint32_t attempt) {
  const std::string short_id = short_node_id(node_id);
  auto running = running_flag(node_id);
  // Between checks of a linked node: a link that ends cuts the wait short, so the drop is
  // reported (and the node redialed) as soon as the link is known dead.
  auto ended = link_ended(node_id);
  const auto wait_linked = [&] {
    if (auto d = timing_.jitter(); d.count() > 0) ended->wait_for(d);
  };
  // A node that has not come online since this thread began waits for its redials
  // parked on the shared redial thread, not on a thread of its own.
  bool linked_once = false;
  for (;;) {
    auto target = dial_target(node_id);
    if (!target) {
      if (timing_.maintain_exit) timing_.maintain_exit(node_id);
      running->store(false);
      // A ConnectNode that came just before the flag was cleared found it set and left
      // the node to this thread: take the node back when its target is there again.
      bool expected = false;
      if (!has_dial_target(node_id) || !running->compare_exchange_strong(expected, true)) return;
      continue;
    }
    if (live_remote(node_id)) {
      attempt = 0;
      wait_linked();
      continue;
    }
    const NodeState state = attempt == 0   ? NodeState::Connecting
                            : attempt <= 2 ? NodeState::Reconnecting
                                           : NodeState::Offline;
    {
      // Reported only while the node is still wanted: a DisconnectNode's "offline" is
      // never followed by this attempt's report.
      auto node_lock = link_lock(node_id);
      std::lock_guard serial(*node_lock);
      if (!has_dial_target(node_id)) continue;
      set_node_state(node_id, state, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                     std::max<std::uint32_t>(attempt, 1));
    }
    auto dialed = dial_locked(node_id, *target, dialer_);
    if (dialed) {
      linked_once = true;
      wait_linked();
      attempt = 0;
      if (live_remote(node_id)) mcp_remote::reattach_sessions(*this, node_id);
      continue;
    }
    const std::string& err = dialed.error();
    const auto bump = [&](std::uint32_t a) { return a == UINT32_MAX ? a : a + 1; };
    std::chrono::milliseconds wait;
    if (err.find("MIN_REDIAL_INTERVAL") != std::string::npos) {
      wait = timing_.throttled_wait;
    } else if (err.find("peer throttled") != std::string::npos) {
      attempt = bump(attempt);
      logging::warn(kTarget, fmt::format("peer throttled by node {}; backing off harder", short_id));
      wait = timing_.throttled_backoff(attempt);
    } else if (err.find("node under pressure") != std::string::npos) {
      attempt = std::max<std::uint32_t>(bump(attempt), 4);
      logging::warn(kTarget, fmt::format("node {} under pressure; backing off", short_id));
      wait = timing_.backoff(attempt);
    } else {
      attempt = bump(attempt);
      wait = timing_.backoff(attempt);
    }
    logging::debug(kTarget, "maintain_loop: parking before next redial",
                   {{"node", short_id}, {"attempt", attempt}, {"next_delay_ms", static_cast<std::uint64_t>(wait.count())}});
    if (!linked_once && park_redial(node_id, attempt, std::chrono::steady_clock::now() + wait, *target)) return;
    wait_redial(node_id, *target, wait);
  }
}
