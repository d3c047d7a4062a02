// Texts other nodes choose reach the daemon's log only as shown texts: a real daemon on a
// loopback relay, and peers that send a close reason, a HelloOk or a pairing proof of their
// own making. None of them writes a line of its own, a control character or megabytes.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/daemon_support.h"
#include "e2e/relay_node.h"
#include "p2p/endpoint.h"
#include "proto/frame.h"
#include "proto/messages.h"
#include "proto/pair_messages.h"
#include "proto/record.h"
#include "support/overlay_peer.h"
#include "support/relay_process.h"

namespace peer_text_test {
namespace {

using namespace std::chrono_literals;
using Node = e2e::RelayNode;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A JSON string of about 2 MiB that starts with C1 controls (NEL, CSI) a terminal may obey.
std::string huge_json_string() {
  return "\"\xc2\x85\xc2\x9b" "2J" + std::string(2 << 20, 'A') + "\"";
}

// The log's lines that contain `text`.
std::vector<std::string> lines_with(const Node& n, std::string_view text) {
  std::vector<std::string> out;
  const std::string all = n.log();
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string_view line(all.data() + start, end - start);
    if (line.find(text) != std::string_view::npos) out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

bool has_controls(std::string_view log) {
  for (std::size_t i = 0; i < log.size(); ++i) {
    const auto c = static_cast<unsigned char>(log[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < log.size() && static_cast<unsigned char>(log[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(log[i + 1]) <= 0x9f) {
      return true;
    }
  }
  return false;
}

class PeerTextTest : public ::testing::Test {
 protected:
  support::RelayProcess relay_{QUARN_RELAY_BIN};
  RelayUrl url() const { return *RelayUrl::parse(relay_.url()); }
};

// A paired peer closes its connection with a reason of its making, which the daemon logs
// as the connection's end.
TEST_F(PeerTextTest, APeersCloseReasonWritesNoLineOfItsOwn) {
  const SecretKey key = SecretKey::generate();
  support::OverlayPeer peer(relay_.url(), std::nullopt, key);
  ASSERT_TRUE(peer.online());
  Node b;
  b.start(relay_.url(), {"--authorized-key", key.public_key().to_hex()});
  auto c = peer.endpoint().connect(b.id, url());
  ASSERT_TRUE(c) << c.error().text;
  ASSERT_TRUE(b.logged("overlay accept conn#"));
  c->close(7, "bye\n2026-01-01 00:00:00 [error] FORGED line\x1b[2J" + std::string(400, 'x'));
  ASSERT_TRUE(b.logged("closed: closed by peer: bye"));

  const auto closed = lines_with(b, "closed: closed by peer: bye");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_NE(closed[0].find("bye\\x0a2026-01-01 00:00:00 [error] FORGED line\\x1b[2Jxxx"), std::string::npos)
      << closed[0];
  EXPECT_LT(closed[0].size(), 400u) << closed[0];
  for (const auto& line : lines_with(b, "FORGED")) EXPECT_FALSE(line.starts_with("2026-01-01")) << line;
  EXPECT_FALSE(has_controls(b.log())) << b.log();
}

// A node this daemon dials answers its Hello with a HelloOk that does not decode; the
// decode error, which quotes the node's text, is logged at every dial.
TEST_F(PeerTextTest, ADialedNodesHelloOkIsLoggedShownAndCut) {
  support::OverlayPeer hostile(relay_.url());
  ASSERT_TRUE(hostile.online());
  hostile.serve([](const Connection&, BiStream s) {
    std::uint8_t kind = 0xff;
    if (!s.recv.read_exact(std::span(&kind, 1)) || kind != 0x00) return;
    if (!frame::read_frame(s.recv)) return;
    (void)frame::write_frame(s.send, Tag::HelloOk, bytes(huge_json_string()));
    (void)s.send.flush();
    (void)s.recv.read_exact(std::span(&kind, 1));  // until the daemon gives up the stream
  });
  Node a;
  a.start(relay_.url());
  e2e::Client linker(a.d.socket(), 30s);
  linker.handshake();
  linker.send(Tag::ConnectNode, fmt::format(R"({{"id":2,"nodeId":"{}","relayUrl":"{}","insecureRelay":true}})",
                                            hostile.id().to_hex(), relay_.url()));
  ASSERT_TRUE(a.logged("remote handshake error for")) << a.log().substr(0, 4000);

  const auto failed = lines_with(a, "remote handshake error for");
  ASSERT_FALSE(failed.empty());
  EXPECT_NE(failed[0].find("invalid type: string \"\\u{85}\\u{9b}2JAAAA"), std::string::npos)
      << failed[0].substr(0, 400);
  EXPECT_LT(failed[0].size(), 600u) << failed[0].substr(0, 400);
  EXPECT_FALSE(has_controls(a.log())) << a.log().substr(0, 4000);
}

// While a pairing window is open anyone who knows the node's id can send a proof; one that
// does not decode is logged with the decode error, which quotes the sender's text.
TEST_F(PeerTextTest, AStrangersPairingProofIsLoggedShownAndCut) {
  Node b;
  b.start(relay_.url());
  e2e::Client requester(b.d.socket(), 20s);
  requester.handshake();
  requester.send(Tag::BeginPair, R"({"id":5,"op":"beginPair","windowSecs":60})");
  auto token = requester.recv();
  ASSERT_TRUE(token && token->tag == Tag::PairToken) << (token ? e2e::text(*token) : token.error().message);

  support::OverlayPeer stranger(relay_.url());
  ASSERT_TRUE(stranger.online());
  auto c = stranger.endpoint().connect(b.id, url());
  ASSERT_TRUE(c) << c.error().text;
  auto s = c->open_bi();
  ASSERT_TRUE(s) << s.error();
  const std::uint8_t kind = 0x00;
  ASSERT_TRUE(s->send.write_all(std::span(&kind, 1)));
  ASSERT_TRUE(frame::write_frame(s->send, Tag::PairHello, bytes("{}")));
  e2e::TimedRecv recv(std::move(s->recv));
  auto challenge = frame::read_frame(recv);
  ASSERT_TRUE(challenge && challenge->tag == Tag::PairChallenge);
  ASSERT_TRUE(frame::write_frame(s->send, Tag::PairProof, bytes(huge_json_string())));
  ASSERT_TRUE(s->send.flush());
  ASSERT_TRUE(b.logged("overlay pairing rejected:")) << b.log().substr(0, 4000);

  const auto rejected = lines_with(b, "overlay pairing rejected:");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_NE(rejected[0].find("invalid type: string \"\\u{85}\\u{9b}2JAAAA"), std::string::npos)
      << rejected[0].substr(0, 400);
  EXPECT_LT(rejected[0].size(), 600u) << rejected[0].substr(0, 400);
  EXPECT_FALSE(has_controls(b.log())) << b.log().substr(0, 4000);
}

}  // namespace
}  // namespace peer_text_test
