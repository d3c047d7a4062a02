/*
 * Admits a peer at two points: welcomes screens a new handshake attempt, and after_handshake gives
 * the verdict once the handshake is done. Both accept a listed key or an open pairing window, but
 * only the second picks up removed keys first. Lines about refusals and about strangers' streams
 * have separate throttles.
 */
#include "hub/worker/admission.h"

#include <shared_mutex>

#include <fmt/format.h>

#include "core/logging.h"

namespace {
constexpr std::string_view kTarget = "quarn_hub::worker";
}  // namespace

bool admission::logs_line(bool allowlisted) {
  if (allowlisted) return true;
  // One throttle for the whole process, so all unlisted peers draw on the same allowance.
  static logging::Throttle throttle(AuthHook::kLoggedRefusals, AuthHook::kLoggedRefusalsPeriod);
  auto dropped = throttle.admit();
  // No value means the line is dropped; a number counts the lines dropped before this one. With 25
  // lines in a period, 20 are logged and the next one admitted reports 5.
  if (!dropped) return false;
  if (*dropped > 0) {
    logging::warn(kTarget, fmt::format("{} more line(s) about streams of peers outside the allowlist not logged", *dropped));
  }
  return true;
}

std::optional<endpoint::Refusal> AuthHook::after_handshake(const EndpointId& peer) const {
  // A key the owner removed from peers.json is refused from now on, without a restart.
  pair::notice_removals(allowed_);
  bool listed = false;
  {
    // Held for the lookup alone, so neither the pairing state nor the logger is called under it.
    std::shared_lock lock(allowed_->mu);
    listed = !allowed_->keys.empty() && allowed_->keys.contains(peer.bytes);
  }
  if (listed) return std::nullopt;
  if (pair_->window_open()) return std::nullopt;
  if (auto dropped = refusals_->admit()) {
    if (*dropped > 0) {
      logging::warn(kTarget, fmt::format("overlay rejected {} more unauthorized peer(s) without logging them", *dropped));
    }
    logging::warn(kTarget, fmt::format("overlay rejected unauthorized peer {}", identity::fingerprint(peer.bytes)));
  }
  return endpoint::Refusal{admission::kRefusedCode, admission::kRefusedReason};
}

std::string AuthHook::debug_text() const {
  std::size_t n = 0;
  {
    std::shared_lock lock(allowed_->mu);
    n = allowed_->keys.size();
  }
  return fmt::format("AuthHook {{ allowed: Allowlist {{ {} key(s), .. }}, pair: {} }}", n, pair_->debug_text());
}

endpoint::AdmissionHook AuthHook::as_hook() const {
  // The copy shares the allowlist, pairing state and refusal throttle, and keeps them alive after
  // this object is gone.
  return [hook = *this](const EndpointId& peer) { return hook.after_handshake(peer); };
}

bool AuthHook::welcomes(const EndpointId& sender) const {
  {
    std::shared_lock lock(allowed_->mu);
    if (allowed_->keys.contains(sender.bytes)) return true;
  }
  return pair_->window_open();
}

endpoint::WelcomeHook AuthHook::as_welcome() const {
  return [hook = *this](const EndpointId& sender) { return hook.welcomes(sender); };
}
