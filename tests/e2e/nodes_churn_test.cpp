// A daemon that lives long while its links come and go: what a request left unanswered
// when its link ended must not stay behind. Real relay, real daemons.

#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/nodes_support.h"
#include "proto/uuid.h"
#include "support/relay_process.h"

namespace {

using namespace nodes;
using namespace std::chrono_literals;

constexpr std::string_view kWentOffline = "remote node went offline before answering";

// Each cycle: B links, stops answering, gets a Spawn it never answers, and A's client
// disconnects B. The Spawn failed, so its session is not B's: a session of that uuid
// started on A afterwards is the one a request without nodeId reaches, not B, however
// many links ended that way.
TEST(NodesChurnTest, SpawnsInFlightWhenTheirLinksEndLeaveNoRouteBehind) {
  support::RelayProcess relay(QUARN_RELAY_BIN);
  Node a("A"), b("B");
  a.start(relay.url(), {});
  b.start(relay.url(), {a.dial_key()});
  FrameClient c(a.socket());
  c.hello();
  std::uint32_t id = 1;
  std::vector<std::string> failed;
  for (int cycle = 0; cycle < 3; ++cycle) {
    c.send_json(tags::ConnectNode, Json{{"id", ++id}, {"nodeId", b.id()}, {"relayUrl", relay.url()}, {"insecureRelay", true}});
    ASSERT_TRUE(c.wait_tag(tags::Ack, id)) << cycle;
    ASSERT_TRUE(c.wait_for([&](const RawFrame& f) { return is_state(f, b, "online"); }, 30s)) << cycle;
    b.stop();
    const std::string s = uuid::to_string(uuid::new_v4());
    c.send(tags::Spawn, spawn_body(++id, s, b.id()));
    const std::uint32_t spawn_id = id;
    // Routed work runs in order: once a request for a node never linked is refused, the
    // Spawn is on its way to B, which reads nothing now.
    c.send_json(tags::Resize, Json{{"id", ++id}, {"op", "resize"}, {"uuid", s}, {"cols", 80}, {"rows", 24},
                                   {"nodeId", "never-linked"}});
    ASSERT_TRUE(c.wait_tag(tags::Error, id)) << cycle;
    c.send_json(tags::DisconnectNode, Json{{"id", ++id}, {"nodeId", b.id()}});
    auto error = c.wait_tag(tags::Error, spawn_id);
    ASSERT_TRUE(error) << cycle;
    EXPECT_EQ(error->doc()["msg"], kWentOffline) << error->body;
    ASSERT_TRUE(c.wait_tag(tags::Ack, id)) << cycle;
    ASSERT_EQ(::kill(b.pid(), SIGCONT), 0);
    failed.push_back(s);
    c.seen.clear();
  }
  for (const auto& s : failed) {
    c.send(tags::Spawn, spawn_body(++id, s, std::nullopt));
    ASSERT_TRUE(c.wait_tag(tags::Spawned, id)) << s;
    c.send_json(tags::Attach, Json{{"id", ++id}, {"op", "attach"}, {"uuid", s}, {"sinceOffset", 0}, {"cols", 80}, {"rows", 24}});
    auto answer = c.wait_for([&](const RawFrame& f) {
      return (f.tag == tags::Attached || f.tag == tags::Error) && f.doc()["id"] == id;
    });
    ASSERT_TRUE(answer) << s;
    EXPECT_EQ(answer->tag, tags::Attached) << s << ": " << answer->body;
  }
}

}  // namespace
