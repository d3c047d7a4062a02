// A node that dies and comes back at once under the same key (a crash, and the user's
// service manager starts it again) while the node it maps onto still holds its old
// connection: the served node finds the old connection silent as soon as the new one
// arrives and ends it, so the new tunnels are taken and the peer is listed once within
// seconds rather than at the old connection's 45 s idle timeout. A connection of the same
// key that still answers stays. Real relay, real daemons; relayed only or on a direct path.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/mappings_support.h"
#include "e2e/udp_block.h"
#include "proto/codec.h"
#include "support/child_process.h"

namespace nodes_stale_peer_test {
namespace {

using namespace mappings_test;
using Clock = std::chrono::steady_clock;

// The tunnels one peer may hold at once on the serving node.
constexpr int kPeerTunnelCap = 32;
// The old connection is found silent within a few seconds of the new one (the check waits
// up to max(2 s, 3 PTO)); the rest is room for a loaded machine. Without the check it ends
// only at its 45 s idle timeout.
constexpr auto kNewTunnelLimit = 15s;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// How A reaches B now, as A's PeersStatus tells ("relay", "direct"); empty without an answer.
std::string conn_type(FrameClient& c, const Node& b) {
  static std::uint32_t id = 8000;
  c.send_json(tags::PeersStatus, Json{{"id", ++id}, {"op", "peersStatus"}, {"nodeId", b.id()}});
  auto peers = c.wait_tag(tags::PeersStatusReply, id);
  if (!peers) return {};
  const Json listed = peers->doc();
  if (listed["peers"].size() != 1) return {};
  return listed["peers"][0].value("connType", "");
}

// A connection through the mapping that the far echo server answered: it holds one of the
// serving node's tunnels for as long as it stays open. -1 when it was not carried.
int held_tunnel(const std::string& port) {
  int fd = support::dial_local(port);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char got = 0;
  if (!send_all(fd, "x") || ::recv(fd, &got, 1, 0) != 1 || got != 'x') {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct PathCase {
  const char* name;
  bool relayed;  // B's UDP traffic dropped: the link runs through the relay only
};

class NodesStalePeerTest : public ::testing::TestWithParam<PathCase> {
 protected:
  // A and B on the relay, B allowing any target and admitting A; A's client linked to B
  // on the case's path.
  void SetUp() override {
    fs::create_directories(b_.daemon().node_root());
    put(b_.daemon().node_root() / "quarnd.json", R"({"forwardAllowAny": true})");
    echo_.emplace(b_.home() / "echo.sock");
    a_.start(relay_.url(), {});
    b_.start(relay_.url(), {a_.dial_key()});
    if (GetParam().relayed) {
      block_.emplace(e2e::udp_ports(b_.pid()));
      if (!block_->why().empty()) GTEST_SKIP() << "relayed only: " << block_->why();
    }
    c_ = std::make_unique<FrameClient>(a_.socket());
    c_->hello();
    ASSERT_NO_FATAL_FAILURE(link(*c_, b_, relay_.url()));
    ASSERT_NO_FATAL_FAILURE(expect_path());
  }
  void TearDown() override {
    for (int fd : held_) ::close(fd);
    if (HasFailure()) ADD_FAILURE() << "A:\n" << log_tail(a_, 3000) << "\nB:\n" << log_tail(b_, 5000);
  }

  void expect_path() {
    const std::string want = GetParam().relayed ? "relay" : "direct";
    ASSERT_TRUE(eventually([&] { return conn_type(*c_, b_) == want; }, 20s)) << "A reaches B by " << conn_type(*c_, b_);
  }

  support::RelayProcess relay_{QUARN_RELAY_BIN};
  // Declared before the daemons so it goes after them: B's tunnels hold its connections.
  std::optional<support::EchoServers> echo_;
  Node a_{"A"}, b_{"B"};
  std::optional<e2e::UdpBlock> block_;
  std::unique_ptr<FrameClient> c_;
  std::vector<int> held_;
};

// A holds every tunnel B grants it when it is killed and started again at once. Its new
// connections through the mapping are carried, and B lists it once, within seconds; B
// ends up with the threads and descriptors it had before the tunnels.
TEST_P(NodesStalePeerTest, NodeRestartedAtOnceGetsItsTunnelsBackAndIsListedOnce) {
  const std::string port = std::to_string(support::free_tcp_port());
  const std::string id = add(*c_, b_, "tcp", port, echo_->tcp_target());
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(round_trip(port, "warm"), echoed("warm"));
  FrameClient b_client(b_.socket());
  b_client.hello();
  ASSERT_EQ(connections_of(b_client, a_.dial_key()), 1);
  const Held before = held_by(b_.pid());

  for (int i = 0; i < kPeerTunnelCap; ++i) {
    const int fd = held_tunnel(port);
    ASSERT_GE(fd, 0) << "tunnel " << i << " was not carried";
    held_.push_back(fd);
  }
  EXPECT_NE(round_trip(port, "over"), echoed("over")) << "B took a tunnel past the per-peer cap";
  const Held holding = held_by(b_.pid());

  c_.reset();
  a_.kill_hard();
  const auto killed = Clock::now();
  for (int fd : held_) ::close(fd);
  held_.clear();
  a_.restart();
  c_ = std::make_unique<FrameClient>(a_.socket());
  c_->hello();
  ASSERT_NO_FATAL_FAILURE(link(*c_, b_, relay_.url()));
  const auto linked = Clock::now();
  std::printf("linked again %.1f s after the kill\n", seconds(linked - killed));

  EXPECT_TRUE(eventually([&] { return round_trip(port, "after") == echoed("after"); }, kNewTunnelLimit))
      << "A's new tunnels still refused " << seconds(Clock::now() - linked) << " s after it linked again";
  std::printf("new tunnel carried %.1f s after linking again\n", seconds(Clock::now() - linked));
  EXPECT_TRUE(eventually([&] { return connections_of(b_client, a_.dial_key()) == 1; }, kNewTunnelLimit))
      << "B still lists A " << connections_of(b_client, a_.dial_key()) << " times";
  std::printf("listed once %.1f s after linking again\n", seconds(Clock::now() - linked));
  EXPECT_NO_FATAL_FAILURE(expect_path());
  EXPECT_TRUE(back_to(b_.pid(), before, 20s));
  const Held after = held_by(b_.pid());
  std::printf("B: threads/descriptors %ld/%ld before the tunnels, %ld/%ld holding them, %ld/%ld after\n",
              before.threads, before.fds, holding.threads, holding.fds, after.threads, after.fds);
}

// Two processes of one key (the node's dialing key) reach B only while the older one's
// link runs on a direct path: the relay routes the key to its newest link.
class NodesSameKeyTest : public NodesStalePeerTest {};

// Another process dials B with A's key while A's link is idle: the link answers B's check
// and stays. B lists both connections past the check, A hears of no state change, and the
// mapping still carries connections over the link.
TEST_P(NodesSameKeyTest, LiveLinkStaysWhenAnotherProcessOfItsKeyDials) {
  const std::string port = std::to_string(support::free_tcp_port());
  const std::string id = add(*c_, b_, "tcp", port, echo_->tcp_target());
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(round_trip(port, "before"), echoed("before"));
  FrameClient b_client(b_.socket());
  b_client.hello();
  ASSERT_EQ(connections_of(b_client, a_.dial_key()), 1);
  c_->seen.clear();

  const std::string seed = slurp(a_.daemon().node_root() / "quarn.key");
  ASSERT_EQ(seed.size(), 32u);
  auto other = support::Child::start({QUARN_P2P_PROBE_BIN, "dial", "--relay", relay_.url(), "--insecure", "--key",
                                      codec::hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(seed.data()),
                                                                  seed.size())),
                                      "--peer", b_.id(), "--wait-close"});
  ASSERT_EQ(other.line().rfind("online ", 0), 0u);
  ASSERT_EQ(other.line().rfind("connected " + b_.id(), 0), 0u);
  ASSERT_TRUE(eventually([&] { return connections_of(b_client, a_.dial_key()) == 2; }));
  // B's check of the older connection is over within max(2 s, 3 PTO).
  std::this_thread::sleep_for(4s);

  EXPECT_EQ(connections_of(b_client, a_.dial_key()), 2);
  EXPECT_EQ(round_trip(port, "after"), echoed("after"));
  c_->wait_for([](const RawFrame&) { return false; }, 200ms);
  for (const auto& f : c_->seen) EXPECT_NE(f.tag, tags::NodeStateChanged) << f.body;
  EXPECT_EQ(b_.log().find("no answer once the peer dialed again"), std::string::npos);
  other.stop();
}

INSTANTIATE_TEST_SUITE_P(Paths, NodesSameKeyTest, ::testing::Values(PathCase{"direct", false}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Paths, NodesStalePeerTest,
                         ::testing::Values(PathCase{"relayed", true}, PathCase{"direct", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nodes_stale_peer_test
