// quarn-p2p-probe against quarn-relay, all as separate processes.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "p2p/endpoint_id.h"
#include "p2p/p2p_support.h"

#if defined(QUARN_RELAY_BIN) && defined(QUARN_P2P_PROBE_BIN)
namespace {

using namespace std::chrono_literals;
using p2p_support::Child;

// One listener that admits a single key is dialed twice: with that key, to check the echo and the
// local close, and then without it, to check that the refusal's code and reason reach the dialer.
TEST(ProbeTest, DialsEchoesAndSeesRefusalCodeAndReason) {
  auto relay = Child::start({QUARN_RELAY_BIN, "--listen", "127.0.0.1", "--port", "0", "--self-signed"});
  std::string url = relay.line();
  ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;

  // Generated here because both halves are needed: the public key for the listener's --allow, the
  // seed in hex for the dialer's --key.
  auto allowed = SecretKey::generate();
  std::string allowed_hex;
  for (uint8_t b : allowed.seed) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", b);
    allowed_hex += h;
  }
  auto listener = Child::start({QUARN_P2P_PROBE_BIN, "listen", "--relay", url, "--insecure", "--echo", "--allow",
                                allowed.public_key().to_hex()});
  std::string online = listener.line();
  ASSERT_EQ(online.rfind("online ", 0), 0u) << online;
  // Skips the 7 characters of "online "; the rest is the id to dial.
  std::string id = online.substr(7);

  auto ok = Child::start({QUARN_P2P_PROBE_BIN, "dial", "--relay", url, "--insecure", "--key", allowed_hex, "--peer", id,
                          "--send-text", "ping", "--finish", "--read-all", "--close", "0", "done"});
  // Each line() call takes the next line of output, so these checks also fix the order in which
  // the probe reports.
  EXPECT_EQ(ok.line().rfind("online ", 0), 0u);
  EXPECT_EQ(ok.line().rfind("connected " + id, 0), 0u);
  // The echoed "ping" in hex: p is 70, i is 69, n is 6e, g is 67.
  EXPECT_EQ(ok.line(), "recv 70696e67");
  EXPECT_EQ(ok.line(), "fin");
  EXPECT_EQ(ok.line(), "closed locally closed: done (code 0) kind=local code=0 reason=done");
  EXPECT_EQ(ok.wait(), 0);

  // No --key is passed, so this dialer does not present the allowed key.
  auto refused = Child::start({QUARN_P2P_PROBE_BIN, "dial", "--relay", url, "--insecure", "--peer", id});
  EXPECT_EQ(refused.line().rfind("online ", 0), 0u);
  EXPECT_EQ(refused.line(), "connect failed: closed by peer: not in allowlist (code 403) code=403 reason=not in allowlist");
  EXPECT_EQ(refused.wait(), 1);

  listener.stop();
  EXPECT_EQ(relay.stop(), 0);
}

// Gives the form --key takes: two lowercase digits a byte, zero-padded, so that 10 becomes "0a".
std::string seed_hex(const SecretKey& k) {
  std::string out;
  for (uint8_t b : k.seed) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", b);
    out += h;
  }
  return out;
}

// A peer killed and started again with the same key answers the packets of the connection
// it lost with a stateless reset: the dialer learns of it well before its idle timeout.
TEST(ProbeTest, RestartedPeerResetsTheConnectionItLost) {
  auto relay = Child::start({QUARN_RELAY_BIN, "--listen", "127.0.0.1", "--port", "0", "--self-signed"});
  std::string url = relay.line();
  // The key is fixed up front so that both listener processes have the same id; the dialer's
  // connection names that id.
  const std::string key = seed_hex(SecretKey::generate());
  auto listener = Child::start({QUARN_P2P_PROBE_BIN, "listen", "--relay", url, "--insecure", "--key", key});
  std::string online = listener.line();
  ASSERT_EQ(online.rfind("online ", 0), 0u) << online;
  const std::string id = online.substr(7);

  auto dialer = Child::start({QUARN_P2P_PROBE_BIN, "dial", "--relay", url, "--insecure", "--peer", id, "--send-text",
                              "ping", "--wait-close"});
  EXPECT_EQ(dialer.line().rfind("online ", 0), 0u);
  ASSERT_EQ(dialer.line().rfind("connected " + id, 0), 0u);
  // Read before the kill, so that the listener is known to have held the connection it is about to
  // lose.
  EXPECT_EQ(listener.line().rfind("accept ", 0), 0u);

  ::kill(listener.pid, SIGKILL);
  // Reaps the killed process, so the old listener is gone before the new one takes its key.
  listener.wait();
  const auto killed = std::chrono::steady_clock::now();
  auto again = Child::start({QUARN_P2P_PROBE_BIN, "listen", "--relay", url, "--insecure", "--key", key});
  // The line carries the id, so equality shows that the restarted peer is the same one to the
  // dialer.
  EXPECT_EQ(again.line(), online);
  // Blocks until the connection ends: by the reset, or else by the 45 s idle timeout.
  const std::string closed = dialer.line();
  EXPECT_EQ(closed, "closed transport error: stateless reset (code 0) kind=transport code=0 reason=stateless reset");
  // The bound lies below the 45 s idle timeout, so a connection that merely timed out cannot pass.
  // The time includes the restart of the listener.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(35));
  dialer.stop();
  again.stop();
  EXPECT_EQ(relay.stop(), 0);
}

// A linked peer killed for good is seen gone well before the 45 s idle timeout, whether the
// connection ran through the relay or on a direct path: its relay says it has no link there
// any more, and a direct path stays only while it answers.
struct KilledPeerCase {
  // Becomes the last part of the test's name, so it must be unique and use only letters, digits
  // and underscores.
  const char* name;
  bool direct;
};

class KilledPeerTest : public ::testing::TestWithParam<KilledPeerCase> {};

// False also while no path is selected, so the wait below simply keeps polling.
bool on_direct_path(const Connection& c) {
  auto snap = c.paths();
  for (const auto& p : snap.paths) {
    if (snap.selected && p.id == *snap.selected) return p.kind == connection::PathInfo::Kind::Direct;
  }
  return false;
}

TEST_P(KilledPeerTest, IsSeenGoneInSeconds) {
  p2p_support::World w;
  auto a = w.endpoint();
  // In the relayed case this keeps the connection from moving to a direct path.
  a.test_block_udp(!GetParam().direct);
  // Only the peer is a separate process: SIGKILL must end it with no chance to close the
  // connection, while this side stays to observe.
  auto peer = Child::start({QUARN_P2P_PROBE_BIN, "listen", "--relay", w.url.to_string(), "--insecure"});
  std::string online = peer.line();
  ASSERT_EQ(online.rfind("online ", 0), 0u) << online;
  auto id = EndpointId::parse(online.substr(7));
  ASSERT_TRUE(id.has_value());
  auto c = a.connect(*id, w.url);
  ASSERT_TRUE(c.has_value()) << c.error().text;
  if (GetParam().direct) {
    // connect may return before the direct path is selected. Killing the peer earlier would test
    // the relayed case again, hence the assertion after the wait.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!on_direct_path(*c) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(on_direct_path(*c));
  }

  ::kill(peer.pid, SIGKILL);
  peer.wait();
  const auto killed = std::chrono::steady_clock::now();
  // Blocks until the connection has ended, so the time taken next is how long the loss went
  // unnoticed.
  const CloseReason why = c->closed();
  const auto took = std::chrono::steady_clock::now() - killed;
  EXPECT_EQ(why.kind, CloseReason::Kind::Unreachable) << why.text();
  // Both cases must end with the relay's report that the peer is gone, even when the traffic ran
  // on a direct path.
  EXPECT_EQ(why.text(), "peer " + id->to_hex() + " is not connected to relay " + w.url.to_string());
  EXPECT_LT(took, std::chrono::seconds(20));
  std::printf("%s: closed %.1f s after the kill\n", GetParam().name, std::chrono::duration<double>(took).count());
}

INSTANTIATE_TEST_SUITE_P(Paths, KilledPeerTest,
                         ::testing::Values(KilledPeerCase{"relayed", false}, KilledPeerCase{"direct", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
#endif
