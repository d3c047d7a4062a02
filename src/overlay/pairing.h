#pragma once
// The client side of pairing: with another node's pairing token, dial its worker through
// the shared overlay endpoint and prove the token's one-time secret over one control
// stream. A node that refuses the handshake but already admits this node passes the
// follow-up probe (a plain Hello answered by HelloOk). The token codec is proto/pairing.h.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "overlay/overlay_client.h"
#include "proto/pairing.h"
#include "proto/stream.h"

namespace pairing {

using namespace std::chrono_literals;

using Secret = std::array<std::uint8_t, 32>;

// The node paired with.
struct PairedNode {
  std::string node_id;  // its worker's endpoint id, 64 lower-case hex digits
  std::string relay;    // the relay URL as parsed and printed
  bool insecure_relay = false;
};

// The handshake's outcome: paired, or refused before any challenge, by an Error frame (no
// reason) or by a PairResult that says no (its reason, such as "no window").
struct Paired {};
struct Refused {
  std::optional<std::string> reason;
};
using HandshakeOutcome = std::variant<Paired, Refused>;

// Time limits: the dials (15 s), and the reads of the handshake, and those of the probe,
// once its stream is open (15 s in all for each, so a node that is silent or answers a byte
// at a time cannot hold the caller forever).
struct PairLimits {
  std::chrono::milliseconds dial = 15s;
  std::chrono::milliseconds read = 15s;
};

// Decodes the token (its error text unchanged; "bad worker EndpointId in token: {}", "bad
// relay url in token: {}", "bad otp in token (expected 32 hex bytes)"), loads quarn.key,
// takes the shared endpoint and runs pair_session. Blocks the caller.
std::expected<PairedNode, std::string> pair_node(std::string_view token, PairLimits limits = {});

// Dials worker ("remote pair dial timed out", "connect failed (no open window /
// unreachable): {}"), runs the handshake on one stream and, when the node refuses it, the
// probe on a second connection; a failed probe gives the stale-allowlist hint, which names
// the node's reason for the refusal when it gave one.
std::expected<void, std::string> pair_session(const overlay_client::SharedOverlay& overlay, const EndpointId& worker,
                                              const RelayUrl& relay, const Secret& secret, const EndpointId& own,
                                              PairLimits limits = {});

// PairHello, PairChallenge, PairProof, PairResult on an open stream whose kind byte is sent.
// An Error frame, or a PairResult with ok false, instead of the challenge is Refused.
std::expected<HandshakeOutcome, std::string> pair_handshake(stream::ByteReader& in, stream::ByteWriter& out,
                                                            const Secret& secret, const EndpointId& worker,
                                                            const EndpointId& own,
                                                            const std::optional<std::string>& account,
                                                            const std::optional<std::string>& team);

// Hello {id 1, "hello", proto 4, this process's id, level 3}; succeeds on HelloOk.
std::expected<void, std::string> hello_probe(stream::ByteReader& in, stream::ByteWriter& out);

// The proof: HMAC-SHA256 keyed with secret over nonce, worker id and the pairing side's
// id, as 64 lower-case hex digits. The serving side checks a PairProof against it.
std::string proof_mac(const Secret& secret, std::span<const std::uint8_t> nonce, const EndpointId& worker,
                      const EndpointId& own);

}  // namespace pairing
