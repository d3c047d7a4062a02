#include "overlay/pairing.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/identity.h"
#include "proto/frame.h"
#include "proto/messages.h"
#include "proto/pair_messages.h"
#include "proto/utf8.h"
#include "proto/wire.h"

namespace pairing {
namespace {

// Opening a stream has no limit of its own; the connection's end still ends the wait.
constexpr auto kOpenUnbounded = std::chrono::hours(24);

// The reads of one exchange share one limit: a node that keeps its connection alive but
// never answers, or answers a byte at a time, fails the read with TimedOut "read timed out".
class DeadlineReader final : public stream::ByteReader {
 public:
  DeadlineReader(RecvStream& in, std::chrono::milliseconds limit)
      : in_(in), deadline_(std::chrono::steady_clock::now() + limit) {}
  io_error::Result<std::size_t> read_some(std::span<std::uint8_t> buf) override {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    return in_.read_for(buf, std::max(left, std::chrono::milliseconds(0)));
  }

 private:
  RecvStream& in_;
  const std::chrono::steady_clock::time_point deadline_;
};

// The frame's bytes with write and flush kept apart, so each failure names its step.
std::expected<void, std::string> send_frame(stream::ByteWriter& out, Tag tag, std::span<const std::uint8_t> body,
                                            std::string_view what) {
  std::vector<std::uint8_t> bytes;
  const auto len = static_cast<std::uint32_t>(body.size() + 1);
  bytes.reserve(len + 4);
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(len >> shift));
  bytes.push_back(tag::to_byte(tag));
  bytes.insert(bytes.end(), body.begin(), body.end());
  if (auto w = out.write_all(bytes); !w) return std::unexpected(fmt::format("write {}: {}", what, w.error().message));
  if (auto f = out.flush(); !f) return std::unexpected(fmt::format("flush {}: {}", what, f.error().message));
  return {};
}

std::expected<Connection, std::string> dial(const overlay_client::SharedOverlay& overlay, const EndpointId& worker,
                                            const RelayUrl& relay, std::chrono::milliseconds limit,
                                            std::string_view timed_out, std::string_view failed) {
  auto conn = overlay.endpoint.connect(worker, relay, overlay_client::kAlpn, limit);
  if (conn) return *conn;
  const auto& e = conn.error();
  if (e.text == "timed out" || (e.close && e.close->kind == CloseReason::Kind::TimedOut)) {
    return std::unexpected(std::string(timed_out));
  }
  return std::unexpected(fmt::vformat(failed, fmt::make_format_args(e.text)));
}

// Writes the kind byte on a fresh stream, then runs body on the stream's halves.
template <class Body>
auto on_control_stream(BiStream& s, PairLimits limits, Body body) -> decltype(body(std::declval<stream::ByteReader&>(),
                                                                                  std::declval<stream::ByteWriter&>())) {
  const std::uint8_t kind = overlay_client::kControlStream;
  if (auto w = s.send.write_all(std::span(&kind, 1)); !w) {
    return std::unexpected(fmt::format("write kind byte: {}", w.error().message));
  }
  if (auto f = s.send.flush(); !f) return std::unexpected(fmt::format("flush kind byte: {}", f.error().message));
  DeadlineReader in(s.recv, limits.read);
  return body(in, s.send);
}

}  // namespace

std::string proof_mac(const Secret& secret, std::span<const std::uint8_t> nonce, const EndpointId& worker,
                      const EndpointId& own) {
  auto mac = crypto::hmac_sha256(secret, {nonce, worker.bytes, own.bytes});
  return crypto::hex_lower(mac);
}

std::expected<HandshakeOutcome, std::string> pair_handshake(stream::ByteReader& in, stream::ByteWriter& out,
                                                            const Secret& secret, const EndpointId& worker,
                                                            const EndpointId& own,
                                                            const std::optional<std::string>& account,
                                                            const std::optional<std::string>& team) {
  const auto hello = wire::PAIR_HELLO_BODY;
  if (auto s = send_frame(out, Tag::PairHello,
                          std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()),
                          "PairHello opener");
      !s) {
    return std::unexpected(s.error());
  }
  auto challenge = frame::read_frame(in);
  if (!challenge) return std::unexpected(fmt::format("read challenge: {}", challenge.error().message));
  if (challenge->tag == Tag::Error) return Refused{};
  if (challenge->tag == Tag::PairResult) {
    // A node with no window for this stream says so in a PairResult instead of a challenge.
    auto r = record::decode<PairResult>(challenge->payload);
    if (r && !r->ok) return Refused{r->reason.value_or("rejected")};
  }
  if (challenge->tag != Tag::PairChallenge) {
    return std::unexpected(fmt::format("expected PairChallenge, got {}", tag::name(challenge->tag)));
  }
  auto c = record::decode<PairChallenge>(challenge->payload);
  if (!c) return std::unexpected(c.error());
  auto nonce = crypto::hex_decode(c->nonce);
  if (!nonce) return std::unexpected(std::string("bad challenge nonce hex"));

  auto body = record::encode(PairProof{proof_mac(secret, *nonce, worker, own), account, team});
  if (auto s = send_frame(out, Tag::PairProof, body, "proof"); !s) return std::unexpected(s.error());

  auto result = frame::read_frame(in);
  if (!result) return std::unexpected(fmt::format("read result: {}", result.error().message));
  if (result->tag != Tag::PairResult) {
    return std::unexpected(fmt::format("expected PairResult, got {}", tag::name(result->tag)));
  }
  auto r = record::decode<PairResult>(result->payload);
  if (!r) return std::unexpected(r.error());
  if (!r->ok) return std::unexpected(fmt::format("pairing rejected: {}", r->reason.value_or("rejected")));
  return Paired{};
}

std::expected<void, std::string> hello_probe(stream::ByteReader& in, stream::ByteWriter& out) {
  auto body = record::encode(Hello{1, "hello", wire::PROTO_VERSION, static_cast<std::uint32_t>(::getpid()),
                                   wire::DEFAULT_COMPRESSION_LEVEL});
  if (auto s = send_frame(out, Tag::Hello, body, "hello"); !s) return std::unexpected(s.error());
  auto reply = frame::read_frame(in);
  if (!reply) return std::unexpected(fmt::format("read hello reply: {}", reply.error().message));
  if (reply->tag != Tag::HelloOk) return std::unexpected(fmt::format("expected HelloOk, got {}", tag::name(reply->tag)));
  return {};
}

std::expected<void, std::string> pair_session(const overlay_client::SharedOverlay& overlay, const EndpointId& worker,
                                              const RelayUrl& relay, const Secret& secret, const EndpointId& own,
                                              PairLimits limits) {
  auto conn = dial(overlay, worker, relay, limits.dial, "remote pair dial timed out",
                   "connect failed (no open window / unreachable): {}");
  if (!conn) return std::unexpected(conn.error());
  auto s = conn->open_bi(kOpenUnbounded);
  if (!s) return std::unexpected(fmt::format("open_bi: {}", s.error()));

  std::expected<HandshakeOutcome, std::string> outcome;
  try {
    outcome = on_control_stream(*s, limits, [&](stream::ByteReader& in, stream::ByteWriter& out) {
      return pair_handshake(in, out, secret, worker, own, std::nullopt, std::nullopt);
    });
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("pairing task panicked: {}", e.what()));
  }
  if (!outcome) return std::unexpected(outcome.error());
  const auto* refused = std::get_if<Refused>(&*outcome);
  if (!refused) return {};

  // Refused: a node that already lists this node's key answers a plain Hello.
  auto probe_conn = dial(overlay, worker, relay, limits.dial, "remote pair probe timed out", "probe connect failed: {}");
  if (!probe_conn) return std::unexpected(probe_conn.error());
  auto ps = probe_conn->open_bi(kOpenUnbounded);
  if (!ps) return std::unexpected(fmt::format("open_bi: {}", ps.error()));
  std::expected<void, std::string> probe;
  try {
    probe = on_control_stream(*ps, limits, [](stream::ByteReader& in, stream::ByteWriter& out) {
      return hello_probe(in, out);
    });
  } catch (const std::exception& e) {
    probe = std::unexpected(fmt::format("probe task panicked: {}", e.what()));
  }
  if (probe) return {};
  const std::string why = refused->reason ? fmt::format(" ({})", *refused->reason) : std::string();
  return std::unexpected(fmt::format(
      "node refused the pairing handshake{} and the follow-up session probe ({}) - its allowlist likely holds a stale "
      "entry for this device; on the node run `quarnd peers remove {}`, then `quarnd pair` and pair again with the "
      "fresh token",
      why, probe.error(), own.to_hex()));
}

std::expected<PairedNode, std::string> pair_node(std::string_view token, PairLimits limits) {
  auto t = decode_token(token);
  if (!t) return std::unexpected(t.error());
  auto worker = identity::parse_endpoint_id(utf8::trim(t->worker_pubkey));
  if (!worker) return std::unexpected(fmt::format("bad worker EndpointId in token: {}", worker.error()));
  auto relay = RelayUrl::parse(utf8::trim(t->relay));
  if (!relay) return std::unexpected(fmt::format("bad relay url in token: {}", relay.error()));
  auto otp = crypto::hex_decode(t->otp);
  if (!otp || otp->size() != 32) return std::unexpected(std::string("bad otp in token (expected 32 hex bytes)"));
  Secret secret;
  std::copy(otp->begin(), otp->end(), secret.begin());

  auto key = identity::load_or_create_quarn_key();
  if (!key) return std::unexpected(key.error());
  auto overlay = overlay_client::shared_overlay(*relay, SecretKey{key->seed()}, t->insecure_relay);
  if (!overlay) return std::unexpected(overlay.error());
  const EndpointId worker_id{*worker};
  // The proof names the key the node sees on the connection: the shared endpoint's own.
  auto session = pair_session(**overlay, worker_id, *relay, secret, (*overlay)->endpoint.id(), limits);
  if (!session) return std::unexpected(session.error());
  return PairedNode{worker_id.to_hex(), relay->to_string(), t->insecure_relay};
}

}  // namespace pairing
