// The serving side when its client dies mid-request: a linked node killed with kill -9, or
// stopped for good, while it pushes, writes and pulls files, holds a session's writer seat,
// carries mapped connections and follows a file; a local client gone the same way. The
// serving daemon gives back the seat and tells the session's other clients, closes the
// targets' connections, leaves no file but the ones written to, ends up with the threads
// and descriptors it had before, and serves its other clients throughout. Real relay,
// real daemons.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/nodes_support.h"
#include "proto/uuid.h"
#include "support/ports.h"
#include "support/proc_counts.h"
#include "support/relay_process.h"

namespace nodes_client_dead_test {
namespace {

using namespace nodes;
using namespace std::chrono_literals;
using support::proc_entries;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A killed node's link ends on the serving side by the link's 45 s idle timeout at the
// latest; the rest is room for a loaded machine.
constexpr auto kGoneLimit = 75s;

constexpr std::uint8_t kWriteFile = 25;
constexpr std::size_t kChunk = 262144;
constexpr int kChunks = 24;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A target that accepts connections and keeps them, silent unless told to flood them, so
// the test sees whether the serving node closed each one.
class QuietTarget {
 public:
  // On a loopback port, or on a Unix socket when `path` is given.
  explicit QuietTarget(const std::optional<fs::path>& path = std::nullopt) {
    if (path) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un su{};
      su.sun_family = AF_UNIX;
      std::strncpy(su.sun_path, path->c_str(), sizeof su.sun_path - 1);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&su), sizeof su), 0);
      ::listen(fd_, 16);
      target_ = path->string();
    } else {
      std::uint16_t port = 0;
      fd_ = support::listen_loopback(port, 16);
      target_ = fmt::format("127.0.0.1:{}", port);
    }
  }
  ~QuietTarget() {
    for (int fd : held_) ::close(fd);
    ::close(fd_);
  }
  QuietTarget(const QuietTarget&) = delete;
  QuietTarget& operator=(const QuietTarget&) = delete;

  const std::string& target() const { return target_; }
  // Takes the next connection within the limit.
  bool take(std::chrono::milliseconds limit = 15s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    held_.push_back(c);
    return true;
  }
  // Sends toward every taken connection until its buffers are full.
  void flood() {
    const std::string some = e2e::noise(65536, 8);
    for (int fd : held_) {
      while (::send(fd, some.data(), some.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
      }
    }
  }
  // Reads what arrived; true once every taken connection reached its end (or a reset).
  bool all_ended() {
    for (int fd : held_) {
      for (;;) {
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        break;
      }
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::string target_;
  std::vector<int> held_;
};

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Whether a WriterChanged about `session` naming this writer comes within the limit.
bool seat_announced(FrameClient& c, const std::string& session, const Json& writer,
                    std::chrono::milliseconds limit = 15s) {
  return c
      .wait_for([&](const RawFrame& r) {
        if (r.tag != tags::WriterChanged) return false;
        const Json d = r.doc();
        return d["uuid"] == session && d["writer"] == writer;
      }, limit)
      .has_value();
}

Json attach_body(std::uint32_t id, const std::string& session, const std::optional<std::string>& node) {
  Json j{{"id", id}, {"op", "attach"}, {"uuid", session}, {"sinceOffset", 0}, {"cols", 80}, {"rows", 24}};
  if (node) j["nodeId"] = *node;
  return j;
}

// Every request of a client that dies mid-way, all at once on its connection: a large
// push, a large write and a large pull under way, the writer seat taken and input sent.
// `node` names the serving node when the client reaches it through a link.
void start_everything(FrameClient& c, const std::string& session, const std::optional<std::string>& node,
                      const fs::path& dir) {
  const std::string nid = node.value_or("");
  c.send_json(tags::Attach, attach_body(20, session, node));
  ASSERT_TRUE(c.wait_tag(tags::Attached, 20));
  Json take{{"id", 21}, {"uuid", session}};
  if (node) take["nodeId"] = *node;
  c.send_json(tags::TakeWrite, take);
  ASSERT_TRUE(c.wait_tag(tags::Ack, 21));
  c.send(tags::Input, input_body(session, "sleep 1; echo typed-by-the-dead\r"));
  const std::string chunk = noise(kChunk, 5);
  for (int i = 0; i < kChunks; ++i) {
    c.send(tags::PushFile, push_body(100 + i, static_cast<std::uint64_t>(i) * kChunk, (dir / "pushed.bin").string(),
                                     nid, chunk));
  }
  Json write{{"id", 300}, {"path", (dir / "written.txt").string()}, {"contents", std::string(4 << 20, 'w')}};
  if (node) write["nodeId"] = *node;
  c.send_json(kWriteFile, write);
  for (int i = 0; i < kChunks; ++i) {
    Json pull{{"id", 200 + i}, {"path", (dir / "source.bin").string()}, {"offset", i * kChunk}, {"len", kChunk}};
    if (node) pull["nodeId"] = *node;
    c.send_json(tags::PullFile, pull);
  }
}

// Whether the serving node lists the session as running.
bool runs(FrameClient& c, const std::string& session, const std::optional<std::string>& node) {
  static std::uint32_t id = 1000;
  Json list{{"id", ++id}, {"op", "list"}};
  if (node) list["nodeId"] = *node;
  c.send_json(tags::List, list);
  auto r = c.wait_tag(tags::ListReply, id);
  if (!r) return false;
  const Json listed = r->doc();
  for (const auto& s : listed["sessions"]) {
    if (s["uuid"] == session) return s["alive"].get<bool>();
  }
  return false;
}

// A session its client asked for just before it died runs whole, for anyone to end.
void runs_and_ends(FrameClient& c, const std::string& session, const std::optional<std::string>& node,
                   std::uint32_t id) {
  EXPECT_TRUE(e2e::eventually([&] { return runs(c, session, node); }, 15s)) << "not listed running";
  Json kill{{"id", id}, {"op", "kill"}, {"uuid", session}};
  if (node) kill["nodeId"] = *node;
  c.send_json(tags::Kill, kill);
  EXPECT_TRUE(c.wait_tag(tags::Ack, id));
  EXPECT_TRUE(e2e::eventually([&] { return !runs(c, session, node); }, 15s)) << "still running after a kill";
}

// How the client node goes: killed, or stopped for good (its link then times out).
enum class Death { Killed, Stopped };

class NodesClientDeadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quarn-cdead-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
    std::ofstream(dir_ / "source.bin", std::ios::binary) << noise(kChunks * kChunk, 6);
    std::ofstream(dir_ / "followed.txt", std::ios::binary) << "followed\n";
  }
  void TearDown() override {
    if (HasFailure() && b_) {
      ADD_FAILURE() << "B:\n" << log_tail(*b_, 6000);
    }
    c_.reset();
    a_.reset();
    b_.reset();
    cnode_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A linked to B with every request under way, then gone; C, linked to B too, served
  // throughout.
  void die_mid_requests(Death how);

  fs::path dir_;
  std::unique_ptr<Node> a_, b_, cnode_;
  std::optional<FrameClient> c_;
};

void link_to(FrameClient& c, const Node& to, const std::string& relay) {
  c.send_json(tags::ConnectNode, Json{{"id", 2}, {"nodeId", to.id()}, {"relayUrl", relay}, {"insecureRelay", true}});
  ASSERT_TRUE(c.wait_tag(tags::Ack, 2));
  ASSERT_TRUE(c.wait_for([&](const RawFrame& f) { return is_state(f, to, "online"); }, 30s)) << "never online";
}

void NodesClientDeadTest::die_mid_requests(Death how) {
  support::RelayProcess relay(QUARN_RELAY_BIN);
  ASSERT_FALSE(relay.url().empty());
  QuietTarget tcp;
  QuietTarget unix_target(dir_ / "target.sock");
  a_ = std::make_unique<Node>("A");
  b_ = std::make_unique<Node>("B");
  cnode_ = std::make_unique<Node>("C");
  fs::create_directories(b_->daemon().node_root());
  std::ofstream(b_->daemon().node_root() / "quarnd.json", std::ios::binary)
      << Json{{"forwardAllow", {tcp.target(), unix_target.target()}}, {"fileMapAllow", {(dir_ / "followed.txt").string()}}}
             .dump();
  a_->start(relay.url(), {});
  cnode_->start(relay.url(), {});
  b_->start(relay.url(), {a_->dial_key(), cnode_->dial_key()});

  // C, the healthy client node: linked to B, it runs the session and holds its seat.
  c_.emplace(cnode_->socket());
  c_->hello();
  ASSERT_NO_FATAL_FAILURE(link_to(*c_, *b_, relay.url()));
  const std::string session = uuid::to_string(uuid::new_v7());
  c_->send(tags::Spawn, spawn_body(3, session, b_->id()));
  ASSERT_TRUE(c_->wait_tag(tags::Spawned, 3));
  ASSERT_TRUE(output_has(*c_, session, "$") || output_has(*c_, session, "#"));
  // C follows a file of B's too (B's one watcher of the file system serves every follower).
  const fs::path followed = dir_ / "followed.txt";
  const fs::path c_copy = cnode_->home() / "followed.txt";
  const auto mapped = add_mapping(*c_, b_->id(), "file", c_copy.string(), followed.string());
  ASSERT_TRUE(mapped) << mapped.error();
  ASSERT_TRUE(e2e::eventually([&] { return e2e::slurp(c_copy) == "followed\n"; }, 15s));
  // What B holds with C's link, its subscription and the session (and the sampler a
  // listing starts): what it must come back to.
  ASSERT_TRUE(runs(*c_, session, b_->id()));
  std::this_thread::sleep_for(1s);
  const Held before = held_by(b_->pid());

  FrameClient a(a_->socket());
  a.hello();
  ASSERT_NO_FATAL_FAILURE(link_to(a, *b_, relay.url()));
  // A follows a file of B's, and carries connections to both targets.
  const fs::path copy = a_->home() / "followed.txt";
  const auto followed_id = add_mapping(a, b_->id(), "file", copy.string(), followed.string());
  ASSERT_TRUE(followed_id) << followed_id.error();
  ASSERT_TRUE(e2e::eventually([&] { return e2e::slurp(copy) == "followed\n"; }, 15s));
  std::vector<int> conns;
  for (QuietTarget* t : {&tcp, &unix_target}) {
    const std::string local = t == &tcp ? std::to_string(support::free_tcp_port()) : (a_->home() / "map.sock").string();
    const auto id = add_mapping(a, b_->id(), t == &tcp ? "tcp" : "unix", local, t->target());
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(e2e::eventually([&] {
      const int fd = local.starts_with('/') ? support::connect_unix(local)
                                            : support::connect_loopback(static_cast<std::uint16_t>(std::stoi(local)));
      if (fd >= 0) conns.push_back(fd);
      return fd >= 0;
    }));
    ASSERT_TRUE(t->take()) << "the mapped connection never reached " << t->target();
    const std::string some = noise(4096, 7);
    ASSERT_EQ(::send(conns.back(), some.data(), some.size(), MSG_NOSIGNAL), static_cast<ssize_t>(some.size()));
  }
  ASSERT_NO_FATAL_FAILURE(start_everything(a, session, b_->id(), dir_));
  EXPECT_TRUE(seat_announced(*c_, session, Json(kElsewhere))) << "A never took the seat";
  // A session asked for just before the end.
  const std::string last = uuid::to_string(uuid::new_v7());
  a.send(tags::Spawn, spawn_body(40, last, b_->id()));
  ASSERT_TRUE(e2e::eventually([&] { return fs::exists(b_->daemon().node_root() / "sessions" / last); }))
      << "the spawn never reached B";

  if (how == Death::Killed) {
    a_->kill_hard();
  } else {
    // Output and the targets' bytes go on toward the node that takes none.
    a.send(tags::Input, input_body(session, "for i in $(seq 1 100); do echo tick-$i; sleep 0.1; done\r"));
    ASSERT_TRUE(output_has(*c_, session, "tick-1\r\n"));
    // Stopped as B answers a long pull (the file over and over): B's writer is left
    // waiting on the link's flow control.
    for (int i = 0; i < 8 * kChunks; ++i) {
      a.send_json(tags::PullFile, Json{{"id", 500 + i}, {"path", (dir_ / "source.bin").string()},
                                       {"offset", (i % kChunks) * kChunk}, {"len", kChunk}, {"nodeId", b_->id()}});
    }
    ASSERT_TRUE(a.wait_for([](const RawFrame& f) {
      if (f.tag != tags::PullFileReply || f.body.size() < 4) return false;
      const auto* b = reinterpret_cast<const std::uint8_t*>(f.body.data());
      return (std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3]) >= 500;
    }, 30s)) << "the last pull never began";
    ASSERT_NO_FATAL_FAILURE(a_->stop());
    tcp.flood();
    unix_target.flood();
  }
  const auto killed = Clock::now();

  // C is served while B's end of A's link is still there.
  c_->send_json(tags::ListDir, Json{{"id", 30}, {"path", dir_.string()}, {"nodeId", b_->id()}});
  EXPECT_TRUE(c_->wait_tag(tags::ListDirReply, 30, 15s)) << "C's request waited on the dead node";
  if (how == Death::Stopped) {
    EXPECT_TRUE(output_has(*c_, session, "tick-100\r\n", 60s)) << "C's output waited on the dead node";
  }

  EXPECT_TRUE(seat_announced(*c_, session, Json(nullptr), std::chrono::duration_cast<std::chrono::milliseconds>(kGoneLimit)))
      << "the dead node's seat was never given back";
  std::printf("seat given back %.1f s after the end\n", seconds(Clock::now() - killed));
  for (int fd : conns) ::close(fd);
  EXPECT_TRUE(e2e::eventually([&] { return tcp.all_ended() && unix_target.all_ended(); }, 15s))
      << "a target's connection outlived the node that opened it";
  runs_and_ends(*c_, last, b_->id(), 32);
  EXPECT_TRUE(back_to(b_->pid(), before, 20s));
  // A push or write leaves what it wrote under its own name, and nothing else.
  std::set<std::string> names = names_in(dir_);
  names.erase("written.txt");  // when A was gone before it went out
  EXPECT_EQ(names, (std::set<std::string>{"followed.txt", "pushed.bin", "source.bin", "target.sock"}));

  // C takes the seat and types, and its copy follows on.
  c_->send_json(tags::TakeWrite, Json{{"id", 31}, {"uuid", session}, {"nodeId", b_->id()}});
  EXPECT_TRUE(c_->wait_tag(tags::Ack, 31));
  c_->send(tags::Input, input_body(session, "echo still-$((2+3))\r"));
  EXPECT_TRUE(output_has(*c_, session, "still-5"));
  std::ofstream(followed, std::ios::binary | std::ios::app) << "more\n";
  EXPECT_TRUE(e2e::eventually([&] { return e2e::slurp(c_copy) == "followed\nmore\n"; }, 15s));
}

TEST_F(NodesClientDeadTest, ANodeKilledMidRequestsLeavesTheServingNodeAsItWasAndItsOtherClientServed) {
  die_mid_requests(Death::Killed);
}

TEST_F(NodesClientDeadTest, ANodeStoppedMidRequestsLeavesTheServingNodeAsItWasAndItsOtherClientServed) {
  die_mid_requests(Death::Stopped);
}

TEST_F(NodesClientDeadTest, ALocalClientGoneMidRequestsLeavesTheDaemonAsItWasAndTheSeatAnnounced) {
  b_ = std::make_unique<Node>("B");
  support::RelayProcess relay(QUARN_RELAY_BIN);
  ASSERT_FALSE(relay.url().empty());
  b_->start(relay.url(), {});
  c_.emplace(b_->socket());
  c_->hello();
  const std::string session = uuid::to_string(uuid::new_v7());
  c_->send(tags::Spawn, spawn_body(3, session, std::nullopt));
  ASSERT_TRUE(c_->wait_tag(tags::Spawned, 3));
  ASSERT_TRUE(output_has(*c_, session, "$") || output_has(*c_, session, "#"));
  ASSERT_TRUE(runs(*c_, session, std::nullopt));
  std::this_thread::sleep_for(1s);
  const Held before = held_by(b_->pid());

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string last = uuid::to_string(uuid::new_v7());
    {
      FrameClient dying(b_->socket());
      const Json taker = dying.hello()["sinkId"];
      ASSERT_NO_FATAL_FAILURE(start_everything(dying, session, std::nullopt, dir_));
      EXPECT_TRUE(seat_announced(*c_, session, taker));
      dying.send(tags::Spawn, spawn_body(40, last, std::nullopt));
      // The last round goes halfway through a frame's bytes.
      if (round == 2) {
        const std::string cut = std::string("\x00\x04\x00\x01\x1f", 5) + std::string(kChunk / 2, 'x');
        ::send(dying.fd(), cut.data(), cut.size(), MSG_NOSIGNAL);
      }
      // Gone with its replies unread, as a killed process goes.
    }
    const auto gone = Clock::now();
    EXPECT_TRUE(seat_announced(*c_, session, Json(nullptr))) << "the seat was never given back";
    std::printf("seat given back %.1f s after the client went\n", seconds(Clock::now() - gone));
    c_->send_json(tags::ListDir, Json{{"id", 30}, {"path", dir_.string()}});
    EXPECT_TRUE(c_->wait_tag(tags::ListDirReply, 30));
    runs_and_ends(*c_, last, std::nullopt, 32);
    EXPECT_TRUE(back_to(b_->pid(), before, 20s));
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"followed.txt", "pushed.bin", "source.bin", "written.txt"}));
  }
  c_->send_json(tags::TakeWrite, Json{{"id", 31}, {"uuid", session}});
  EXPECT_TRUE(c_->wait_tag(tags::Ack, 31));
  c_->send(tags::Input, input_body(session, "echo still-$((2+3))\r"));
  EXPECT_TRUE(output_has(*c_, session, "still-5"));
}

}  // namespace
}  // namespace nodes_client_dead_test
