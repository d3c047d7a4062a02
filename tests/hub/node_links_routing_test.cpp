// Node links' routing: requests and replies by id, the List fan-out, the order and
// fairness of the link's writer queue, the relay's delivery rules and the
// automation-output drain.

#include <fmt/format.h>

#include "core/lanes.h"
#include "hub/mcp.h"
#include "hub/node_pool/mcp_remote.h"
#include "hub/node_pool/remote_pool.h"
#include "support/paced_stream.h"

#include "node_links_fixture.h"

namespace {

TEST(NodeLinksTest, RoutedRequestGoesWithNodeIdNullAndItsReplyReachesTheClient) {
  FakeNode node;
  auto pool = pool_for(node);
  auto [tx, rx] = outbound::make();
  pool->register_conn_sender(tx);
  Frame req{Tag::ListDir, link_bytes(R"({"id":5,"path":"/x","nodeId":"node-b","extra":1})")};
  ASSERT_TRUE(pool->with_remote("node-b", kTarget, 3, tx, req));

  auto online = states_until(rx, "online", 5s);
  ASSERT_FALSE(online.empty());
  EXPECT_NE(online.back().find(R"("status":"online")"), std::string::npos);
  EXPECT_NE(online.back().find(R"("daemonVersion":"0.8.5")"), std::string::npos);
  EXPECT_EQ(online.back().find("attempt"), std::string::npos);

  std::optional<FrameRef> reply;
  while (auto f = rx.recv_until(std::chrono::steady_clock::now() + 5s)) {
    if ((*f)->tag == Tag::Ack) {
      reply = *f;
      break;
    }
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ(text((*reply)->payload), R"({"id":5,"ok":true})");
  auto got = node.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(text(got[0].payload), R"({"id":5,"path":"/x","nodeId":null})");

  // A linked node is not dialed again, even within the redial interval.
  ASSERT_TRUE(pool->with_remote("node-b", kTarget, 3, tx, req));
  EXPECT_EQ(node.dials.load(), 1);
  pool->disconnect_node("node-b");
}

TEST(NodeLinksTest, ListFanOutAsksEachNodeWithItsOwnId) {
  FakeNode node;
  auto pool = pool_for(node);
  ASSERT_TRUE(pool->try_dial("node-b", kTarget));
  auto jobs = pool->spawn_list_fanout({"node-b", "nowhere"}, 4294967295u, 500ms);
  ASSERT_EQ(jobs.size(), 2u);
  for (auto& j : jobs) j.thread.join();
  EXPECT_TRUE(*jobs[0].result);
  EXPECT_FALSE(*jobs[1].result) << "a node without a link does not answer";
  auto got = node.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(text(got[0].payload), R"({"id":0,"op":"list","nodeId":null})");
  pool->disconnect_node("node-b");
}

TEST(NodeLinksTest, FullOrClosedWriterQueueFailsTheRequestWithItsText) {
  auto [tx, rx] = link_queue::make(1, 1, 0);
  RemoteEntry link(tx, 1);
  LinkTiming t = fast_timing();
  ASSERT_TRUE(remote_pool::enqueue_with_deadline(link, LinkWrite{{}, Tag::List, "list-request"}, t));
  auto full = remote_pool::enqueue_with_deadline(link, LinkWrite{{}, Tag::List, "list-request"}, t);
  EXPECT_EQ(full.error(), "node congested / not responding (write queue full)");
  rx.close();
  auto closed = remote_pool::enqueue_with_deadline(link, LinkWrite{{}, Tag::List, "list-request"}, t);
  EXPECT_EQ(closed.error(), "remote node not connected (open the feather to redial)");
}

TEST(NodeLinksTest, AClientsRequestsPassAnotherClientsFileChunksButNotItsOwn) {
  auto [tx, rx] = link_queue::make(16, 3, 1u << 20);
  const auto item = [](Tag tag, std::uint64_t sink, std::string_view label) {
    return LinkWrite{std::vector<std::uint8_t>(tag == Tag::PushFile ? 1000 : 10, 'x'), tag, label, sink};
  };
  for (auto w : {item(Tag::PushFile, 1, "push-1"), item(Tag::PushFile, 1, "push-2"), item(Tag::List, 2, "list-2"),
                 item(Tag::List, 1, "list-1"), item(Tag::PushFile, 3, "push-3")}) {
    ASSERT_EQ(tx.try_push(w, 16), channel::SendResult::Sent) << w.label;
  }
  auto chunk = item(Tag::PushFile, 3, "push-4");
  EXPECT_EQ(tx.try_push(chunk, 16), channel::SendResult::Full) << "chunks take only their share";
  auto input = item(Tag::Input, 4, "input-4");
  EXPECT_EQ(tx.try_push(input, 16), channel::SendResult::Sent) << "others still find room";
  std::vector<std::string_view> order;
  { auto gone = std::move(tx); }
  while (auto w = rx.recv()) order.push_back(w->label);
  EXPECT_EQ(order, (std::vector<std::string_view>{"list-2", "input-4", "push-1", "push-2", "list-1", "push-3"}));
}

TEST(NodeLinksTest, AClientsPasteIsPassedByAnothersKeysAndRefusedNoSoonerThanBefore) {
  auto [tx, rx] = link_queue::make(4, 2, 1u << 20);
  support::PacedStream stream;
  stream.hold(lanes::kBulkUnsent);
  const auto input = [](std::uint64_t sink, char mark, std::size_t n) {
    return LinkWrite{std::vector<std::uint8_t>(n, static_cast<std::uint8_t>(mark)), Tag::Input, "input", sink};
  };
  // The writer's first take tells the queue that it paces its stream.
  auto first = input(9, '0', 1);
  ASSERT_EQ(tx.try_push(first, 4), channel::SendResult::Sent);
  ASSERT_TRUE(rx.recv(&stream));
  // Ten pieces of client 1's paste: past the first two it is held back, and the four-item
  // bound counts only what the stream would not have held.
  std::size_t sent = 0;
  for (char m : std::string("123456789A")) {
    auto w = input(1, m, 40000);
    sent += tx.try_push(w, 4) == channel::SendResult::Sent;
  }
  EXPECT_EQ(sent, 10u) << "what the stream would have held counts against the queue";
  auto key = input(2, 'k', 1);
  ASSERT_EQ(tx.try_push(key, 4), channel::SendResult::Sent);
  std::string order;
  for (int i = 0; i < 3; ++i) order += static_cast<char>(rx.recv(&stream)->body.front());
  EXPECT_EQ(order, "12k") << "the key waits for the stream behind the paste";
  // Once the stream has sent what it held, the rest of the paste follows in order.
  stream.sent();
  { auto gone = std::move(tx); }
  while (auto w = rx.recv(&stream)) order += static_cast<char>(w->body.front());
  EXPECT_EQ(order, "12k3456789A");
}

TEST(NodeLinksTest, AClientsEndlessPasteLeavesAReserveForAnothersKeys) {
  struct Case {
    const char* bound;
    std::size_t piece, limit, byte_bound;
    std::size_t pasted;  // pieces taken before the paste is refused
    std::size_t keys;    // of three keys typed after it
  };
  // A sixty-fourth of each bound is kept: 2 of 128 items, 10000 of 640000 bytes.
  const Case cases[] = {
      {"items", 1000, 128, SIZE_MAX, 126, 2},
      {"bytes", 10000, 1000, 640000, 63, 3},
  };
  for (const Case& c : cases) {
    auto [tx, rx] = link_queue::make(1000, 500, 1u << 30, c.byte_bound);
    std::size_t waiting = 0;
    const auto push = [&](std::uint64_t sink, std::size_t n) {
      LinkWrite w{std::vector<std::uint8_t>(n, 'x'), Tag::Input, "input", sink};
      const auto r = tx.try_push(w, c.limit, waiting);
      if (r == channel::SendResult::Sent) waiting += n;
      return r;
    };
    std::size_t pasted = 0;
    while (push(1, c.piece) == channel::SendResult::Sent) ++pasted;
    EXPECT_EQ(pasted, c.pasted) << c.bound << ": refused sooner or later than a reserve short of the bound";
    std::size_t keys = 0;
    for (int i = 0; i < 3; ++i) keys += push(2, 1) == channel::SendResult::Sent;
    EXPECT_EQ(keys, c.keys) << c.bound << ": the other client's keys";
    // The paste's next piece is still refused: the reserve is not its to take.
    EXPECT_EQ(push(1, c.piece), channel::SendResult::Full) << c.bound;
  }
}

TEST(NodeLinksTest, ANodeThatDoesNotReadHoldsBoundedBytesOfItsLink) {
  // The writer's stream is a socket whose far end reads nothing until the end of the test.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto queued = std::make_shared<LinkBytes>();
  LinkTiming t = fast_timing();
  auto writer = remote_pool::spawn_remote_writer("node-b", std::make_unique<FdHalf>(sv[0]),
                                                 std::make_shared<std::atomic<bool>>(false), std::nullopt, t, queued);
  ASSERT_TRUE(writer) << writer.error();
  RemoteEntry link(std::move(*writer), 1, queued);
  const std::size_t item = std::size_t{1} << 20;
  std::size_t taken = 0;
  std::string refusal;
  for (std::size_t i = 0; i <= LINK_QUEUE_CAPACITY; ++i) {
    auto r = remote_pool::enqueue_with_deadline(link, LinkWrite{std::vector<std::uint8_t>(item, 'x'), Tag::Input, "input"}, t);
    if (!r) {
      refusal = r.error();
      break;
    }
    taken += item;
  }
  EXPECT_EQ(refusal, NodePool::kQueueFull);
  EXPECT_LE(taken, LINK_QUEUE_BYTES + item);
  EXPECT_LE(queued->held.load(), LINK_QUEUE_BYTES);

  // Once the node reads, what was written is let go and the queue takes items again.
  std::thread reader([fd = sv[1]] {
    std::vector<std::uint8_t> buf(1 << 16);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
  });
  t.enqueue_deadline = 30s;
  EXPECT_TRUE(remote_pool::enqueue_with_deadline(link, LinkWrite{std::vector<std::uint8_t>(item, 'y'), Tag::Input, "input"}, t));
  ::shutdown(sv[1], SHUT_RDWR);
  reader.join();
  ::close(sv[1]);
}

TEST(NodeLinksTest, RelayDeliveryRules) {
  auto pool = std::make_shared<NodePool>();
  auto sinks = std::make_shared<RemoteEntry::Sinks>();
  auto dropped = std::make_shared<McpDropped>();
  auto [client_tx, client_rx] = outbound::make();
  auto [temp_tx, temp_rx] = outbound::make(8);
  auto [mcp_tx, mcp_rx] = outbound::make(1);
  sinks->list = {{5, client_tx}, {TEMP_SINK_BASE + 1, temp_tx}, {MCP_COLLECTOR_SINK, mcp_tx}};
  remote_pool::ReaderLink link{pool, "node-b", std::make_shared<std::atomic<bool>>(false), sinks, 77, dropped, 1};

  const uuid::Uuid u = uuid::new_v4();
  pool->bind_route(u, "node-b");  // as the Spawn did
  pool->register_mcp_session(u, "node-b", 80, 24, 1, nullptr);
  std::vector<std::uint8_t> out(u.begin(), u.end());
  out.resize(16 + 4096, 'x');
  remote_pool::deliver(link, Frame{Tag::PtyOutput, out});  // fills the collector
  remote_pool::deliver(link, Frame{Tag::PtyOutput, out});  // counted as dropped
  EXPECT_FALSE(temp_rx.try_recv()) << "output never reaches a reply collector";
  EXPECT_EQ(dropped->bytes[u], 4096u);
  ASSERT_TRUE(client_rx.try_recv());
  ASSERT_TRUE(client_rx.try_recv());
  // Output of any other uuid the node names while the collector is full is not counted:
  // the counts would grow for as long as the link lives.
  for (int i = 0; i < 100; ++i) {
    const uuid::Uuid other = uuid::new_v4();
    std::vector<std::uint8_t> stray(other.begin(), other.end());
    stray.push_back('x');
    remote_pool::deliver(link, Frame{Tag::PtyOutput, stray});
  }
  EXPECT_EQ(dropped->bytes.size(), 1u);
  while (client_rx.try_recv()) {
  }

  const std::string s = uuid::to_string(u);
  const struct Row {
    std::string body;
    std::string to_client;
  } rows[] = {
      {R"({"id":9,"uuid":")" + s + R"(","writer":77})", R"({"id":0,"uuid":")" + s + R"(","writer":5})"},
      {R"({"id":9,"uuid":")" + s + R"(","writer":12})", R"({"id":0,"uuid":")" + s + R"(","writer":18446744073709551615})"},
      {R"({"id":9,"uuid":")" + s + R"(","writer":null})", R"({"id":0,"uuid":")" + s + R"(","writer":null})"},
  };
  for (const auto& r : rows) {
    remote_pool::deliver(link, Frame{Tag::WriterChanged, link_bytes(r.body)});
    auto f = client_rx.try_recv();
    ASSERT_TRUE(f);
    EXPECT_EQ(text((*f)->payload), r.to_client);
    EXPECT_TRUE(temp_rx.try_recv()) << "replies and events do reach collectors";
  }
}

// The session of a refused Attach is given up before its requester hears of the refusal,
// so the requester's next Input no longer follows the route to a node without it.
TEST(NodeLinksTest, RefusedRouteIsGivenUpBeforeTheRequesterIsAnswered) {
  reply_map::Table table;
  auto [tx, rx] = outbound::make();
  const uuid::Uuid u = uuid::new_v4();
  const struct Row {
    Tag reply;
    std::vector<bool> queued_when_refused;  // one entry per call of `refused`
  } rows[] = {{Tag::Error, {false}}, {Tag::Attached, {}}};
  for (const auto& r : rows) {
    auto body = link_bytes(R"({"id":5,"op":"attach"})");
    auto id = table.add(1, tx, Tag::Attach, body, u);
    ASSERT_TRUE(id);
    std::vector<bool> queued;
    reply_map::deliver_reply(table, Frame{r.reply, link_bytes(fmt::format(R"({{"id":{}}})", *id))},
                             [&](const reply_map::Refused& refused) {
                               EXPECT_EQ(refused.session, u);
                               queued.push_back(rx.try_recv().has_value());
                             });
    EXPECT_EQ(queued, r.queued_when_refused) << tag::name(r.reply);
    auto answer = rx.try_recv();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)->tag, r.reply);
  }
}

// Local clients sharing the link: the seat the link holds is one client's, and a session's
// frames reach only those attached to it; the session's end leaves no record behind.
TEST(NodeLinksTest, RelayTellsEachLocalClientOfTheLinkItsOwnSeatAndOutput) {
  auto pool = std::make_shared<NodePool>();
  auto sinks = std::make_shared<RemoteEntry::Sinks>();
  auto [holder_tx, holder_rx] = outbound::make();
  auto [viewer_tx, viewer_rx] = outbound::make();
  auto [gone_tx, gone_rx] = outbound::make();
  sinks->list = {{5, holder_tx}, {6, viewer_tx}, {7, gone_tx}};
  const uuid::Uuid u = uuid::new_v4();
  const std::string s = uuid::to_string(u);
  link_seats::attach(sinks->seats, u, 5, true);
  link_seats::attach(sinks->seats, u, 6, true);
  remote_pool::ReaderLink link{pool, "node-b", std::make_shared<std::atomic<bool>>(false), sinks, 77,
                               std::make_shared<McpDropped>(), 1};

  remote_pool::deliver(link, Frame{Tag::WriterChanged, link_bytes(R"({"id":0,"uuid":")" + s + R"(","writer":77})")});
  auto to_holder = holder_rx.try_recv();
  auto to_viewer = viewer_rx.try_recv();
  ASSERT_TRUE(to_holder && to_viewer);
  EXPECT_EQ(text((*to_holder)->payload), R"({"id":0,"uuid":")" + s + R"(","writer":5})");
  EXPECT_EQ(text((*to_viewer)->payload), R"({"id":0,"uuid":")" + s + R"(","writer":18446744073709551615})");

  std::vector<std::uint8_t> out(u.begin(), u.end());
  out.push_back('x');
  remote_pool::deliver(link, Frame{Tag::PtyOutput, out});
  remote_pool::deliver(link, Frame{Tag::Exited, record::encode(Exited{0, "exited", s, 0})});
  EXPECT_FALSE(gone_rx.try_recv()) << "a client not attached to the session gets none of its frames";
  auto output = holder_rx.try_recv();
  auto exited = holder_rx.try_recv();
  ASSERT_TRUE(output && exited);
  EXPECT_EQ((*output)->tag, Tag::PtyOutput);
  EXPECT_EQ((*exited)->tag, Tag::Exited);
  EXPECT_TRUE(sinks->seats.empty());
}

// The node announces the seat the link gave back (none) only after another local client's
// writing attach took it here: that client keeps it, and is told so, once the node seats
// the link for that attach.
TEST(NodeLinksTest, ASeatGivenBackAndTakenMeanwhileByAnAttachStaysWithTheAttachingClient) {
  auto pool = std::make_shared<NodePool>();
  auto sinks = std::make_shared<RemoteEntry::Sinks>();
  auto [leaver_tx, leaver_rx] = outbound::make();
  auto [joiner_tx, joiner_rx] = outbound::make();
  sinks->list = {{5, leaver_tx}, {6, joiner_tx}};
  const uuid::Uuid u = uuid::new_v4();
  const std::string s = uuid::to_string(u);
  ASSERT_TRUE(link_seats::attach(sinks->seats, u, 5, true));
  link_seats::taken(sinks->seats, u);  // its answer
  ASSERT_FALSE(link_seats::attach(sinks->seats, u, 6, false));
  ASSERT_EQ(link_seats::detach(sinks->seats, 5, {s}).release, std::vector<uuid::Uuid>{u});
  ASSERT_TRUE(link_seats::attach(sinks->seats, u, 6, true));
  remote_pool::ReaderLink link{pool, "node-b", std::make_shared<std::atomic<bool>>(false), sinks, 77,
                               std::make_shared<McpDropped>(), 1};
  const auto writer_changed = [&](std::string_view writer) {
    remote_pool::deliver(link, Frame{Tag::WriterChanged,
                                     link_bytes(fmt::format(R"({{"id":0,"uuid":"{}","writer":{}}})", s, writer))});
  };
  writer_changed("null");  // the seat given back
  writer_changed("77");    // the attach's
  link_seats::taken(sinks->seats, u);

  EXPECT_TRUE(link_seats::may_type(sinks->seats, u, 6));
  EXPECT_FALSE(link_seats::may_type(sinks->seats, u, 5));
  std::string told;
  while (auto f = joiner_rx.try_recv()) told += text((*f)->payload) + "\n";
  EXPECT_EQ(told, fmt::format("{{\"id\":0,\"uuid\":\"{0}\",\"writer\":null}}\n{{\"id\":0,\"uuid\":\"{0}\",\"writer\":6}}\n", s));
  EXPECT_FALSE(leaver_rx.try_recv()) << "the client that left hears nothing";
}

// Frames of a session none of the link's clients came to through it reach them only while
// this node routes the session to the link's node: the node may name a session served
// here or on another node, and its frames must not pass for that session's.
TEST(NodeLinksTest, RelayPassesFramesOfASessionWithoutARecordOnlyWhileItIsRoutedToTheNode) {
  const struct Row {
    std::optional<std::string> route;
    bool reaches;
  } rows[] = {{std::nullopt, false}, {"node-c", false}, {"node-b", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.route.value_or("no route"));
    auto pool = std::make_shared<NodePool>();
    auto sinks = std::make_shared<RemoteEntry::Sinks>();
    auto [tx, rx] = outbound::make();
    sinks->list = {{5, tx}};
    remote_pool::ReaderLink link{pool, "node-b", std::make_shared<std::atomic<bool>>(false), sinks, 77,
                                 std::make_shared<McpDropped>(), 1};
    const uuid::Uuid u = uuid::new_v4();
    const std::string s = uuid::to_string(u);
    if (r.route) pool->bind_route(u, *r.route);
    std::vector<std::uint8_t> out(u.begin(), u.end());
    out.push_back('x');
    remote_pool::deliver(link, Frame{Tag::PtyOutput, out});
    remote_pool::deliver(link, Frame{Tag::WriterChanged, link_bytes(R"({"id":0,"uuid":")" + s + R"(","writer":null})")});
    remote_pool::deliver(link, Frame{Tag::Exited, record::encode(Exited{0, "exited", s, 0})});
    std::vector<Tag> got;
    while (auto f = rx.try_recv()) got.push_back((*f)->tag);
    const std::vector<Tag> all{Tag::PtyOutput, Tag::WriterChanged, Tag::Exited};
    EXPECT_EQ(got, r.reaches ? all : std::vector<Tag>{});
    // Another node's route stays as it was.
    EXPECT_EQ(pool->route_of(u), r.route == "node-c" ? r.route : std::nullopt);
  }
}

// A client of this node attached to two sessions of the node: one session's flood waiting
// in the client's queue is passed by the other's echo and by an unrelated reply, while the
// answer to a request about the flooding session stays behind its output.
TEST(NodeLinksTest, RelayedFramesKeepEachSessionsOrderWhileAnothersEchoPassesAFlood) {
  auto pool = std::make_shared<NodePool>();
  auto sinks = std::make_shared<RemoteEntry::Sinks>();
  auto [tx, rx] = outbound::make();
  sinks->list = {{5, tx}};
  const uuid::Uuid flood = uuid::new_v4(), quiet = uuid::new_v4();
  for (const auto& u : {flood, quiet}) link_seats::attach(sinks->seats, u, 5, true);
  remote_pool::ReaderLink link{pool, "node-b", std::make_shared<std::atomic<bool>>(false), sinks, 77,
                               std::make_shared<McpDropped>(), 1};
  auto detach = link_bytes(R"({"id":1,"op":"detach","uuids":[")" + uuid::to_string(flood) + R"("]})");
  auto list = link_bytes(R"({"id":2,"op":"list"})");
  const auto detach_id = link.replies->add(5, tx, Tag::Detach, detach, std::nullopt, std::nullopt, {flood});
  const auto list_id = link.replies->add(5, tx, Tag::List, list);
  ASSERT_TRUE(detach_id && list_id);

  const auto output = [&](const uuid::Uuid& u, char mark, std::size_t n) {
    std::vector<std::uint8_t> body(u.begin(), u.end());
    body.resize(16 + n, static_cast<std::uint8_t>(mark));
    remote_pool::deliver(link, Frame{Tag::PtyOutput, body});
  };
  // Past 64 KiB waiting, "3" and "4" are held back.
  for (char m : std::string("1234")) output(flood, m, 40000);
  output(quiet, 'q', 1);
  remote_pool::deliver(link, Frame{Tag::Ack, link_bytes(fmt::format(R"({{"id":{}}})", *detach_id))});
  remote_pool::deliver(link, Frame{Tag::ListReply, link_bytes(fmt::format(R"({{"id":{},"sessions":[]}})", *list_id))});
  std::string order;
  while (auto f = rx.try_recv()) {
    if ((*f)->tag == Tag::PtyOutput) order += static_cast<char>((*f)->payload.back());
    else order += (*f)->tag == Tag::Ack ? 'A' : 'L';
  }
  EXPECT_EQ(order, "12qL34A");
}

TEST(NodeLinksTest, DrainRelaysAutomationOutputWithDroppedBytesCounted) {
  auto pool = std::make_shared<NodePool>();
  McpPollStore store;
  const uuid::Uuid u = uuid::new_v4();
  pool->bind_route(u, "node-b");
  pool->register_mcp_session(u, "node-b", 80, 24, 3, &store);
  store.begin_generation(u, 3);
  auto dropped = std::make_shared<McpDropped>();
  dropped->bytes[u] = 4096;
  mcp_remote::Drain drain{*pool, "node-b", store, dropped, 3, {}};
  std::vector<std::uint8_t> out(u.begin(), u.end());
  out.insert(out.end(), {'h', 'i'});
  drain.on_frame(Frame{Tag::PtyOutput, out});
  auto view = store.read(u);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->frames.size(), 1u);
  EXPECT_EQ(view->frames[0].offset, 4098u);
  EXPECT_EQ(view->dropped, 4096u);

  drain.on_frame(Frame{Tag::Exited, record::encode(Exited{0, "exited", uuid::to_string(u), 7})});
  view = store.read(u);
  EXPECT_EQ(view->exit_code, 7);
  EXPECT_FALSE(pool->is_mcp_session(u));
  EXPECT_FALSE(pool->route_of(u));
}

TEST(NodeLinksTest, EachReplyReachesOnlyItsRequesterWithItsOwnId) {
  FakeNode node;
  auto pool = pool_for(node);
  ASSERT_TRUE(pool->try_dial("node-b", kTarget));
  auto [x_tx, x_rx] = outbound::make();
  auto [y_tx, y_rx] = outbound::make();
  const Frame requests[] = {
      {Tag::List, link_bytes(R"({"id":5,"op":"list","nodeId":"node-b"})")},
      {Tag::ListDir, link_bytes(R"({"id":6,"path":"/x","nodeId":"node-b"})")},
      {Tag::StatPath, link_bytes(R"({"id":7,"path":"/x","nodeId":"node-b"})")},
  };
  for (const auto& r : requests) {
    ASSERT_TRUE(pool->with_remote("node-b", kTarget, 1, x_tx, r));
    ASSERT_TRUE(pool->with_remote("node-b", kTarget, 2, y_tx, r));
  }
  // A fan-out List asks with ids clients use too; its answer reaches no client.
  EXPECT_TRUE(pool->request_list("node-b", 4, 2s));
  const std::vector<std::string> want = {R"(ListReply {"id":5,"sessions":[]})", R"(Ack {"id":6,"ok":true})",
                                         R"(Ack {"id":7,"ok":true})"};
  EXPECT_EQ(replies_within(x_rx, 300ms), want);
  EXPECT_EQ(replies_within(y_rx, 300ms), want);
  EXPECT_EQ(node.received().size(), 7u);
  pool->disconnect_node("node-b");
}

// A refusal given in turn reaches its client after the answers to what the client sent
// before on the link, and still reaches it when the link ends before the node answered.
TEST(NodeLinksTest, ARefusalInTurnFollowsTheEarlierAnswersAndOutlivesTheLink) {
  for (bool answering : {true, false}) {
    FakeNode node;
    node.silent = !answering;
    auto pool = pool_for(node);
    ASSERT_TRUE(pool->try_dial("node-b", kTarget));
    auto [tx, rx] = outbound::make();
    ASSERT_TRUE(pool->with_remote("node-b", kTarget, 1, tx, Frame{Tag::StatPath, link_bytes(R"({"id":3,"path":"/"})")}));
    const Frame refusal{Tag::Error, record::encode(ErrorReply{0, "protocol", "bad StatPath"})};
    ASSERT_TRUE(pool->refuse_in_turn("node-b", 1, outbound::WeakSender(tx), refusal));
    EXPECT_FALSE(pool->refuse_in_turn("node-c", 1, outbound::WeakSender(tx), refusal)) << "no link: the caller answers";
    ASSERT_TRUE(links_eventually([&] { return node.received().size() == 2; }));
    EXPECT_EQ(node.received()[1].tag, Tag::CurrentDir);
    if (!answering) node.drop_links();
    auto got = replies_within(rx, 300ms);
    const std::string refused = R"(Error {"id":0,"code":"protocol","msg":"bad StatPath"})";
    if (answering) {
      EXPECT_EQ(got, (std::vector<std::string>{R"(Ack {"id":3,"ok":true})", refused}));
    } else {
      // Both are answered at once when the link ends, in no set order.
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, (std::vector<std::string>{
                         refused, R"(Error {"id":3,"code":"remote_dispatch","msg":"remote node went offline before answering"})"}));
    }
    EXPECT_EQ(pool->live_remote("node-b") ? pool->live_remote("node-b")->replies->size() : 0u, 0u);
    pool->disconnect_node("node-b");
  }
}

}  // namespace
