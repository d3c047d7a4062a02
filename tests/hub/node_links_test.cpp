// Node links over a scripted remote node on a socket pair: the dial and its handshake,
// routing, the maintain loop, the relay's delivery rules, the List fan-out and the
// automation-output drain.

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/lanes.h"
#include "core/zstd_layer.h"
#include "hub/mcp.h"
#include "hub/node_pool/mcp_remote.h"
#include "hub/node_pool/node_pool.h"
#include "hub/node_pool/remote_pool.h"
#include "proto/io_error.h"
#include "proto/session_messages.h"
#include "support/local_user.h"
#include "support/paced_stream.h"
#include "support/proc_counts.h"

namespace {

using namespace std::chrono_literals;

// One end of a socket pair, owned.
class FdHalf final : public stream::ByteReader, public stream::ByteWriter {
 public:
  explicit FdHalf(int fd) : fd_(fd), s_(fd) {}
  ~FdHalf() override { ::close(fd_); }
  io_error::Result<std::size_t> read_some(std::span<std::uint8_t> b) override { return s_.read_some(b); }
  io_error::Result<std::size_t> write_some(std::span<const std::uint8_t> b) override { return s_.write_some(b); }

 private:
  int fd_;
  stream::FdStream s_;
};

std::string text(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }
std::vector<std::uint8_t> link_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A remote node: answers Hello with `answer` (HelloOk by default), then serves frames
// compressed: List gets an empty ListReply with its id, anything else an Ack.
class FakeNode {
 public:
  explicit FakeNode(std::optional<Frame> answer = std::nullopt) : answer_(std::move(answer)) {}
  ~FakeNode() {
    for (int fd : remote_ends_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
  }

  Dialer dialer() {
    return [this](const RemoteDial&) -> std::expected<DialedLink, std::string> {
      ++dials;
      if (before_dial) before_dial();
      if (fail_next > 0) {
        --fail_next;
        return std::unexpected("unreachable");
      }
      int sv[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      {
        std::lock_guard lock(mu_);
        remote_ends_.push_back(sv[1]);
      }
      threads_.emplace_back([this, fd = sv[1]] { serve(fd); });
      DialedLink link;
      link.reader = std::make_unique<FdHalf>(::dup(sv[0]));
      link.writer = std::make_unique<FdHalf>(sv[0]);
      return link;
    };
  }
  std::vector<Frame> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Ends every served link as a dead node would.
  void drop_links() {
    std::lock_guard lock(mu_);
    for (int fd : remote_ends_) ::shutdown(fd, SHUT_RDWR);
  }

  std::atomic<int> dials{0};
  std::atomic<int> fail_next{0};
  std::atomic<bool> silent{false};  // takes requests without answering them
  std::function<void()> before_dial;
  // Frames the node sends, in order, before it answers a frame (the events that frame
  // causes, or any the node sent just before); it may hold the node, which then reads on.
  std::function<std::vector<Frame>(const Frame&)> events_for;

 private:
  void serve(int fd) {
    stream::FdStream raw(fd);
    if (!frame::read_frame(raw)) return;
    if (answer_) {
      (void)frame::write_frame(raw, answer_->tag, answer_->payload);
      return;
    }
    HelloOk ok{1, 4, 1, 0, std::nullopt, 77, "0.8.5", SystemInfo{"linux", "x86_64"}, true, std::nullopt, "b1"};
    ASSERT_TRUE(frame::write_frame(raw, Tag::HelloOk, record::encode(ok)));
    auto zr = LayerReader::create(std::make_unique<FdHalf>(::dup(fd)));
    auto zw = LayerWriter::create(std::make_unique<FdHalf>(::dup(fd)), 3);
    ASSERT_TRUE(zr && zw);
    while (auto f = frame::read_frame(*zr)) {
      {
        std::lock_guard lock(mu_);
        received_.push_back(*f);
      }
      const std::string body = text(f->payload);
      const auto at = body.find(R"("id":)");
      const std::uint32_t id = at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(body.substr(at + 5)));
      if (events_for) {
        for (const auto& e : events_for(*f)) (void)frame::write_frame(*zw, e.tag, e.payload);
      }
      if (silent) continue;
      if (f->tag == Tag::List) {
        (void)frame::write_frame(*zw, Tag::ListReply, record::encode(ListReply{id, {}}));
      } else if (f->tag != Tag::Input) {
        (void)frame::write_frame(*zw, Tag::Ack, record::encode(Ack{id, true}));
      }
    }
  }

  std::optional<Frame> answer_;
  std::mutex mu_;
  std::vector<Frame> received_;  // guarded by mu_
  std::vector<int> remote_ends_;  // guarded by mu_
  std::vector<std::thread> threads_;
};

LinkTiming fast_timing() {
  LinkTiming t = LinkTiming::defaults();
  t.backoff = [](std::uint32_t) { return 30ms; };
  t.jitter = [] { return 10ms; };
  t.throttled_wait = 20ms;
  t.enqueue_deadline = 50ms;
  return t;
}

const RemoteDial kTarget{"node-b", "https://127.0.0.1:1", true};

std::shared_ptr<NodePool> pool_for(FakeNode& node, LinkTiming timing = fast_timing()) {
  return std::make_shared<NodePool>(status::PushTiming{}, std::move(timing), node.dialer());
}

// The NodeStateChanged bodies a client received, in order, until `last` within the limit.
std::vector<std::string> states_until(outbound::Receiver& rx, std::string_view last, std::chrono::milliseconds limit) {
  std::vector<std::string> out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (auto f = rx.recv_until(deadline)) {
    if ((*f)->tag != Tag::NodeStateChanged) continue;
    out.push_back(text((*f)->payload));
    if (out.back().find(last) != std::string::npos) break;
  }
  return out;
}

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

// Every frame a client has waiting now or within `limit`, NodeStateChanged left out.
std::vector<std::string> replies_within(outbound::Receiver& rx, std::chrono::milliseconds limit) {
  std::vector<std::string> out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (auto f = rx.recv_until(deadline)) {
    if ((*f)->tag == Tag::NodeStateChanged) continue;
    out.push_back(std::string(tag::name((*f)->tag)) + " " + text((*f)->payload));
  }
  return out;
}

template <class P>
bool links_eventually(P pred, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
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
    // A routed job that runs after its connection began closing registers nothing.
    FakeNode node;
    auto pool = pool_for(node, fast_timing());
    ASSERT_TRUE(pool->try_dial("node-b", kTarget));
    auto [tx, rx] = outbound::make();
    tx.seal();
    ASSERT_TRUE(pool->with_remote("node-b", kTarget, 1, tx, Frame{Tag::ListDir, link_bytes(R"({"id":3,"path":"/"})")}));
    auto link = pool->live_remote("node-b");
    ASSERT_TRUE(link);
    {
      std::lock_guard lock(link->sinks->mu);
      EXPECT_TRUE(link->sinks->list.empty());
    }
    EXPECT_EQ(link->replies->size(), 0u);
    EXPECT_TRUE(node.received().empty());
    // A weak handle of a closed connection neither dials nor keeps the queue's writer.
    auto [tx2, rx2] = outbound::make();
    outbound::WeakSender weak(tx2);
    { outbound::Sender gone = std::move(tx2); }
    EXPECT_FALSE(rx2.recv_until(std::chrono::steady_clock::now() + 10ms)) << "no sender keeps the writer";
    ASSERT_TRUE(pool->with_remote("nowhere", std::nullopt, 1, weak, Frame{Tag::ListDir, link_bytes(R"({"id":3})")}));
    pool->disconnect_node("node-b");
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


// ---- the seat of a link shared by local clients, against the node's own word on it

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
  while (auto f = c.rx.recv_until(std::chrono::steady_clock::now() + 5s)) {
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

}  // namespace
