#include "core/pair.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/store.h"
#include "proto/codec.h"
#include "proto/pair_messages.h"
#include "proto/pairing.h"
#include "proto/record.h"

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

bool PairPolicy::admits(const std::optional<std::string>& proof_account) const {
  if (!enforce || !proof_account) return true;
  return account && ascii_iequal(*account, *proof_account);
}

bool ArmedPairing::usable(std::chrono::steady_clock::time_point now) const {
  return now < deadline && attempts < pair::kMaxFailedAttempts;
}

std::shared_ptr<PairState> PairState::create(identity::PeerSet initial, std::string relay, bool insecure_relay,
                                             Clock clock) {
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  return std::make_shared<PairState>(Key{}, std::move(initial), std::move(relay), insecure_relay, std::move(clock));
}

PairState::PairState(Key, identity::PeerSet initial, std::string relay, bool insecure_relay, Clock clock)
    : relay_(std::move(relay)),
      insecure_relay_(insecure_relay),
      clock_(std::move(clock)),
      allowlist_(std::make_shared<Allowlist>()) {
  allowlist_->keys = std::move(initial);
}

bool PairState::is_allowed(const identity::EndpointId& peer) const {
  std::shared_lock lock(allowlist_->mu);
  return allowlist_->keys.contains(peer);
}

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

std::expected<std::string, std::string> PairState::arm(ReplySender reply, std::uint32_t id,
                                                       std::optional<std::uint32_t> window_secs) {
  if (relay_.empty()) return std::unexpected(std::string(pair::kNeedsOverlay));
  const auto worker = worker_id();
  if (!worker) return std::unexpected(std::string(pair::kNotOnline));

  if (sodium_init() < 0) std::abort();
  std::array<std::uint8_t, 32> secret;
  randombytes_buf(secret.data(), secret.size());
  const std::string token = pairing::encode_token(
      PairingToken{relay_, identity::endpoint_text(*worker), insecure_relay_, codec::hex_encode(secret)});

  const std::uint32_t secs = window_secs ? std::max<std::uint32_t>(*window_secs, 1) : pair::kDefaultWindowSecs;
  const auto deadline = clock_() + std::chrono::seconds(secs);
  {
    std::lock_guard lock(armed_mu_);
    // The replaced window's requester hears nothing more; its sender is released here.
    armed_ = ArmedPairing{std::move(reply), deadline, secret, id, 0};
  }
  sodium_memzero(secret.data(), secret.size());
  return token;
}

void PairState::expire_if_due() {
  const auto now = clock_();
  std::lock_guard lock(armed_mu_);
  if (!armed_ || now < armed_->deadline) return;
  pair::send_status(armed_->reply, armed_->id, pair_messages::kStateTimeout, std::nullopt, std::nullopt);
  armed_.reset();
}

void PairState::count_attempt() {
  std::lock_guard lock(armed_mu_);
  if (!armed_) return;
  armed_->attempts = static_cast<std::uint8_t>(armed_->attempts + 1);
  if (armed_->attempts >= pair::kMaxFailedAttempts) {
    pair::send_status(armed_->reply, armed_->id, pair_messages::kStateTimeout, std::nullopt, std::nullopt);
    armed_.reset();
  }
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
    std::unique_lock lock(allowlist_->mu);
    allowlist_->keys.insert(peer);
  }
  return pair::persist_allowlist(allowlist_);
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

std::expected<void, std::string> persist_allowlist(const SharedAllowlist& allowlist) {
  auto root = store::quarn_root();
  if (!root) return std::unexpected(root.error());
  const auto path = *root / "peers.json";
  auto from_file = identity::load_allowlist(path);
  if (!from_file) return std::unexpected(from_file.error());

  identity::PeerSet merged = *from_file;
  {
    std::shared_lock lock(allowlist->mu);
    merged.insert(allowlist->keys.begin(), allowlist->keys.end());
  }
  // No lock across the file write; two persists each write a union and the last rename wins.
  if (auto written = write_allowlist(path, merged); !written) return written;
  {
    std::unique_lock lock(allowlist->mu);
    allowlist->keys.insert(from_file->begin(), from_file->end());
  }
  return {};
}

std::expected<void, std::string> write_allowlist(const std::filesystem::path& path, const identity::PeerSet& keys) {
  std::vector<std::string> texts;
  texts.reserve(keys.size());
  for (const auto& k : keys) texts.push_back(identity::endpoint_text(k));
  // Whoever can write the allowlist can let a peer in: the owner's alone.
  return store::atomic_write_bytes(path, record::to_json(texts), 0600);
}

}  // namespace pair
