// Node links over a scripted remote node on a socket pair: the dial and its handshake,
// the maintain loop, links that end and what goes with them, and the links' threads.

#include <sys/resource.h>

#include <filesystem>

#include <fmt/format.h>

#include "support/local_user.h"
#include "support/proc_counts.h"

#include "node_links_fixture.h"

namespace {

TEST(NodeLinksTest, HandshakeRefusalsFailTheDialAndLeaveTheNodeOffline) {
  const struct Row {
    Frame answer;
    std::string error;
  } rows[] = {
      {Frame{Tag::ShedPeerThrottled, {}}, "overlay handshake failed: peer throttled"},
      {Frame{Tag::ShedBusy, {}}, "overlay handshake failed: node under pressure"},
      {Frame{Tag::Error, record::encode(ErrorReply{0, "protocol", "bad Hello"})}, "remote worker refused the handshake"},
      {Frame{Tag::HelloOk, record::encode(HelloOk{1, 3})}, "remote proto mismatch: 3 != 4"},
      {Frame{Tag::PtyOutput, std::vector<std::uint8_t>(17)}, "expected HelloOk, got PtyOutput"},
  };
  for (const auto& r : rows) {
    FakeNode node(r.answer);
    auto pool = pool_for(node);
    auto dialed = pool->try_dial("node-b", kTarget);
    ASSERT_FALSE(dialed);
    EXPECT_EQ(dialed.error(), r.error);
    EXPECT_EQ(pool->node_status("node-b"), static_cast<std::uint8_t>(NodeState::Offline));
    EXPECT_FALSE(pool->live_remote("node-b"));
  }
}

TEST(NodeLinksTest, RedialWithinTheIntervalIsThrottledAndAHeldDialLockIsInFlight) {
  FakeNode node;
  auto pool = pool_for(node);
  ASSERT_TRUE(pool->try_dial("node-b", kTarget));
  node.drop_links();
  ASSERT_TRUE(
      [&] {
        for (int i = 0; i < 250 && pool->live_remote("node-b"); ++i) std::this_thread::sleep_for(20ms);
        return !pool->live_remote("node-b");
      }());
  auto again = pool->try_dial("node-b", kTarget);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "redial throttled (MIN_REDIAL_INTERVAL)");

  std::lock_guard held(*pool->dial_lock("node-b"));
  auto [tx, rx] = outbound::make();
  auto busy = pool->with_remote("node-b", kTarget, 3, tx, Frame{Tag::List, link_bytes(R"({"id":1,"op":"list"})")});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "remote node not connected (dial already in flight, retry shortly)");
}

TEST(NodeLinksTest, MaintainLoopReportsEachAttemptRedialsAndStopsAtDisconnect) {
  FakeNode node;
  node.fail_next = 2;
  LinkTiming t = fast_timing();
  t.min_redial = 0ms;
  auto pool = pool_for(node, t);
  auto [tx, rx] = outbound::make();
  pool->register_conn_sender(tx);
  pool->connect_node(RemoteDial{"node-b", "https://127.0.0.1:1", true});
  auto states = states_until(rx, "online", 5s);
  ASSERT_EQ(states.size(), 4u);
  EXPECT_NE(states[0].find(R"("status":"connecting","lastSeen":null,"daemonVersion":null,"system":null,"attempt":1)"), std::string::npos);
  EXPECT_NE(states[1].find(R"("status":"reconnecting","lastSeen":null,"daemonVersion":null,"system":null,"attempt":1)"), std::string::npos);
  EXPECT_NE(states[2].find(R"("status":"reconnecting","lastSeen":null,"daemonVersion":null,"system":null,"attempt":2)"), std::string::npos);

  // The link drops once the dial has returned: the loop notices and links again from attempt 1.
  std::this_thread::sleep_for(100ms);
  node.drop_links();
  auto relinked = states_until(rx, "online", 5s);
  ASSERT_FALSE(relinked.empty());
  EXPECT_NE(relinked.front().find(R"("status":"connecting")"), std::string::npos) << relinked.front();
  EXPECT_NE(relinked.back().find(R"("status":"online")"), std::string::npos);

  pool->disconnect_node("node-b");
  auto flag = pool->running_flag("node-b");
  for (int i = 0; i < 200 && flag->load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(flag->load()) << "the maintain thread ends once the target is gone";
  EXPECT_EQ(pool->node_status("node-b"), static_cast<std::uint8_t>(NodeState::Offline));
}

// A link that ends by itself is reported (and redialed) at once, not at the maintain loop's
// next check of a linked node.
TEST(NodeLinksTest, LinkThatEndsIsReportedAtOnceNotAtTheNextCheck) {
  FakeNode node;
  LinkTiming t = fast_timing();
  t.min_redial = 0ms;
  t.jitter = [] { return 60s; };
  auto pool = pool_for(node, t);
  auto [tx, rx] = outbound::make();
  pool->register_conn_sender(tx);
  ASSERT_TRUE(pool->connect_node(kTarget));
  ASSERT_FALSE(states_until(rx, "online", 5s).empty());

  // Once the dial has returned (a link that ends inside its dial fails that dial instead).
  std::this_thread::sleep_for(100ms);
  node.drop_links();
  const auto dropped = std::chrono::steady_clock::now();
  auto states = states_until(rx, "online", 5s);
  ASSERT_FALSE(states.empty());
  EXPECT_NE(states.front().find(R"("status":"connecting")"), std::string::npos) << states.front();
  EXPECT_NE(states.back().find(R"("status":"online")"), std::string::npos) << states.back();
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 5s);
  EXPECT_EQ(node.dials.load(), 2);

  // A disconnect is no link ending by itself: the loop sees it at its next look, which the
  // test brings forward.
  pool->disconnect_node("node-b");
  pool->link_ended("node-b")->notify();
  auto flag = pool->running_flag("node-b");
  for (int i = 0; i < 200 && flag->load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(flag->load());
}

// A link whose writer or reader cannot start (the daemon at its process limit) ends at
// once: the dial fails with that thread's error, the node is offline, what did start
// goes, and a later request, with threads to spare, dials again and is answered. Such a
// link looked live for good: without its reader nobody read the node's answers, without
// its writer every request failed.
TEST(NodeLinksTest, ALinkWhoseWriterOrReaderCannotStartEndsAtOnceAndTheNextRequestDialsAgain) {
  auto other = support::LocalUser::create();
  if (!other) GTEST_SKIP() << support::LocalUser::kSkip;
  const struct Row {
    rlim_t started;  // the link's threads that may start
    std::string_view thread;
  } rows[] = {{0, "quarn-remote-write-node-b"}, {1, "quarn-remote-relay-node-b"}};
  for (const auto& r : rows) {
    // In a child as the other user, whose tasks are the child's threads alone: the limit
    // counts exactly the fake node's serving thread and the link's threads.
    const bool ok = other->run_as([&] {
      auto fail = [&](const std::string& what) {
        fmt::print(stderr, "[{}] {}\n", r.thread, what);
        return false;
      };
      FakeNode node;
      LinkTiming t = fast_timing();
      t.min_redial = 0ms;
      auto pool = pool_for(node, t);
      const long threads = support::status_field(::getpid(), "Threads");
      rlimit old{};
      ::getrlimit(RLIMIT_NPROC, &old);
      rlimit low = old;
      low.rlim_cur = static_cast<rlim_t>(threads) + 1 + r.started;
      if (::setrlimit(RLIMIT_NPROC, &low) != 0) return fail("setrlimit");
      auto dialed = pool->try_dial("node-b", kTarget);
      ::setrlimit(RLIMIT_NPROC, &old);
      const std::string want = fmt::format("spawn {}: {}", r.thread, io_error::os_text(EAGAIN));
      if (dialed) return fail("the dial linked");
      if (dialed.error() != want) return fail("error " + dialed.error());
      if (pool->live_remote("node-b")) return fail("a live link is left");
      if (pool->node_status("node-b") != static_cast<std::uint8_t>(NodeState::Offline)) return fail("not offline");
      for (int i = 0; i < 250 && support::status_field(::getpid(), "Threads") > threads; ++i) {
        std::this_thread::sleep_for(20ms);
      }
      if (support::status_field(::getpid(), "Threads") != threads) {
        return fail("threads left: " + support::thread_names(::getpid()));
      }

      auto [tx, rx] = outbound::make();
      Frame req{Tag::ListDir, link_bytes(R"({"id":5,"path":"/x","nodeId":"node-b"})")};
      if (auto sent = pool->with_remote("node-b", kTarget, 3, tx, req); !sent) return fail("send " + sent.error());
      while (auto f = rx.recv_until(std::chrono::steady_clock::now() + 5s)) {
        if ((*f)->tag == Tag::Ack) return text((*f)->payload) == R"({"id":5,"ok":true})" || fail("reply");
      }
      return fail("no reply");
    });
    EXPECT_TRUE(ok) << r.thread;
  }
}

TEST(NodeLinksTest, RequestsInFlightAreAnsweredWhenTheLinkEnds) {
  FakeNode node;
  node.silent = true;
  auto pool = pool_for(node);
  ASSERT_TRUE(pool->try_dial("node-b", kTarget));
  auto [tx, rx] = outbound::make();
  ASSERT_TRUE(pool->with_remote("node-b", kTarget, 1, tx, Frame{Tag::ListDir, link_bytes(R"({"id":8,"path":"/"})")}));
  ASSERT_TRUE(pool->with_remote("node-b", kTarget, 1, tx, Frame{Tag::ListDir, link_bytes(R"({"id":8,"path":"/y"})")}));
  ASSERT_TRUE(links_eventually([&] { return node.received().size() == 2; }));
  EXPECT_TRUE(replies_within(rx, 100ms).empty());
  node.drop_links();
  const std::string gone = R"(Error {"id":8,"code":"remote_dispatch","msg":"remote node went offline before answering"})";
  EXPECT_EQ(replies_within(rx, 1s), (std::vector<std::string>{gone, gone}));

  // A link retired by DisconnectNode answers the same way.
  pool->connect_node(kTarget);
  ASSERT_TRUE(links_eventually([&] { return pool->live_remote("node-b") != nullptr; }));
  ASSERT_TRUE(pool->with_remote("node-b", kTarget, 1, tx, Frame{Tag::StatPath, link_bytes(R"({"id":9,"path":"/"})")}));
  pool->disconnect_node("node-b");
  const std::string gone9 = R"(Error {"id":9,"code":"remote_dispatch","msg":"remote node went offline before answering"})";
  EXPECT_EQ(replies_within(rx, 300ms), std::vector<std::string>{gone9});
}

// An Attach the link can no longer answer failed: the route it bound goes with the link,
// whether its client still waits or has gone, and whether the node went away or was
// disconnected; otherwise every link that ends with one in flight leaves a route for good.
// A session whose Attach the node answered keeps its route.
TEST(NodeLinksTest, RoutesBoundByRequestsTheLinkNeverAnsweredGoWithIt) {
  const struct Row {
    const char* what;
    bool client_gone;
    bool disconnect;
  } rows[] = {{"node gone, client waits", false, false},
              {"node gone, client gone", true, false},
              {"disconnected, client waits", false, true},
              {"disconnected, client gone", true, true}};
  const auto attach = [](const uuid::Uuid& u, std::uint32_t id) {
    return Frame{Tag::Attach, link_bytes(fmt::format(R"({{"id":{},"op":"attach","uuid":"{}","sinceOffset":0,"cols":80,"rows":24}})",
                                                     id, uuid::to_string(u)))};
  };
  for (const auto& r : rows) {
    FakeNode node;
    auto pool = pool_for(node);
    ASSERT_TRUE(pool->try_dial("node-b", kTarget)) << r.what;
    auto [tx, rx] = outbound::make();
    const uuid::Uuid answered = uuid::new_v4(), pending = uuid::new_v4();
    pool->bind_route(answered, "node-b");
    ASSERT_TRUE(pool->with_remote("node-b", kTarget, 1, tx, attach(answered, 5)));
    EXPECT_EQ(replies_within(rx, 300ms), std::vector<std::string>{R"(Ack {"id":5,"ok":true})"}) << r.what;
    node.silent = true;
    pool->bind_route(pending, "node-b");
    ASSERT_TRUE(pool->with_remote("node-b", kTarget, 1, tx, attach(pending, 6)));
    ASSERT_TRUE(links_eventually([&] { return node.received().size() == 2; })) << r.what;
    if (r.client_gone) {
      tx.seal();
      pool->drop_sinks(1);
    }
    if (r.disconnect) pool->disconnect_node("node-b");
    else node.drop_links();
    EXPECT_TRUE(links_eventually([&] { return !pool->route_of(pending); })) << r.what;
    EXPECT_EQ(pool->route_of(answered), "node-b") << r.what;
  }
}

TEST(NodeLinksTest, LinkStateFollowsTheRequestsWhateverTheInterleaving) {
  LinkTiming t = fast_timing();
  t.min_redial = 0ms;
  {
    // DisconnectNode while the maintain loop dials: the dial's link is dropped unused and
    // nothing follows the "offline" push.
    FakeNode node;
    auto pool = pool_for(node, t);
    std::atomic<bool> release{false};
    node.before_dial = [&] {
      while (!release) std::this_thread::sleep_for(2ms);
    };
    auto [tx, rx] = outbound::make();
    pool->register_conn_sender(tx);
    pool->connect_node(kTarget);
    ASSERT_TRUE(links_eventually([&] { return node.dials.load() == 1; }));
    pool->disconnect_node("node-b");
    release = true;
    auto flag = pool->running_flag("node-b");
    ASSERT_TRUE(links_eventually([&] { return !flag->load(); }));
    auto states = states_until(rx, "never", 300ms);
    ASSERT_FALSE(states.empty());
    EXPECT_NE(states.back().find(R"("status":"offline")"), std::string::npos) << states.back();
    EXPECT_FALSE(pool->live_remote("node-b"));
    EXPECT_EQ(pool->node_status("node-b"), static_cast<std::uint8_t>(NodeState::Offline));
  }
  {
    // ConnectNode just as the maintain loop lets the node go: the node is dialed again.
    FakeNode node;
    std::shared_ptr<NodePool> pool;
    std::atomic<int> exits{0};
    t.maintain_exit = [&](const std::string&) {
      if (exits++ == 0) pool->connect_node(kTarget);
    };
    pool = pool_for(node, t);
    pool->connect_node(kTarget);
    ASSERT_TRUE(links_eventually([&] { return pool->live_remote("node-b") != nullptr; }));
    pool->disconnect_node("node-b");
    ASSERT_TRUE(links_eventually([&] { return pool->live_remote("node-b") != nullptr; })) << "the later ConnectNode holds";
    EXPECT_TRUE(pool->has_dial_target("node-b"));
    pool->disconnect_node("node-b");
    auto flag = pool->running_flag("node-b");
    EXPECT_TRUE(links_eventually([&] { return !flag->load(); }));
  }
  {
    // A routed job that runs after its connection began closing registers nothing; a file
    // request still reaches the node, as a local one is still served, its answer dropped.
    // Nothing else goes.
    FakeNode node;
    auto pool = pool_for(node, fast_timing());
    ASSERT_TRUE(pool->try_dial("node-b", kTarget));
    auto [tx, rx] = outbound::make();
    tx.seal();
    ASSERT_TRUE(pool->with_remote("node-b", kTarget, 1, tx, Frame{Tag::List, link_bytes(R"({"id":2,"op":"list"})")}));
    ASSERT_TRUE(pool->with_remote("node-b", kTarget, 1, tx, Frame{Tag::ListDir, link_bytes(R"({"id":3,"path":"/"})")}));
    auto link = pool->live_remote("node-b");
    ASSERT_TRUE(link);
    {
      std::lock_guard lock(link->sinks->mu);
      EXPECT_TRUE(link->sinks->list.empty());
    }
    EXPECT_TRUE(links_eventually([&] { return node.received().size() == 1 && link->replies->size() == 0; }));
    ASSERT_EQ(node.received().size(), 1u);
    EXPECT_EQ(node.received()[0].tag, Tag::ListDir);
    // A weak handle of a closed connection neither dials nor keeps the queue's writer.
    auto [tx2, rx2] = outbound::make();
    outbound::WeakSender weak(tx2);
    { outbound::Sender gone = std::move(tx2); }
    EXPECT_FALSE(rx2.recv_until(std::chrono::steady_clock::now() + 10ms)) << "no sender keeps the writer";
    ASSERT_TRUE(pool->with_remote("nowhere", std::nullopt, 1, weak, Frame{Tag::ListDir, link_bytes(R"({"id":3})")}));
    pool->disconnect_node("node-b");
  }
}

// A node that moved to another relay is dialed there as soon as ConnectNode names it, not
// after the back-off its dials to the old relay earned, whether its redial was parked (never
// linked) or its maintain loop waits the back-off out (linked before).
TEST(NodeLinksTest, NodeMovedToAnotherRelayIsDialedThereAtOnce) {
  for (bool linked_before : {false, true}) {
    SCOPED_TRACE(linked_before ? "linked before" : "never linked");
    FakeNode node;
    std::atomic<bool> old_relay_up{linked_before};
    std::atomic<int> old_dials{0}, new_dials{0};
    Dialer dial_node = node.dialer();
    Dialer dialer = [&](const RemoteDial& d) -> std::expected<DialedLink, std::string> {
      if (d.relay == kTarget.relay) {
        ++old_dials;
        if (!old_relay_up) return std::unexpected("peer is not connected to relay");
      } else {
        ++new_dials;
      }
      return dial_node(d);
    };
    LinkTiming t = fast_timing();
    t.backoff = [](std::uint32_t) { return 60s; };
    auto pool = std::make_shared<NodePool>(status::PushTiming{}, std::move(t), dialer);
    ASSERT_TRUE(pool->connect_node(kTarget));
    if (linked_before) {
      ASSERT_TRUE(links_eventually([&] { return pool->node_status("node-b") == 0; }));
      old_relay_up = false;
      node.drop_links();
    }
    // Its last dial to the old relay failed: it now waits 60 s.
    ASSERT_TRUE(links_eventually([&] { return old_dials.load() == (linked_before ? 2 : 1); }));
    ASSERT_TRUE(pool->connect_node(RemoteDial{"node-b", "https://127.0.0.1:2", true}));
    EXPECT_TRUE(links_eventually([&] { return new_dials.load() == 1 && pool->node_status("node-b") == 0; }))
        << "dials through the new relay: " << new_dials.load();
    EXPECT_EQ(old_dials.load(), linked_before ? 2 : 1);
    pool->disconnect_node("node-b");
    EXPECT_TRUE(links_eventually([&] { return !pool->running_flag("node-b")->load(); }, 10s));
  }
}

std::size_t links_thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(NodeLinksTest, LinkedNodesAreBoundedAndNodesWaitingToRedialHoldNoThread) {
  FakeNode node;
  node.fail_next = 1 << 30;  // no node ever answers
  LinkTiming t = fast_timing();
  t.backoff = [](std::uint32_t) { return 60s; };
  auto pool = pool_for(node, t);
  const std::size_t before = links_thread_count();
  int refused = 0;
  for (int i = 0; i < 2000; ++i) {
    auto r = pool->connect_node(RemoteDial{fmt::format("node-{}", i), "https://127.0.0.1:1", true});
    if (!r) {
      EXPECT_EQ(r.error(), "too many linked nodes (at most 256)");
      ++refused;
    }
    EXPECT_LT(links_thread_count(), 300u);
  }
  EXPECT_EQ(refused, 2000 - 256);
  EXPECT_TRUE(links_eventually([&] { return node.dials.load() == 256; }));
  // Every node now waits for its redial on the one shared thread.
  EXPECT_TRUE(links_eventually([&] { return links_thread_count() <= before + 1; })) << links_thread_count() - before;
  EXPECT_TRUE(pool->connect_node(RemoteDial{"node-7", "https://127.0.0.1:2", true})) << "a known node may change its target";
  pool->disconnect_node("node-7");
  EXPECT_TRUE(pool->connect_node(RemoteDial{"node-new", "https://127.0.0.1:1", true})) << "a freed place is taken";
  // No maintain thread may still dial through `node` once the test ends.
  for (int i = 0; i < 256; ++i) pool->disconnect_node(fmt::format("node-{}", i));
  pool->disconnect_node("node-new");
  EXPECT_TRUE(links_eventually([&] { return links_thread_count() <= before + 1; }, 20s)) << links_thread_count() - before;
}

}  // namespace
