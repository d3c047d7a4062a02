/*
 * Runs pairing::pair_node against a scripted node that is reached through a real relay process on
 * loopback. A test picks a Script, start() brings up a peer that answers each stream through
 * serve(), and pair() dials it with a token built from the fixture's secret. serve() runs on the
 * peer's threads and records what the dialer sent, so tests read those records under the same
 * mutex. start() has to come before token() or pair(), since the token carries the running peer's
 * id.
 */
#include "overlay/pairing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "core/crypto.h"
#include "core/identity.h"
#include "core/scratch.h"
#include "proto/frame.h"
#include "proto/messages.h"
#include "proto/pair_messages.h"
#include "support/overlay_peer.h"
#include "support/relay_process.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// What the scripted node answers at each step of the handshake and of the probe.
enum class Challenge { Nonce, OddNonce, Error, PairResultInstead, Silent, Drip };
// The answer to the dialer's proof. It matters only after Challenge::Nonce or Challenge::Drip,
// since serve() reads no proof after the other challenges.
enum class Result { Ok, RejectedNoReason, RejectedBadOtp, Silent };
enum class Probe { HelloOk, Error };

// The defaults describe a pairing that succeeds, so a test names only the step that deviates.
struct Script {
  Challenge challenge = Challenge::Nonce;
  Result result = Result::Ok;
  Probe probe = Probe::HelloOk;
};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(relay.url().rfind("https://127.0.0.1:", 0), 0u);
    // The key must be loaded after this, so that it is created in the scratch directory. The tests
    // expect the dialer to present that same key: own goes into the expected mac and into the
    // refusal hint.
    env.set("QUARN_CONFIG_DIR", dir.path().string());
    auto k = identity::load_or_create_quarn_key();
    ASSERT_TRUE(k.has_value());
    own = EndpointId{k->public_key()};
    secret = crypto::random_32();
  }

  // The node's stream threads write this fixture's members: they are joined before those go.
  void TearDown() override { peer.reset(); }

  // Starts the scripted node; allow: its allowlist (none: admits everyone).
  void start(Script script, std::optional<std::set<EndpointId>> allow = std::nullopt) {
    // Table tests call this once per row, and the assignment then replaces the previous row's
    // node.
    peer = std::make_unique<support::OverlayPeer>(relay.url(), allow);
    ASSERT_TRUE(peer->online());
    // The script and id are copied because the handler runs after start() has returned, on threads
    // that should not read peer while it is being replaced.
    peer->serve([this, script, id = peer->id()](const Connection& conn, BiStream s) { serve(script, id, conn, s); });
  }

  // Handles one stream: a kind byte, then a first frame that decides whether this is the pairing
  // handshake or the follow-up probe. A failed read just ends the handler, and the test sees the
  // consequence on the dialer's side.
  void serve(const Script& script, const EndpointId& id, const Connection& conn, BiStream& s) {
    uint8_t kind = 0xff;
    if (!s.recv.read_exact(std::span(&kind, 1))) return;
    auto first = frame::read_frame(s.recv);
    if (!first) return;
    {
      // The lock covers only the recording. Holding it through the sends and waits below would
      // block a test that wants to read the records.
      std::lock_guard lock(mu);
      kinds.push_back(kind);
      first_frames.push_back(*first);
    }
    auto send = [&](Tag tag, const Bytes& body) { (void)frame::write_frame(s.send, tag, body); };
    auto error = record::encode(ErrorReply{0, "protocol", "no"});
    // The probe is told apart by its Hello tag alone, so one script can refuse the handshake and
    // still accept the probe.
    if (first->tag == Tag::Hello) {
      send(script.probe == Probe::HelloOk ? Tag::HelloOk : Tag::Error, script.probe == Probe::HelloOk ? text("{}") : error);
      // Keeps the stream open until the connection ends, so that the dialer can read the reply
      // first.
      conn.closed();
      return;
    }
    if (script.challenge == Challenge::Drip) {
      // The challenge a byte at a time, each well within one read's limit.
      const Bytes body = record::encode(PairChallenge{crypto::hex_lower(nonce)});
      const auto header = frame::header_of(Tag::PairChallenge, body.size());
      Bytes wire(header.begin(), header.end());
      wire.insert(wire.end(), body.begin(), body.end());
      // The nonce alone is 32 hex digits, so at 50 ms a byte the frame takes over 1.6 s. With a
      // 300 ms read limit each byte is in time but the whole frame is not, so the limit must cover
      // the frame rather than restart on each byte.
      for (std::uint8_t b : wire) {
        if (!s.send.write_all(std::span(&b, 1)) || !s.send.flush()) return;
        std::this_thread::sleep_for(50ms);
      }
    }
    switch (script.challenge) {
      case Challenge::Drip: break;
      case Challenge::Nonce: send(Tag::PairChallenge, record::encode(PairChallenge{crypto::hex_lower(nonce)})); break;
      // Three digits cannot form whole bytes, so decoding the nonce fails.
      case Challenge::OddNonce: send(Tag::PairChallenge, record::encode(PairChallenge{"abc"})); break;
      case Challenge::Error: send(Tag::Error, error); break;
      case Challenge::PairResultInstead: send(Tag::PairResult, record::encode(PairResult{false, std::nullopt, "x"})); break;
      case Challenge::Silent: break;
    }
    // Only a usable challenge is followed by a proof. The other scripts wait here, and for Silent
    // that wait is what makes the dialer's read time out.
    if (script.challenge != Challenge::Nonce && script.challenge != Challenge::Drip) {
      conn.closed();
      return;
    }
    auto proof = frame::read_frame(s.recv);
    if (!proof) return;
    {
      std::lock_guard lock(mu);
      // Kept as raw text so that a test can compare the exact body, extra fields included.
      proof_body = std::string(proof->payload.begin(), proof->payload.end());
    }
    switch (script.result) {
      case Result::Ok: send(Tag::PairResult, record::encode(PairResult{true, id.to_hex(), std::nullopt})); break;
      case Result::RejectedNoReason: send(Tag::PairResult, record::encode(PairResult{false, std::nullopt, std::nullopt})); break;
      case Result::RejectedBadOtp: send(Tag::PairResult, record::encode(PairResult{false, std::nullopt, "bad otp"})); break;
      case Result::Silent: break;
    }
    conn.closed();
  }

  // An empty otp means the fixture's own secret in hex; a test passes another value to check how
  // the field is validated.
  std::string token(std::string otp = "") const {
    return pairing::encode_token(
        PairingToken{relay.url(), peer->id().to_hex(), true, otp.empty() ? crypto::hex_lower(secret) : otp});
  }

  std::expected<pairing::PairedNode, std::string> pair(pairing::PairLimits limits = {}) {
    return pairing::pair_node(token(), limits);
  }

  support::RelayProcess relay{QUARN_RELAY_BIN};
  scratch::Dir dir;
  scratch::Env env;
  EndpointId own;
  pairing::Secret secret;
  const Bytes nonce = Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};
  // Declared before the mutex and the records, so by default it would be destroyed after them
  // while its threads may still use them. TearDown() resets it early for that reason.
  std::unique_ptr<support::OverlayPeer> peer;

  std::mutex mu;
  std::vector<uint8_t> kinds;       // guarded by mu
  std::vector<Frame> first_frames;  // guarded by mu
  std::string proof_body;           // guarded by mu
};

TEST_F(PairingTest, ProofOfTheSecretPairs) {
  start({});
  auto r = pair();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->node_id, peer->id().to_hex());
  EXPECT_EQ(r->relay, relay.url());
  EXPECT_TRUE(r->insecure_relay);

  std::lock_guard lock(mu);
  // One frame in total: a successful handshake is not followed by a probe.
  ASSERT_EQ(first_frames.size(), 1u);
  EXPECT_EQ(kinds[0], 0x00);
  EXPECT_EQ(first_frames[0].tag, Tag::PairHello);
  EXPECT_EQ(std::string(first_frames[0].payload.begin(), first_frames[0].payload.end()), "{}");
  // HMAC-SHA256(secret, nonce ‖ worker ‖ own), and nothing but the mac in the body.
  auto mac = crypto::hmac_sha256(secret, {nonce, peer->id().bytes, own.bytes});
  EXPECT_EQ(proof_body, "{\"mac\":\"" + crypto::hex_lower(mac) + "\"}");
}

TEST_F(PairingTest, RefusalThenProbeDecides) {
  // An Error frame or a PairResult that says no, instead of the challenge: either way the
  // probe decides, and the hint carries the node's reason when it gave one.
  const std::string hint =
      "node refused the pairing handshake{} and the follow-up session probe (expected HelloOk, got Error) - its "
      "allowlist likely holds a stale entry for this device; on the node run `quarnd peers remove {}`, then "
      "`quarnd pair` and pair again with the fresh token";
  struct Row {
    Challenge challenge;
    Probe probe;
    bool ok;
    std::string reason;  // as the hint shows it
  };
  // Only a PairResult's reason reaches the hint, as " (x)" in the last row. The text of an Error
  // frame is not shown, so the second row expects an empty reason.
  for (const Row& row : {Row{Challenge::Error, Probe::HelloOk, true, ""}, Row{Challenge::Error, Probe::Error, false, ""},
                         Row{Challenge::PairResultInstead, Probe::HelloOk, true, ""},
                         Row{Challenge::PairResultInstead, Probe::Error, false, " (x)"}}) {
    start({row.challenge, Result::Ok, row.probe});
    auto r = pair();
    EXPECT_EQ(r.has_value(), row.ok);
    if (!row.ok) {
      ASSERT_FALSE(r.has_value());
      std::string want = hint;
      // Each replace uses up the first placeholder left, so the reason must go in before the
      // device id.
      want.replace(want.find("{}"), 2, row.reason);
      want.replace(want.find("{}"), 2, own.to_hex());
      EXPECT_EQ(r.error(), want);
    }
    std::lock_guard lock(mu);
    // The refused PairHello comes first and the probe's Hello second.
    ASSERT_EQ(first_frames.size(), 2u);
    EXPECT_EQ(kinds[1], 0x00);
    EXPECT_EQ(first_frames[1].tag, Tag::Hello);
    auto hello = record::decode<Hello>(first_frames[1].payload);
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(hello->id, 1u);
    EXPECT_EQ(hello->op, "hello");
    EXPECT_EQ(hello->proto, 4u);
    EXPECT_EQ(hello->app_pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(hello->compression_level, 3u);
    // The records belong to the fixture, not to the row: without clearing them the next row would
    // count four frames instead of two.
    first_frames.clear();
    kinds.clear();
  }
}

TEST_F(PairingTest, WrongAnswersGiveTheirTexts) {
  struct Row {
    Script script;
    std::string want;
  };
  for (const Row& row : {
           Row{{Challenge::OddNonce}, "bad challenge nonce hex"},
           Row{{Challenge::Nonce, Result::RejectedNoReason}, "pairing rejected: rejected"},
           Row{{Challenge::Nonce, Result::RejectedBadOtp}, "pairing rejected: bad otp"},
       }) {
    start(row.script);
    auto r = pair();
    ASSERT_FALSE(r.has_value()) << row.want;
    EXPECT_EQ(r.error(), row.want);
  }
}

TEST_F(PairingTest, SilentOrDrippingNodeHitsTheReadDeadline) {
  struct Row {
    Script script;
    std::string want;
  };
  for (const Row& row : {
           Row{{Challenge::Silent}, "read challenge: read timed out"},
           Row{{Challenge::Drip}, "read challenge: read timed out"},
           Row{{Challenge::Nonce, Result::Silent}, "read result: read timed out"},
       }) {
    start(row.script);
    auto begin = std::chrono::steady_clock::now();
    // The 300 ms is the read limit. Finishing within 5 s shows that it ended the wait, not the 15
    // s limit.
    auto r = pair({15s, 300ms});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), row.want);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  }
}

TEST_F(PairingTest, ClosedWindowRefusesTheConnectionWithoutProbe) {
  // An empty allowlist admits nobody, unlike nullopt, which admits everyone.
  start({}, std::set<EndpointId>{});
  auto r = pair();
  ASSERT_FALSE(r.has_value());
  // The error is that of the connect step, not the hint that a failed probe would give.
  EXPECT_EQ(r.error(), "connect failed (no open window / unreachable): closed by peer: not in allowlist (code 403)");
  EXPECT_EQ(peer->accepted(), 0);
}

TEST_F(PairingTest, TokenFieldsAreCheckedBeforeAnyDial) {
  start({});
  const std::string hex = crypto::hex_lower(secret);
  auto upper = hex;
  // The cast matters because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto bad_id = identity::parse_endpoint_id("abcd");
  ASSERT_FALSE(bad_id.has_value());
  struct Row {
    std::string token;
    std::string want;  // "" pairs
  };
  // A valid otp is 64 hex digits. The first row's 62 digits make 31 bytes and the second's 66 make
  // 33, and both are refused. Upper case in the otp and whitespace around the otp or the id are
  // accepted.
  for (const Row& row : {
           Row{token(hex.substr(0, 62)), "bad otp in token (expected 32 hex bytes)"},
           Row{token(hex + "00"), "bad otp in token (expected 32 hex bytes)"},
           Row{token(" " + upper + " "), ""},
           Row{pairing::encode_token(PairingToken{relay.url(), "abcd", true, hex}),
               "bad worker EndpointId in token: " + bad_id.error()},
           Row{pairing::encode_token(PairingToken{relay.url(), " " + peer->id().to_hex() + "\n", true, hex}), ""},
       }) {
    auto r = pairing::pair_node(row.token);
    if (row.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), row.want);
    }
  }
  auto undecodable = pairing::pair_node("!!");
  ASSERT_FALSE(undecodable.has_value());
  // The decoder's own error must come through unchanged, without a prefix.
  EXPECT_EQ(undecodable.error(), pairing::decode_token("!!").error());
}

}  // namespace
