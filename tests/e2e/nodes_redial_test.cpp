// Links that break and come back: a node killed and started again, a node that refuses the
// link until it is authorised, a link whose write stalls, a worker that never answers the
// handshake. Real relay, real daemons, real back-off.

#include <signal.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/nodes_support.h"
#include "proto/uuid.h"
#include "support/child_process.h"
#include "support/relay_process.h"
#include "support/wall_shift.h"

namespace {

using namespace nodes;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// quarn-p2p-probe listening on the relay: it accepts every connection and stream and
// reads what comes without ever answering. Its report lines are collected as they come.
class SilentWorker {
 public:
  explicit SilentWorker(const std::string& relay)
      : child_(support::Child::start({QUARN_P2P_PROBE_BIN, "listen", "--relay", relay, "--insecure"})),
        reader_([this] {
          for (std::string l; !(l = child_.line()).empty();) {
            std::lock_guard lock(mu_);
            lines_.push_back(l);
          }
        }) {}
  ~SilentWorker() {
    if (child_.pid > 0) ::kill(child_.pid, SIGTERM);
    reader_.join();
    child_.wait();
  }
  // The first line that starts with `prefix` and holds `part`.
  std::optional<std::string> line(std::string_view prefix, std::string_view part = {},
                                  std::chrono::milliseconds limit = 20s) {
    std::optional<std::string> found;
    eventually(
        [&] {
          std::lock_guard lock(mu_);
          for (const auto& l : lines_) {
            if (l.starts_with(prefix) && l.find(part) != std::string::npos) {
              found = l;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

 private:
  support::Child child_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread reader_;
};

class NodesRedialTest : public ::testing::Test {
 protected:
  void SetUp() override { relay_ = std::make_unique<support::RelayProcess>(QUARN_RELAY_BIN); }
  const std::string& relay() const { return relay_->url(); }

  void connect(FrameClient& c, const Node& to, std::uint32_t id) {
    c.send_json(tags::ConnectNode, Json{{"id", id}, {"nodeId", to.id()}, {"relayUrl", relay()}, {"insecureRelay", true}});
    ASSERT_TRUE(c.wait_tag(tags::Ack, id));
  }
  // Links c's node to `to` and waits until it is online; the pushes so far are dropped.
  void link_online(FrameClient& c, const Node& to) {
    ASSERT_NO_FATAL_FAILURE(connect(c, to, 2));
    ASSERT_TRUE(c.wait_for([&](const RawFrame& f) { return is_state(f, to, "online"); }, 30s));
    c.seen.clear();
  }
  // The next push about the node, whatever its status.
  static std::optional<RawFrame> next_state(FrameClient& c, const std::string& node, std::chrono::milliseconds limit) {
    return c.wait_for([&](const RawFrame& f) { return f.tag == tags::NodeStateChanged && f.doc()["nodeId"] == node; },
                      limit);
  }
  static std::optional<RawFrame> next_state(FrameClient& c, const Node& n, std::chrono::milliseconds limit) {
    return next_state(c, n.id(), limit);
  }
  // Pushes about `n` until "online"; a load that slows a restart may cost further
  // attempts, which report "reconnecting" or "offline" on the way.
  static std::optional<RawFrame> until_online(FrameClient& c, const Node& n, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (auto s = next_state(c, n, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
      const auto status = s->doc()["status"];
      if (status == "online") return s;
      EXPECT_TRUE(status == "reconnecting" || status == "offline") << s->body;
    }
    return std::nullopt;
  }
  static std::string tail(const std::string& s, std::size_t n = 4000) { return s.substr(s.size() > n ? s.size() - n : 0); }

  std::unique_ptr<support::RelayProcess> relay_;
};

// More than the link's stream window and send buffer take, so that a write to a node that
// reads nothing stalls; routed over the link as several PushFile chunks.
void stall_link(FrameClient& c, const Node& to, std::uint32_t first_id) {
  const std::string path = (to.home() / "stall.bin").string();
  constexpr std::size_t kChunk = 1 << 20;
  for (std::uint32_t i = 0; i < 8; ++i) {
    c.send(tags::PushFile, push_body(first_id + i, i * kChunk, path, to.id(), noise(kChunk, i)));
  }
}

bool log_has_line(const Node& n, std::string_view a, std::string_view b = {}) {
  std::string log = n.log();
  for (std::size_t pos = 0; (pos = log.find(a, pos)) != std::string::npos; ++pos) {
    const auto end = log.find('\n', pos);
    std::string_view line(log.data() + pos, (end == std::string::npos ? log.size() : end) - pos);
    if (line.find(b) != std::string_view::npos) return true;
  }
  return false;
}

// Scenario: B is killed and started again. A notices through its link's write watchdog,
// fails one dial while B is down, and links again once B is back. B's sessions died with
// it: the automation session A re-attaches is refused and forgotten, its route with it,
// while the plain session's route stays; a session spawned after the restart streams.
TEST_F(NodesRedialTest, KilledNodeComesBackAndAutomationSessionsAreReattachedOrForgotten) {
  Node a("A"), b("B");
  a.start(relay(), {});
  b.start(relay(), {a.dial_key()});
  FrameClient c(a.socket());
  c.hello();
  ASSERT_NO_FATAL_FAILURE(link_online(c, b));

  const std::string mcp = uuid::to_string(uuid::new_v4());
  const std::string plain = uuid::to_string(uuid::new_v4());
  c.send(tags::Spawn, spawn_body(10, mcp, b.id(), "mcp"));
  c.send(tags::Spawn, spawn_body(11, plain, b.id()));
  ASSERT_TRUE(c.wait_tag(tags::Spawned, 10));
  ASSERT_TRUE(c.wait_tag(tags::Spawned, 11));
  c.send(tags::Input, input_body(mcp, "echo before-$((6*7))\r"));
  ASSERT_TRUE(output_has(c, mcp, "before-42"));

  b.kill_hard();
  // Nothing answers on the dead node's side: the link's write stalls and its watchdog
  // closes it after 10 s; the maintain loop then reports the drop.
  const auto stalled = Clock::now();
  stall_link(c, b, 100);
  auto down = next_state(c, b, 30s);
  ASSERT_TRUE(down) << tail(a.log());
  const auto noticed = Clock::now() - stalled;
  EXPECT_EQ(down->doc()["status"], "connecting") << down->body;
  EXPECT_EQ(down->doc()["attempt"], 1);
  EXPECT_GE(noticed, 9500ms) << "the watchdog waits 10 s for a stuck write";
  EXPECT_TRUE(eventually([&] { return log_has_line(a, "slow remote write: node link congested or wedged", "what=routed-op"); }, 5s));

  // The dial while B is down fails and parks; B comes back meanwhile.
  ASSERT_TRUE(eventually([&] { return log_has_line(a, "maintain_loop: parking before next redial", "attempt=1"); }, 20s))
      << tail(a.log());
  b.restart();
  auto again = next_state(c, b, 20s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->doc()["status"], "reconnecting") << again->body;
  EXPECT_EQ(again->doc()["attempt"], 1);
  auto online = until_online(c, b, 60s);
  ASSERT_TRUE(online);
  EXPECT_FALSE(online->doc().contains("attempt"));

  // Sessions of the same ids on A: a request naming only the session goes where its route
  // points. The refused re-attach forgets the automation session's route, so it turns
  // local; the plain session's route outlives the link and still leads to B, which no
  // longer knows it.
  c.send(tags::Spawn, spawn_body(30, mcp, std::nullopt));
  c.send(tags::Spawn, spawn_body(31, plain, std::nullopt));
  ASSERT_TRUE(c.wait_tag(tags::Spawned, 30));
  ASSERT_TRUE(c.wait_tag(tags::Spawned, 31));
  auto attach = [&](std::uint32_t id, const std::string& session) {
    c.send_json(tags::Attach, Json{{"id", id}, {"op", "attach"}, {"uuid", session}, {"sinceOffset", 0}, {"cols", 80}, {"rows", 24}});
    return c.wait_for([&](const RawFrame& f) {
      return (f.tag == tags::Attached || f.tag == tags::Error) && f.doc()["id"] == id;
    });
  };
  std::uint32_t id = 40;
  bool local = false;
  const auto until = Clock::now() + 20s;
  while (!local && Clock::now() < until) {
    auto r = attach(id++, mcp);
    ASSERT_TRUE(r);
    local = r->tag == tags::Attached;
    if (!local) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(local) << "the automation session's route was not forgotten";
  auto routed = attach(60, plain);
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->tag, tags::Error) << routed->body;
  EXPECT_EQ(routed->doc()["code"], "nosession");

  // A session spawned on B after its restart streams to this client through the new link.
  const std::string fresh = uuid::to_string(uuid::new_v4());
  c.send(tags::Spawn, spawn_body(70, fresh, b.id()));
  ASSERT_TRUE(c.wait_tag(tags::Spawned, 70));
  c.send(tags::Input, input_body(fresh, "echo after-$((6*7))\r"));
  EXPECT_TRUE(output_has(c, fresh, "after-42")) << output_of(c, fresh);
}

// Scenario: B stops reading (SIGSTOP) while A writes to it. The write watchdog closes the
// link with "write timeout"; once B runs again A links anew and re-attaches its automation
// session, so the session's output reaches A's clients again and A's keystrokes reach it.
TEST_F(NodesRedialTest, StalledWriteClosesTheLinkAndTheAutomationSessionIsReattached) {
  Node a("A"), b("B");
  a.start(relay(), {});
  b.start(relay(), {a.dial_key()});
  FrameClient c(a.socket());
  c.hello();
  ASSERT_NO_FATAL_FAILURE(link_online(c, b));

  const std::string mcp = uuid::to_string(uuid::new_v4());
  c.send(tags::Spawn, spawn_body(10, mcp, b.id(), "mcp"));
  ASSERT_TRUE(c.wait_tag(tags::Spawned, 10));
  c.send(tags::Input, input_body(mcp, "echo before-$((6*7))\r"));
  ASSERT_TRUE(output_has(c, mcp, "before-42"));

  ASSERT_NO_FATAL_FAILURE(b.stop());
  const auto stalled = Clock::now();
  stall_link(c, b, 100);
  auto down = next_state(c, b, 30s);
  const auto noticed = Clock::now() - stalled;
  ::kill(b.pid(), SIGCONT);
  ASSERT_TRUE(down) << tail(a.log());
  EXPECT_EQ(down->doc()["status"], "connecting") << down->body;
  EXPECT_EQ(down->doc()["attempt"], 1);
  EXPECT_GE(noticed, 9500ms);
  ASSERT_TRUE(until_online(c, b, 60s)) << "A: " << tail(a.log()) << "\nB: " << tail(b.log());
  // B learns why its side of the link ended.
  EXPECT_TRUE(eventually([&] { return log_has_line(b, "closed", "write timeout"); }, 10s)) << tail(b.log());
  EXPECT_TRUE(log_has_line(a, "slow remote write: node link congested or wedged", "what=routed-op"));

  // This client routes one request over the new link to hear from it again; then its
  // keystrokes reach the session, which answers through the link A re-attached.
  c.send_json(tags::List, Json{{"id", 200}, {"op", "list"}, {"nodeId", b.id()}});
  auto list = c.wait_tag(tags::ListReply, 200);
  ASSERT_TRUE(list);
  EXPECT_NE(list->body.find(mcp), std::string::npos) << "B's session outlived the link";
  bool echoed = false;
  const auto until = Clock::now() + 20s;
  for (int n = 0; !echoed && Clock::now() < until; ++n) {
    c.send(tags::Input, input_body(mcp, fmt::format("echo again-$((6*{}))\r", 100 + n)));
    echoed = output_has(c, mcp, fmt::format("again-{}", 6 * (100 + n)), 1s);
  }
  EXPECT_TRUE(echoed) << "no output through the re-attached link: " << output_of(c, mcp);
}

// Scenario: A's wall clock is set forward or back (a time sync, a wake from sleep) while its
// write to B is held up because B reads nothing (SIGSTOP). The write watchdog times the write
// on the monotonic clock: set forward an hour, A keeps the link through B's 3 s pause and
// every chunk is answered by B once it runs again; set back an hour, A still gives the write up
// at its 10 s limit instead of an hour and 10 s later.
class NodesWallClockTest : public NodesRedialTest, public ::testing::WithParamInterface<std::int64_t> {};

TEST_P(NodesWallClockTest, AWallClockSetForwardOrBackLeavesTheStuckWriteLimitAsItIs) {
  const std::int64_t shift = GetParam();
  Node a("A"), b("B");
  const auto shift_file = a.home() / "wall-shift";
  ASSERT_TRUE(wall_shift::create(shift_file));
  a.daemon().set_env("LD_PRELOAD", QUARN_WALL_SHIFT_LIB);
  a.daemon().set_env(wall_shift::kVar, shift_file.string());
  a.start(relay(), {});
  b.start(relay(), {a.dial_key()});
  FrameClient c(a.socket());
  c.hello();
  ASSERT_NO_FATAL_FAILURE(link_online(c, b));

  ASSERT_NO_FATAL_FAILURE(b.stop());
  const auto stalled = Clock::now();
  stall_link(c, b, 100);
  // By now A's writer waits on a stream B does not read.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(wall_shift::set(shift_file, shift));
  if (shift > 0) {
    auto state = next_state(c, b, 2s);
    ::kill(b.pid(), SIGCONT);
    EXPECT_FALSE(state) << "the link to B ended while its write was held up for 3 s: " << state->body << "\n"
                        << tail(a.log());
    for (std::uint32_t id = 100; id < 108; ++id) {
      auto r = c.wait_for([&](const RawFrame& f) { return reply_id(f) == id; }, 20s);
      ASSERT_TRUE(r) << "chunk " << id << " unanswered\n" << tail(a.log());
      // B's own answer (stall_link's chunks are above MAX_CHUNK), not A's for a lost link.
      EXPECT_EQ(r->doc()["msg"], "chunk exceeds MAX_CHUNK") << r->body;
    }
    EXPECT_FALSE(log_has_line(a, "write timeout")) << tail(a.log());
  } else {
    // Well before the link's other ends (B's silence ends it after some 30 s anyway).
    auto down = next_state(c, b, 22s);
    const auto noticed = Clock::now() - stalled;
    ::kill(b.pid(), SIGCONT);
    ASSERT_TRUE(down) << "the stuck write was never given up\n" << tail(a.log());
    EXPECT_EQ(down->doc()["status"], "connecting") << down->body;
    EXPECT_GE(noticed, 9500ms);
    EXPECT_TRUE(until_online(c, b, 60s)) << tail(a.log());
  }
}

INSTANTIATE_TEST_SUITE_P(Shifts, NodesWallClockTest, ::testing::Values(std::int64_t{3600}, std::int64_t{-3600}),
                         [](const auto& info) { return info.param > 0 ? std::string("forward") : std::string("back"); });

// Scenario: C does not list A. A's dials are refused and the maintain loop backs off about
// 10 s, then 20 s; once C authorises A, the next attempt links.
TEST_F(NodesRedialTest, RefusedLinkBacksOffAndLinksOnceAuthorised) {
  Node a("A"), c3("C");
  a.start(relay(), {});
  c3.start(relay(), {});
  FrameClient c(a.socket());
  c.hello();
  connect(c, c3, 2);

  auto expect_state = [&](std::string_view status, int attempt) {
    auto s = next_state(c, c3, 40s);
    EXPECT_TRUE(s) << "no " << status;
    if (!s) return Clock::now();
    EXPECT_EQ(s->doc()["status"], status) << s->body;
    EXPECT_EQ(s->doc()["attempt"], attempt) << s->body;
    return Clock::now();
  };
  const auto t1 = expect_state("connecting", 1);
  const auto t2 = expect_state("reconnecting", 1);
  EXPECT_GE(t2 - t1, 7500ms);
  EXPECT_LE(t2 - t1, 16s);
  // The second attempt has failed and parked: C admits A from its next connection on.
  ASSERT_TRUE(eventually([&] { return log_has_line(a, "maintain_loop: parking before next redial", "attempt=2"); }, 20s));
  FrameClient on_c(c3.socket());
  on_c.hello();
  on_c.send_json(tags::AuthorizePeer, Json{{"id", 5}, {"op", "authorizePeer"}, {"endpointId", a.dial_key().to_hex()}});
  ASSERT_TRUE(on_c.wait_tag(tags::Ack, 5));
  const auto t3 = expect_state("reconnecting", 2);
  EXPECT_GE(t3 - t2, 15s);
  EXPECT_LE(t3 - t2, 28s);
  auto online = next_state(c, c3, 20s);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->doc()["status"], "online") << online->body;
  EXPECT_EQ(online->doc()["daemonVersion"], "0.8.5");
}

// Scenario: a worker that takes the connection and the stream but never answers Hello. The
// handshake watchdog closes the connection after 10 s with "handshake timeout", the dial
// fails and the node is reported offline.
TEST_F(NodesRedialTest, SilentWorkerIsCutOffByTheHandshakeWatchdog) {
  Node a("A");
  a.start(relay(), {});
  SilentWorker worker(relay());
  auto online = worker.line("online ");
  ASSERT_TRUE(online);
  const std::string id = online->substr(7);
  FrameClient c(a.socket());
  c.hello();
  c.send_json(tags::ConnectNode, Json{{"id", 2}, {"nodeId", id}, {"relayUrl", relay()}, {"insecureRelay", true}});
  ASSERT_TRUE(c.wait_tag(tags::Ack, 2));
  auto connecting = next_state(c, id, 10s);
  ASSERT_TRUE(connecting);
  const auto dialed = Clock::now();
  EXPECT_EQ(connecting->doc()["status"], "connecting");
  EXPECT_TRUE(worker.line("accept ", a.dial_key().to_hex()));

  auto offline = next_state(c, id, 20s);
  ASSERT_TRUE(offline) << tail(a.log());
  const auto took = Clock::now() - dialed;
  EXPECT_EQ(offline->body, fmt::format(R"({{"nodeId":"{}","status":"offline","lastSeen":null,"daemonVersion":null,"system":null}})", id));
  EXPECT_GE(took, 9500ms);
  EXPECT_LE(took, 20s);
  auto closed = worker.line("closed ", "reason=handshake timeout", 5s);
  ASSERT_TRUE(closed);
  EXPECT_NE(closed->find("kind=peer code=0"), std::string::npos) << *closed;
  EXPECT_TRUE(log_has_line(a, "remote handshake error for " + id + ": read HelloOk: "));

  c.send_json(tags::DisconnectNode, Json{{"id", 3}, {"nodeId", id}});
  EXPECT_TRUE(c.wait_tag(tags::Ack, 3));
}

// Scenario: B is killed and started again at once, while nothing is written to it. The new
// B answers the old link's packets with a stateless reset, so A notices well before the
// link's 45 s idle timeout, reports the drop and links again.
TEST_F(NodesRedialTest, NodeRestartedAtOnceIsNoticedBeforeTheIdleTimeout) {
  Node a("A"), b("B");
  a.start(relay(), {});
  b.start(relay(), {a.dial_key()});
  FrameClient c(a.socket());
  c.hello();
  ASSERT_NO_FATAL_FAILURE(link_online(c, b));

  const auto killed = Clock::now();
  b.kill_hard();
  b.restart();
  auto down = next_state(c, b, 60s);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->doc()["status"], "connecting") << down->body;
  EXPECT_EQ(down->doc()["attempt"], 1);
  EXPECT_LT(Clock::now() - killed, 35s) << "noticed only by the idle timeout";
  ASSERT_TRUE(until_online(c, b, 60s));
  const std::string s = uuid::to_string(uuid::new_v4());
  c.send(tags::Spawn, spawn_body(10, s, b.id()));
  ASSERT_TRUE(c.wait_tag(tags::Spawned, 10));
  c.send(tags::Input, input_body(s, "echo back-$((6*7))\r"));
  EXPECT_TRUE(output_has(c, s, "back-42")) << output_of(c, s);
}

}  // namespace
