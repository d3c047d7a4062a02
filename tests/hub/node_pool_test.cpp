#include "hub/node_pool/node_pool.h"

#include <set>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

std::string body(const FrameRef& f) { return std::string(f->payload.begin(), f->payload.end()); }

class NodePoolTest : public ::testing::Test {
 protected:
  // Short push deadlines: the waiting is what is tested, not its length.
  // Dials fail at once: these tests never reach a node.
  std::shared_ptr<NodePool> owner = std::make_shared<NodePool>(
      status::PushTiming{30ms, 1ms}, LinkTiming::defaults(),
      [](const RemoteDial&) -> std::expected<DialedLink, std::string> { return std::unexpected("unreachable"); });
  NodePool& pool = *owner;
};

TEST_F(NodePoolTest, EachStateChangeReplacesTheWholeRecordAndPushesIt) {
  auto [tx, rx] = outbound::make();
  pool.register_conn_sender(tx);
  SystemInfo sys{.platform = "linux", .arch = "x86_64"};
  pool.set_node_state("n1", NodeState::Online, 1700, "0.8.5", "abc.1", sys, std::nullopt);
  pool.set_node_state("n1", NodeState::Reconnecting, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 2);

  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->tag, Tag::NodeStateChanged);
  EXPECT_EQ(body(*first).substr(0, 72), R"({"nodeId":"n1","status":"online","lastSeen":1700,"daemonVersion":"0.8.5")");
  auto second = rx.try_recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(body(*second),
            R"({"nodeId":"n1","status":"reconnecting","lastSeen":null,"daemonVersion":null,"system":null,"attempt":2})");

  auto snap = pool.node_state_snapshot();
  ASSERT_EQ(snap.size(), 1u);
  const NodeRecord& r = snap[0].second;
  EXPECT_EQ(r.state, NodeState::Reconnecting);
  EXPECT_FALSE(r.last_seen || r.daemon_version || r.daemon_build || r.system);
  EXPECT_EQ(r.attempt, 2u);
}

TEST_F(NodePoolTest, NodeStatusOfUnknownIsFFAndOfDisconnectedIsOffline) {
  EXPECT_EQ(pool.node_status("never"), NODE_STATUS_UNKNOWN);
  pool.connect_node(RemoteDial{"n2", "https://relay", false});
  EXPECT_TRUE(pool.has_dial_target("n2"));
  // The maintain thread reports its first attempt, fails, and waits out its back-off.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (pool.node_state_snapshot().empty() || !pool.node_state_snapshot()[0].second.attempt) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(50ms);
  pool.disconnect_node("n2");
  EXPECT_EQ(pool.node_status("n2"), static_cast<std::uint8_t>(NodeState::Offline));
  EXPECT_FALSE(pool.dial_target("n2"));
}

TEST_F(NodePoolTest, HookRunsAfterEveryChangeEvenWithoutSenders) {
  std::vector<std::string> seen;
  pool.set_node_change_hook(std::make_shared<const std::function<void(const std::string&)>>(
      [&](const std::string& id) { seen.push_back(id); }));
  pool.set_node_state("a", NodeState::Connecting, {}, {}, {}, {}, 1);
  pool.set_node_state("a", NodeState::Connecting, {}, {}, {}, {}, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(pool.node_status("a"), static_cast<std::uint8_t>(NodeState::Connecting));
}

TEST_F(NodePoolTest, FullClientIsDroppedFromPushesForGoodOthersStillGetThem) {
  auto [full_tx, full_rx] = outbound::make(1);
  auto [ok_tx, ok_rx] = outbound::make();
  pool.register_conn_sender(full_tx);
  pool.register_conn_sender(ok_tx);
  ASSERT_EQ(full_tx.try_send(frame::make(Tag::Ack, {})), channel::SendResult::Sent);

  auto start = std::chrono::steady_clock::now();
  pool.push_mapping_state({"m1", "bound", 0, true});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  ASSERT_TRUE(full_rx.try_recv());  // reads again, but stays off the list
  pool.push_mapping_state({"m1", "offline", 0, false});

  EXPECT_FALSE(full_rx.try_recv());
  auto a = ok_rx.try_recv();
  auto b = ok_rx.try_recv();
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->tag, Tag::MappingStateChanged);
  EXPECT_EQ(body(*a), R"({"id":"m1","status":"bound","activeConns":0,"nodeOnline":true})");
  EXPECT_EQ(body(*b), R"({"id":"m1","status":"offline","activeConns":0,"nodeOnline":false})");
}

TEST_F(NodePoolTest, ClosedClientIsDroppedAtOnceAndUnregisterByIdRemovesOnlyThatSender) {
  auto [gone_tx, gone_rx] = outbound::make();
  auto [tx, rx] = outbound::make();
  EXPECT_EQ(pool.register_conn_sender(gone_tx), 0u);
  std::uint64_t id = pool.register_conn_sender(tx);
  EXPECT_EQ(id, 1u);
  { auto dropped = std::move(gone_rx); }
  pool.unregister_conn_sender_by_id(77);
  pool.push_mapping_state({"m", "bound", 1, true});
  EXPECT_TRUE(rx.try_recv());
  pool.unregister_conn_sender_by_id(id);
  pool.push_mapping_state({"m", "bound", 1, true});
  EXPECT_FALSE(rx.try_recv());
}

TEST_F(NodePoolTest, RoutesBindReplaceAndUnbind) {
  uuid::Uuid s{9};
  EXPECT_FALSE(pool.route_of(s));
  pool.bind_route(s, "a");
  pool.bind_route(s, "b");
  EXPECT_EQ(pool.route_of(s), "b");
  pool.unbind_route(s);
  EXPECT_FALSE(pool.route_of(s));
}

TEST_F(NodePoolTest, RoutingWithoutALinkFailsWithTheNotConnectedText) {
  auto [tx, rx] = outbound::make();
  Frame req{Tag::ListDir, {}};
  const std::string text = "remote node not connected (open the feather to redial)";
  EXPECT_EQ(pool.with_remote("n", std::nullopt, 1, tx, req).error(), text);
  // With a target stored the request dials, and gets the dial's own text.
  EXPECT_EQ(pool.with_remote("n", RemoteDial{"n", "https://relay", false}, 1, tx, req).error(), "unreachable");
  EXPECT_EQ(pool.forward_input("n", 1, Frame{Tag::Input, std::vector<std::uint8_t>(16)}).error(), text);
  EXPECT_TRUE(pool.forward_kill_all(Frame{Tag::KillAll, {}}).empty());
  EXPECT_TRUE(pool.live_remote_node_ids().empty());
}

// Any client may name any node: past the cap the oldest record of a node nothing uses gives
// way, whether a DisconnectNode or a failed dial made it; a node a maintain thread keeps
// and a linked one stay.
TEST_F(NodePoolTest, IdleRecordsPastTheCapGiveWayOldestFirst) {
  LinkTiming timing = LinkTiming::defaults();
  timing.min_redial = 0ms;  // records of dials just made are kept for this long
  auto owner2 = std::make_shared<NodePool>(
      status::PushTiming{30ms, 1ms}, timing,
      [](const RemoteDial&) -> std::expected<DialedLink, std::string> { return std::unexpected("unreachable"); });
  NodePool& p = *owner2;
  auto [tx, rx] = outbound::make();
  ASSERT_TRUE(p.connect_node(RemoteDial{"kept", "https://relay", false}));
  p.set_node_state("linked", NodeState::Online, 1700, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  constexpr std::size_t kMore = 100;
  const std::size_t n = NodePool::kMaxRecords + kMore;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = fmt::format("fresh-{}", i);
    if (i % 2 == 0) {
      p.disconnect_node(id);
    } else {
      ASSERT_EQ(p.with_remote(id, RemoteDial{id, "https://relay", false}, 1, tx, Frame{Tag::ListDir, {}}).error(),
                "unreachable");
    }
  }
  std::set<std::string> ids;
  for (const auto& [id, r] : p.node_state_snapshot()) ids.insert(id);
  EXPECT_EQ(ids.size(), NodePool::kMaxRecords);
  EXPECT_TRUE(ids.contains("kept"));
  EXPECT_TRUE(ids.contains("linked"));
  // The two kept ones and the newest fill the cap: every older fresh record went.
  EXPECT_FALSE(ids.contains(fmt::format("fresh-{}", kMore + 1)));
  EXPECT_TRUE(ids.contains(fmt::format("fresh-{}", kMore + 2)));
  EXPECT_EQ(p.node_status(fmt::format("fresh-{}", n - 1)), static_cast<std::uint8_t>(NodeState::Connecting));
  EXPECT_EQ(p.node_status(fmt::format("fresh-{}", n - 2)), static_cast<std::uint8_t>(NodeState::Offline));
  p.disconnect_node("kept");
}

// Node ids may be megabytes long: the records of nodes nothing uses hold at most
// kMaxRecordIdBytes of them, besides the newest.
TEST_F(NodePoolTest, IdleRecordsHoldBoundedIdBytes) {
  constexpr std::size_t kLong = 64 * 1024;
  for (std::size_t i = 0; i < 3 * NodePool::kMaxRecordIdBytes / kLong; ++i) {
    pool.disconnect_node(fmt::format("{}-{}", std::string(kLong, 'n'), i));
  }
  std::size_t bytes = 0;
  for (const auto& [id, r] : pool.node_state_snapshot()) bytes += id.size();
  EXPECT_LE(bytes, NodePool::kMaxRecordIdBytes + kLong + 16);
  EXPECT_GT(bytes, NodePool::kMaxRecordIdBytes / 2);
}

}  // namespace
