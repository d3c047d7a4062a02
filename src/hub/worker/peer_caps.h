#pragma once
// Serving-thread caps of the overlay worker: at most LIVE_CONN_LIMIT serving threads in the
// process, and per peer at most 8 control, 32 tunnel and 16 file-map threads. A refused
// stream gets its refusal signal and is closed; a claimed slot is released exactly once,
// by the thread's guard or by the connection-closed backstop, whichever comes first.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/identity.h"
#include "proto/stream.h"

namespace peer_caps {

enum class SlotKind : std::uint8_t { Control = 0, Tunnel = 1, FileMap = 2 };

// "control", "tunnel", "filemap".
std::string_view label(SlotKind kind);
// "connection", "tunnel stream", "filemap stream".
std::string_view refusal_noun(SlotKind kind);

inline constexpr std::uint64_t LIVE_CONN_LIMIT = 1024;

struct Limits {
  std::uint64_t live = LIVE_CONN_LIMIT;
  std::array<std::uint64_t, 3> per_peer{8, 32, 16};  // by SlotKind
};

// Live admitted serving threads of one peer, by SlotKind.
struct PeerCounts {
  std::array<std::uint64_t, 3> by_kind{};
  std::uint64_t total() const { return by_kind[0] + by_kind[1] + by_kind[2]; }
};

class Caps;

// One admitted serving thread's slot; held by its guard and its backstop.
class PeerSlotInner {
 public:
  PeerSlotInner(Caps& caps, identity::EndpointId peer, SlotKind kind) : caps_(caps), peer_(peer), kind_(kind) {}
  // True only for the call that released the slot.
  bool release();
  const identity::EndpointId& peer() const { return peer_; }
  SlotKind kind() const { return kind_; }

 private:
  friend class PeerThreadGuard;
  Caps& caps_;  // outlives every slot it hands out
  const identity::EndpointId peer_;
  const SlotKind kind_;
  std::atomic<bool> released_{false};
};

// Owned by a serving thread from its admission to its last step. Destruction releases
// the slot (logging when that release was the effective one), then lowers the
// process-wide count: declare it before the stream halves so it goes last.
class PeerThreadGuard {
 public:
  // A peer outside the allowlist has its release line throttled.
  PeerThreadGuard(std::shared_ptr<PeerSlotInner> slot, std::string fingerprint, bool allowlisted = true);
  ~PeerThreadGuard();
  PeerThreadGuard(const PeerThreadGuard&) = delete;
  PeerThreadGuard& operator=(const PeerThreadGuard&) = delete;
  const std::shared_ptr<PeerSlotInner>& slot() const { return slot_; }

 private:
  std::shared_ptr<PeerSlotInner> slot_;
  std::string fingerprint_;
  bool allowlisted_;
};

class Caps {
 public:
  explicit Caps(Limits limits = {}) : limits_(limits) {}
  Caps(const Caps&) = delete;
  Caps& operator=(const Caps&) = delete;

  // Claims a slot, or writes the refusal signal on `out`, flushes, logs and answers none;
  // after a refusal the process-wide count is back where it was. The refusal line about a
  // peer outside the allowlist is throttled.
  std::shared_ptr<PeerSlotInner> acquire(stream::ByteWriter& out, const identity::EndpointId& peer, SlotKind kind,
                                         std::string_view fingerprint, std::uint64_t conn_number,
                                         bool allowlisted = true);

  // Serving threads admitted and not yet ended (LIVE_CONN_THREADS).
  std::uint64_t live() const { return live_.load(); }
  // The peer's entry; none when it has no live slot.
  std::optional<PeerCounts> counts(const identity::EndpointId& peer) const;

 private:
  friend class PeerSlotInner;
  friend class PeerThreadGuard;
  void release_count(const identity::EndpointId& peer, SlotKind kind);
  void thread_ended() { live_.fetch_sub(1); }

  const Limits limits_;
  std::atomic<std::uint64_t> live_{0};
  mutable std::mutex mu_;
  // Guarded by mu_. Invariant: no entry whose counts are all 0; no count above its cap.
  std::map<identity::EndpointId, PeerCounts> peers_;
};

// The process-wide caps every serving thread claims from.
Caps& process_caps();

// process_caps().acquire(...).
std::shared_ptr<PeerSlotInner> acquire_slot(stream::ByteWriter& out, const identity::EndpointId& peer, SlotKind kind,
                                            std::string_view fingerprint, std::uint64_t conn_number,
                                            bool allowlisted = true);

}  // namespace peer_caps
