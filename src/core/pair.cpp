/*
 * Keeps the set of peers the daemon admits and runs the timed window in which a new peer can pair.
 * Arming a window makes a fresh secret and a token; challenge() hands out the secret with the
 * window's number, and judge_proof() settles a proof against that number, so one meant for a
 * replaced window changes nothing. Connections of strangers are tracked while a window lasts, and
 * their closers run once armed_mu_ is released. The allowlist lives in memory and in peers.json:
 * persist_allowlist adds a key to the file and takes the result into memory, notice_removals
 * carries removals from file to memory, and edit_allowlist changes the file alone.
 */
#include "core/pair.h"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/logging.h"
#include "core/store.h"
#include "proto/codec.h"
#include "proto/pair_messages.h"
#include "proto/pairing.h"
#include "proto/record.h"

namespace {

constexpr std::string_view kTarget = "quarn_core::pair";

// Folds A to Z alone, whatever the locale: "Bob" equals "bOB", while other bytes must match
// exactly and texts of different length differ.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// A file that cannot be looked at counts as absent.
FileStamp stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // Device and inode tell a replaced file, size and times one written in place, so a change is
  // noticed without reading the file.
  return FileStamp{true,
                   static_cast<std::uint64_t>(st.st_dev),
                   static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size),
                   st.st_mtim.tv_sec,
                   st.st_mtim.tv_nsec,
                   st.st_ctim.tv_sec,
                   st.st_ctim.tv_nsec};
}

std::filesystem::path lock_path(const std::filesystem::path& peers) { return peers.string() + ".lock"; }

// Takes out of memory the ids the daemon saw in the file that `file` no longer holds, but
// run-only ones and `keep` (a key being authorized again). REQUIRES: a.mu held for writing.
std::vector<identity::EndpointId> take_removals(Allowlist& a, const identity::PeerSet& file,
                                                const identity::EndpointId* keep) {
  std::vector<identity::EndpointId> revoked;
  // Walks the last view of the file, not keys, so a key that is in memory but was never seen in
  // the file is not taken for a removed one. With in_file {A, B, C}, run_only {B} and a new file
  // {A}, just C is erased and returned.
  for (const auto& id : a.in_file) {
    if (file.contains(id) || a.run_only.contains(id) || (keep && id == *keep)) continue;
    // An id can be in in_file without being in keys, since notice_removals records additions
    // without admitting them; erasing nothing is no revocation.
    if (a.keys.erase(id) > 0) revoked.push_back(id);
  }
  return revoked;
}

// Callers pass a copy of the hook and hold no allowlist lock here, so the hook may itself ask the
// allowlist without deadlock.
void report_revoked(const std::vector<identity::EndpointId>& revoked,
                    const std::function<void(const identity::EndpointId&)>& hook) {
  for (const auto& id : revoked) {
    logging::info(kTarget, "peer removed from peers.json; no longer admitted", {{"peer", identity::fingerprint(id)}});
    if (hook) hook(id);
  }
}

}  // namespace

bool PairPolicy::admits(const std::optional<std::string>& proof_account) const {
  if (!enforce || !proof_account) return true;
  // An enforced policy that has no account of its own refuses a proof that names one.
  return account && ascii_iequal(*account, *proof_account);
}

// The deadline itself is already too late.
bool ArmedPairing::usable(std::chrono::steady_clock::time_point now) const {
  return now < deadline && attempts < pair::kMaxFailedAttempts;
}

std::shared_ptr<PairState> PairState::create(identity::PeerSet initial, identity::PeerSet run_only,
                                             std::string relay, bool insecure_relay, Clock clock) {
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  return std::make_shared<PairState>(Key{}, std::move(initial), std::move(run_only), std::move(relay),
                                     insecure_relay, std::move(clock));
}

PairState::PairState(Key, identity::PeerSet initial, identity::PeerSet run_only, std::string relay,
                     bool insecure_relay, Clock clock)
    : relay_(std::move(relay)),
      insecure_relay_(insecure_relay),
      clock_(std::move(clock)),
      allowlist_(std::make_shared<Allowlist>()) {
  // Copied, because the set is moved into in_file below. keys is the union that is_allowed asks;
  // the other two remember where a key came from, which lets take_removals spare the run-only
  // ones.
  allowlist_->keys = initial;
  allowlist_->keys.insert(run_only.begin(), run_only.end());
  allowlist_->in_file = std::move(initial);
  allowlist_->run_only = std::move(run_only);
}

bool PairState::is_allowed(const identity::EndpointId& peer) const {
  std::shared_lock lock(allowlist_->mu);
  return allowlist_->keys.contains(peer);
}

// Looks at the file's stamp first, so a removal made by another process counts from the next
// admission on; is_allowed alone answers from memory.
bool PairState::admits_now(const identity::EndpointId& peer) {
  pair::notice_removals(allowlist_);
  return is_allowed(peer);
}

void PairState::set_revoked_hook(std::function<void(const identity::EndpointId&)> revoked) {
  std::unique_lock lock(allowlist_->mu);
  allowlist_->on_revoked = std::move(revoked);
}

// A window past its deadline counts as closed even before expire_if_due has cleared it; deadline()
// still reports such a window.
bool PairState::window_open() const {
  const auto now = clock_();
  std::lock_guard lock(armed_mu_);
  return armed_ && now < armed_->deadline;
}

std::optional<std::chrono::steady_clock::time_point> PairState::deadline() const {
  std::lock_guard lock(armed_mu_);
  if (!armed_) return std::nullopt;
  return armed_->deadline;
}

std::optional<std::chrono::steady_clock::time_point> PairState::deadline_of(std::uint64_t window) const {
  std::lock_guard lock(armed_mu_);
  if (!armed_ || armed_->number != window) return std::nullopt;
  return armed_->deadline;
}

std::expected<PairState::Armed, std::string> PairState::arm(ReplySender reply, std::uint32_t id,
                                                            std::optional<std::uint32_t> window_secs) {
  // Both refusals come before anything is changed, so a failed arm leaves an earlier window open.
  if (relay_.empty()) return std::unexpected(std::string(pair::kNeedsOverlay));
  const auto worker = worker_id();
  if (!worker) return std::unexpected(std::string(pair::kNotOnline));

  if (sodium_init() < 0) std::abort();
  std::array<std::uint8_t, 32> secret;
  randombytes_buf(secret.data(), secret.size());
  const std::string token = pairing::encode_token(
      PairingToken{relay_, identity::endpoint_text(*worker), insecure_relay_, codec::hex_encode(secret)});

  // A requested window of 0 seconds becomes 1, so it is not expired at birth.
  const std::uint32_t secs = window_secs ? std::max<std::uint32_t>(*window_secs, 1) : pair::kDefaultWindowSecs;
  const auto deadline = clock_() + std::chrono::seconds(secs);
  Closers closers;
  std::uint64_t number = 0;
  {
    // The old window closes and the new one opens under one lock: no thread sees a gap, and no
    // stranger admitted for the old window stays on into the new.
    std::lock_guard lock(armed_mu_);
    // The replaced window's requester hears nothing more; its sender is released here.
    closers = close_window_locked(std::nullopt, nullptr);
    number = ++windows_armed_;
    armed_ = ArmedPairing{std::move(reply), deadline, secret, id, 0, number};
  }
  sodium_memzero(secret.data(), secret.size());
  // Run without the lock: a closer that came back into forget_stranger would otherwise wait for
  // armed_mu_ forever.
  for (auto& close : closers) close();
  return Armed{token, number};
}

// The clock is read before the lock. A window armed in between has a later deadline, so it is left
// alone.
void PairState::expire_if_due() {
  const auto now = clock_();
  Closers closers;
  {
    std::lock_guard lock(armed_mu_);
    if (!armed_ || now < armed_->deadline) return;
    closers = close_window_locked(pair_messages::kStateTimeout, nullptr);
  }
  for (auto& close : closers) close();
}

void PairState::count_attempt() {
  Closers closers;
  {
    std::lock_guard lock(armed_mu_);
    if (!armed_) return;
    // No refusal text is passed, so the requester hears of failed attempts only when the last one
    // closes the window.
    closers = count_attempt_locked(std::nullopt);
  }
  for (auto& close : closers) close();
}

// Returns copies, so the proof can be checked without the lock; the number must come back to
// judge_proof, which looks at the window again.
std::optional<PairState::Challenge> PairState::challenge() const {
  const auto now = clock_();
  std::lock_guard lock(armed_mu_);
  if (!armed_ || !armed_->usable(now)) return std::nullopt;
  return Challenge{armed_->number, armed_->secret};
}

PairState::Judged PairState::judge_proof(std::uint64_t window, bool mac_ok, std::optional<std::string_view> refusal,
                                         const identity::EndpointId& peer) {
  const auto now = clock_();
  Judged judged;
  std::lock_guard lock(armed_mu_);
  // The window may have closed, expired or been replaced since challenge(). If two peers prove at
  // once, the first closes the window and the second gets the default verdict here, without an
  // attempt being counted.
  if (!armed_ || armed_->number != window || !armed_->usable(now)) return judged;
  if (!mac_ok || refusal) {
    judged.verdict = mac_ok ? Verdict::PolicyRefused : Verdict::BadProof;
    // A refusal is passed on only with a good MAC, so the requester is told of a policy error just
    // for a peer that knew the secret. The caller has to run close_strangers after this returns.
    judged.close_strangers = count_attempt_locked(mac_ok ? refusal : std::nullopt);
  } else {
    judged.verdict = Verdict::Paired;
    // Copied before the window is closed, which destroys armed_. No status is sent here; the
    // caller gets the requester to answer.
    judged.requester = Requester{armed_->reply, armed_->id};
    judged.close_strangers = close_window_locked(std::nullopt, &peer);
  }
  return judged;
}

std::optional<std::uint64_t> PairState::admit_stranger(const identity::EndpointId& peer, std::function<void()> close) {
  const auto now = clock_();
  std::function<void()> gives_way;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(armed_mu_);
    if (!armed_ || now >= armed_->deadline) return std::nullopt;
    if (strangers_.size() >= MAX_STRANGERS) {
      // The oldest gives way: a pairer proves as soon as it is in, so keeping one out
      // takes a steady flood of handshakes, not a few keys that sit idle.
      auto oldest = strangers_.begin();
      gives_way = std::move(oldest->second.close);
      strangers_.erase(oldest);
    }
    ticket = next_stranger_++;
    strangers_.emplace(ticket, Stranger{peer, std::move(close)});
  }
  if (gives_way) gives_way();
  return ticket;
}

void PairState::forget_stranger(std::uint64_t ticket) {
  // Must stay declared before the lock: locals are destroyed in reverse order.
  std::function<void()> dropped;
  std::lock_guard lock(armed_mu_);
  // A ticket that already gave way or went with its window is simply not found.
  if (auto it = strangers_.find(ticket); it != strangers_.end()) {
    // Destroyed after the lock is released: the closer may hold the connection's last handle.
    dropped = std::move(it->second.close);
    strangers_.erase(it);
  }
}

std::size_t PairState::stranger_count() const {
  std::lock_guard lock(armed_mu_);
  return strangers_.size();
}

// REQUIRES: armed_mu_ held. Without a state the requester is told nothing; without a paired peer
// every stranger is closed. The caller runs the returned closers after unlocking.
PairState::Closers PairState::close_window_locked(std::optional<std::string_view> state,
                                                  const identity::EndpointId* paired) {
  // Sending under the lock is possible because send_status never waits for room.
  if (armed_ && state) pair::send_status(armed_->reply, armed_->id, *state, std::nullopt, std::nullopt);
  armed_.reset();
  Closers closers;
  for (auto& [ticket, s] : strangers_) {
    if (!paired || s.peer != *paired) {
      closers.push_back(std::move(s.close));
    } else {
      // Kept open; the closer still goes out, uncalled, to die outside the lock.
      closers.push_back([unused = std::move(s.close)] {});
    }
  }
  strangers_.clear();
  return closers;
}

// REQUIRES: armed_mu_ held and a window armed. The attempt that reaches the limit closes the
// window and reports the timeout state in place of its refusal; earlier ones leave it open.
PairState::Closers PairState::count_attempt_locked(std::optional<std::string_view> refusal) {
  armed_->attempts = static_cast<std::uint8_t>(armed_->attempts + 1);
  if (armed_->attempts >= pair::kMaxFailedAttempts) return close_window_locked(pair_messages::kStateTimeout, nullptr);
  if (refusal) {
    pair::send_status(armed_->reply, armed_->id, pair_messages::kStateError, std::nullopt, std::string(*refusal));
  }
  return {};
}

void PairState::set_worker_id(const identity::EndpointId& id) {
  std::lock_guard lock(worker_mu_);
  worker_id_ = id;
}

std::optional<identity::EndpointId> PairState::worker_id() const {
  std::lock_guard lock(worker_mu_);
  return worker_id_;
}

PairPolicy PairState::pair_policy() const {
  std::lock_guard lock(policy_mu_);
  return policy_;
}

void PairState::set_pair_policy(PairPolicy policy) {
  std::lock_guard lock(policy_mu_);
  policy_ = std::move(policy);
}

std::expected<void, std::string> PairState::authorize_and_persist(const identity::EndpointId& peer) {
  {
    // Memory comes first, so the peer is admitted at once and stays so if the file cannot be
    // updated; the returned error tells the caller of that.
    std::unique_lock lock(allowlist_->mu);
    allowlist_->keys.insert(peer);
  }
  return pair::persist_allowlist(allowlist_, peer);
}

std::string PairState::debug_text() const {
  return fmt::format("PairState {{ relay: {:?}, window_open: {}, .. }}", relay_, window_open());
}

namespace pair {

void send_status(const ReplySender& reply, std::uint32_t id, std::string_view state, std::optional<std::string> peer,
                 std::optional<std::string> msg) {
  PairStatus body{id, std::string(state), std::move(peer), std::move(msg)};
  // A full or closed queue loses the event: the requester is gone or not reading.
  (void)reply.try_send(frame::make(Tag::PairStatus, record::encode(body)));
}

std::expected<void, std::string> persist_allowlist(const SharedAllowlist& allowlist, const identity::EndpointId& key) {
  auto path = identity::peers_path();
  if (!path) return std::unexpected(path.error());
  std::vector<identity::EndpointId> revoked;
  std::function<void(const identity::EndpointId&)> hook;
  {
    // Memory takes this view of the file under the file's lock, so views are taken in the
    // order the file went through them.
    auto lock = store::FileLock::acquire(lock_path(*path));
    if (!lock) return std::unexpected(lock.error());
    // Taken before the read: if the file changes in between, the older stamp no longer matches and
    // notice_removals reads it again.
    FileStamp stamp = stamp_of(*path);
    auto file = identity::read_allowlist(*path);
    if (!file) return std::unexpected(file.error());
    identity::PeerSet keys = file->value_or(identity::PeerSet{});
    // A key already listed causes no write, and the first stamp stands. After a write the stamp is
    // renewed, or the daemon would take its own change for a foreign one.
    if (keys.insert(key).second) {
      if (auto written = write_allowlist(*path, keys); !written) return std::unexpected(written.error());
      stamp = stamp_of(*path);
    }
    std::unique_lock guard(allowlist->mu);
    // Tells a notice_removals that is reading without the file's lock that its view has been
    // overtaken.
    ++allowlist->applied;
    allowlist->seen = stamp;
    // A missing file revokes nobody, although it counted as an empty set for the write above.
    if (*file) revoked = take_removals(*allowlist, **file, &key);
    allowlist->keys.insert(keys.begin(), keys.end());
    allowlist->in_file = std::move(keys);
    hook = allowlist->on_revoked;
  }
  // Both the file's lock and the allowlist's are released by now.
  report_revoked(revoked, hook);
  return {};
}

std::vector<identity::EndpointId> notice_removals(const SharedAllowlist& allowlist) {
  auto path = identity::peers_path();
  if (!path) return {};
  const FileStamp stamp = stamp_of(*path);
  std::uint64_t applied = 0;
  {
    std::shared_lock lock(allowlist->mu);
    // The usual case: an unchanged file costs a stat and a shared lock.
    if (allowlist->seen == stamp) return {};
    applied = allowlist->applied;
  }
  // Read without the file's lock, which writers hold across their I/O: a view older than
  // one taken in meanwhile is dropped below, and a file changed since its stat is read
  // again at the next look.
  std::expected<std::optional<identity::PeerSet>, std::string> file = std::nullopt;
  if (stamp.present) file = identity::read_allowlist(*path);
  std::vector<identity::EndpointId> revoked;
  std::function<void(const identity::EndpointId&)> hook;
  bool lost_known = false;
  {
    std::unique_lock lock(allowlist->mu);
    // If applied was 7 at the stat and persist_allowlist has made it 8, this view may lack the key
    // just added and would revoke it, so it is dropped.
    if (allowlist->applied != applied) return {};
    ++allowlist->applied;
    // Recorded even when the read failed, so the warning comes once per change of the file, not at
    // each look.
    allowlist->seen = stamp;
    if (file && *file) {
      revoked = take_removals(*allowlist, **file, nullptr);
      // Ids new to the file enter in_file but not keys: this path takes peers away and never
      // admits one.
      allowlist->in_file = std::move(**file);
    } else if (file) {
      // in_file is kept while the file is missing, so removals are still found once it is back.
      lost_known = !allowlist->in_file.empty();
    }
    hook = allowlist->on_revoked;
  }
  if (!file) {
    logging::warn(kTarget, "peers.json unreadable; the allowlist in memory is kept", {{"error", file.error()}});
  } else if (lost_known) {
    logging::warn(kTarget, "peers.json is missing; the allowlist in memory is kept");
  }
  report_revoked(revoked, hook);
  return revoked;
}

// The lock spans read, edit and write, so two editors cannot lose each other's changes. When edit
// answers false nothing is written, and the set is returned as edit left it.
std::expected<identity::PeerSet, std::string> edit_allowlist(const std::filesystem::path& path,
                                                             const std::function<bool(identity::PeerSet&)>& edit) {
  auto lock = store::FileLock::acquire(lock_path(path));
  if (!lock) return std::unexpected(lock.error());
  auto keys = identity::load_allowlist(path);
  if (!keys) return std::unexpected(keys.error());
  if (edit(*keys)) {
    if (auto written = write_allowlist(path, *keys); !written) return std::unexpected(written.error());
  }
  return keys;
}

// Takes no lock itself: both callers here hold the file's lock, and a new caller must too. The
// whole file is replaced by the given set.
std::expected<void, std::string> write_allowlist(const std::filesystem::path& path, const identity::PeerSet& keys) {
  std::vector<std::string> texts;
  texts.reserve(keys.size());
  for (const auto& k : keys) texts.push_back(identity::endpoint_text(k));
  // Whoever can write the allowlist can let a peer in: the owner's alone.
  return store::atomic_write_bytes(path, record::to_json(texts), 0600);
}

}  // namespace pair
