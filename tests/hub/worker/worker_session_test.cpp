#include "hub/worker/worker.h"

#include <stdlib.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/outbound.h"
#include "overlay/pairing.h"
#include "hub/temp_root.h"
#include "hub/worker/peer_caps.h"
#include "p2p/endpoint_internal.h"
#include "p2p/p2p_support.h"
#include "p2p/quic_stream.h"
#include "proto/handshake.h"
#include "proto/pairing.h"
#include "proto/record.h"

namespace {

using namespace std::chrono_literals;

// Polls cond every 10 ms until it holds or the deadline passes.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// A worker endpoint served in-process on the test world's relay, and peers that dial it.
class WorkerSessionTest : public harness::TempRootTest {
 protected:
  WorkerSessionTest() : TempRootTest("quarn-worker-session-") {}

  void SetUp() override {
    TempRootTest::SetUp();
    ::setenv("QUARN_CONFIG_DIR", root_.c_str(), 1);
    ::setenv(worker::kOverlayPortVar, "0", 1);
    auto seed = SecretKey::generate().seed;
    OverlaySettings settings{world_.url.to_string(), world_.url, true, identity::SecretKey(seed), {}, {}, 3, false, {},
                             false, {}, std::nullopt};
    pair_ = PairState::create({}, {}, world_.url.to_string(), true);
    ctx_ = WorkerContext{std::make_shared<Registry>(),
                         std::make_shared<ShutdownFlag>(),
                         std::make_shared<const std::string>("epoch"),
                         std::make_shared<NodePool>(),
                         pair_,
                         std::make_shared<const ForwardPolicy>(),
                         std::make_shared<const FileMapPolicy>(),
                         kStrangerReadLimit};
    auto ep = worker::bind_endpoint(settings, ctx_, world_.rt);
    ASSERT_TRUE(ep) << ep.error();
    node_.emplace(*ep);
    ASSERT_TRUE(node_->wait_online(10s));
    serving_ = std::thread([this] { worker::serve_endpoint(*node_, ctx_, world_.rt); });
  }

  void TearDown() override {
    if (node_) node_->close();
    if (serving_.joinable()) serving_.join();
    ::unsetenv(worker::kOverlayPortVar);
    TempRootTest::TearDown();
  }

  Endpoint peer(const SecretKey& key) { return world_.endpoint(key); }
  void allow(const SecretKey& key) {
    std::unique_lock lock(pair_->allowlist()->mu);
    pair_->allowlist()->keys.insert(key.public_key().bytes);
  }
  std::expected<Connection, endpoint::ConnectError> dial(const Endpoint& from) {
    return from.connect(node_->id(), world_.url);
  }
  // A stream that starts with `kind`.
  static BiStream stream(const Connection& c, std::uint8_t kind) {
    auto s = c.open_bi();
    EXPECT_TRUE(s);
    // A refused stream may be stopped as soon as the node has read its kind, before the
    // write or the flush returns; what the node sends back is what the tests check.
    auto sent = s->send.write_all(std::span(&kind, 1));
    if (sent) sent = s->send.flush();
    EXPECT_TRUE(sent || sent.error().message == quic_stream::kStoppedByPeer ||
                sent.error().message == quic_stream::kClosedStream)
        << (sent ? "" : sent.error().message);
    return std::move(*s);
  }
  // Everything the node sends until it ends the stream, as hex; "error:..." on failure.
  static std::string rest(BiStream& s) {
    std::string out;
    std::array<std::uint8_t, 256> buf;
    for (;;) {
      auto n = s.recv.read_for(buf, 5s);
      if (!n) return out + "error:" + n.error().message;
      if (*n == 0) return out;
      for (std::size_t i = 0; i < *n; ++i) out += fmt::format("{:02x}", buf[i]);
    }
  }
  // As in stream(): a node that refuses on reading the frame may stop the stream before the
  // flush returns.
  static void send_frame(BiStream& s, Tag tag, std::string_view body) {
    auto sent = frame::write_frame(s.send, tag, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    EXPECT_TRUE(sent || sent.error().message == quic_stream::kStoppedByPeer ||
                sent.error().message == quic_stream::kClosedStream)
        << (sent ? "" : sent.error().message);
  }
  std::size_t conns_of(const SecretKey& key) { return ctx_.registry->peer_conns(key.public_key().bytes).size(); }

  static constexpr auto kStrangerReadLimit = 500ms;

  p2p_support::World world_;
  std::shared_ptr<PairState> pair_;
  WorkerContext ctx_;
  std::optional<Endpoint> node_;
  std::thread serving_;
};

TEST_F(WorkerSessionTest, UnlistedPeerIsRefusedWith403UnlessAWindowIsOpen) {
  auto key = SecretKey::generate();
  auto p = peer(key);
  auto refused = dial(p);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().close);
  EXPECT_EQ(refused.error().close->code, 403u);
  EXPECT_EQ(refused.error().close->reason, "not in allowlist");

  auto [tx, rx] = outbound::make();
  ASSERT_TRUE(pair_->arm(tx, 1, 60));
  auto admitted = dial(p);
  ASSERT_TRUE(admitted) << admitted.error().text;
  // Admitted for pairing only: tunnels and file maps close without a byte.
  for (std::uint8_t kind : {0x01, 0x02, 0x03}) {
    auto s = stream(*admitted, kind);
    EXPECT_EQ(rest(s), "") << int(kind);
  }
  // A key added while the endpoint runs counts at its very next handshake.
  auto other = SecretKey::generate();
  allow(other);
  pair_->with_armed([](std::optional<ArmedPairing>& a) { a.reset(); });
  EXPECT_TRUE(dial(peer(other)));
}

TEST_F(WorkerSessionTest, FourthConnectionEvictsTheOldest) {
  auto key = SecretKey::generate();
  allow(key);
  auto p = peer(key);
  std::vector<Connection> conns;
  for (int i = 0; i < 4; ++i) {
    auto c = dial(p);
    ASSERT_TRUE(c) << c.error().text;
    conns.push_back(*c);
  }
  auto why = conns[0].closed();
  EXPECT_EQ(why.kind, CloseReason::Kind::ClosedByPeer);
  EXPECT_EQ(why.code, 0u);
  EXPECT_EQ(why.reason, "peer-conn-cap");
  EXPECT_TRUE(eventually([&] { return conns_of(key) == 3; }));
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(conns[i].close_reason()) << i;
  conns[1].close(0, "done");
  EXPECT_TRUE(eventually([&] { return conns_of(key) == 2; })) << "a closed connection is unregistered";
}

TEST_F(WorkerSessionTest, ControlStreamRefusalsSendNothing) {
  auto key = SecretKey::generate();
  allow(key);
  auto c = dial(peer(key));
  ASSERT_TRUE(c);
  struct Row {
    const char* name;
    std::uint8_t kind;
    std::optional<Tag> tag;
    std::string body;
  } rows[] = {
      {"unknown kind 0x04", 0x04, std::nullopt, ""},
      {"unknown kind 0xff", 0xFF, std::nullopt, ""},
      {"proto 3", 0x00, Tag::Hello, R"({"id":1,"op":"hello","proto":3,"appPid":1,"compressionLevel":3})"},
      {"level 0", 0x00, Tag::Hello, R"({"id":1,"op":"hello","proto":4,"appPid":1,"compressionLevel":0})"},
      {"level 23", 0x00, Tag::Hello, R"({"id":1,"op":"hello","proto":4,"appPid":1,"compressionLevel":23})"},
      {"List opener", 0x00, Tag::List, R"({"id":1,"op":"list"})"},
      {"bad Hello", 0x00, Tag::Hello, R"({"id":1})"},
  };
  for (const auto& row : rows) {
    auto s = stream(*c, row.kind);
    if (row.tag) send_frame(s, *row.tag, row.body);
    EXPECT_EQ(rest(s), "") << row.name;
  }
}

TEST_F(WorkerSessionTest, TunnelAndFileMapStreamsHaveTheirOwnPerPeerCaps) {
  auto key = SecretKey::generate();
  allow(key);
  auto c = dial(peer(key));
  ASSERT_TRUE(c) << c.error().text;
  const auto live_before = peer_caps::process_caps().live();
  // TCP and Unix-socket tunnels share one count; each waits for its opener, holding its slot.
  std::vector<BiStream> held;
  for (int i = 0; i < 32; ++i) held.push_back(stream(*c, i < 20 ? 0x01 : 0x02));
  for (int i = 0; i < 16; ++i) held.push_back(stream(*c, 0x03));
  ASSERT_TRUE(eventually([&] { return peer_caps::process_caps().live() == live_before + 48; }));
  for (std::uint8_t kind : {0x01, 0x02, 0x03}) {
    auto over = stream(*c, kind);
    EXPECT_EQ(rest(over), "fe") << int(kind);
  }
  auto counts = peer_caps::process_caps().counts(key.public_key().bytes);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->by_kind, (std::array<std::uint64_t, 3>{0, 32, 16}));
  // A control stream of the same peer is still admitted.
  auto control = stream(*c, 0x00);
  send_frame(control, Tag::Hello, R"({"id":1,"op":"hello","proto":4,"appPid":1,"compressionLevel":0})");
  EXPECT_EQ(rest(control), "");

  // Ending a waiting stream frees its slot for the next one.
  ASSERT_TRUE(held.front().send.finish());
  ASSERT_TRUE(eventually([&] { return peer_caps::process_caps().counts(key.public_key().bytes)->by_kind[1] == 31; }));
  auto again = stream(*c, 0x01);
  send_frame(again, Tag::TunnelOpen, R"({"kind":"tcp","target":"127.0.0.1:1","compressionLevel":3})");
  EXPECT_EQ(rest(again), "") << "admitted, then denied by the empty policy";

  c->close(0, "bye");
  EXPECT_TRUE(eventually([&] { return peer_caps::process_caps().live() == live_before; }));
  EXPECT_FALSE(peer_caps::process_caps().counts(key.public_key().bytes));
}

TEST_F(WorkerSessionTest, NinthControlStreamIsThrottledAndTheBackstopFreesSlots) {
  auto key = SecretKey::generate();
  allow(key);
  auto c = dial(peer(key));
  ASSERT_TRUE(c) << c.error().text;
  const auto live_before = peer_caps::process_caps().live();
  std::vector<BiStream> held;
  for (int i = 0; i < 8; ++i) held.push_back(stream(*c, 0x00));
  ASSERT_TRUE(eventually([&] { return peer_caps::process_caps().live() == live_before + 8; }));
  auto ninth = stream(*c, 0x00);
  EXPECT_EQ(rest(ninth), "00000001a5");
  // A peer at its control cap may still open other kinds (this one is denied by policy).
  auto tunnel = stream(*c, 0x01);
  send_frame(tunnel, Tag::TunnelOpen, R"({"kind":"tcp","target":"127.0.0.1:1","compressionLevel":3})");
  EXPECT_EQ(rest(tunnel), "");

  c->close(0, "bye");
  EXPECT_TRUE(eventually([&] { return peer_caps::process_caps().live() == live_before; }))
      << "every waiting control thread ended once its connection closed";
  EXPECT_FALSE(peer_caps::process_caps().counts(key.public_key().bytes));
}

// Strangers admitted by a window: silent streams end at the read limit, and every
// connection the window admitted goes with it, but the one whose key it paired. The
// owner's session works throughout.
TEST_F(WorkerSessionTest, StrangersAreTimedAndLeaveWithTheirWindow) {
  const auto live_before = peer_caps::process_caps().live();
  auto [tx, rx] = outbound::make();
  auto token = pair_->arm(tx, 1, 60);
  ASSERT_TRUE(token);
  auto otp = crypto::hex_decode(pairing::decode_token(token->token)->otp);
  pairing::Secret secret{};
  std::copy(otp->begin(), otp->end(), secret.begin());

  auto owner_key = SecretKey::generate();
  allow(owner_key);
  auto owner_ep = peer(owner_key);
  auto owner = dial(owner_ep);
  ASSERT_TRUE(owner) << owner.error().text;
  auto session_works = [&](const Connection& c) {
    auto s = stream(c, 0x00);
    send_frame(s, Tag::Hello, record::to_json(handshake::hello(1)));
    EXPECT_TRUE(s.send.finish());
    const std::string got = rest(s);
    return got.size() >= 10 && got.substr(8, 2) == "80";  // HelloOk's tag
  };

  auto silent_key = SecretKey::generate();
  auto silent_ep = peer(silent_key);
  auto silent = dial(silent_ep);
  ASSERT_TRUE(silent) << silent.error().text;
  auto prover_key = SecretKey::generate();
  auto prover_ep = peer(prover_key);
  auto prover = dial(prover_ep);
  ASSERT_TRUE(prover) << prover.error().text;

  const auto start = std::chrono::steady_clock::now();
  std::vector<BiStream> quiet;
  for (int i = 0; i < 4; ++i) quiet.push_back(stream(*silent, 0x00));
  auto unproven = stream(*prover, 0x00);
  send_frame(unproven, Tag::PairHello, "{}");
  for (auto& s : quiet) EXPECT_EQ(rest(s), "") << "no opener: closed without a byte";
  const std::string challenge = rest(unproven);
  EXPECT_GE(challenge.size(), 10u);
  EXPECT_EQ(challenge.substr(8, 2), "8b") << "a challenge, then the end for want of a proof";
  EXPECT_LT(std::chrono::steady_clock::now() - start, kStrangerReadLimit * 6);
  EXPECT_TRUE(eventually([&] { return peer_caps::process_caps().live() == live_before; }))
      << "their serving threads are gone";
  EXPECT_TRUE(session_works(*owner));
  EXPECT_EQ(pair_->stranger_count(), 2u);

  // The prover pairs on a fresh stream; the window closes as "paired".
  auto s = stream(*prover, 0x00);
  auto outcome = pairing::pair_handshake(s.recv, s.send, secret, node_->id(), prover_key.public_key(), std::nullopt,
                                         std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(std::holds_alternative<pairing::Paired>(*outcome));
  EXPECT_TRUE(eventually([&] { return silent->close_reason().has_value(); }));
  auto why = silent->closed();
  EXPECT_EQ(why.code, 403u);
  EXPECT_EQ(why.reason, "not in allowlist");
  EXPECT_FALSE(prover->close_reason()) << "the paired key keeps its connection";
  EXPECT_TRUE(session_works(*prover));
  EXPECT_TRUE(session_works(*owner));
  EXPECT_EQ(pair_->stranger_count(), 0u);

  // A window that times out takes its strangers along too.
  ASSERT_TRUE(pair_->arm(tx, 2, 60));
  auto late_ep = peer(SecretKey::generate());
  auto late = dial(late_ep);
  ASSERT_TRUE(late) << late.error().text;
  EXPECT_TRUE(eventually([&] { return pair_->stranger_count() == 1; }));
  for (int i = 0; i < 3; ++i) pair_->count_attempt();
  EXPECT_TRUE(eventually([&] { return late->close_reason().has_value(); }));
  EXPECT_TRUE(session_works(*owner));
}

// An allowlisted peer's handshake, held up while strangers' replayed Initials fill the
// endpoint's handshake budget and churn through all of it again, is not displaced: the
// worker's endpoint welcomes the keys of its allowlist.
TEST_F(WorkerSessionTest, AllowlistedPeersHandshakeOutlastsAStrangersFlood) {
  auto key = SecretKey::generate();
  allow(key);
  auto dialed = p2p_support::dial_through_flood(world_, *node_, key);
  ASSERT_TRUE(dialed.result) << dialed.result.error().text;
  EXPECT_EQ(dialed.attempts, 2 * p2p_internal::kMaxHandshakes + 1) << "attempts set up";
  EXPECT_TRUE(eventually([&] { return conns_of(key) == 1; }));
}

}  // namespace
