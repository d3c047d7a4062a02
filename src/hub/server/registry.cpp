/*
 * Answers counts and lookups over the session map, which it only reads, and maintains each peer's
 * connection list. Lookups hand out shared pointers, so a session or connection stays usable by
 * the caller after the table drops it. hold_sessions and release_sessions steer spawns through the
 * flags and condition variables kept in Sessions.
 */
#include "hub/server/registry.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string>

namespace {
std::uint32_t saturate(std::size_t n) {
  // Clamped before the narrowing cast: 4294967296 gives 4294967295, where a bare cast would give
  // 0.
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}
}  // namespace

std::pair<std::uint32_t, std::uint32_t> Registry::live_counts() const {
  std::lock_guard lock(sessions_.mu);
  std::size_t live = 0;
  std::set<std::string> wings;
  for (const auto& [id, s] : sessions_.map) {
    if (!s->is_alive()) continue;
    ++live;
    if (s->wing_id) wings.insert(*s->wing_id);
  }
  return {saturate(live), saturate(wings.size())};
}

std::shared_ptr<Session> Registry::find_session(const uuid::Uuid& id) const {
  std::lock_guard lock(sessions_.mu);
  auto it = sessions_.map.find(id);
  return it == sessions_.map.end() ? nullptr : it->second;
}

std::uint32_t Registry::hold_sessions(bool even_if_live) {
  std::unique_lock lock(sessions_.mu);
  // A child starting outside the lock is live once in the map: counted after its start,
  // with no new one begun meanwhile.
  ++sessions_.counting;
  // The wait gives up the mutex so that starts can finish. `counting`, raised first, keeps new
  // ones out meanwhile; otherwise `starting` might never empty.
  sessions_.started.wait(lock, [&] { return sessions_.starting.empty(); });
  --sessions_.counting;
  const auto live = std::count_if(sessions_.map.begin(), sessions_.map.end(),
                                  [](const auto& entry) { return entry.second->is_alive(); });
  // Only ever sets the hold: one left by an earlier call stays until release_sessions.
  if (live == 0 || even_if_live) sessions_.held = true;
  // Spawns that waited on `counting` alone need a wake-up when no hold follows, as with two live
  // sessions and `even_if_live` false. While another call is still counting, the wake-up is left
  // to it.
  const bool lifted = !sessions_.held && sessions_.counting == 0;
  lock.unlock();
  if (lifted) sessions_.released.notify_all();
  return saturate(static_cast<std::size_t>(live));
}

void Registry::release_sessions() {
  {
    std::lock_guard lock(sessions_.mu);
    sessions_.held = false;
  }
  sessions_.released.notify_all();
}

std::size_t Registry::session_count() const {
  std::lock_guard lock(sessions_.mu);
  return sessions_.map.size();
}

std::vector<Registry::PeerConn> Registry::register_peer_conn(const PeerId& peer, PeerConn conn) {
  std::vector<PeerConn> evicted;
  std::lock_guard lock(peer_mu_);
  auto& list = peer_conns_[peer];
  list.push_back(std::move(conn));
  // With three kept, a fourth joins the back and the front one moves out, so the newest stays.
  while (list.size() > PEER_CONN_CAP) {
    evicted.push_back(std::move(list.front()));
    list.erase(list.begin());
  }
  return evicted;
}

void Registry::unregister_peer_conn(const PeerId& peer, std::uint64_t conn_number) {
  std::lock_guard lock(peer_mu_);
  auto it = peer_conns_.find(peer);
  if (it == peer_conns_.end()) return;
  // A connection already evicted matches nothing here, and the newer ones stay.
  std::erase_if(it->second, [&](const PeerConn& c) { return c->conn_number() == conn_number; });
  if (it->second.empty()) peer_conns_.erase(it);
}

std::vector<Registry::PeerConn> Registry::peer_conns(const PeerId& peer) const {
  std::lock_guard lock(peer_mu_);
  auto it = peer_conns_.find(peer);
  return it == peer_conns_.end() ? std::vector<PeerConn>{} : it->second;
}

std::vector<std::pair<PeerId, Registry::PeerConn>> Registry::all_peer_conns() const {
  std::vector<std::pair<PeerId, PeerConn>> out;
  std::lock_guard lock(peer_mu_);
  for (const auto& [peer, list] : peer_conns_) {
    for (const auto& conn : list) out.emplace_back(peer, conn);
  }
  return out;
}
