#pragma once
// The daemon's record of who may reach it over the overlay, and of the one pairing window
// that may be open at a time. Created once by the serve routine and shared by every
// control connection and the overlay worker.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "core/identity.h"
#include "core/outbound.h"
#include "proto/frame.h"

namespace admission {

// How an endpoint refuses a peer it does not admit.
inline constexpr std::uint64_t kRefusedCode = 403;
inline constexpr const char* kRefusedReason = "not in allowlist";

}  // namespace admission

// One state of a file, to tell cheaply whether it changed since: a writer replaces it
// (another inode) or rewrites it in place (another size or time).
struct FileStamp {
  bool present = false;
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The peers admitted over the overlay. The worker's admission hook holds the same object,
// so an inserted key admits its peer at the next handshake.
struct Allowlist {
  std::shared_mutex mu;
  identity::PeerSet keys;  // guarded by mu

  // An id the daemon saw in peers.json that the file no longer holds was removed by the
  // owner (`quarnd peers remove`): it leaves `keys` too. Guarded by mu.
  identity::PeerSet in_file;  // the ids peers.json held when the daemon last read or wrote it
  identity::PeerSet run_only;  // given for this run: admitted whatever the file says
  std::optional<FileStamp> seen;  // the state in_file was read from; none: not looked at yet
  std::uint64_t applied = 0;  // views of the file taken in so far, to drop a stale one
  std::function<void(const identity::EndpointId&)> on_revoked;  // runs outside the lock
};
using SharedAllowlist = std::shared_ptr<Allowlist>;

// The outbound queue of the control connection that asked for a window.
using ReplySender = outbound::Sender;

// The policy the pairing server applies to a peer's proof.
struct PairPolicy {
  std::optional<std::string> account;  // the account the node is bound to
  bool enforce = false;

  // Whether a proof naming proof_account (none: the proof names no account) passes: only an
  // enforced policy refuses, and only a named account that differs from the node's,
  // ASCII case-insensitively.
  bool admits(const std::optional<std::string>& proof_account) const;
};

// The open pairing window.
struct ArmedPairing {
  ReplySender reply;  // every PairStatus event of the window goes here
  std::chrono::steady_clock::time_point deadline;  // open while now < deadline
  std::array<std::uint8_t, 32> secret;  // one-time secret, the token's otp
  std::uint32_t id = 0;  // the BeginPair request id, carried by every event
  std::uint8_t attempts = 0;  // failed proofs so far; the third closes the window
  std::uint64_t number = 0;  // this window among all windows of the daemon, from 1

  // Whether a proof may still be checked against this window at now.
  bool usable(std::chrono::steady_clock::time_point now) const;
};

class PairState {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // initial: the keys admitted from the start, as read from peers.json (run-only ones may be
  // among them); run_only: keys admitted for this run only, never written and never revoked
  // by an edit of the file. clock stands in for the monotonic clock in tests; none is the
  // real one.
  static std::shared_ptr<PairState> create(identity::PeerSet initial, identity::PeerSet run_only,
                                           std::string relay, bool insecure_relay, Clock clock = nullptr);

  struct Key {  // only create() makes one
   private:
    friend class PairState;
    Key() = default;
  };
  PairState(Key, identity::PeerSet initial, identity::PeerSet run_only, std::string relay, bool insecure_relay,
            Clock clock);
  PairState(const PairState&) = delete;
  PairState& operator=(const PairState&) = delete;

  bool is_allowed(const identity::EndpointId& peer) const;
  // is_allowed, once removals the owner made to peers.json are taken in (notice_removals).
  bool admits_now(const identity::EndpointId& peer);
  // Runs revoked for every key a removal from peers.json takes out of the allowlist, on
  // the thread that noticed it, with no lock held. Installed once, before the daemon serves.
  void set_revoked_hook(std::function<void(const identity::EndpointId&)> revoked);
  bool window_open() const;
  std::optional<std::chrono::steady_clock::time_point> deadline() const;
  // The deadline of the armed window while it is window (ArmedPairing::number); none once
  // that window has closed or another replaced it.
  std::optional<std::chrono::steady_clock::time_point> deadline_of(std::uint64_t window) const;

  struct Armed {
    std::string token;       // the pairing token
    std::uint64_t window = 0;  // the window's ArmedPairing::number
  };
  // Opens a new window of window_secs (absent: 60, at least 1) replacing any other without
  // an event, and returns its pairing token. On failure reply is released, nothing armed.
  std::expected<Armed, std::string> arm(ReplySender reply, std::uint32_t id, std::optional<std::uint32_t> window_secs);
  // Closes the window with "timeout" once now >= its deadline.
  void expire_if_due();
  // Counts one failed proof against the armed window; the third closes it with "timeout".
  void count_attempt();

  // What a challenge is issued against: the usable window's number and a copy of its secret.
  struct Challenge {
    std::uint64_t window = 0;
    std::array<std::uint8_t, 32> secret{};
  };
  // None when no window is usable now.
  std::optional<Challenge> challenge() const;

  // The requester of a window that paired, told "paired" once the key is saved.
  struct Requester {
    ReplySender reply;
    std::uint32_t id = 0;
  };
  enum class Verdict {
    NoWindow,       // the challenge's window is gone, past its deadline or out of attempts
    BadProof,       // counted against the window; the third failure closes it ("timeout")
    PolicyRefused,  // counted as well; the requester hears "error" with the refusal
    Paired,         // the window is closed and the key may be added
  };
  struct Judged {
    Verdict verdict = Verdict::NoWindow;
    std::optional<Requester> requester;  // with Paired only
    // When the proof closed the window: the closers of its strangers, for the caller to
    // run once its answer to the prover is on the way.
    std::vector<std::function<void()>> close_strangers;
  };
  // Judges a proof answering a challenge of window `window`: it counts only while that
  // very window is usable. mac_ok says whether the proof's mac verified; refusal, when
  // given, is the pairing policy's reason for refusing the proof's account. The check and
  // the window's update happen under one lock, so a window pairs at most one key.
  Judged judge_proof(std::uint64_t window, bool mac_ok, std::optional<std::string_view> refusal,
                     const identity::EndpointId& peer);

  // Connections that only the open window admitted, at most: anyone who knows the node's
  // id may dial while a window is open, so a further one closes the oldest.
  static constexpr std::size_t MAX_STRANGERS = 8;

  // Registers a connection that only the open window admitted, with the way to close it.
  // When that window closes for any reason, close runs (outside every lock) unless peer is
  // the key the window paired; with MAX_STRANGERS registered already, the oldest one's
  // close runs now (outside every lock). None when no window is open now: the caller
  // closes it.
  std::optional<std::uint64_t> admit_stranger(const identity::EndpointId& peer, std::function<void()> close);
  // Drops a registration, once its connection has closed on its own.
  void forget_stranger(std::uint64_t ticket);
  std::size_t stranger_count() const;

  void set_worker_id(const identity::EndpointId& id);
  std::optional<identity::EndpointId> worker_id() const;

  PairPolicy pair_policy() const;
  void set_pair_policy(PairPolicy policy);

  // Inserts the key, then adds it to peers.json (persist_allowlist).
  std::expected<void, std::string> authorize_and_persist(const identity::EndpointId& peer);

  // Runs f on the window under its lock. f must not block: the only I/O allowed inside is
  // pair::send_status, which only tries to queue.
  template <class F>
  auto with_armed(F&& f) {
    std::lock_guard lock(armed_mu_);
    return f(armed_);
  }

  const std::string& relay() const { return relay_; }
  bool insecure_relay() const { return insecure_relay_; }
  const SharedAllowlist& allowlist() const { return allowlist_; }
  std::chrono::steady_clock::time_point now() const { return clock_(); }

  // PairState { relay: "...", window_open: false, .. } — never keys, secret or policy.
  std::string debug_text() const;

 private:
  // Constant after construction.
  const std::string relay_;
  const bool insecure_relay_;
  const Clock clock_;
  const SharedAllowlist allowlist_;

  struct Stranger {
    identity::EndpointId peer;
    std::function<void()> close;
  };
  using Closers = std::vector<std::function<void()>>;

  // Takes the window out, sends state (when given) to its requester and returns the
  // closers of the strangers it admitted, but for paired's. REQUIRES: armed_mu_ held.
  Closers close_window_locked(std::optional<std::string_view> state, const identity::EndpointId* paired);
  // Counts a failed proof; the third closes the window. REQUIRES: armed_mu_ held.
  Closers count_attempt_locked(std::optional<std::string_view> refusal);

  // Four independent locks, never nested.
  mutable std::mutex armed_mu_;
  std::optional<ArmedPairing> armed_;  // guarded by armed_mu_
  std::uint64_t windows_armed_ = 0;  // guarded by armed_mu_
  std::map<std::uint64_t, Stranger> strangers_;  // guarded by armed_mu_; all of the armed window
  std::uint64_t next_stranger_ = 1;  // guarded by armed_mu_
  mutable std::mutex worker_mu_;
  std::optional<identity::EndpointId> worker_id_;  // guarded by worker_mu_
  mutable std::mutex policy_mu_;
  PairPolicy policy_;  // guarded by policy_mu_
};

namespace pair {

inline constexpr std::string_view kNeedsOverlay = "pairing requires the overlay (run quarnd with --relay)";
inline constexpr std::string_view kNotOnline = "overlay not online yet; retry in a moment";
inline constexpr std::uint32_t kDefaultWindowSecs = 60;
inline constexpr std::uint8_t kMaxFailedAttempts = 3;

// Queues one PairStatus event (state: a pair_messages::kState* word) without blocking; a full or closed queue loses it.
void send_status(const ReplySender& reply, std::uint32_t id, std::string_view state,
                 std::optional<std::string> peer, std::optional<std::string> msg);

// peers.json becomes its current set plus key, and memory takes the file's keys. Only the
// file's own keys and the new one are written: keys that live in memory alone (run-only
// keys, keys removed from the file while the daemon runs) never reach it, and the keys
// removed from the file since the daemon last read or wrote it leave memory as well.
// Returns once the rename that holds key is done. An unreadable or invalid file fails with
// its error, revokes nothing and nothing is written; a missing one revokes nothing.
std::expected<void, std::string> persist_allowlist(const SharedAllowlist& allowlist, const identity::EndpointId& key);

// When peers.json changed since the daemon last looked (by its stat alone), takes the
// removals in: the ids it held then and holds no more leave memory, but for run-only keys.
// Keys added to the file are not taken in here. A missing, unreadable or invalid file
// revokes nothing (logged). Never waits for a lock held across I/O. Returns the ids revoked.
std::vector<identity::EndpointId> notice_removals(const SharedAllowlist& allowlist);

// Every writer of peers.json edits it through here or persist_allowlist: the file's lock
// (peers.json.lock beside it, held across read, edit and rename, against other processes
// too) keeps a writer from renaming over a set it did not read. edit changes the file's
// current set and says whether it changed; only then is the file written. Returns the set
// the file holds.
std::expected<identity::PeerSet, std::string> edit_allowlist(const std::filesystem::path& path,
                                                             const std::function<bool(identity::PeerSet&)>& edit);

// The keys as a compact JSON array of 64-digit texts, replaced atomically without a mode.
std::expected<void, std::string> write_allowlist(const std::filesystem::path& path, const identity::PeerSet& keys);

}  // namespace pair
