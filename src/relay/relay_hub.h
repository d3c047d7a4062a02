#pragma once
// What quarn-relay's links share: the routing table (key -> its registered links) with the
// count of registered links per source address, the count of links still registering (in
// total and per source address), the bytes queued for all links and the links whose queues
// are long (so the longest drop first when the total is reached), the set of live links
// (so the server can close them all), the counters, and the fixed configuration.
// Every member is safe to use from any I/O thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/endpoint_id.h"
#include "relay/relay_server.h"

typedef struct gnutls_certificate_credentials_st* gnutls_certificate_credentials_t;
typedef struct gnutls_priority_st* gnutls_priority_t;

namespace relay_link {
class Link;
}

namespace relay_hub {

class Hub {
 public:
  // cred and prio are borrowed: they outlive the hub (the server frees them after it).
  Hub(const relay_server::Config& cfg, gnutls_certificate_credentials_t cred, gnutls_priority_t prio)
      : cfg(cfg), cred(cred), prio(prio) {}
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  const relay_server::Config cfg;
  const gnutls_certificate_credentials_t cred;
  const gnutls_priority_t prio;

  std::atomic<uint64_t> dropped{0}, routed{0}, auth_failures{0}, refused_pending{0}, timed_out{0}, silent{0},
      refused_links{0}, held{0};

  // Routing. A key's links are kept oldest first; the newest serves it, but for the peers
  // another of its links sent to last. A link is first admitted (counted against its
  // source's share and the total; a refusal is counted), then routed; remove_route
  // uncounts it.
  enum class Admit { Ok, SourceFull, RelayFull };
  Admit admit(const std::string& source);
  // REQUIRES: admit(link->source()) gave Ok.
  void add_route(const std::shared_ptr<relay_link::Link>& link);
  void remove_route(const relay_link::Link& link);
  // The link that carries a frame from `from` to key: of key's links, the one that last
  // sent to `from`, else the newest; null when key has none.
  std::shared_ptr<relay_link::Link> route(const EndpointId& key, const EndpointId& from) const;
  // Orders the frames links send while their key has other links (from 1).
  uint64_t next_stamp() { return stamps_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // The peers all links together have noted (relay_link.h): at most kMaxNotes, so that
  // many links of one key cannot make the relay hold much for them.
  static constexpr std::size_t kMaxNotes = 64 * 1024;
  // The count is shared with the links, which may outlive the hub at the server's end.
  using NoteCount = std::shared_ptr<std::atomic<std::size_t>>;
  const NoteCount& note_count() const { return notes_; }
  bool take_note() {
    std::size_t cur = notes_->load(std::memory_order_relaxed);
    do {
      if (cur >= kMaxNotes) return false;
    } while (!notes_->compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed));
    return true;
  }
  void give_notes(std::size_t n) { notes_->fetch_sub(n, std::memory_order_relaxed); }
  std::size_t notes() const { return notes_->load(std::memory_order_relaxed); }
  std::size_t registered() const;

  // Registration slots: false (and counted as refused) when the source's share is used
  // up, or the total is and no source holds two slots more than this one. In that case
  // the oldest link of the source holding the most gives its slot up (evicted: to be
  // closed, counted as refused), so that a few sources holding many idle connections do
  // not keep out one that holds few. Called on one strand only, each true followed by
  // add_pending of the new link before the next call.
  bool enter_pending(const std::string& source, std::shared_ptr<relay_link::Link>& evicted);
  void add_pending(const std::shared_ptr<relay_link::Link>& link);
  // Gives the link's slot back; false when it had none (given up to another).
  bool leave_pending(const relay_link::Link& link);
  std::size_t pending() const;
  // True when a refusal of source should be logged: once per source per minute.
  bool log_refusal(const std::string& source);

  // Queued bytes of all links. take_room counts n more bytes when they fit the total;
  // give_back uncounts them.
  bool take_room(std::size_t n);
  void give_back(std::size_t n) { queued_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t queued() const { return queued_.load(std::memory_order_relaxed); }
  // Near the total: make_room frees down to this mark, and links feeding long queues are
  // held (relay_link.h) while the total stays above it.
  std::size_t low_mark() const { return cfg.max_queued_bytes - cfg.max_queued_bytes / 16; }
  bool crowded() const { return queued() >= low_mark(); }
  // The total is reached: drops the oldest frames of queues longer than `mine` (the
  // asking link's queue with the new frame), longest first, until the total is somewhat
  // below its bound, then takes room for n. False when no queue is longer (the new frame
  // is then the one to drop) or room was not freed. Call with no link's lock held.
  bool make_room(std::size_t n, std::size_t mine, const relay_link::Link& asking);
  // Links whose queue holds at least kLongQueue bytes, the candidates of make_room.
  static constexpr std::size_t kLongQueue = 64 * 1024;
  void set_long(const std::shared_ptr<relay_link::Link>& link, bool is_long);

  // Buffers of kBufferSize bytes (queue chunks, gathered records) kept for reuse while links
  // are busy: fresh memory costs page faults, and memory handed back TLB shootdowns.
  static constexpr std::size_t kBufferSize = 128 * 1024 - 64;
  static constexpr std::size_t kPoolBuffers = 32;
  // Gives out an empty buffer of kBufferSize from the pool, or a new one when or_new; false
  // when neither.
  bool take_buffer(std::vector<uint8_t>& out, bool or_new);
  // Keeps a buffer of kBufferSize (up to kPoolBuffers) or lets it go.
  void give_buffer(std::vector<uint8_t> b);

  // Live links, registered or not. The hub holds them until they leave.
  void add_live(std::shared_ptr<relay_link::Link> link);
  void remove_live(const relay_link::Link& link);
  std::vector<std::shared_ptr<relay_link::Link>> live() const;
  // Waits until no link is live, at most until the deadline; true when none is.
  bool wait_no_live(std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::shared_mutex routes_mu_;
  // Guarded by routes_mu_.
  std::unordered_map<EndpointId, std::vector<std::shared_ptr<relay_link::Link>>> routes_;
  std::atomic<uint64_t> stamps_{0};
  const NoteCount notes_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::size_t registered_ = 0;  // guarded by routes_mu_: links admitted and not removed
  std::unordered_map<std::string, std::size_t> registered_by_source_;  // guarded by routes_mu_

  struct Pending {
    std::size_t slots = 0;
    // Oldest first; a slot given by enter_pending is listed by add_pending.
    std::deque<std::pair<const relay_link::Link*, std::weak_ptr<relay_link::Link>>> links;
  };
  mutable std::mutex pending_mu_;
  std::unordered_map<std::string, Pending> pending_by_source_;  // guarded by pending_mu_
  std::size_t pending_ = 0;                                    // guarded by pending_mu_
  // Guarded by pending_mu_: when each source's refusal was last logged, and last pruned.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> refusal_logged_;
  std::chrono::steady_clock::time_point refusals_pruned_{};

  std::atomic<std::size_t> queued_{0};
  std::mutex long_mu_;
  // Guarded by long_mu_. Lock order: a link's queue lock, then long_mu_.
  std::unordered_map<const relay_link::Link*, std::weak_ptr<relay_link::Link>> long_;

  std::mutex pool_mu_;
  std::vector<std::vector<uint8_t>> pool_;  // guarded by pool_mu_; at most kPoolBuffers

  mutable std::mutex live_mu_;
  std::condition_variable live_cv_;
  std::unordered_map<const relay_link::Link*, std::shared_ptr<relay_link::Link>> live_;  // guarded by live_mu_
};

}  // namespace relay_hub
