#pragma once
// Who may hold a connection to the worker's endpoint: a peer whose key is in the
// allowlist, or anyone while a pairing window is open (such a peer can only pair: its
// streams are judged again when they are dispatched). Everyone else is refused with
// 403 "not in allowlist".

#include <memory>
#include <optional>
#include <string>

#include "core/logging.h"
#include "core/pair.h"
#include "p2p/endpoint.h"

namespace admission {

// Whether a line about a peer's stream is logged now: always for a peer in the allowlist.
// Anyone who knows the node's id is outside it while a window is open, and opens streams at
// no cost: at most AuthHook::kLoggedRefusals lines about such peers a period are logged, the
// first one after a gap saying how many were left out.
bool logs_line(bool allowlisted);

}  // namespace admission

class AuthHook {
 public:
  // Anyone who knows the node's id can be refused at will: at most this many refusals a
  // period are logged one by one.
  static constexpr std::uint32_t kLoggedRefusals = 20;
  static constexpr std::chrono::seconds kLoggedRefusalsPeriod{60};

  // allowed is the allowlist pair holds: keys written later count at the next handshake.
  AuthHook(SharedAllowlist allowed, std::shared_ptr<PairState> pair)
      : allowed_(std::move(allowed)), pair_(std::move(pair)), refusals_(std::make_shared<logging::Throttle>(kLoggedRefusals, kLoggedRefusalsPeriod)) {}

  // Runs on the endpoint's runtime after every incoming TLS handshake; never waits.
  std::optional<endpoint::Refusal> after_handshake(const EndpointId& peer) const;

  // AuthHook { allowed: .., pair: PairState { .. } }: never the keys.
  std::string debug_text() const;

  // The endpoint's hook interface.
  endpoint::AdmissionHook as_hook() const;

  // Whether a sender's new handshake is welcomed (EndpointConfig::welcomed): a key of the
  // allowlist, or anyone while a window is open. Runs on the endpoint's strand for every new
  // relayed attempt, so it reads no file: a removal from peers.json counts here once
  // after_handshake has noticed it, and after_handshake refuses such a key anyway.
  bool welcomes(const EndpointId& sender) const;
  endpoint::WelcomeHook as_welcome() const;

 private:
  const SharedAllowlist allowed_;
  const std::shared_ptr<PairState> pair_;
  const std::shared_ptr<logging::Throttle> refusals_;
};
