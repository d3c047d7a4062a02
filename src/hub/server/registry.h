#pragma once
// The daemon's table of what is live: terminal sessions by UUID and the overlay
// control connections of each peer. Two independent mutexes; no step holds both.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "hub/server/peer_paths.h"
#include "hub/server/session.h"
#include "hub/server/shared.h"
#include "proto/uuid.h"

// The overlay worker's record of one peer connection. The registry only keeps it,
// compares it by connection number and hands evicted ones back to be closed.
class PeerConnHandle {
 public:
  virtual ~PeerConnHandle() = default;
  // The overlay layer's stable id of the connection.
  virtual std::uint64_t conn_number() const = 0;
  // The connection's paths as last known; never blocks, still answers after a close.
  virtual PeerPaths paths() const { return {}; }
};

// Connections one peer may keep; registering one more evicts the oldest.
inline constexpr std::size_t PEER_CONN_CAP = 3;

class Registry {
 public:
  using PeerConn = std::shared_ptr<PeerConnHandle>;

  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // (live sessions, distinct wing ids), each held at the largest u32.
  std::pair<std::uint32_t, std::uint32_t> live_counts() const;

  std::shared_ptr<Session> find_session(const uuid::Uuid& id) const;

  // For a re-exec of the process image: the count of live sessions and, when it is 0 or
  // `even_if_live`, a hold on new sessions, in one step under the lock every Spawn takes,
  // so none starts between this count and the exec. Children already starting are waited
  // for and counted. A Spawn meanwhile waits: for the exec, which ends its connection, or
  // for release_sessions.
  std::uint32_t hold_sessions(bool even_if_live);
  // Lifts the hold, if any: the Spawns it kept waiting go on.
  void release_sessions();

  // Sessions in the map, ended ones not yet removed included.
  std::size_t session_count() const;

  // Appends `conn` to the peer's list; returns what was evicted to stay within
  // PEER_CONN_CAP, oldest first. The caller closes those.
  std::vector<PeerConn> register_peer_conn(const PeerId& peer, PeerConn conn);

  // Removes every record of that connection; the peer's entry goes with its last one.
  void unregister_peer_conn(const PeerId& peer, std::uint64_t conn_number);

  // The session map, for the session steps that lock it themselves (spawn, exit,
  // snapshots). Lock order: this mutex before any session's own mutexes.
  struct Sessions {
    mutable std::mutex mu;
    std::map<uuid::Uuid, std::shared_ptr<Session>> map;  // guarded by mu
    bool held = false;                                   // guarded by mu; see hold_sessions
    std::condition_variable released;                    // signalled when `held` and `counting` clear
    // Uuids whose child a Spawn starts outside the lock; guarded by mu. Invariant: none is
    // live in `map` (a second Spawn of one waits for it instead of starting another).
    std::set<uuid::Uuid> starting;
    std::condition_variable started;  // signalled when a uuid leaves `starting`
    // hold_sessions calls waiting for the starts under way; guarded by mu. New starts wait
    // meanwhile, as for `held` (on `released`).
    std::size_t counting = 0;
  };
  Sessions& sessions() { return sessions_; }

  // Connections currently kept for the peer, oldest first.
  std::vector<PeerConn> peer_conns(const PeerId& peer) const;

  // Every kept connection with its peer: peers in map order, each peer's oldest first.
  std::vector<std::pair<PeerId, PeerConn>> all_peer_conns() const;

 private:
  Sessions sessions_;
  mutable std::mutex peer_mu_;
  std::map<PeerId, std::vector<PeerConn>> peer_conns_;  // guarded by peer_mu_; no empty lists
};
