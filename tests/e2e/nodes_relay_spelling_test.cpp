// One relay named two ways: a node dials one peer through "https://127.0.0.1:P" and another
// through "https://localhost:P", so its dialing key holds two links there (one per shared
// endpoint). Relayed only: the peers' UDP is dropped.

#include <fstream>

#include <gtest/gtest.h>

#include "e2e/nodes_support.h"
#include "e2e/udp_block.h"
#include "support/relay_process.h"

namespace {

using namespace nodes;
using namespace std::chrono_literals;

TEST(NodesRelaySpellingTest, PeersDialedThroughTwoSpellingsOfOneRelayBothAnswer) {
  support::RelayProcess relay(QUARN_RELAY_BIN);
  ASSERT_FALSE(relay.url().empty());
  const std::string& numeric = relay.url();
  const std::string named = "https://localhost" + numeric.substr(numeric.rfind(':'));
  Node a("A"), b("B"), c("C");
  a.start(numeric, {});
  b.start(numeric, {a.dial_key()});
  c.start(numeric, {a.dial_key()});
  auto ports = e2e::udp_ports(b.pid());
  for (int p : e2e::udp_ports(c.pid())) ports.push_back(p);
  e2e::UdpBlock block(ports);
  if (!block.why().empty()) GTEST_SKIP() << "relayed only: " << block.why();

  for (Node* n : {&b, &c}) std::ofstream(n->home() / "spelling.marker") << "x";
  FrameClient cl(a.socket());
  cl.hello();
  struct Peer {
    Node& node;
    std::string relay;
  };
  const Peer peers[] = {{b, numeric}, {c, named}};
  std::uint32_t id = 10;
  for (const auto& p : peers) {
    cl.send_json(tags::ConnectNode,
                 Json{{"id", ++id}, {"nodeId", p.node.id()}, {"relayUrl", p.relay}, {"insecureRelay", true}});
    ASSERT_TRUE(cl.wait_tag(tags::Ack, id));
    ASSERT_TRUE(cl.wait_for([&](const RawFrame& f) { return is_state(f, p.node, "online"); }, 30s))
        << p.relay << "\n" << log_tail(a, 3000);
  }
  // Each link answers, the first one too once the second spelling's link is registered.
  for (int round = 0; round < 2; ++round) {
    for (const auto& p : peers) {
      SCOPED_TRACE(p.relay);
      cl.send_json(tags::ListDir, Json{{"id", ++id}, {"path", p.node.home().string()}, {"nodeId", p.node.id()}});
      auto dir = cl.wait_tag(tags::ListDirReply, id, 20s);
      ASSERT_TRUE(dir) << log_tail(a, 3000);
      EXPECT_NE(dir->body.find("spelling.marker"), std::string::npos) << dir->body;
    }
  }
}

}  // namespace
