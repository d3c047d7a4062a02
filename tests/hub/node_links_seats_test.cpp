// The seat of a node link shared by local clients, against the node's own word on it.

#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hub/node_pool/remote_pool.h"

#include "node_links_fixture.h"

namespace {

struct LinkClient {
  std::uint64_t sink;
  outbound::Sender tx;
  outbound::Receiver rx;
};

LinkClient link_client(std::uint64_t sink) {
  auto [tx, rx] = outbound::make();
  return {sink, std::move(tx), std::move(rx)};
}

Frame writer_changed(const std::string& session, std::optional<std::uint64_t> writer) {
  return Frame{Tag::WriterChanged, record::encode(WriterChanged{0, session, writer})};
}

Frame seat_request(Tag tag, std::uint32_t id, const std::string& session) {
  const char* op = tag == Tag::Attach ? "attach" : tag == Tag::TakeWrite ? "takeWrite" : "releaseWrite";
  return Frame{tag, link_bytes(fmt::format(R"({{"id":{},"op":"{}","uuid":"{}","sinceOffset":0,"cols":80,"rows":24,"nodeId":"node-b"}})",
                                      id, op, session))};
}

std::string writer_text(const FrameRef& f) {
  auto wc = record::decode<WriterChanged>(f->payload);
  if (!wc || !wc->writer) return "null";
  return *wc->writer == wire::WRITER_ELSEWHERE ? "elsewhere" : std::to_string(*wc->writer);
}

// The writers a client was told of until the answer `id` (of any tag but an event) came;
// "unanswered" last when it never did.
std::vector<std::string> writers_until_answer(LinkClient& c, std::uint32_t id) {
  std::vector<std::string> out;
  // Long enough for a loaded machine to drain a link stalled with tens of MiB.
  while (auto f = c.rx.recv_until(std::chrono::steady_clock::now() + 30s)) {
    if ((*f)->tag == Tag::WriterChanged) {
      out.push_back(writer_text(*f));
    } else if (!reply_map::is_event((*f)->tag) && reply_map::id_text((*f)->tag, (*f)->payload) == std::to_string(id)) {
      return out;
    }
  }
  out.push_back("unanswered");
  return out;
}

std::vector<std::string> writers_queued(LinkClient& c) {
  std::vector<std::string> out;
  while (auto f = c.rx.try_recv()) {
    if ((*f)->tag == Tag::WriterChanged) out.push_back(writer_text(*f));
  }
  return out;
}

// Both clients attach writing; the node names the link (77) as writer each time, so the
// first holds the seat.
void attach_both(NodePool& pool, LinkClient& first, LinkClient& second, const std::string& session) {
  ASSERT_TRUE(pool.with_remote("node-b", kTarget, first.sink, first.tx, seat_request(Tag::Attach, 1, session)));
  EXPECT_EQ(writers_until_answer(first, 1), std::vector<std::string>{"1"});
  ASSERT_TRUE(pool.with_remote("node-b", kTarget, second.sink, second.tx, seat_request(Tag::Attach, 2, session)));
  EXPECT_EQ(writers_until_answer(second, 2), std::vector<std::string>{"elsewhere"});
  writers_queued(first);
}

// What the node received as Input, as text.
std::vector<std::string> inputs_received(FakeNode& node) {
  std::vector<std::string> out;
  for (const auto& f : node.received()) {
    if (f.tag == Tag::Input && f.payload.size() >= 16) out.emplace_back(f.payload.begin() + 16, f.payload.end());
  }
  return out;
}

// A TakeWrite on its way is not undone by what the node said of the seat before it took
// it: the taker is told it holds the seat, and its input goes through.
TEST(NodeLinksTest, ATakeOnItsWayOutlivesTheNodesEarlierWordOnTheSeat) {
  FakeNode node;
  const uuid::Uuid u = uuid::new_v4();
  const std::string s = uuid::to_string(u);
  node.events_for = [&](const Frame& f) -> std::vector<Frame> {
    if (f.tag == Tag::Attach) return {writer_changed(s, 77)};
    // A client of the node's own took the seat just before the link's TakeWrite arrived.
    if (f.tag == Tag::TakeWrite) return {writer_changed(s, 12), writer_changed(s, 77)};
    return {};
  };
  auto pool = pool_for(node);
  auto first = link_client(1), second = link_client(2);
  attach_both(*pool, first, second, s);

  ASSERT_TRUE(pool->with_remote("node-b", kTarget, 2, second.tx, seat_request(Tag::TakeWrite, 5, s)));
  auto seen = writers_until_answer(second, 5);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "2") << fmt::format("{}", fmt::join(seen, ","));
  EXPECT_EQ(writers_queued(first).back(), "elsewhere");

  std::vector<std::uint8_t> one(u.begin(), u.end()), two(u.begin(), u.end());
  one.push_back('1');
  two.push_back('2');
  ASSERT_TRUE(pool->forward_input("node-b", 1, Frame{Tag::Input, one}));
  ASSERT_TRUE(pool->forward_input("node-b", 2, Frame{Tag::Input, two}));
  // Input and requests share the link in order: once this is answered the input is in.
  ASSERT_TRUE(pool->with_remote("node-b", kTarget, 2, second.tx, Frame{Tag::List, link_bytes(R"({"id":6,"op":"list"})")}));
  writers_until_answer(second, 6);
  EXPECT_EQ(inputs_received(node), std::vector<std::string>{"2"});
  pool->disconnect_node("node-b");
}

// A seat that moves between two clients of the link while the node also names the link
// as its writer is announced to each client once.
TEST(NodeLinksTest, ASeatMovedBetweenClientsOfTheLinkIsAnnouncedOnce) {
  FakeNode node;
  const std::string s = uuid::to_string(uuid::new_v4());
  std::atomic<bool> go{false};
  std::atomic<int> takes{0};
  node.events_for = [&](const Frame& f) -> std::vector<Frame> {
    if (f.tag == Tag::Attach) return {writer_changed(s, 77)};
    if (f.tag == Tag::ReleaseWrite) return {writer_changed(s, std::nullopt)};
    // The first TakeWrite finds the seat free; the second finds it the link's already.
    if (f.tag == Tag::TakeWrite && takes++ == 0) {
      while (!go) std::this_thread::sleep_for(1ms);
      return {writer_changed(s, 77)};
    }
    return {};
  };
  auto pool = pool_for(node);
  auto first = link_client(1), second = link_client(2);
  attach_both(*pool, first, second, s);
  ASSERT_TRUE(pool->with_remote("node-b", kTarget, 1, first.tx, seat_request(Tag::ReleaseWrite, 3, s)));
  EXPECT_EQ(writers_until_answer(first, 3), std::vector<std::string>{"null"});
  EXPECT_EQ(writers_queued(second), std::vector<std::string>{"null"});

  // The second takes the seat while the first's TakeWrite is still with the node.
  ASSERT_TRUE(pool->with_remote("node-b", kTarget, 1, first.tx, seat_request(Tag::TakeWrite, 5, s)));
  ASSERT_TRUE(pool->with_remote("node-b", kTarget, 2, second.tx, seat_request(Tag::TakeWrite, 6, s)));
  go = true;
  EXPECT_EQ(writers_until_answer(second, 6), std::vector<std::string>{"2"});
  auto to_first = writers_until_answer(first, 5);
  for (auto& w : writers_queued(first)) to_first.push_back(w);
  EXPECT_EQ(to_first, std::vector<std::string>{"elsewhere"});
  pool->disconnect_node("node-b");
}

// A holder that closes while the link's writer queue is full does not wait for room, and
// the seat still goes back once the node reads again.
TEST(NodeLinksTest, AHolderClosingWhileTheLinkIsFullGivesTheSeatBackWithoutWaiting) {
  FakeNode node;
  const uuid::Uuid u = uuid::new_v4();
  const std::string s = uuid::to_string(u);
  std::atomic<bool> reading{true}, let_go{false};
  node.events_for = [&](const Frame& f) -> std::vector<Frame> {
    if (f.tag == Tag::Attach) return {writer_changed(s, 77)};
    if (f.tag == Tag::List) {
      reading = false;
      while (!let_go) std::this_thread::sleep_for(1ms);
    }
    return {};
  };
  LinkTiming t = fast_timing();
  t.enqueue_deadline = 10min;
  auto pool = pool_for(node, t);
  auto first = link_client(1), second = link_client(2);
  attach_both(*pool, first, second, s);

  // The node stops reading; input it does not take fills the socket, then the queue.
  ASSERT_TRUE(pool->with_remote("node-b", kTarget, 2, second.tx, Frame{Tag::List, link_bytes(R"({"id":7,"op":"list"})")}));
  ASSERT_TRUE(links_eventually([&] { return !reading; }));
  auto link = pool->live_remote("node-b");
  ASSERT_TRUE(link);
  std::mt19937 noise(7);
  bool full = false;
  for (int i = 0; i < 4096 && !full; ++i) {
    std::vector<std::uint8_t> body(u.begin(), u.end());
    for (int k = 0; k < 16384; ++k) body.push_back(static_cast<std::uint8_t>(noise()));
    LinkWrite item{std::move(body), Tag::Input, "input"};
    full = remote_pool::offer(*link, item) == channel::SendResult::Full;
  }
  ASSERT_TRUE(full);

  std::atomic<bool> returned{false};
  std::thread guard([&] {
    for (int i = 0; i < 1000 && !returned; ++i) std::this_thread::sleep_for(10ms);
    let_go = true;
  });
  pool->drop_sinks(1);
  returned = true;
  const bool node_still_held = !let_go;
  let_go = true;
  guard.join();
  EXPECT_TRUE(node_still_held) << "the closing holder waited for room in the link's queue";
  EXPECT_TRUE(links_eventually(
      [&] {
        for (const auto& f : node.received()) {
          if (f.tag == Tag::ReleaseWrite && text(f.payload).find(s) != std::string::npos) return true;
        }
        return false;
      },
      30s))
      << "the seat never went back";
  pool->disconnect_node("node-b");
}

// A node whose seat only the link ever takes, announced as a node announces it; the first
// List it reads holds it (`reading` false) until `let_go`.
std::function<std::vector<Frame>(const Frame&)> seat_of_one_client(const std::string& s, std::atomic<bool>& reading,
                                                                   std::atomic<bool>& let_go) {
  auto link_holds = std::make_shared<bool>(false);  // its serving thread alone uses it
  return [s, link_holds, reading = &reading, let_go = &let_go](const Frame& f) -> std::vector<Frame> {
    const bool writes = f.tag == Tag::Attach && text(f.payload).find(R"("readOnly":true)") == std::string::npos;
    if (f.tag == Tag::TakeWrite || writes) {
      const bool moved = !std::exchange(*link_holds, true);
      // A writing Attach announces the holder in every case.
      if (moved || writes) return {writer_changed(s, 77)};
    } else if (f.tag == Tag::ReleaseWrite && *link_holds) {
      *link_holds = false;
      return {writer_changed(s, std::nullopt)};
    } else if (f.tag == Tag::List && reading->exchange(false)) {
      while (!*let_go) std::this_thread::sleep_for(1ms);
    }
    return {};
  };
}

// Holds the node (a List of `c`) and fills the link's queue with input of `size` bytes
// until it takes no more. The first MiBs do not compress: they fill the socket, where the
// writer then waits.
void stall(NodePool& pool, RemoteEntry& link, LinkClient& c, std::atomic<bool>& reading, std::size_t size) {
  ASSERT_TRUE(pool.with_remote("node-b", kTarget, c.sink, c.tx, Frame{Tag::List, link_bytes(R"({"id":4,"op":"list"})")}));
  ASSERT_TRUE(links_eventually([&] { return !reading; }));
  std::mt19937 noise(7);
  bool full = false;
  for (std::size_t i = 0; i < 4096 && !full; ++i) {
    std::vector<std::uint8_t> body(16 + size);
    if (i * size < (std::size_t{8} << 20)) {
      for (std::size_t k = 16; k < body.size(); ++k) body[k] = static_cast<std::uint8_t>(noise());
    }
    LinkWrite item{std::move(body), Tag::Input, "input"};
    full = remote_pool::offer(link, item) == channel::SendResult::Full;
  }
  ASSERT_TRUE(full);
}

// Two clients attached to a session of the node whose seat is empty, its link stalled by
// items of `size` bytes once the node stops reading: requests wait for room from then on,
// until `let_go` has the node read again.
struct StalledSeat {
  FakeNode node;
  const uuid::Uuid u = uuid::new_v4();
  const std::string s = uuid::to_string(u);
  std::atomic<bool> reading{true}, let_go{false};
  std::shared_ptr<NodePool> pool;
  LinkClient first = link_client(1), second = link_client(2);
  std::shared_ptr<RemoteEntry> link;

  void start(std::size_t size) {
    node.events_for = seat_of_one_client(s, reading, let_go);
    LinkTiming t = fast_timing();
    t.enqueue_deadline = 10min;
    pool = pool_for(node, t);
    attach_both(*pool, first, second, s);
    ASSERT_TRUE(pool->with_remote("node-b", kTarget, 1, first.tx, seat_request(Tag::ReleaseWrite, 3, s)));
    EXPECT_EQ(writers_until_answer(first, 3), std::vector<std::string>{"null"});
    writers_queued(second);
    link = pool->live_remote("node-b");
    ASSERT_TRUE(link);
    ASSERT_NO_FATAL_FAILURE(stall(*pool, *link, first, reading, size));
  }
};

// The seat requests the node received, in order.
std::string seat_requests_received(FakeNode& node) {
  std::vector<std::string> heard;
  for (const auto& f : node.received()) {
    if (f.tag == Tag::Attach || f.tag == Tag::TakeWrite || f.tag == Tag::ReleaseWrite) heard.emplace_back(tag::name(f.tag));
  }
  return fmt::format("{}", fmt::join(heard, " "));
}

// A client closes while its writing Attach, which seated it here, still waits for room on
// the link: the seat it gives back reaches the node after that Attach, as it was made
// after it. Given back first, the node seated the link for nobody, and the client that
// stays was told another holds the seat while nobody could type.
TEST(NodeLinksTest, ASeatGivenBackByAClosingClientFollowsItsAttachStillWaitingForRoom) {
  StalledSeat w;
  auto& [node, u, s, reading, let_go, pool, first, second, link] = w;
  ASSERT_NO_FATAL_FAILURE(w.start(16384));

  // The second attaches writing to the empty seat: seated here, its Attach waits for room.
  std::thread attach([&] { (void)pool->with_remote("node-b", kTarget, 2, second.tx, seat_request(Tag::Attach, 5, s)); });
  ASSERT_TRUE(links_eventually([&] {
    std::lock_guard lock(link->sinks->mu);
    auto it = link->sinks->seats.find(u);
    return it != link->sinks->seats.end() && it->second.holder == 2u;
  }));
  std::atomic<bool> dropped{false};
  std::thread close([&] {
    pool->drop_sinks(2);
    dropped = true;
  });
  // Given back at once, or in its turn behind the Attach.
  (void)links_eventually([&] { return dropped.load(); }, 1s);
  let_go = true;
  attach.join();
  close.join();

  // Answered behind everything queued before it: the node has heard it all.
  ASSERT_TRUE(pool->with_remote("node-b", kTarget, 1, first.tx, Frame{Tag::List, link_bytes(R"({"id":6,"op":"list"})")}));
  auto told = writers_until_answer(first, 6);
  EXPECT_EQ(seat_requests_received(node), "Attach Attach ReleaseWrite Attach ReleaseWrite");
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), "null") << fmt::format("{}", fmt::join(told, ","));
  // Nobody holds the seat here, as the node says.
  std::vector<std::uint8_t> typed(u.begin(), u.end());
  typed.push_back('1');
  ASSERT_TRUE(pool->forward_input("node-b", 1, Frame{Tag::Input, typed}));
  ASSERT_TRUE(pool->with_remote("node-b", kTarget, 1, first.tx, Frame{Tag::List, link_bytes(R"({"id":7,"op":"list"})")}));
  writers_until_answer(first, 7);
  EXPECT_EQ(inputs_received(node).back().size(), 16384u) << "input of a client that does not hold the seat went through";
  pool->disconnect_node("node-b");
}

// Another client takes the seat and gives it back while a writing Attach that seated a
// client first still waits for room on the link: the node hears of the three in the order
// they were made here and ends with nobody seated, as this node says. Queued out of turn,
// the Attach came last and seated the link for nobody, and every client was told another
// holds the seat while nobody could type.
TEST(NodeLinksTest, ASeatTakenAndGivenBackByAnotherClientFollowsAnAttachStillWaitingForRoom) {
  StalledSeat w;
  auto& [node, u, s, reading, let_go, pool, first, second, link] = w;
  // Filled to its byte bound with items of 1 MiB: small requests still fit, the Attach that
  // carries a relay address of 1 MiB does not.
  ASSERT_NO_FATAL_FAILURE(w.start(std::size_t{1} << 20));

  const std::string relay(std::size_t{1} << 20, 'r');
  const Frame big_attach{Tag::Attach, link_bytes(fmt::format(R"({{"id":5,"op":"attach","uuid":"{}","sinceOffset":0,"cols":80,"rows":24,"nodeId":"node-b","relayUrl":"https://{}"}})", s, relay))};
  std::thread attach([&] { (void)pool->with_remote("node-b", kTarget, 2, second.tx, big_attach); });
  ASSERT_TRUE(links_eventually([&] {
    std::lock_guard lock(link->sinks->mu);
    auto it = link->sinks->seats.find(u);
    return it != link->sinks->seats.end() && it->second.holder == 2u;
  }));
  std::atomic<bool> done{false};
  std::thread take_and_give_back([&] {
    (void)pool->with_remote("node-b", kTarget, 1, first.tx, seat_request(Tag::TakeWrite, 6, s));
    (void)pool->with_remote("node-b", kTarget, 1, first.tx, seat_request(Tag::ReleaseWrite, 7, s));
    done = true;
  });
  // Queued at once, or in turn behind the Attach.
  (void)links_eventually([&] { return done.load(); }, 1s);
  let_go = true;
  attach.join();
  take_and_give_back.join();

  // Answered behind everything queued before it: the node has heard it all.
  ASSERT_TRUE(pool->with_remote("node-b", kTarget, 1, first.tx, Frame{Tag::List, link_bytes(R"({"id":8,"op":"list"})")}));
  auto told = writers_until_answer(first, 8);
  EXPECT_EQ(seat_requests_received(node), "Attach Attach ReleaseWrite Attach TakeWrite ReleaseWrite");
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), "null") << fmt::format("{}", fmt::join(told, ","));
  auto to_second = writers_queued(second);
  ASSERT_FALSE(to_second.empty());
  EXPECT_EQ(to_second.back(), "null") << fmt::format("{}", fmt::join(to_second, ","));
  pool->disconnect_node("node-b");
}

// A node answers each Attach with the session's scrollback; through a link, that replay is
// the attaching client's alone. Clients attached before it must not see their history a
// second time, while the session's live output still reaches them all.
TEST(NodeLinksTest, AReplayReachesOnlyTheClientWhoseAttachItAnswers) {
  FakeNode node;
  const uuid::Uuid u = uuid::new_v4();
  const std::string s = uuid::to_string(u);
  const auto output = [&](Tag tag, std::string_view data) {
    return Frame{tag, session_messages::terminal_body(u, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()))};
  };
  node.events_for = [&](const Frame& f) -> std::vector<Frame> {
    const std::string body = text(f.payload);
    const auto id = static_cast<std::uint32_t>(std::stoul(body.substr(body.find(R"("id":)") + 5)));
    if (f.tag == Tag::Attach) {
      return {writer_changed(s, 77), Frame{Tag::Attached, record::encode(Attached{id, s, 4242, 0, 7, "e", false, 0})},
              output(Tag::Scrollback, "history")};
    }
    if (f.tag == Tag::List) return {output(Tag::PtyOutput, "live")};
    return {};
  };
  auto pool = pool_for(node);
  auto first = link_client(1), second = link_client(2);
  // The output frames a client has within a short wait, as "<tag> <data>".
  const auto outputs = [](LinkClient& c) {
    std::vector<std::string> out;
    while (auto f = c.rx.recv_until(std::chrono::steady_clock::now() + 300ms)) {
      if ((*f)->tag != Tag::Scrollback && (*f)->tag != Tag::PtyOutput) continue;
      auto t = session_messages::read_terminal_body((*f)->payload);
      out.push_back(fmt::format("{} {}", tag::name((*f)->tag), t ? std::string(t->data.begin(), t->data.end()) : "?"));
    }
    return out;
  };
  const std::vector<std::string> replay{"Scrollback history"};
  ASSERT_TRUE(pool->with_remote("node-b", kTarget, 1, first.tx, seat_request(Tag::Attach, 1, s)));
  writers_until_answer(first, 1);
  EXPECT_EQ(outputs(first), replay);
  ASSERT_TRUE(pool->with_remote("node-b", kTarget, 2, second.tx, seat_request(Tag::Attach, 2, s)));
  writers_until_answer(second, 2);
  EXPECT_EQ(outputs(second), replay);
  EXPECT_EQ(outputs(first), std::vector<std::string>{}) << "the first client was sent the second one's replay";

  ASSERT_TRUE(pool->with_remote("node-b", kTarget, 2, second.tx, Frame{Tag::List, link_bytes(R"({"id":6,"op":"list"})")}));
  const std::vector<std::string> live{"PtyOutput live"};
  EXPECT_EQ(outputs(first), live);
  EXPECT_EQ(outputs(second), live);
  pool->disconnect_node("node-b");
}

}  // namespace
