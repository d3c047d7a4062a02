/*
 * Lets a peer prove that it knows the pairing window's one-time secret, then carries the same
 * stream on into the control loop. serve_pairing runs handshake first, which takes a challenge
 * from the shared PairState, sends a nonce and has PairState judge the returned MAC against that
 * same window. Only a Paired verdict puts the peer's key into the shared allowlist, and that
 * happens before the success result is written. A failed step returns a Rejected text for the log;
 * the peer hears at most a short reason.
 */
#include "hub/worker/pair_server.h"

#include <cstdio>
#include <cstdlib>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/logging.h"
#include "core/pair.h"
#include "hub/server/lifecycle.h"
#include "hub/worker/admission.h"
#include "proto/frame.h"
#include "proto/pair_messages.h"
#include "proto/record.h"

namespace pair_server {
namespace {

constexpr std::string_view kTarget = "quarn_hub::worker::tunnel";

// The step a handshake failed at; the text goes to the warning.
struct Rejected {
  std::string text;
};

// Steps 2 to 16; the outcome decides whether the stream goes on into the control loop.
std::expected<void, Rejected> handshake(Args& a, const PeerId& node) {
  // Callers must supply ctx.pair and a writer, as both are dereferenced here.
  PairState& pair = *a.ctx.pair;
  stream::ByteWriter& out = *a.writer;
  if (a.opener != Tag::PairHello) {
    // The peer hears only "bad otp"; the tag it really sent goes to the log.
    send_pair_result(out, false, std::nullopt, kBadOtp);
    return std::unexpected(Rejected{fmt::format("expected PairHello opener, got {}", tag::name(a.opener))});
  }

  auto challenge = pair.challenge();
  if (!challenge) {
    send_pair_result(out, false, std::nullopt, kNoWindow);
    return std::unexpected(Rejected{std::string(kNoWindow)});
  }

  const std::array<std::uint8_t, 32> nonce = crypto::random_32();
  // Keying the HMAC before the wait lets the secret be wiped right after. The state is bound to
  // this nonce, node and peer key, so a proof made for another handshake does not match.
  auto state = mac_state(challenge->secret, nonce, node, a.peer);
  sodium_memzero(challenge->secret.data(), challenge->secret.size());
  if (auto w = frame::write_frame(out, Tag::PairChallenge, record::encode(PairChallenge{crypto::hex_lower(nonce)})); !w) {
    return std::unexpected(Rejected{w.error().message});
  }

  // Set after the challenge is written, so the peer's time for its proof does not include that
  // write.
  if (a.read_deadline) a.read_deadline(std::chrono::steady_clock::now() + a.ctx.stranger_read_limit);
  auto next = frame::read_frame(*a.reader);
  if (!next) return std::unexpected(Rejected{next.error().message});
  // The proof is judged against the window that issued the challenge, as it stands now.
  // Strangers of a window the proof closed go only after the answer is on its way.
  auto refuse = [&](const PairState::Judged& judged, std::string_view failure) -> std::expected<void, Rejected> {
    std::string_view reason = kNoWindow;
    if (judged.verdict == PairState::Verdict::PolicyRefused) reason = kAccountMismatch;
    if (judged.verdict == PairState::Verdict::BadProof) reason = kBadOtp;
    send_pair_result(out, false, std::nullopt, reason);
    for (const auto& close : judged.close_strangers) close();
    // A missing window outranks the caller's text: a wrong MAC judged after the window is gone is
    // logged as "no window", not "bad otp".
    return std::unexpected(Rejected{std::string(judged.verdict == PairState::Verdict::NoWindow ? kNoWindow : failure)});
  };
  if (next->tag != Tag::PairProof) {
    // A frame of another type is judged like a failed MAC, so the peer still gets an answer that
    // fits the window's state.
    return refuse(pair.judge_proof(challenge->window, false, std::nullopt, a.peer), kExpectedProof);
  }
  auto proof = record::decode<PairProof>(next->payload);
  if (!proof) return std::unexpected(Rejected{logging::shown(proof.error(), kShownProofError)});
  auto mac = crypto::hex_decode(proof->mac);
  if (!mac) return std::unexpected(Rejected{std::string(kBadProofHex)});
  const bool mac_ok = verify_pair_mac(state, *mac);
  std::optional<std::string_view> refusal;
  // The account is looked at only once the MAC holds, so a wrong proof never brings the account
  // refusal into judge_proof.
  if (mac_ok && !pair.pair_policy().admits(proof->account)) refusal = kAccountMismatch;
  auto judged = pair.judge_proof(challenge->window, mac_ok, refusal, a.peer);
  if (judged.verdict != PairState::Verdict::Paired) return refuse(judged, mac_ok ? kAccountMismatch : kBadOtp);

  {
    // The exclusive lock covers the insert alone; saving the file and writing to the requester and
    // the peer happen after it is released.
    std::unique_lock lock(pair.allowlist()->mu);
    pair.allowlist()->keys.insert(a.peer);
  }
  if (auto saved = pair::persist_allowlist(pair.allowlist(), a.peer); !saved) {
    // The key stays allowed in memory until the daemon exits.
    std::fprintf(stderr, "quarnd: failed to persist allowlist after pair: %s\n", saved.error().c_str());
  }
  pair::send_status(judged.requester->reply, judged.requester->id, pair_messages::kStatePaired, a.fingerprint,
                    std::nullopt);
  // Paired: from here on the peer is an allowlisted one, whose reads are not timed.
  if (a.read_deadline) a.read_deadline(std::nullopt);
  // Sent after the insert, so a peer that acts on this answer at once is already allowlisted.
  send_pair_result(out, true, identity::endpoint_text(node), "");
  for (const auto& close : judged.close_strangers) close();
  return {};
}

}  // namespace

crypto_auth_hmacsha256_state mac_state(const std::array<std::uint8_t, 32>& secret,
                                       const std::array<std::uint8_t, 32>& nonce, const PeerId& node,
                                       const PeerId& peer) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, secret.data(), secret.size());
  // The order of the three updates is part of the protocol: the peer must feed the same bytes in
  // the same order to reach the same MAC.
  crypto_auth_hmacsha256_update(&st, nonce.data(), nonce.size());
  crypto_auth_hmacsha256_update(&st, node.data(), node.size());
  crypto_auth_hmacsha256_update(&st, peer.data(), peer.size());
  return st;
}

bool verify_pair_mac(crypto_auth_hmacsha256_state state, std::span<const std::uint8_t> proof) {
  // The length check must come first, because sodium_memcmp below reads expected.size() bytes from
  // the proof.
  if (proof.size() != crypto_auth_hmacsha256_BYTES) return false;
  std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> expected;
  // Finishing uses up the state, but it was passed by value, so the caller's own stays unfinished.
  crypto_auth_hmacsha256_final(&state, expected.data());
  return sodium_memcmp(expected.data(), proof.data(), expected.size()) == 0;
}

void send_pair_result(stream::ByteWriter& out, bool ok, std::optional<std::string> worker_id,
                      std::string_view reason) {
  PairResult r{ok, std::move(worker_id), ok ? std::nullopt : std::optional<std::string>(std::string(reason))};
  (void)frame::write_frame(out, Tag::PairResult, record::encode(r));
}

void serve_pairing(Args args) {
  if (!args.worker_id) return;  // not bound yet: nothing to prove against
  // Repeated calls are fine: sodium_init returns 1 when the library is already set up, and only a
  // negative result means failure.
  if (sodium_init() < 0) std::abort();
  if (auto r = handshake(args, *args.worker_id); !r) {
    // Only a peer outside the allowlist has its reads bounded; its failures are throttled.
    if (admission::logs_line(!args.read_deadline)) {
      logging::warn(kTarget, fmt::format("overlay pairing rejected: {}", r.error().text));
    }
    return;
  }
  // ctx refers into args, which lives until this function returns; only the reader and writer are
  // moved out below.
  const WorkerContext& ctx = args.ctx;
  lifecycle::handle_conn(std::move(args.reader), std::move(args.writer), ctx.registry, ctx.shutdown, ctx.epoch,
                         ctx.pool, args.peer, ctx.pair);
}

}  // namespace pair_server
