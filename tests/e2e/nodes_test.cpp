// Nodes linked through a real loopback relay: link state, routing of every kind of
// request to another node, listing and killing across nodes, restarts.

#include <signal.h>

#include <cctype>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/nodes_support.h"
#include "overlay/overlay_client.h"
#include "support/proc_counts.h"
#include "proto/uuid.h"
#include "support/relay_process.h"

namespace {

using namespace nodes;
using namespace std::chrono_literals;

class NodesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = std::make_unique<support::RelayProcess>(QUARN_RELAY_BIN); }
  static void TearDownTestSuite() { relay_.reset(); }
  static const std::string& relay() { return relay_->url(); }

  // A client of `from` that asked it to link `to` and saw it online.
  static void link(FrameClient& c, const Node& to, std::uint32_t id = 2) {
    c.send_json(tags::ConnectNode, Json{{"id", id}, {"nodeId", to.id()}, {"relayUrl", relay()}, {"insecureRelay", true}});
    auto ack = c.wait_tag(tags::Ack, id);
    ASSERT_TRUE(ack);
    ASSERT_TRUE(c.wait_for([&](const RawFrame& f) { return is_state(f, to, "online"); }, 30s)) << "never online";
  }

  // Starts both nodes, each admitting the other's links.
  static void start_admitting_each_other(Node& a, Node& b) {
    a.start(relay(), {});
    b.start(relay(), {a.dial_key()});
    // A lists B's dialing key only now: restart A with it.
    ASSERT_EQ(::kill(a.pid(), SIGKILL), 0);
    a.daemon().wait_exit(a.pid(), 5s);
    std::filesystem::remove(a.daemon().socket());
    {
      std::ofstream(a.daemon().node_root() / "peers.json") << Json::array({b.dial_key().to_hex()}).dump();
    }
    a.restart();
  }

  // A client of each node, each node started admitting the other and linked to it by its client.
  struct BothWays {
    FrameClient of_a, of_b;
    BothWays(const Node& a, const Node& b) : of_a(a.socket()), of_b(b.socket()) {}
  };
  static std::unique_ptr<BothWays> link_both_ways(Node& a, Node& b) {
    start_admitting_each_other(a, b);
    auto clients = std::make_unique<BothWays>(a, b);
    clients->of_a.hello();
    link(clients->of_a, b, 2);
    clients->of_b.hello();
    link(clients->of_b, a, 2);
    return clients;
  }

  static inline std::unique_ptr<support::RelayProcess> relay_;
};

TEST_F(NodesTest, LinkReportsConnectingThenOnlineAndDisconnectReportsOffline) {
  Node a("A"), b("B");
  b.start(relay(), {});
  a.start(relay(), {});
  // B admits A's dialing key only once it is listed; the keys are written before start here.
  Node bb("B2");
  bb.start(relay(), {a.dial_key()});

  FrameClient c(a.socket());
  c.hello();
  c.send_json(tags::ConnectNode, Json{{"id", 2}, {"nodeId", bb.id()}, {"relayUrl", relay()}, {"insecureRelay", true}});
  ASSERT_TRUE(c.wait_tag(tags::Ack, 2));
  auto connecting = c.wait_tag(tags::NodeStateChanged, std::nullopt, 10s);
  ASSERT_TRUE(connecting);
  auto cd = connecting->doc();
  EXPECT_EQ(cd["nodeId"], bb.id());
  EXPECT_EQ(cd["status"], "connecting");
  EXPECT_EQ(cd["attempt"], 1);

  auto online = c.wait_tag(tags::NodeStateChanged, std::nullopt, 20s);
  ASSERT_TRUE(online);
  auto od = online->doc();
  EXPECT_EQ(od["status"], "online") << online->body;
  EXPECT_EQ(od["daemonVersion"], "0.8.5");
  EXPECT_TRUE(od["system"].is_object());
  EXPECT_TRUE(od["lastSeen"].is_number_unsigned());
  EXPECT_FALSE(od.contains("attempt"));

  c.send_json(tags::NodeStatusQuery, Json{{"id", 3}, {"nodeId", bb.id()}});
  auto q = c.wait_tag(tags::NodeStatesReply, 3);
  ASSERT_TRUE(q);
  auto qd = q->doc();
  ASSERT_EQ(qd["nodes"].size(), 1u);
  EXPECT_EQ(qd["nodes"][0]["status"], "online");
  EXPECT_EQ(qd["nodes"][0]["daemonVersion"], "0.8.5");

  c.send_json(tags::DisconnectNode, Json{{"id", 4}, {"nodeId", bb.id()}});
  ASSERT_TRUE(c.wait_tag(tags::Ack, 4));
  auto offline = c.wait_tag(tags::NodeStateChanged, std::nullopt, 5s);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->body, fmt::format(R"({{"nodeId":"{}","status":"offline","lastSeen":null,"daemonVersion":null,"system":null}})", bb.id()));

  // A node that does not list A: its dial is refused and A keeps trying.
  c.send_json(tags::ConnectNode, Json{{"id", 5}, {"nodeId", b.id()}, {"relayUrl", relay()}, {"insecureRelay", true}});
  ASSERT_TRUE(c.wait_tag(tags::Ack, 5));
  auto first = c.wait_for([&](const RawFrame& f) { return is_state(f, b, "connecting"); }, 10s);
  ASSERT_TRUE(first);
  c.send_json(tags::List, Json{{"id", 6}, {"op", "list"}, {"nodeId", b.id()}});
  auto refused = c.wait_tag(tags::Error, 6, 20s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->doc()["code"], "remote_dispatch");
  c.send_json(tags::DisconnectNode, Json{{"id", 7}, {"nodeId", b.id()}});
  ASSERT_TRUE(c.wait_tag(tags::Ack, 7));
}

TEST_F(NodesTest, RequestsNamingANodeAreServedThereAsIfLocal) {
  Node a("A"), b("B");
  a.start(relay(), {});
  b.start(relay(), {a.dial_key()});
  FrameClient c(a.socket());
  auto hello = c.hello();
  link(c, b);
  if (HasFailure()) {
    ADD_FAILURE() << "A:\n" << log_tail(a, 6000) << "\nB:\n" << log_tail(b, 4000);
    for (auto& f : c.seen) ADD_FAILURE() << int(f.tag) << " " << f.body;
    return;
  }
  const std::string node = b.id();

  const std::string s = uuid::to_string(uuid::new_v4());
  c.send(tags::Spawn, spawn_body(10, s, node));
  ASSERT_TRUE(c.wait_tag(tags::Spawned, 10)) << "Spawn";
  c.send(tags::Input, input_body(s, "echo routed-$((6*7))\r"));
  EXPECT_TRUE(output_has(c, s, "routed-42")) << output_of(c, s);

  c.send_json(tags::Resize, Json{{"id", 11}, {"op", "resize"}, {"uuid", s}, {"cols", 100}, {"rows", 30}, {"nodeId", node}});
  EXPECT_TRUE(c.wait_tag(tags::Ack, 11)) << "Resize";

  // A client of B's own takes the seat: A's client learns that someone else holds it.
  FrameClient on_b(b.socket());
  on_b.hello();
  on_b.send_json(tags::TakeWrite, Json{{"id", 1}, {"uuid", s}});
  ASSERT_TRUE(on_b.wait_tag(tags::Ack, 1));
  auto other = c.wait_tag(tags::WriterChanged);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->doc()["writer"], 18446744073709551615ull);
  c.send_json(tags::TakeWrite, Json{{"id", 12}, {"uuid", s}, {"nodeId", node}});
  EXPECT_TRUE(c.wait_tag(tags::Ack, 12)) << "TakeWrite";
  auto writer = c.wait_tag(tags::WriterChanged);
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->doc()["writer"], hello["sinkId"]) << "the seat is this client's, by its own sink id";
  EXPECT_EQ(writer->doc()["id"], 0);

  c.send_json(tags::List, Json{{"id", 13}, {"op", "list"}, {"nodeId", node}});
  auto list = c.wait_tag(tags::ListReply, 13);
  ASSERT_TRUE(list);
  EXPECT_NE(list->body.find(s), std::string::npos);

  c.send_json(tags::CurrentDir, Json{{"id", 14}, {"nodeId", node}});
  auto cwd = c.wait_tag(tags::CurrentDirReply, 14);
  ASSERT_TRUE(cwd);
  EXPECT_EQ(cwd->doc()["path"], b.home().string());

  std::ofstream(b.home() / "only-on-b.marker") << "x";
  c.send_json(tags::ListDir, Json{{"id", 15}, {"path", b.home().string()}, {"nodeId", node}});
  auto dir = c.wait_tag(tags::ListDirReply, 15);
  ASSERT_TRUE(dir);
  EXPECT_NE(dir->body.find("only-on-b.marker"), std::string::npos);

  // PushFile: id, offset, path length and path, node length and node, then the data.
  const std::string path = (b.home() / "pushed.bin").string();
  std::string data("\x00\x01\xffpayload\n", 11);
  auto be = [](std::uint64_t v, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
  };
  c.send(tags::PushFile, be(16, 4) + be(0, 8) + be(path.size(), 4) + path + be(node.size(), 4) + node + data);
  ASSERT_TRUE(c.wait_tag(tags::PushFileReply, 16)) << "PushFile";
  EXPECT_FALSE(std::filesystem::exists(a.home() / "pushed.bin"));
  c.send_json(tags::StatPath, Json{{"id", 17}, {"path", path}, {"nodeId", node}});
  auto stat = c.wait_tag(tags::StatPathReply, 17);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->doc()["entry"]["size"], data.size());
  c.send_json(tags::PullFile, Json{{"id", 18}, {"path", path}, {"offset", 0}, {"len", 1024}, {"nodeId", node}});
  auto pulled = c.wait_for([](const RawFrame& f) { return f.tag == tags::PullFileReply && f.body.size() >= 5 && f.body[3] == 18; });
  ASSERT_TRUE(pulled);
  EXPECT_EQ(pulled->body.substr(5), data);

  c.send_json(tags::PeersStatus, Json{{"id", 19}, {"op", "peersStatus"}, {"nodeId", node}});
  auto peers = c.wait_tag(tags::PeersStatusReply, 19);
  ASSERT_TRUE(peers);
  EXPECT_NE(peers->body.find(a.dial_key().to_hex()), std::string::npos) << "B lists A's connection";

  c.send_json(tags::Kill, Json{{"id", 20}, {"op", "kill"}, {"uuid", s}, {"nodeId", node}});
  EXPECT_TRUE(c.wait_tag(tags::Ack, 20)) << "Kill";
  EXPECT_TRUE(c.wait_for([&](const RawFrame& f) { return f.tag == tags::Exited && f.doc()["uuid"] == s; }));
  c.send_json(tags::Attach, Json{{"id", 21}, {"op", "attach"}, {"uuid", s}, {"sinceOffset", 0}, {"cols", 80}, {"rows", 24}});
  auto local = c.wait_tag(tags::Error, 21);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->doc()["code"], "nosession");
}

TEST_F(NodesTest, ListAndKillAcrossThreeNodes) {
  Node a("A"), b("B"), c3("C");
  a.start(relay(), {});
  b.start(relay(), {a.dial_key()});
  c3.start(relay(), {a.dial_key()});
  FrameClient c(a.socket());
  c.hello();
  link(c, b, 2);
  link(c, c3, 3);

  // One session on each node.
  const std::string on_a = uuid::to_string(uuid::new_v4());
  const std::string on_b = uuid::to_string(uuid::new_v4());
  const std::string on_c = uuid::to_string(uuid::new_v4());
  c.send(tags::Spawn, spawn_body(10, on_a, std::nullopt));
  c.send(tags::Spawn, spawn_body(11, on_b, b.id()));
  c.send(tags::Spawn, spawn_body(12, on_c, c3.id()));
  for (std::uint32_t id : {10u, 11u, 12u}) ASSERT_TRUE(c.wait_tag(tags::Spawned, id)) << id;

  c.send_json(tags::ListAcrossNodes, Json{{"id", 20}, {"op", "listAcrossNodes"}});
  auto all = c.wait_tag(tags::NodeSessionsReply, 20);
  ASSERT_TRUE(all);
  auto nodes = all->doc()["nodes"];
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_TRUE(nodes[0]["nodeId"].is_null());
  EXPECT_NE(nodes[0].dump().find(on_a), std::string::npos);
  for (std::size_t i = 1; i < 3; ++i) {
    const bool is_b = nodes[i]["nodeId"] == b.id();
    EXPECT_TRUE(nodes[i]["nodeOnline"].get<bool>());
    ASSERT_EQ(nodes[i]["sessions"].size(), 1u);
    EXPECT_EQ(nodes[i]["sessions"][0]["uuid"], is_b ? on_b : on_c);
    EXPECT_EQ(nodes[i]["sessions"][0]["nodeId"], nodes[i]["nodeId"]);
  }

  c.send_json(tags::KillAll, Json{{"id", 21}, {"op", "killAll"}});
  ASSERT_TRUE(c.wait_tag(tags::Ack, 21, 10s));
  for (Node* n : {&a, &b, &c3}) {
    EXPECT_TRUE(eventually([&] {
      FrameClient l(n->socket());
      l.hello();
      l.send_json(tags::List, Json{{"id", 1}, {"op", "list"}});
      auto r = l.wait_tag(tags::ListReply, 1);
      if (!r) return false;
      auto listed = r->doc();  // outlives the loop, unlike a member of a temporary
      for (const auto& si : listed["sessions"]) {
        if (si["alive"].get<bool>()) return false;
      }
      return true;
    }, 10s));
  }

  // A node that stops answering is listed offline within about 2 s.
  ASSERT_NO_FATAL_FAILURE(c3.stop());
  const auto t0 = std::chrono::steady_clock::now();
  c.send_json(tags::ListAcrossNodes, Json{{"id", 22}, {"op", "listAcrossNodes"}});
  auto partial = c.wait_tag(tags::NodeSessionsReply, 22);
  const auto took = std::chrono::steady_clock::now() - t0;
  ::kill(c3.pid(), SIGCONT);
  ASSERT_TRUE(partial);
  EXPECT_LT(took, 2500ms);
  auto listed = partial->doc();
  for (const auto& n : listed["nodes"]) {
    if (n["nodeId"] == c3.id()) {
      EXPECT_FALSE(n["nodeOnline"].get<bool>());
    } else if (n["nodeId"] == b.id()) {
      EXPECT_TRUE(n["nodeOnline"].get<bool>());
    }
  }
}

// Linked both ways, one KillAll is served once on each node and never comes back.
TEST_F(NodesTest, KillAllBetweenNodesLinkedBothWaysIsServedOnceOnEach) {
  Node a("A"), b("B");
  auto clients = link_both_ways(a, b);
  FrameClient& ca = clients->of_a;
  FrameClient& cb = clients->of_b;

  // Each client routes one request over its node's link, so it hears what comes back on it.
  ca.send_json(tags::List, Json{{"id", 3}, {"op", "list"}, {"nodeId", b.id()}});
  ASSERT_TRUE(ca.wait_tag(tags::ListReply, 3));
  cb.send_json(tags::List, Json{{"id", 3}, {"op", "list"}, {"nodeId", a.id()}});
  ASSERT_TRUE(cb.wait_tag(tags::ListReply, 3));

  ca.send_json(tags::KillAll, Json{{"id", 9}, {"op", "killAll"}});
  // A's own Ack and B's, relayed over A's link; nothing more.
  ASSERT_TRUE(ca.wait_tag(tags::Ack, 9, 10s));
  ASSERT_TRUE(ca.wait_tag(tags::Ack, 9, 10s));
  EXPECT_FALSE(ca.wait_tag(tags::Ack, 9, 1500ms)) << "the KillAll was served again";
  EXPECT_FALSE(cb.wait_tag(tags::Ack, 9, 200ms)) << "B passed the KillAll back to A";
}

// B reaches a session of A's through A, then A's client names B for it: the routes of the
// two nodes point at each other. Each request is served where it lands or answered, never
// passed back and forth between the two.
TEST_F(NodesTest, RoutesPointingBothWaysNeverPassARequestBackAndForth) {
  Node a("A"), b("B");
  auto clients = link_both_ways(a, b);
  FrameClient& ca = clients->of_a;
  FrameClient& cb = clients->of_b;

  const std::string s = uuid::to_string(uuid::new_v4());
  ca.send(tags::Spawn, spawn_body(3, s, std::nullopt));
  ASSERT_TRUE(ca.wait_tag(tags::Spawned, 3));
  auto attach = [&](std::uint32_t id, const Node& at) {
    return Json{{"id", id}, {"op", "attach"}, {"uuid", s}, {"sinceOffset", 0}, {"cols", 80}, {"rows", 24}, {"nodeId", at.id()}};
  };
  cb.send_json(tags::Attach, attach(4, a));
  ASSERT_TRUE(cb.wait_tag(tags::Attached, 4));

  // B has no such session of its own and says so.
  ca.send_json(tags::Attach, attach(5, b));
  auto refused = ca.wait_tag(tags::Error, 5, 20s);
  ASSERT_TRUE(refused) << "the Attach went round between the nodes";
  EXPECT_EQ(refused->doc()["code"], "nosession");

  // A session B refused is not routed there: A's client types into its own session.
  ca.send(tags::Input, input_body(s, "echo typed-$((6*7))\r"));
  EXPECT_TRUE(output_has(ca, s, "typed-42")) << "the input went round between the nodes";
  // B's client still reaches the session through its route to A.
  cb.send_json(tags::Resize, Json{{"id", 6}, {"op", "resize"}, {"uuid", s}, {"cols", 100}, {"rows", 30}});
  EXPECT_TRUE(cb.wait_tag(tags::Ack, 6)) << "Resize over B's route";
}

// One uuid names a session on each node, each spawned by the other node's client over its
// link, so the two nodes route the uuid at each other. Each client's keystrokes reach the
// session it spawned, and only that one, instead of going round between the nodes.
TEST_F(NodesTest, OneUuidOnBothNodesTakesEachClientsInputToTheSessionItRoutedTo) {
  Node a("A"), b("B");
  auto clients = link_both_ways(a, b);
  FrameClient& ca = clients->of_a;
  FrameClient& cb = clients->of_b;

  const std::string s = uuid::to_string(uuid::new_v4());
  ca.send(tags::Spawn, spawn_body(3, s, b.id()));
  ASSERT_TRUE(ca.wait_tag(tags::Spawned, 3));
  cb.send(tags::Spawn, spawn_body(3, s, a.id()));
  ASSERT_TRUE(cb.wait_tag(tags::Spawned, 3));

  // Each client sees only the output of the session it spawned, on the other node.
  ca.send(tags::Input, input_body(s, "echo from-a-$((6*7)) at-$PWD\r"));
  EXPECT_TRUE(output_has(ca, s, "from-a-42 at-" + b.home().string())) << "A's keystrokes never reached B's session";
  cb.send(tags::Input, input_body(s, "echo from-b-$((6*7)) at-$PWD\r"));
  EXPECT_TRUE(output_has(cb, s, "from-b-42 at-" + a.home().string())) << "B's keystrokes never reached A's session";
  EXPECT_FALSE(output_has(ca, s, "from-b-42", 500ms)) << "B's keystrokes reached B's session";
  EXPECT_EQ(output_of(cb, s).find("from-a-42"), std::string::npos) << "A's keystrokes reached A's session";
}

// Every relay a request names gets a shared endpoint: past the cap the endpoints no
// connection uses give way, so ever new spellings of one relay neither pile up threads and
// descriptors nor lock the node out of relays it has not used yet.
TEST_F(NodesTest, RelaysNamedByRequestsAreBounded) {
  Node a("a");
  a.start(relay(), {});
  FrameClient c(a.socket());
  c.hello();
  const std::string port = relay().substr(relay().rfind(':') + 1);
  // Spelling i of the loopback relay: "localhost" with the letters of i's bits upper case.
  auto spelling = [&](std::size_t i) {
    std::string host = "localhost";
    for (std::size_t b = 0; b < host.size(); ++b) {
      if (i & (std::size_t{1} << b)) host[b] = static_cast<char>(std::toupper(host[b]));
    }
    return fmt::format("https://{}:{}", host, port);
  };
  // A Spawn for a node nobody serves, dialed through spelling i: the error's text.
  std::uint32_t id = 0;
  auto spawn_through = [&](std::size_t i) -> std::string {
    ++id;
    c.send_json(tags::Spawn, Json{{"id", id},
                                  {"op", "spawn"},
                                  {"uuid", fmt::format("00000000-0000-4000-8000-{:012x}", id)},
                                  {"kind", "term"},
                                  {"cols", 80},
                                  {"rows", 24},
                                  {"nodeId", SecretKey::generate().public_key().to_hex()},
                                  {"relayUrl", spelling(i)},
                                  {"insecureRelay", true}});
    auto f = c.wait_tag(tags::Error, id, 30s);
    return f ? f->doc().value("msg", "") : "no answer";
  };
  const std::string unknown = "is not connected to relay";
  for (std::size_t i = 0; i < overlay_client::kMaxRelays; ++i) {
    EXPECT_NE(spawn_through(i).find(unknown), std::string::npos) << i;
  }
  const long fds = support::open_fds(a.pid());
  const long threads = support::status_field(a.pid(), "Threads");
  for (std::size_t i = overlay_client::kMaxRelays; i < overlay_client::kMaxRelays + 16; ++i) {
    const std::string answer = spawn_through(i);
    EXPECT_NE(answer.find(unknown), std::string::npos) << i << ": " << answer;
  }
  EXPECT_TRUE(eventually([&] {
    return support::open_fds(a.pid()) <= fds && support::status_field(a.pid(), "Threads") <= threads;
  }, 10s)) << support::open_fds(a.pid()) << " fds (" << fds << " at the cap); threads "
           << support::thread_names(a.pid());
  EXPECT_NE(spawn_through(0).find(unknown), std::string::npos);
}

}  // namespace
