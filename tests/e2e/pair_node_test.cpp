// A daemon given a relay pairs with another node through its shared overlay endpoint,
// bound on first use, and still stops within its shutdown time with that endpoint open.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>

#include "core/crypto.h"
#include "core/identity.h"
#include "overlay/pairing.h"
#include "e2e/daemon_support.h"
#include "proto/pair_messages.h"
#include "support/overlay_peer.h"
#include "support/relay_process.h"

namespace {

using namespace std::chrono_literals;

class PairNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(relay.url().rfind("https://127.0.0.1:", 0), 0u);
    d.set_serve_args({"--relay", relay.url(), "--insecure-relay"});
    d.set_env("QUARN_OVERLAY_PORT", "0");  // the daemon's own worker: never UDP 19783 in tests
  }

  // The other node: answers the handshake for a proof of `secret` and records who dialed.
  // `then` runs on each dialed connection just before the result is sent.
  void start_node(std::optional<std::set<EndpointId>> allow = std::nullopt,
                  std::function<void(const Connection&)> then = nullptr) {
    node = std::make_unique<support::OverlayPeer>(relay.url(), allow);
    ASSERT_TRUE(node->online());
    node->serve([this, then](const Connection& conn, BiStream s) {
      std::uint8_t kind = 0xff;
      if (!s.recv.read_exact(std::span(&kind, 1)) || kind != 0x00) return;
      auto hello = frame::read_frame(s.recv);
      if (!hello || hello->tag != Tag::PairHello) return;
      const std::vector<std::uint8_t> nonce(32, 0x5a);
      (void)frame::write_frame(s.send, Tag::PairChallenge, record::encode(PairChallenge{crypto::hex_lower(nonce)}));
      auto proof = frame::read_frame(s.recv);
      if (!proof) return;
      auto p = record::decode<PairProof>(proof->payload);
      bool ok = p && p->mac == pairing::proof_mac(secret, nonce, node->id(), conn.remote_id());
      {
        std::lock_guard lock(mu);
        dialer = conn.remote_id();
      }
      if (then) then(conn);
      (void)frame::write_frame(s.send, Tag::PairResult,
                               record::encode(PairResult{ok, node->id().to_hex(), std::nullopt}));
      conn.closed();
    });
  }

  // PairNode with token, then the reply.
  PairNodeReply pair_node(const std::string& token) {
    e2e::Client c(d.socket(), 20s);
    c.handshake();
    auto body = record::encode(PairNode{7, token});
    c.send(Tag::PairNode, std::string(body.begin(), body.end()));
    for (;;) {
      auto f = c.recv();
      EXPECT_TRUE(f.has_value());
      if (!f) return {};
      if (f->tag != Tag::PairNodeReply) continue;
      auto r = record::decode<PairNodeReply>(f->payload);
      EXPECT_TRUE(r.has_value());
      return r ? *r : PairNodeReply{};
    }
  }

  std::string token() const {
    return pairing::encode_token(PairingToken{relay.url(), node->id().to_hex(), true, crypto::hex_lower(secret)});
  }

  support::RelayProcess relay{QUARN_RELAY_BIN};
  e2e::Daemon d;
  std::unique_ptr<support::OverlayPeer> node;
  pairing::Secret secret = crypto::random_32();
  std::mutex mu;
  std::optional<EndpointId> dialer;  // guarded by mu
};

TEST_F(PairNodeTest, PairsWithTheDialingKeyAndShutsDownInTimeWithTheEndpointOpen) {
  start_node();
  pid_t pid = d.start_serving();
  auto reply = pair_node(token());
  EXPECT_EQ(reply.id, 7u);
  EXPECT_TRUE(reply.ok) << reply.error.value_or("");
  EXPECT_EQ(reply.node_id, node->id().to_hex());
  EXPECT_EQ(reply.error, std::nullopt);

  // The node saw the daemon's dialing identity, quarn.key in its root.
  auto key = identity::load_or_create_key(d.node_root() / "quarn.key");
  ASSERT_TRUE(key.has_value());
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(dialer.has_value());
    EXPECT_EQ(dialer->bytes, key->public_key());
  }

  e2e::Client c(d.socket());
  c.handshake();
  auto start = std::chrono::steady_clock::now();
  c.send(Tag::Shutdown, R"({"id":9,"op":"shutdown"})");
  auto exit = d.wait_exit(pid, 3200ms);
  ASSERT_TRUE(exit.has_value()) << "still running";
  EXPECT_EQ(exit->status, 0) << exit->err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3200ms);
}

// Nothing on the dialing side reads a stream the dialed node opens: it gets no credit to
// open one, so it cannot park data there.
TEST_F(PairNodeTest, TheDialedNodeCannotOpenStreamsBack) {
  std::mutex opened_mu;
  std::optional<std::string> opened;  // guarded by opened_mu: "opened" or the error
  start_node(std::nullopt, [&](const Connection& conn) {
    auto back = conn.open_bi(2s);
    std::lock_guard lock(opened_mu);
    opened = back ? std::string("opened") : back.error();
  });
  d.start_serving();
  EXPECT_TRUE(pair_node(token()).ok);
  ASSERT_TRUE(e2e::eventually([&] {
    std::lock_guard lock(opened_mu);
    return opened.has_value();
  }));
  std::lock_guard lock(opened_mu);
  EXPECT_EQ(*opened, "timed out");
}

TEST_F(PairNodeTest, FailuresComeBackInTheReply) {
  start_node(std::set<EndpointId>{});  // a closed window: nobody is admitted
  d.start_serving();
  struct Row {
    std::string token;
    std::string error;
  };
  for (const Row& row : {
           Row{"!!", pairing::decode_token("!!").error()},
           Row{token(), "connect failed (no open window / unreachable): closed by peer: not in allowlist (code 403)"},
       }) {
    auto reply = pair_node(row.token);
    EXPECT_EQ(reply.id, 7u);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.node_id, std::nullopt);
    EXPECT_EQ(reply.error, row.error);
  }
  EXPECT_EQ(node->accepted(), 0);
}

// The dialing identity is known to every node it dials, and its endpoint accepts nothing:
// a connection admitted there would sit unaccepted for good with whatever its streams sent.
TEST_F(PairNodeTest, AnOutsiderDialingTheDialingIdentityIsRefused) {
  start_node();
  d.start_serving();
  ASSERT_TRUE(pair_node(token()).ok);
  auto key = identity::load_or_create_key(d.node_root() / "quarn.key");
  ASSERT_TRUE(key.has_value());

  support::OverlayPeer outsider(relay.url());
  ASSERT_TRUE(outsider.online());
  auto c = outsider.endpoint().connect(EndpointId{key->public_key()}, *RelayUrl::parse(relay.url()));
  ASSERT_FALSE(c.has_value()) << "admitted by the dialing endpoint";
  ASSERT_TRUE(c.error().close.has_value()) << c.error().text;
  EXPECT_EQ(c.error().close->code, 403u);
  EXPECT_EQ(c.error().close->reason, "not in allowlist");

  // The endpoint still dials out.
  EXPECT_TRUE(pair_node(token()).ok);
}

}  // namespace
