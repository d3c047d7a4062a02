// The relay dies under a link that runs through it: killed and started again on its port
// while A's client types into a session on B or pulls, pushes and follows files of B, or
// frozen past the link's idle timeout with requests and a mapped connection in flight. The
// link is relayed only (B's UDP traffic dropped by a firewall table of this test's own, so
// root only). Real relay, real daemons.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/scratch.h"
#include "e2e/nodes_support.h"
#include "e2e/udp_block.h"
#include "proto/uuid.h"
#include "support/child_process.h"
#include "support/echo_servers.h"
#include "support/orphaned_group.h"
#include "support/ports.h"
#include "support/proc_counts.h"

namespace nodes_relay_down_test {
namespace {

using namespace nodes;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::UdpBlock;
using e2e::udp_ports;

// quarn-relay on a port of its own choosing once, so that it can be started again there.
struct Relay {
  std::uint16_t port = support::free_tcp_port();
  support::Child child;
  std::string url;
  bool start() {
    child = support::Child::start(
        {QUARN_RELAY_BIN, "--listen", "127.0.0.1", "--port", std::to_string(port), "--self-signed"}, true);
    url = child.line();
    return url == fmt::format("https://127.0.0.1:{}", port);
  }
  void kill_hard() {
    ::kill(child.pid, SIGKILL);
    child.wait();
  }
  // Returns once every thread has stopped: kill() returns before that, and a relay still
  // running for those moments carries what the test sends next.
  bool freeze() {
    if (::kill(child.pid, SIGSTOP) != 0) return false;
    const auto deadline = Clock::now() + 10s;
    for (;;) {
      int st = 0;
      if (::waitpid(child.pid, &st, WNOHANG | WUNTRACED) == child.pid && WIFSTOPPED(st)) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
  }
  // How the relay ended, if it has ("exit N", "signal N"); "running" while it runs. Reaps it.
  std::string fate() {
    int st = 0;
    if (child.pid <= 0) return "not started";
    if (::waitpid(child.pid, &st, WNOHANG) != child.pid) return "running";
    child.pid = -1;
    child.wait();  // closes its output
    return WIFEXITED(st) ? fmt::format("exit {}", WEXITSTATUS(st)) : fmt::format("signal {}", WTERMSIG(st));
  }
  ~Relay() {
    if (child.pid > 0) {
      ::kill(child.pid, SIGCONT);  // a frozen relay could not take its SIGTERM
      child.stop();
    }
  }
};

// How A reaches B now, as A's PeersStatus tells ("relay", "direct"); empty without an answer.
std::string conn_type(FrameClient& c, const Node& b, std::uint32_t id) {
  c.send_json(tags::PeersStatus, Json{{"id", id}, {"op", "peersStatus"}, {"nodeId", b.id()}});
  auto peers = c.wait_tag(tags::PeersStatusReply, id);
  if (!peers || peers->doc()["peers"].size() != 1) return {};
  return peers->doc()["peers"][0].value("connType", "");
}

// Greets A as c and links it to B through the relay, waiting until B is online; the link
// must be relayed.
void link_relayed(FrameClient& c, Node& a, Node& b, const std::string& relay_url) {
  c.hello();
  c.send_json(tags::ConnectNode, Json{{"id", 2}, {"nodeId", b.id()}, {"relayUrl", relay_url}, {"insecureRelay", true}});
  ASSERT_TRUE(c.wait_tag(tags::Ack, 2));
  ASSERT_TRUE(c.wait_for([&](const RawFrame& f) { return is_state(f, b, "online"); }, 30s)) << a.log();
  EXPECT_EQ(conn_type(c, b, 3), "relay");
}

// Starts A and B on the relay, B admitting A, and blocks B's UDP ports: what A reaches of
// B goes through the relay. The block's why() tells why it could not be made.
UdpBlock start_relayed_only(const Relay& relay, Node& a, Node& b) {
  a.start(relay.url, {});
  b.start(relay.url, {a.dial_key()});
  return UdpBlock(udp_ports(b.pid()));
}

// Reads frames into `seen` until the session's output holds `text` or the limit passes; the
// frames stay kept, so the whole output can be counted afterwards.
bool collect_until(FrameClient& c, const std::string& session, std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (output_of(c, session).find(text) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    c.wait_for([](const RawFrame&) { return false; }, 200ms);
  }
  return true;
}

std::size_t occurrences(const std::string& all, std::string_view text) {
  std::size_t n = 0;
  for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

// Scenario: a relayed-only link from A to B; the relay is killed and started again on its
// port while A's client types into a session on B. Both nodes register again, the link
// outlives the relay's absence (no state change is pushed), what was typed meanwhile
// reaches the session and its output reaches the client once, and the nodes hold the
// threads and descriptors they held before.
TEST(NodesRelayDownTest, RelayKilledAndStartedAgainUnderARelayedLinkLosesNothing) {
  Relay relay;
  ASSERT_TRUE(relay.start()) << relay.url;
  Node a("A"), b("B");
  UdpBlock block = start_relayed_only(relay, a, b);
  if (!block.why().empty()) GTEST_SKIP() << "relayed only: " << block.why();

  FrameClient c(a.socket());
  ASSERT_NO_FATAL_FAILURE(link_relayed(c, a, b, relay.url));

  const std::string s = uuid::to_string(uuid::new_v4());
  auto listed = [&](std::uint32_t id) {
    c.send_json(tags::List, Json{{"id", id}, {"op", "list"}, {"nodeId", b.id()}});
    auto list = c.wait_tag(tags::ListReply, id);
    return list && list->body.find(s) != std::string::npos;
  };
  c.send(tags::Spawn, spawn_body(10, s, b.id()));
  ASSERT_TRUE(c.wait_tag(tags::Spawned, 10));
  c.send(tags::Input, input_body(s, "echo before-$((6*7))\r"));
  ASSERT_TRUE(collect_until(c, s, "before-42", 15s)) << output_of(c, s);
  // A List starts B's usage sampler, which then stays: it is counted before.
  ASSERT_TRUE(listed(20));
  std::erase_if(c.seen, [](const RawFrame& f) { return f.tag == tags::NodeStateChanged; });
  const Held a_before = held_by(a.pid()), b_before = held_by(b.pid());

  relay.kill_hard();
  c.send(tags::Input, input_body(s, "echo during-$((6*7))\r"));
  std::this_thread::sleep_for(2s);  // the relay stays away while both nodes redial it
  ASSERT_TRUE(relay.start()) << "the relay did not start again on port " << relay.port;
  EXPECT_TRUE(collect_until(c, s, "during-42", 30s)) << "typed while the relay was away: " << output_of(c, s);
  c.send(tags::Input, input_body(s, "echo after-$((6*7))\r"));
  EXPECT_TRUE(collect_until(c, s, "after-42", 15s)) << output_of(c, s);

  EXPECT_TRUE(listed(21)) << "B's session after the relay came back";

  const std::string out = output_of(c, s);
  for (const char* line : {"before-42\r", "during-42\r", "after-42\r"}) {
    EXPECT_EQ(occurrences(out, line), 1u) << line << " in " << out;
  }
  for (const auto& f : c.seen) EXPECT_FALSE(is_state(f, b, "connecting") || is_state(f, b, "offline")) << f.body;
  EXPECT_TRUE(back_to(a.pid(), a_before, 10s)) << "A";
  EXPECT_TRUE(back_to(b.pid(), b_before, 10s)) << "B";
}

// What a receive on a connection ends with: the bytes, "eof", "reset" or "timeout".
std::string recv_once(int fd, std::chrono::seconds limit) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
  if (n == 0) return "eof";
  return errno == ECONNRESET ? "reset" : "timeout";
}

// Scenario: the relay of a relayed-only link is frozen (SIGSTOP) for longer than the
// link's 45 s idle timeout while a List waits for B and a TCP mapping carries a
// connection. The List is answered with an error, the mapped connection is reset rather
// than ended as if complete, and once the relay runs again A links anew, the mapping
// carries a new connection and A holds the threads and descriptors it held before.
TEST(NodesRelayDownTest, RelayFrozenPastTheIdleTimeoutFailsWhatWasInFlightAndTheLinkComesBack) {
  Relay relay;
  ASSERT_TRUE(relay.start()) << relay.url;
  const scratch::Dir scratch_dir;
  const std::filesystem::path& dir = scratch_dir.path();
  support::EchoServers echo(dir / "echo.sock");
  Node a("A"), b("B");
  std::filesystem::create_directories(b.daemon().node_root());
  std::ofstream(b.daemon().node_root() / "quarnd.json") << Json{{"forwardAllow", {echo.tcp_target()}}}.dump();
  UdpBlock block = start_relayed_only(relay, a, b);
  if (!block.why().empty()) GTEST_SKIP() << "relayed only: " << block.why();

  FrameClient c(a.socket());
  ASSERT_NO_FATAL_FAILURE(link_relayed(c, a, b, relay.url));
  const std::uint16_t port = support::free_tcp_port();
  c.send_json(39, Json{{"kind", "tcp"}, {"local", std::to_string(port)}, {"remote", echo.tcp_target()}, {"nodeId", b.id()},
                       {"mode", "ro"}});
  auto added = c.wait_for([](const RawFrame& f) { return f.tag == tags::Ack || f.tag == tags::Error; });
  ASSERT_TRUE(added && added->tag == tags::Ack) << (added ? added->body : "no answer");
  auto round_trip = [&](std::string_view text) {
    const int fd = support::connect_loopback(port);
    if (fd < 0) return std::string("not accepted");
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string back = recv_once(fd, 5s);
    ::close(fd);
    return back;
  };
  ASSERT_TRUE(e2e::eventually([&] { return round_trip("warm") == "warm"; }, 15s));
  c.send_json(tags::List, Json{{"id", 3}, {"op", "list"}, {"nodeId", b.id()}});
  ASSERT_TRUE(c.wait_tag(tags::ListReply, 3));
  // What a carried connection leaves on A is back once it closes.
  const Held a_before = held_by(a.pid());

  const int carried = support::connect_loopback(port);
  ASSERT_GE(carried, 0);
  ::send(carried, "hello", 5, MSG_NOSIGNAL);
  ASSERT_EQ(recv_once(carried, 10s), "hello");
  c.seen.clear();

  EXPECT_EQ(conn_type(c, b, 4), "relay");
  ASSERT_TRUE(relay.freeze());
  const auto frozen = Clock::now();
  c.send_json(tags::List, Json{{"id", 10}, {"op", "list"}, {"nodeId", b.id()}});
  ::send(carried, "during", 6, MSG_NOSIGNAL);
  auto failed = c.wait_for(
      [](const RawFrame& f) { return (f.tag == tags::ListReply || f.tag == tags::Error) && f.doc()["id"] == 10; }, 70s);
  const std::string ended = recv_once(carried, 20s);
  ::close(carried);
  const auto took = Clock::now() - frozen;
  ::kill(relay.child.pid, SIGCONT);
  ASSERT_TRUE(failed) << "the List was never answered";
  EXPECT_EQ(failed->body, R"({"id":10,"code":"remote_dispatch","msg":"remote node went offline before answering"})");
  EXPECT_EQ(ended, "reset") << "the mapped connection of a link gone must not end as if complete";
  EXPECT_GE(took, 40s) << "the link outlives a relay silent for less than its idle timeout";

  ASSERT_TRUE(c.wait_for([&](const RawFrame& f) { return is_state(f, b, "online"); }, 60s))
      << "relay: " << relay.fate() << "\n" << a.log();
  EXPECT_TRUE(e2e::eventually([&] { return round_trip("again") == "again"; }, 15s));
  c.send_json(tags::List, Json{{"id", 11}, {"op", "list"}, {"nodeId", b.id()}});
  EXPECT_TRUE(c.wait_tag(tags::ListReply, 11));
  EXPECT_TRUE(back_to(a.pid(), a_before, 10s)) << "A";
}

// Scenario: the process group the tests run in is orphaned while the relay is frozen, as
// when the shell that started them exits mid-run. The kernel hangs up (SIGHUP) the stopped
// members of such a group; the relay, in a group of its own, stays frozen and serves once
// thawed. Here a leader process forms the group and a runner in it starts and freezes the
// relay; the group is orphaned when the leader exits.
TEST(NodesRelayDownTest, AFrozenRelayOutlivesTheOrphaningOfTheTestsProcessGroup) {
  const std::string what = support::after_orphaning([](const std::function<void()>& frozen) -> std::string {
    Relay relay;
    if (!relay.start() || !relay.freeze()) return "the relay did not start or stop";
    frozen();
    std::string fate;
    // The kernel's SIGCONT ends the stop at once; its SIGHUP kills a little later.
    if (support::process_state(relay.child.pid) == 'T') {
      fate = relay.fate();
    } else {
      e2e::eventually([&] { return (fate = relay.fate()) != "running"; }, 5s);
      fate = "thawed by the kernel, then " + fate;
    }
    if (fate == "running") {
      ::kill(relay.child.pid, SIGCONT);
      const int fd = support::connect_loopback(relay.port);
      if (fd < 0) fate = "not listening once thawed";
      ::close(fd);
    }
    return fate;
  });
  EXPECT_EQ(what, "running") << "what became of the frozen relay";
}

constexpr std::size_t kChunk = 256 << 10;  // the largest chunk a push or pull carries
constexpr std::size_t kChunks = 24;        // 6 MiB files
constexpr std::size_t kWindow = 4;         // chunks in flight per transfer

// One whole-file transfer by a client of A, chunk by chunk with kWindow chunks in flight
// and a short pause between sends, as a client paced by its disk would. A chunk answered
// with an error is asked again; every answer and every byte is checked.
class Transfer {
 public:
  enum class Kind { Pull, Push };
  Transfer(Kind kind, const Node& a, const Node& b, std::filesystem::path path, std::string bytes)
      : kind_(kind), a_(a), b_(b), path_(std::move(path)), bytes_(std::move(bytes)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Transfer() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::size_t done() const { return done_; }
  // Hangs, wrong bytes and the answers of failed chunks, once joined.
  const std::vector<std::string>& faults() const { return faults_; }
  const std::vector<std::string>& errors() const { return errors_; }
  const std::string& pulled() const { return got_; }

 private:
  void run() {
    FrameClient c(a_.socket());
    c.hello();
    const std::size_t chunks = bytes_.size() / kChunk;
    got_.assign(bytes_.size(), '\0');
    std::deque<std::size_t> todo;
    for (std::size_t i = 0; i < chunks; ++i) todo.push_back(i);
    std::map<std::uint32_t, std::size_t> in_flight;  // id -> chunk
    std::uint32_t next_id = kind_ == Kind::Pull ? 1000 : 5000;
    bool created = kind_ == Kind::Pull;
    while (!todo.empty() || !in_flight.empty()) {
      // The first chunk of a push goes alone: it creates the file the others write into.
      const std::size_t room = created ? kWindow : 1;
      while (!todo.empty() && in_flight.size() < room) {
        const std::size_t chunk = todo.front();
        todo.pop_front();
        if (kind_ == Kind::Pull) {
          c.send_json(tags::PullFile, Json{{"id", next_id}, {"op", "pullFile"}, {"path", path_.string()},
                                           {"offset", chunk * kChunk}, {"len", kChunk}, {"nodeId", b_.id()}});
        } else {
          c.send(tags::PushFile, push_body(next_id, chunk * kChunk, path_.string(), b_.id(),
                                           std::string_view(bytes_).substr(chunk * kChunk, kChunk)));
        }
        in_flight.emplace(next_id++, chunk);
        std::this_thread::sleep_for(40ms);
      }
      auto f = c.wait_for([&](const RawFrame& fr) {
        auto id = reply_id(fr);
        return id && in_flight.contains(*id) &&
               (fr.tag == tags::PullFileReply || fr.tag == tags::PushFileReply || fr.tag == tags::Error);
      }, 50s);
      if (!f) return faults_.push_back(fmt::format("{} chunks never answered", in_flight.size()));
      const auto it = in_flight.find(*reply_id(*f));
      const std::size_t chunk = it->second;
      in_flight.erase(it);
      if (f->tag == tags::Error) {
        errors_.push_back(f->body);
        if (errors_.size() > 40) return faults_.push_back("gave up after 40 failed chunks");
        todo.push_back(chunk);
        std::this_thread::sleep_for(200ms);
        continue;
      }
      if (kind_ == Kind::Pull) {
        const std::string_view data = std::string_view(f->body).substr(5);
        if (data != std::string_view(bytes_).substr(chunk * kChunk, kChunk)) {
          faults_.push_back(fmt::format("chunk {} came with {} other bytes", chunk, data.size()));
        }
        got_.replace(chunk * kChunk, data.size(), data);
      }
      created = true;
      ++done_;
    }
  }

  const Kind kind_;
  const Node& a_;
  const Node& b_;
  const std::filesystem::path path_;
  const std::string bytes_;
  std::atomic<std::size_t> done_{0};
  std::vector<std::string> faults_, errors_;  // the transfer's thread only, until joined
  std::string got_;
  std::thread thread_;
};

// Scenario: a relayed-only link from A to B. A's clients pull a 6 MiB file of B and push
// one to B, chunks in flight, and A follows a file of B through a subscribed file map, when
// the relay is killed and started again on its port 3 s later; B's followed file is
// replaced meanwhile. Both transfers finish with the source's bytes and no chunk fails, A's
// copy comes to B's new version and never holds a mix, and both nodes hold the threads and
// descriptors they held before.
TEST(NodesRelayDownTest, RelayKilledAndStartedAgainUnderAPullAPushAndAFollowedFileLosesNoByte) {
  Relay relay;
  ASSERT_TRUE(relay.start()) << relay.url;
  const scratch::Dir scratch_dir;
  const std::filesystem::path& dir = scratch_dir.path();
  const std::filesystem::path source = dir / "source.bin", pushed = dir / "pushed.bin", followed = dir / "followed.bin";
  const std::string source_bytes = noise(kChunks * kChunk, 7), push_bytes = noise(kChunks * kChunk, 8);
  std::ofstream(source, std::ios::binary) << source_bytes;
  std::ofstream(followed, std::ios::binary) << followed_version(0);
  Node a("A"), b("B");
  std::filesystem::create_directories(b.daemon().node_root());
  std::ofstream(b.daemon().node_root() / "quarnd.json") << Json{{"fileMapAllow", {followed.string()}}}.dump();
  UdpBlock block = start_relayed_only(relay, a, b);
  if (!block.why().empty()) GTEST_SKIP() << "relayed only: " << block.why();

  FrameClient c(a.socket());
  ASSERT_NO_FATAL_FAILURE(link_relayed(c, a, b, relay.url));
  const std::filesystem::path copy = a.home() / "copy.bin";
  c.send_json(39, Json{{"kind", "file"}, {"local", copy.string()}, {"remote", followed.string()}, {"nodeId", b.id()},
                       {"mode", "ro"}});
  auto added = c.wait_for([](const RawFrame& f) { return f.tag == tags::Ack || f.tag == tags::Error; });
  ASSERT_TRUE(added && added->tag == tags::Ack) << (added ? added->body : "no answer");
  ASSERT_TRUE(e2e::eventually([&] { return e2e::slurp(copy) == followed_version(0); }, 15s)) << "the copy never came";
  // A transfer of each kind once, so that what the nodes keep for good is counted before.
  {
    Transfer warm_pull(Transfer::Kind::Pull, a, b, source, source_bytes.substr(0, 2 * kWindow * kChunk));
    Transfer warm_push(Transfer::Kind::Push, a, b, dir / "warm.bin", push_bytes.substr(0, 2 * kWindow * kChunk));
  }
  std::this_thread::sleep_for(1s);
  const Held a_before = held_by(a.pid()), b_before = held_by(b.pid());
  c.seen.clear();

  // A's copy is checked all along: only ever a whole version.
  std::atomic<bool> watching = true;
  std::vector<std::string> cut;
  std::thread watcher([&] {
    while (watching) {
      const std::string got = e2e::slurp(copy);
      if (got != followed_version(0) && got != followed_version(1)) cut.push_back(fmt::format("{} bytes", got.size()));
      std::this_thread::sleep_for(20ms);
    }
  });
  Transfer pull(Transfer::Kind::Pull, a, b, source, source_bytes);
  Transfer push(Transfer::Kind::Push, a, b, pushed, push_bytes);
  ASSERT_TRUE(e2e::eventually([&] { return pull.done() >= 3 && push.done() >= 3; }, 20s));

  const auto away = Clock::now();
  relay.kill_hard();
  const std::size_t pulled_at_outage = pull.done(), pushed_at_outage = push.done();
  {
    const std::filesystem::path tmp = followed.string() + ".new";
    std::ofstream(tmp, std::ios::binary) << followed_version(1);
    std::filesystem::rename(tmp, followed);
  }
  std::this_thread::sleep_for(3s);  // the relay stays away while both nodes redial it
  ASSERT_TRUE(relay.start()) << "the relay did not start again on port " << relay.port;
  pull.join();
  push.join();
  const auto finished = Clock::now();
  EXPECT_TRUE(e2e::eventually([&] { return e2e::slurp(copy) == followed_version(1); }, 30s))
      << "A's copy did not follow: " << e2e::slurp(copy).size() << " bytes";
  watching = false;
  watcher.join();

  std::printf("pull %zu/%zu and push %zu/%zu chunks done at the kill; all done %.1f s after it\n", pulled_at_outage,
              kChunks, pushed_at_outage, kChunks, std::chrono::duration<double>(finished - away).count());
  EXPECT_TRUE(pull.errors().empty()) << fmt::format("{}", fmt::join(pull.errors(), "\n"));
  EXPECT_TRUE(push.errors().empty()) << fmt::format("{}", fmt::join(push.errors(), "\n"));
  EXPECT_TRUE(pull.faults().empty()) << fmt::format("{}", fmt::join(pull.faults(), "\n"));
  EXPECT_TRUE(push.faults().empty()) << fmt::format("{}", fmt::join(push.faults(), "\n"));
  EXPECT_TRUE(pull.pulled() == source_bytes) << "the pulled file differs from B's";
  EXPECT_TRUE(e2e::slurp(pushed) == push_bytes) << "the pushed file on B differs: " << e2e::slurp(pushed).size()
                                                << " bytes";
  EXPECT_TRUE(cut.empty()) << "A's copy held a cut version: " << fmt::format("{}", fmt::join(cut, ", "));
  for (const auto& f : c.seen) EXPECT_FALSE(is_state(f, b, "offline")) << f.body;
  EXPECT_TRUE(back_to(a.pid(), a_before, 10s)) << "A";
  EXPECT_TRUE(back_to(b.pid(), b_before, 10s)) << "B";
}

}  // namespace
}  // namespace nodes_relay_down_test
