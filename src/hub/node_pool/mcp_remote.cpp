#include "hub/node_pool/mcp_remote.h"

#include <limits>

#include "core/thread.h"
#include "hub/mcp.h"
#include "hub/node_pool/remote_pool.h"
#include "proto/session_messages.h"

namespace mcp_remote {
namespace {

constexpr std::size_t kCollectorCapacity = 1024;
constexpr std::size_t kReattachWaiterCapacity = 64;
constexpr std::int32_t kNoExitCode = -1;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// REQUIRES: d.mu is held.
std::uint64_t take_dropped_locked(McpDropped& d, const uuid::Uuid& u) {
  auto it = d.bytes.find(u);
  if (it == d.bytes.end()) return 0;
  std::uint64_t n = it->second;
  d.bytes.erase(it);
  return n;
}

std::uint64_t take_dropped(McpDropped& d, const uuid::Uuid& u) {
  std::lock_guard lock(d.mu);
  return take_dropped_locked(d, u);
}

}  // namespace

void Drain::on_frame(const Frame& f) {
  if (f.tag == Tag::Scrollback || f.tag == Tag::PtyOutput) {
    if (f.payload.size() <= 16) return;
    uuid::Uuid u{};
    std::copy_n(f.payload.begin(), 16, u.begin());
    // A node feeds only the buffers of sessions it serves.
    if (!pool.is_mcp_session(u, node_id)) return;
    std::uint64_t m = 0;
    {
      std::lock_guard lock(dropped->mu);
      if (f.tag == Tag::Scrollback && dropped->replays.erase(u) == 0) return;
      m = take_dropped_locked(*dropped, u);
    }
    const std::span<const std::uint8_t> out(f.payload.data() + 16, f.payload.size() - 16);
    std::uint64_t& off = offsets[u];
    off = sat_add(sat_add(off, m), out.size());
    if (m > 0) store.add_dropped(u, generation, m);
    store.push(u, generation, out, off);
    return;
  }
  if (f.tag != Tag::Exited) return;
  auto ex = record::decode<Exited>(f.payload);
  if (!ex) return;
  auto u = uuid::parse(ex->uuid);
  if (!u || !pool.is_mcp_session(*u, node_id)) return;
  const std::uint64_t g = take_dropped(*dropped, *u);
  if (g > 0) store.add_dropped(*u, generation, g);
  std::uint64_t total = g;
  if (auto it = offsets.find(*u); it != offsets.end()) {
    total = sat_add(total, it->second);
    offsets.erase(it);
  }
  pool.forget_mcp_session(*u, generation);
  store.retire_session(*u, generation, ex->code, ExitInfo{0, now_ms(), total});
}

void Drain::finish() {
  std::lock_guard lock(dropped->mu);
  for (auto& [u, n] : dropped->bytes) {
    if (n == 0 || !pool.is_mcp_session(u, node_id)) continue;
    store.add_dropped(u, generation, n);
    offsets[u] = sat_add(offsets[u], n);
  }
  dropped->bytes.clear();
}

void spawn_mcp_drain(NodePool& pool, const std::shared_ptr<RemoteEntry>& link, const std::string& node_id,
                     McpPollStore* store) {
  if (!store) return;
  auto [tx, rx] = outbound::make(kCollectorCapacity);
  {
    std::lock_guard lock(link->sinks->mu);
    auto& list = link->sinks->list;
    if (std::any_of(list.begin(), list.end(), [](const auto& e) { return e.first == MCP_COLLECTOR_SINK; })) return;
    list.emplace_back(MCP_COLLECTOR_SINK, std::move(tx));
  }
  auto queue = std::make_shared<outbound::Receiver>(std::move(rx));
  auto t = thread::spawn("quarn-mcp-remote-" + short_node_id(node_id),
                         [pool = pool.shared_from_this(), store, dropped = link->mcp, gen = link->generation, node_id,
                          queue] {
                           Drain drain{*pool, node_id, *store, dropped, gen, {}};
                           while (auto f = queue->recv()) drain.on_frame(**f);
                           drain.finish();
                           if (!pool->has_dial_target(node_id)) retire_node_sessions(*pool, node_id, gen, drain.offsets);
                         });
  if (t) t->detach();
}

void retire_node_sessions(NodePool& pool, const std::string& node_id, std::uint64_t generation,
                          const std::map<uuid::Uuid, std::uint64_t>& offsets) {
  McpPollStore* store = pool.poll_store();
  if (!store) return;
  for (const auto& [u, s] : pool.take_mcp_sessions(node_id, generation)) {
    auto it = offsets.find(u);
    store->retire_session(u, s.generation, kNoExitCode, ExitInfo{0, now_ms(), it == offsets.end() ? 0 : it->second});
  }
}

void reattach_sessions(NodePool& pool, const std::string& node_id) {
  auto link = pool.live_remote(node_id);
  if (!link) return;
  const std::uint64_t gen = link->generation;
  auto sessions = pool.rebind_mcp_sessions(node_id, gen);
  McpPollStore* store = pool.poll_store();
  if (sessions.empty() || !store) return;
  spawn_mcp_drain(pool, link, node_id, store);
  for (const auto& [u, s] : sessions) {
    store->begin_generation(u, gen);
    const std::uint32_t id = pool.next_mcp_request_id();
    enum class Answer { None, Accepted, Refused } answer = Answer::None;
    bool replayed = false;
    {
      std::lock_guard lock(link->mcp->mu);
      link->mcp->replays.insert(u);
    }
    {
      auto [tx, rx] = outbound::make(kReattachWaiterCapacity);
      const std::string text = uuid::to_string(u);
      Attach req{id, "attach", text, 0, s.cols, s.rows, std::nullopt, std::nullopt, std::nullopt, false};
      auto sent = pool.send_request(*link, TEMP_SINK_BASE + pool.collector_counter().fetch_add(1), std::move(tx),
                                    LinkWrite{record::encode(req), Tag::Attach, "mcp-attach"});
      if (sent) {
        LinkRequest waiting(link->replies, *sent);
        const auto deadline = std::chrono::steady_clock::now() + pool.timing().reattach_limit;
        while (answer == Answer::None) {
          auto f = rx.recv_until(deadline);
          if (!f) break;
          if ((*f)->tag == Tag::Error) {
            auto e = record::decode<ErrorReply>((*f)->payload);
            // A link that ended before the node answered refused nothing: the session is
            // re-attached on the next link.
            if (e && e->id == id && e->code == reply_map::kErrorCode && e->msg == reply_map::kWentOffline) break;
            if (e && e->id == id) answer = Answer::Refused;
          } else if ((*f)->tag == Tag::Attached) {
            auto a = record::decode<Attached>((*f)->payload);
            if (a && a->id == id && a->uuid == text) {
              answer = Answer::Accepted;
              replayed = a->from_offset < a->to_offset;
            }
          }
        }
      }
    }
    if (!replayed) {
      // No Scrollback of ours follows: a later one answers someone else's Attach.
      std::lock_guard lock(link->mcp->mu);
      link->mcp->replays.erase(u);
    }
    pool.release_mcp_request_id(id);
    if (answer == Answer::Refused) {
      store->retire_session(u, gen, kNoExitCode, ExitInfo{0, now_ms(), 0});
      pool.forget_mcp_session(u, gen);
    }
  }
}

}  // namespace mcp_remote

// ---- the pool's automation-session records

void NodePool::register_mcp_session(const uuid::Uuid& session, const std::string& node_id, std::uint16_t cols,
                                    std::uint16_t rows, std::uint64_t generation, McpPollStore* store) {
  {
    std::lock_guard lock(poll_store_mu_);
    if (!poll_store_) poll_store_ = store;
  }
  {
    std::lock_guard sessions(mcp_sessions_mu_);
    std::lock_guard routes(routes_mu_);
    // A refusal or an Exited the node sent before this took the route: a record made now
    // would never be forgotten, and its route would send the uuid's requests to the node.
    if (auto r = routes_.find(session); r != routes_.end() && r->second == node_id) {
      mcp_sessions_.insert_or_assign(session, McpSession{node_id, generation, cols, rows});
      return;
    }
  }
  if (store) store->retire_session(session, generation, mcp_remote::kNoExitCode, ExitInfo{0, mcp_remote::now_ms(), 0});
}

void NodePool::forget_refused(const uuid::Uuid& session, const std::string& node_id) {
  std::optional<std::uint64_t> generation;
  {
    std::lock_guard sessions(mcp_sessions_mu_);
    std::lock_guard routes(routes_mu_);
    if (auto it = mcp_sessions_.find(session); it != mcp_sessions_.end() && it->second.node_id == node_id) {
      generation = it->second.generation;
      mcp_sessions_.erase(it);
    }
    if (auto r = routes_.find(session); r != routes_.end() && r->second == node_id) routes_.erase(r);
  }
  McpPollStore* store = poll_store();
  if (generation && store) {
    store->retire_session(session, *generation, mcp_remote::kNoExitCode, ExitInfo{0, mcp_remote::now_ms(), 0});
  }
}

bool NodePool::is_mcp_session(const uuid::Uuid& session) const {
  std::lock_guard lock(mcp_sessions_mu_);
  return mcp_sessions_.contains(session);
}

bool NodePool::is_mcp_session(const uuid::Uuid& session, std::string_view node_id) const {
  std::lock_guard lock(mcp_sessions_mu_);
  auto it = mcp_sessions_.find(session);
  return it != mcp_sessions_.end() && it->second.node_id == node_id;
}

void NodePool::forget_mcp_session(const uuid::Uuid& session, std::uint64_t generation) {
  std::lock_guard sessions(mcp_sessions_mu_);
  auto it = mcp_sessions_.find(session);
  if (it == mcp_sessions_.end() || it->second.generation != generation) return;
  std::lock_guard routes(routes_mu_);
  mcp_sessions_.erase(it);
  routes_.erase(session);
}

std::uint32_t NodePool::next_mcp_request_id() {
  std::lock_guard lock(mcp_ids_mu_);
  for (;;) {
    auto n = static_cast<std::uint32_t>(next_mcp_request_.fetch_add(1) + 1);
    if (n == 0) n = 1;
    if (mcp_ids_.insert(n).second) return n;
  }
}

void NodePool::release_mcp_request_id(std::uint32_t id) {
  std::lock_guard lock(mcp_ids_mu_);
  mcp_ids_.erase(id);
}

McpPollStore* NodePool::poll_store() const {
  std::lock_guard lock(poll_store_mu_);
  return poll_store_;
}

std::vector<std::pair<uuid::Uuid, McpSession>> NodePool::take_mcp_sessions(const std::string& node_id,
                                                                           std::uint64_t generation) {
  std::vector<std::pair<uuid::Uuid, McpSession>> out;
  std::lock_guard sessions(mcp_sessions_mu_);
  std::lock_guard routes(routes_mu_);
  for (auto it = mcp_sessions_.begin(); it != mcp_sessions_.end();) {
    if (it->second.node_id == node_id && it->second.generation == generation) {
      routes_.erase(it->first);
      out.emplace_back(*it);
      it = mcp_sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<std::pair<uuid::Uuid, McpSession>> NodePool::rebind_mcp_sessions(const std::string& node_id,
                                                                             std::uint64_t generation) {
  std::vector<std::pair<uuid::Uuid, McpSession>> out;
  std::lock_guard sessions(mcp_sessions_mu_);
  std::lock_guard routes(routes_mu_);
  for (auto& [u, s] : mcp_sessions_) {
    // A session of this very link was attached by its Spawn: attaching it again would
    // replay its output into its buffer once more, and binding its route again would take
    // back a uuid a later request sent to another node.
    if (s.node_id != node_id || s.generation == generation) continue;
    s.generation = generation;
    routes_.insert_or_assign(u, node_id);
    out.emplace_back(u, s);
  }
  return out;
}

void NodePool::route_cleanup_on_exit(const uuid::Uuid& session, const std::string& node_id, std::uint64_t generation) {
  std::shared_ptr<RemoteEntry> newer = live_remote(node_id);
  std::lock_guard sessions(mcp_sessions_mu_);
  std::lock_guard routes(routes_mu_);
  if (auto it = mcp_sessions_.find(session); it != mcp_sessions_.end()) {
    if (it->second.generation == generation) routes_.erase(session);
    return;
  }
  auto r = routes_.find(session);
  if (r == routes_.end() || r->second != node_id) return;
  if (newer && newer->generation > generation) return;
  routes_.erase(r);
}
