#pragma once
// The serving side of pairing on a control stream: PairHello -> PairChallenge (a fresh
// nonce) -> PairProof (HMAC-SHA256 of nonce ‖ node id ‖ peer key under the window's
// one-time secret) -> PairResult. A proof counts only while the window that issued its
// challenge is still usable when the proof is judged. On success the window closes, the
// peer's key joins the allowlist and peers.json, the window's requester hears "paired",
// and the same stream continues, uncompressed, into the control server's ordinary loop.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sodium.h>

#include "hub/worker/context.h"
#include "proto/stream.h"
#include "proto/tag.h"

namespace pair_server {

// Failure texts of the handshake (logged, never sent).
inline constexpr std::string_view kNoWindow = "no window";
inline constexpr std::string_view kBadOtp = "bad otp";
inline constexpr std::string_view kExpectedProof = "expected PairProof";
inline constexpr std::string_view kBadProofHex = "bad proof hex";
// Bytes of a decode error of a PairProof logged: the error quotes the stranger's text.
inline constexpr std::size_t kShownProofError = 256;
// Refusal by an enforced same-account policy: sent as the PairResult reason and as the
// requester's PairStatus "error" message.
inline constexpr std::string_view kAccountMismatch = "pairing refused: account does not match this node's account";

struct Args {
  std::unique_ptr<stream::ByteReader> reader;  // nothing pre-read beyond the opener
  std::unique_ptr<stream::ByteWriter> writer;
  Tag opener;
  std::optional<PeerId> worker_id;  // the node's own id at dispatch
  PeerId peer;
  std::string fingerprint;
  WorkerContext ctx;
  // For a peer outside the allowlist at dispatch: sets when the reader's waiting reads
  // give up (none lifts the limit). The proof must come within ctx.stranger_read_limit.
  std::function<void(std::optional<std::chrono::steady_clock::time_point>)> read_deadline;
};

// Runs the handshake on the stream's serving thread; on success returns only after the
// control server's loop has ended. Failures are logged as "overlay pairing rejected: {}".
void serve_pairing(Args args);

// The HMAC state after the 96-byte message nonce ‖ node id ‖ peer key under secret.
crypto_auth_hmacsha256_state mac_state(const std::array<std::uint8_t, 32>& secret,
                                       const std::array<std::uint8_t, 32>& nonce, const PeerId& node,
                                       const PeerId& peer);

// False for a proof that is not 32 bytes; otherwise finishes the HMAC and compares in
// constant time.
bool verify_pair_mac(crypto_auth_hmacsha256_state state, std::span<const std::uint8_t> proof);

// Writes PairResult (tag 140) and flushes; the reason is left out when ok. Errors ignored.
void send_pair_result(stream::ByteWriter& out, bool ok, std::optional<std::string> worker_id,
                      std::string_view reason);

}  // namespace pair_server
