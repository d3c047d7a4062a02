// Mappings between real daemons linked through a loopback relay: TCP and Unix-socket
// mappings onto echo servers behind the far node, file mappings that follow a far file,
// their state pushes, restarts of either side, and `quarnd map` run as the client.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/nodes_support.h"
#include "p2p/transport.h"
#include "proto/io_error.h"
#include "support/relay_process.h"
#include "support/ports.h"
#include "support/proc_counts.h"
#include "support/soft_limit.h"
#include "support/echo_servers.h"

namespace mappings_test {
namespace {

using namespace nodes;
using e2e::slurp;
using namespace std::chrono_literals;
using support::send_all;
namespace fs = std::filesystem;

constexpr std::uint8_t kMapAdd = 39, kMapList = 40, kMapRemove = 41, kMapSetEnabled = 44, kMapListReply = 160,
                       kMappingStateChanged = 161;

bool accepts(const std::string& local) {
  int s = support::dial_local(local);
  if (s < 0) return false;
  ::close(s);
  return true;
}

// Reads until the far side closes (or 30 s pass without a byte).
std::string read_to_end(int fd) {
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string in;
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return in;
    in.append(buf.data(), static_cast<std::size_t>(n));
  }
}

// Sends `out` on an open connection and half-closes it while reading everything back.
std::string finish(int fd, const std::string& out) {
  std::thread sender([&] {
    send_all(fd, out);
    ::shutdown(fd, SHUT_WR);
  });
  std::string in = read_to_end(fd);
  sender.join();
  ::close(fd);
  return in;
}

// One connection through a mapping: what came back for `out`.
std::string round_trip(const std::string& local, const std::string& out) {
  int fd = support::dial_local(local);
  if (fd < 0) return "<not accepted>";
  return finish(fd, out);
}

std::string echoed(const std::string& out) { return out + std::string(support::EchoServers::kTrailer); }

void put(const fs::path& p, std::string_view text, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream(p, std::ios::binary | mode) << text;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string state_body(const std::string& id, std::string_view status, std::uint32_t conns, bool online) {
  return fmt::format(R"({{"id":"{}","status":"{}","activeConns":{},"nodeOnline":{}}})", id, status, conns, online);
}

// Waits for this exact MappingStateChanged; names the pushes seen instead when none came.
testing::AssertionResult pushed(FrameClient& c, const std::string& id, std::string_view status, std::uint32_t conns,
                                bool online, std::chrono::milliseconds limit = 15s) {
  const std::string want = state_body(id, status, conns, online);
  if (c.wait_for([&](const RawFrame& f) { return f.tag == kMappingStateChanged && f.body == want; }, limit)) {
    return testing::AssertionSuccess();
  }
  auto r = testing::AssertionFailure() << "no push " << want << "; seen:";
  for (const auto& f : c.seen) {
    if (f.tag == kMappingStateChanged || f.tag == tags::NodeStateChanged) r << "\n  " << f.body;
  }
  return r;
}

bool node_state(const RawFrame& f, const Node& n, std::string_view status) {
  if (f.tag != tags::NodeStateChanged) return false;
  auto d = f.doc();
  return d["nodeId"] == n.id() && d["status"] == status;
}

// Links `from` to `to` through the relay and waits until it is online.
void link(FrameClient& c, const Node& to, const std::string& relay) {
  c.send_json(tags::ConnectNode, Json{{"id", 2}, {"nodeId", to.id()}, {"relayUrl", relay}, {"insecureRelay", true}});
  ASSERT_TRUE(c.wait_tag(tags::Ack, 2));
  ASSERT_TRUE(c.wait_for([&](const RawFrame& f) { return node_state(f, to, "online"); }, 30s)) << "never online";
}

// A and B on the relay, B admitting A with `config` as its settings (by default allowing
// any target); A's client, linked to B.
std::unique_ptr<FrameClient> forwarding_pair(Node& a, Node& b, const std::string& relay,
                                             std::string_view config = R"({"forwardAllowAny": true})") {
  fs::create_directories(b.daemon().node_root());
  put(b.daemon().node_root() / "quarnd.json", config);
  a.start(relay, {});
  b.start(relay, {a.dial_key()});
  auto c = std::make_unique<FrameClient>(a.socket());
  c->hello();
  link(*c, b, relay);
  return c;
}

// The table the daemon lists.
Json listed(FrameClient& c) {
  c.send(kMapList, "");
  auto f = c.wait_tag(kMapListReply);
  return f ? f->doc()["mappings"] : Json();
}

// Adds a mapping and returns its id (empty when refused).
std::string add(FrameClient& c, const Node& node, std::string_view kind, const std::string& local,
                const std::string& remote) {
  c.send_json(kMapAdd, Json{{"kind", kind}, {"local", local}, {"remote", remote}, {"nodeId", node.id()}, {"mode", "ro"}});
  auto ack = c.wait_for([](const RawFrame& f) { return f.tag == tags::Ack || f.tag == tags::Error; });
  EXPECT_TRUE(ack && ack->tag == tags::Ack && ack->body == R"({"id":0,"ok":true})") << (ack ? ack->body : "no answer");
  for (const auto& m : listed(c)) {
    if (m["local"] == local) return m["id"];
  }
  return "";
}

// The answer to one mapping request: the Ack's or the error's body.
std::string answer(FrameClient& c, std::uint8_t tag, const Json& body) {
  c.send_json(tag, body);
  auto f = c.wait_for([](const RawFrame& f) { return f.tag == tags::Ack || f.tag == tags::Error; });
  return f ? f->body : "<no answer>";
}

std::string set_enabled(FrameClient& c, const std::string& id, bool on) {
  return answer(c, kMapSetEnabled, Json{{"id", id}, {"enabled", on}});
}

constexpr std::string_view kAck = R"({"id":0,"ok":true})";

// Node B serves the echo servers and the files under `files_` as its quarnd.json lists
// them; A is linked to it once for the whole suite and each test starts with an empty
// table on A.
class MappingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    relay_ = std::make_unique<support::RelayProcess>(QUARN_RELAY_BIN);
    char tmpl[] = "/tmp/quarn-map-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    files_ = tmpl;
    echo_ = std::make_unique<support::EchoServers>(files_ / "echo.sock");
    a_ = std::make_unique<Node>("A");
    b_ = std::make_unique<Node>("B");
    fs::create_directories(b_->daemon().node_root());
    put(b_->daemon().node_root() / "quarnd.json",
        Json{{"forwardAllow", {echo_->tcp_target(), echo_->unix_target()}},
             {"fileMapAllow", {far("follow.txt").string(), far("toggle.txt").string(), far("cli.txt").string()}}}
            .dump());
    a_->start(relay(), {});
    b_->start(relay(), {a_->dial_key()});
    linker_ = std::make_unique<FrameClient>(a_->socket());
    linker_->hello();
    link(*linker_, *b_, relay());
  }
  static void TearDownTestSuite() {
    linker_.reset();
    a_.reset();
    b_.reset();
    echo_.reset();
    relay_.reset();
    std::error_code ec;
    fs::remove_all(files_, ec);
  }

  void SetUp() override {
    ASSERT_FALSE(linker_ == nullptr || HasFatalFailure());
    c_.emplace(a_->socket());
    c_->hello();
    for (const auto& m : listed(*c_)) EXPECT_EQ(answer(*c_, kMapRemove, Json{{"id", m["id"]}}), kAck);
  }
  void TearDown() override {
    if (HasFailure()) {
      ADD_FAILURE() << "A:\n" << log_tail(*a_, 4000) << "\nB:\n" << log_tail(*b_, 3000);
    }
  }

  static const std::string& relay() { return relay_->url(); }
  static fs::path far(std::string_view name) { return files_ / name; }

  static inline std::unique_ptr<support::RelayProcess> relay_;
  static inline fs::path files_;
  static inline std::unique_ptr<support::EchoServers> echo_;
  static inline std::unique_ptr<Node> a_, b_;
  static inline std::unique_ptr<FrameClient> linker_;
  std::optional<FrameClient> c_;
};

TEST_F(MappingsTest, TcpAndUnixMappingsCarryExactBytesBothWaysAcrossHalfCloseAndManyClients) {
  struct Row {
    std::string kind, local, remote;
    std::size_t big, each;
  };
  const std::vector<Row> rows{
      {"tcp", std::to_string(support::free_tcp_port()), echo_->tcp_target(), 10u << 20, 256u << 10},
      {"unix", (a_->home() / "mapped.sock").string(), echo_->unix_target(), 3u << 20, 64u << 10},
  };
  constexpr int kClients = 16;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kind);
    FrameClient& c = *c_;
    const std::string id = add(c, *b_, r.kind, r.local, r.remote);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(pushed(c, id, "bound", 0, true));

    const std::string big = noise(r.big, 1);
    EXPECT_TRUE(round_trip(r.local, big) == echoed(big)) << "a large transfer both ways, then the trailer";
    // The carried connection is counted while it lasts.
    EXPECT_TRUE(pushed(c, id, "bound", 1, true));
    EXPECT_TRUE(pushed(c, id, "bound", 0, true));

    // Every client proves its tunnel with a ping before any sends the rest, so all of
    // them are carried at once.
    std::barrier all_up(kClients);
    std::atomic<int> exact{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        int fd = support::dial_local(r.local);
        const std::string ping = fmt::format("ping {}", i);
        bool up = fd >= 0 && send_all(fd, ping);
        std::string got(ping.size(), '\0');
        up = up && ::recv(fd, got.data(), got.size(), MSG_WAITALL) == static_cast<ssize_t>(got.size()) && got == ping;
        all_up.arrive_and_wait();
        if (!up) {
          if (fd >= 0) ::close(fd);
          return;
        }
        const std::string data = noise(r.each + static_cast<std::size_t>(i), static_cast<std::uint32_t>(i + 2));
        if (finish(fd, data) == echoed(data)) ++exact;
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(exact.load(), kClients);
    EXPECT_TRUE(pushed(c, id, "bound", kClients, true));
    c.seen.clear();
    EXPECT_TRUE(pushed(c, id, "bound", 0, true)) << "the count comes back down";
  }
}

TEST_F(MappingsTest, FileMappingFollowsAppendsRewritesAndRenamesThroughATemporaryOfItsOwn) {
  FrameClient& c = *c_;
  const fs::path remote = far("follow.txt");
  put(remote, "one\n");
  const fs::path dir = a_->home() / "copies";
  fs::create_directories(dir);
  const fs::path copy = dir / "follow.txt";
  put(dir / "follow.txt.tmp", "unrelated");

  const std::string id = add(c, *b_, "file", copy.string(), remote.string());
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(pushed(c, id, "binding", 0, true));
  EXPECT_TRUE(pushed(c, id, "bound", 0, true));
  auto holds = [&](const std::string& text) { return eventually([&] { return slurp(copy) == text; }, 15s); };
  EXPECT_TRUE(holds("one\n"));

  put(remote, "two\n", std::ios::app);
  EXPECT_TRUE(holds("one\ntwo\n")) << "append";
  {
    // Rewritten in place: the same file, shorter.
    std::fstream f(remote, std::ios::binary | std::ios::in | std::ios::out);
    f << "ONE";
  }
  EXPECT_TRUE(holds("ONE\ntwo\n")) << "in-place write";
  put(remote, "short", std::ios::trunc);
  EXPECT_TRUE(holds("short")) << "truncated rewrite";
  // A new version renamed over the file, of exactly two pieces.
  const std::string whole = noise(2 * 262144, 9);
  put(far("follow.new"), whole);
  fs::rename(far("follow.new"), remote);
  EXPECT_TRUE(eventually([&] { return slurp(copy) == whole; }, 15s)) << "rename over";

  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"follow.txt", "follow.txt.tmp"})) << "a temporary was left";
  EXPECT_EQ(slurp(dir / "follow.txt.tmp"), "unrelated");

  // Removed: the copy stays and follows no more.
  EXPECT_EQ(answer(c, kMapRemove, Json{{"id", id}}), kAck);
  EXPECT_TRUE(slurp(copy) == whole);
}

// A's clients while A has no descriptor left: each is closed at once, where it used to
// wait in the listen backlog until a descriptor freed; then the mapping carries again.
TEST_F(MappingsTest, ClientsOfAMappingOnANodeOutOfDescriptorsAreClosedAtOnce) {
  FrameClient& c = *c_;
  struct Row {
    std::string kind, local, remote;
  };
  const std::vector<Row> rows{{"tcp", std::to_string(support::free_tcp_port()), echo_->tcp_target()},
                              {"unix", (a_->home() / "short.sock").string(), echo_->unix_target()}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kind);
    const std::string id = add(c, *b_, r.kind, r.local, r.remote);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(pushed(c, id, "bound", 0, true));
    ASSERT_EQ(round_trip(r.local, "warm"), echoed("warm"));
    {
      support::SoftLimit nofile(a_->pid(), RLIMIT_NOFILE, support::limit_leaving(a_->pid(), 0));
      for (int i = 0; i < 3; ++i) {
        const int fd = support::dial_local(r.local);
        ASSERT_GE(fd, 0) << "the backlog takes the connection";
        timeval tv{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char b;
        const ssize_t n = ::recv(fd, &b, 1, 0);
        const int err = errno;
        ::close(fd);
        EXPECT_TRUE(n == 0 || (n < 0 && err == ECONNRESET)) << i << ": " << (n < 0 ? io_error::os_text(err) : "data");
      }
    }
    EXPECT_EQ(round_trip(r.local, "again"), echoed("again"));
    EXPECT_EQ(answer(c, kMapRemove, Json{{"id", id}}), kAck);
  }
}

TEST_F(MappingsTest, DisableEnableAndRemovePushTheirStatesAndListenersRebindAtOnce) {
  FrameClient& c = *c_;
  struct Row {
    std::string kind, local, remote;
  };
  const std::vector<Row> rows{{"tcp", std::to_string(support::free_tcp_port()), echo_->tcp_target()},
                              {"unix", (a_->home() / "toggle.sock").string(), echo_->unix_target()}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kind);
    const std::string id = add(c, *b_, r.kind, r.local, r.remote);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(pushed(c, id, "bound", 0, true));

    EXPECT_EQ(set_enabled(c, id, false), kAck);
    EXPECT_TRUE(pushed(c, id, "disabled", 0, true));
    EXPECT_TRUE(eventually([&] { return !accepts(r.local); }, 5s)) << "still listening";
    if (r.kind == "unix") {
      EXPECT_TRUE(eventually([&] { return !fs::exists(fs::symlink_status(r.local)); }, 5s)) << "socket file left";
    }
    EXPECT_EQ(listed(c)[0]["enabled"], false);

    // Enabled again: it listens as soon as the request is answered.
    EXPECT_EQ(set_enabled(c, id, true), kAck);
    EXPECT_EQ(round_trip(r.local, "again"), echoed("again"));
    EXPECT_TRUE(pushed(c, id, "bound", 0, true));
    // Off and on with no pause: the new listener waits for the old one's clean-up.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(set_enabled(c, id, false), kAck);
      EXPECT_EQ(set_enabled(c, id, true), kAck);
      EXPECT_EQ(round_trip(r.local, "flip"), echoed("flip")) << i;
    }

    EXPECT_EQ(answer(c, kMapRemove, Json{{"id", id}}), kAck);
    EXPECT_TRUE(listed(c).empty());
    EXPECT_TRUE(eventually([&] { return !accepts(r.local); }, 5s)) << "still listening after remove";
    EXPECT_EQ(slurp(a_->daemon().node_root() / "mapping.json"), "[]");
  }

  // A file mapping: disabled, then started again with a new subscription.
  put(far("toggle.txt"), "v1");
  const fs::path copy = a_->home() / "toggle.txt";
  const std::string id = add(c, *b_, "file", copy.string(), far("toggle.txt").string());
  EXPECT_TRUE(pushed(c, id, "bound", 0, true));
  EXPECT_EQ(set_enabled(c, id, false), kAck);
  EXPECT_TRUE(pushed(c, id, "disabled", 0, true));
  put(far("toggle.txt"), "v2");
  EXPECT_EQ(set_enabled(c, id, true), kAck);
  EXPECT_TRUE(pushed(c, id, "binding", 0, true));
  EXPECT_TRUE(pushed(c, id, "bound", 0, true));
  EXPECT_TRUE(eventually([&] { return slurp(copy) == "v2"; }, 15s));

  const std::string unknown = R"({"id":0,"code":"mapping","msg":"no mapping with id nope"})";
  EXPECT_EQ(set_enabled(c, "nope", true), unknown);
  EXPECT_EQ(answer(c, kMapRemove, Json{{"id", "nope"}}), unknown);
}

// Runs the built quarnd as a client of A; its exit status, standard output and error.
struct Outcome {
  int status = -1;
  std::string out, err;
};

Outcome run_quarnd(const Node& node, const std::vector<std::string>& args) {
  static std::atomic<int> runs{0};
  const int n = runs++;
  const fs::path out = node.home() / fmt::format("cli-out-{}", n), err = node.home() / fmt::format("cli-err-{}", n);
  std::vector<std::string> env{"HOME=" + node.home().string()};
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("HOME=") && !v.starts_with("QUARN_")) env.emplace_back(v);
  }
  std::vector<std::string> argv_s{QUARND_BIN, "--root", (node.home() / "root").string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), 1);
    ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int st = 0;
  if (!eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 20s)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    ADD_FAILURE() << "quarnd did not end";
  }
  return Outcome{WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(out), slurp(err)};
}

TEST_F(MappingsTest, MapCommandAddsListsAndRemovesMappingsThatCarryTraffic) {
  FrameClient& c = *c_;
  const std::string node = b_->id();
  const std::string port = std::to_string(support::free_tcp_port());
  Outcome tcp = run_quarnd(*a_, {"map", "add", "--local", port, "--remote", echo_->tcp_target(), "--node", node,
                                 "--name", "echo"});
  EXPECT_EQ(tcp.status, 0);
  EXPECT_EQ(tcp.out, "");
  EXPECT_EQ(tcp.err, fmt::format("quarnd: mapping added - \"echo\" tcp {} \u2192 {} on node {}\n", port,
                                 echo_->tcp_target(), node));
  EXPECT_EQ(round_trip(port, "through the command"), echoed("through the command"));

  put(far("cli.txt"), "followed");
  const fs::path copy = a_->home() / "cli-copy.txt";
  Outcome file = run_quarnd(*a_, {"map", "add", "--kind", "file", "--local", copy.string(), "--remote",
                                  far("cli.txt").string(), "--node", node});
  EXPECT_EQ(file.status, 0);
  EXPECT_EQ(file.err, fmt::format("quarnd: mapping added - file {} \u2192 {} on node {}\n", copy.string(),
                                  far("cli.txt").string(), node));
  EXPECT_TRUE(eventually([&] { return slurp(copy) == "followed"; }, 15s));

  const Json table = listed(c);
  ASSERT_EQ(table.size(), 2u);
  const std::string tcp_id = table[0]["id"], file_id = table[1]["id"];
  EXPECT_EQ(set_enabled(c, file_id, false), kAck);

  auto short_of = [](const std::string& id) { return id.substr(0, 8) + "\u2026" + id.substr(id.size() - 8); };
  auto row = [](std::string id, std::string kind, std::string local, std::string remote, std::string n) {
    auto pad = [](std::string s, std::size_t w) {
      std::size_t chars = 0;
      for (unsigned char ch : s) chars += (ch & 0xC0) != 0x80;
      return chars < w ? s + std::string(w - chars, ' ') : s;
    };
    return pad(id, 22) + "  " + pad(kind, 5) + "  " + pad(local, 22) + "  " + pad(remote, 22) + "  " + n + "\n";
  };
  Outcome list = run_quarnd(*a_, {"map", "ls"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.err, "quarnd: 2 mapping(s)\n");
  EXPECT_EQ(list.out, row("ID", "KIND", "LOCAL", "REMOTE", "NODE") +
                          row(short_of(tcp_id), "tcp", port, echo_->tcp_target(), short_of(node)) +
                          row(short_of(file_id), "file", copy.string(), far("cli.txt").string(),
                              short_of(node) + " (disabled)"));

  Outcome json = run_quarnd(*a_, {"map", "--json"});
  EXPECT_EQ(json.status, 0);
  nlohmann::ordered_json want = nlohmann::ordered_json::array();
  want.push_back({{"id", tcp_id}, {"kind", "tcp"}, {"local", port}, {"remote", echo_->tcp_target()},
                  {"nodeId", node}, {"enabled", true}, {"mode", "ro"}, {"name", "echo"}});
  want.push_back({{"id", file_id}, {"kind", "file"}, {"local", copy.string()}, {"remote", far("cli.txt").string()},
                  {"nodeId", node}, {"enabled", false}, {"mode", "ro"}, {"name", nullptr}});
  EXPECT_EQ(json.out, want.dump(2) + "\n");
  EXPECT_EQ(json.err, "");

  // Refusals of the daemon and of the command itself, each on one line.
  const fs::path taken = a_->home() / "not-a-socket";
  put(taken, "keep me");
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Refusal> refusals{
      {{"map", "add", "--kind", "unix", "--local", taken.string(), "--remote", echo_->unix_target(), "--node", node},
       fmt::format("quarnd map: bind {} (in use?): Address already in use (os error 98)\n", taken.string())},
      {{"map", "add", "--local", "localhost:80", "--remote", echo_->tcp_target(), "--node", node},
       "quarnd map: invalid local bind localhost:80 (want a port or host:port): invalid socket address syntax\n"},
      {{"map", "add", "--kind", "file", "--mode", "rw", "--local", copy.string(), "--remote", far("cli.txt").string(),
        "--node", node},
       "quarnd map: read-write file mapping not supported yet\n"},
      {{"map", "rm", "0190a0b0-0000-7000-8000-000000000000"},
       "quarnd map: no mapping with id 0190a0b0-0000-7000-8000-000000000000\n"},
  };
  for (const auto& r : refusals) {
    Outcome o = run_quarnd(*a_, r.args);
    EXPECT_EQ(o.status, 1) << r.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, r.err);
  }
  EXPECT_EQ(slurp(taken), "keep me");
  EXPECT_EQ(listed(c).size(), 2u);

  Outcome rm = run_quarnd(*a_, {"map", "rm", tcp_id});
  EXPECT_EQ(rm.status, 0);
  EXPECT_EQ(rm.err, fmt::format("quarnd: mapping {} removed (port freed)\n", tcp_id));
  EXPECT_TRUE(eventually([&] { return !accepts(port); }, 5s));
  Outcome rest = run_quarnd(*a_, {"map", "remove", file_id});
  EXPECT_EQ(rest.status, 0);
  Outcome none = run_quarnd(*a_, {"map", "list"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "quarnd: no mappings - `quarnd map add` to forward a local port or socket.\n");
}

using support::open_fds;
using support::status_field;

// A mapping's carried-connection count as its pushes tell it, read by a client of its own
// on a thread of its own, so that thousands of pushes never fill that client's queue.
class CarriedCount {
 public:
  CarriedCount(const fs::path& socket, std::string id) : c_(socket), id_(std::move(id)) {
    c_.hello();
    reader_ = std::thread([this] {
      while (!stop_.load()) {
        auto f = c_.recv(200ms);
        if (!f || f->tag != kMappingStateChanged) continue;
        auto d = f->doc();
        if (d.is_object() && d["id"] == id_) {
          last_.store(d["activeConns"].get<int>());
          pushes_.fetch_add(1);
        }
      }
    });
  }
  ~CarriedCount() {
    stop_.store(true);
    reader_.join();
  }
  int last() const { return last_.load(); }
  int pushes() const { return pushes_.load(); }

 private:
  FrameClient c_;
  const std::string id_;
  std::atomic<bool> stop_{false};
  std::atomic<int> last_{-1}, pushes_{0};
  std::thread reader_;
};

// One connection through the mapping that must come back whole within the limit (a link
// out of flow-control credit stalls here): empty, or what went wrong.
std::string echo_fault(const std::string& local, const std::string& out, std::chrono::seconds limit) {
  int fd = support::dial_local(local);
  if (fd < 0) return "not accepted";
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string in;
  bool sent = false;
  std::thread sender([&] {
    sent = send_all(fd, out) && ::shutdown(fd, SHUT_WR) == 0;
  });
  std::array<char, 65536> buf;
  ssize_t n = 0;
  int err = 0;
  const auto start = std::chrono::steady_clock::now();
  while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) in.append(buf.data(), static_cast<std::size_t>(n));
  if (n < 0) err = errno;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // A stalled send gives up at its own time-out.
  sender.join();
  ::close(fd);
  if (in == echoed(out)) return "";
  return fmt::format("{} of {} bytes back after {} ms, sent {}, {}", in.size(), echoed(out).size(), took.count(), sent,
                     err ? io_error::os_text(err) : "end of stream");
}

// Every byte a stream of the link received goes back to the connection's window, however
// the stream ends. Both daemons run with the window shrunk to 128 KiB: a mapped connection
// of 1 KB used to keep back about its whole size (one of 1 MiB up to 32 KiB), so the link
// froze for good after about 115 short connections or a handful of large ones. Three rounds
// of 250 short and 5 large connections cross the window about twenty times; credit a
// round kept back would bring a later one to a halt. After each round the mapping carries
// nothing and A holds no more threads or descriptors than before.
TEST(MappingCreditTest, ShortAndLargeConnectionsNeverRunTheLinkOutOfCredit) {
  constexpr const char* kWindow = "131072";
  constexpr int kRounds = 3, kShort = 250, kLarge = 5;
  support::RelayProcess relay(QUARN_RELAY_BIN);
  // Declared before the daemons so it goes after them: a stalled link leaves its
  // connection threads waiting on B until B is gone.
  std::optional<support::EchoServers> echo_servers;
  Node a("A"), b("B");
  support::EchoServers& echo = echo_servers.emplace(b.home() / "echo.sock");
  for (Node* n : {&a, &b}) n->daemon().set_env(transport::kConnWindowVar, kWindow);
  auto client = forwarding_pair(a, b, relay.url());
  FrameClient& c = *client;
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const std::string port = std::to_string(support::free_tcp_port());
  const std::string id = add(c, b, "tcp", port, echo.tcp_target());
  ASSERT_FALSE(id.empty());
  CarriedCount carried(a.socket(), id);

  // A first connection starts whatever A keeps for later ones; the figures are taken after it.
  ASSERT_EQ(echo_fault(port, "warm", 10s), "");
  ASSERT_TRUE(eventually([&] { return carried.last() == 0; }, 10s));
  const long threads = status_field(a.pid(), "Threads"), fds = open_fds(a.pid());
  ASSERT_GT(threads, 0);

  const std::string short_data = noise(1000, 3), large_data = noise(1u << 20, 4);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    for (int i = 0; i < kShort + kLarge; ++i) {
      const bool large = i % ((kShort + kLarge) / kLarge) == 0;
      ASSERT_EQ(echo_fault(port, large ? large_data : short_data, 10s), "")
          << "connection " << i << " (" << (large ? "1 MiB" : "1 KB") << ") did not come back whole";
    }
    EXPECT_TRUE(eventually([&] { return carried.last() == 0; }, 10s)) << "still carried: " << carried.last();
    EXPECT_TRUE(eventually([&] { return status_field(a.pid(), "Threads") <= threads; }, 10s))
        << status_field(a.pid(), "Threads") << " threads, " << threads << " before";
    EXPECT_TRUE(eventually([&] { return open_fds(a.pid()) <= fds; }, 10s))
        << open_fds(a.pid()) << " descriptors, " << fds << " before";
  }
  EXPECT_GE(carried.pushes(), 2 * kRounds * (kShort + kLarge)) << "each connection pushes its count up and down";
  // Routed requests still get through on the same link: B answers for itself.
  c.send_json(tags::ListAcrossNodes, Json{{"id", 7}, {"op", "listAcrossNodes"}});
  auto across = c.wait_tag(tags::NodeSessionsReply, 7, 10s);
  ASSERT_TRUE(across);
  const Json listed_nodes = across->doc()["nodes"];
  ASSERT_EQ(listed_nodes.size(), 2u) << across->body;
  EXPECT_EQ(listed_nodes[1]["nodeId"], b.id());
  EXPECT_TRUE(listed_nodes[1]["nodeOnline"].get<bool>()) << across->body;
  if (testing::Test::HasFailure()) {
    ADD_FAILURE() << "A:\n" << log_tail(a, 4000) << "\nB:\n" << log_tail(b, 3000);
  }
}

// The count pushed for a mapping ends where its connections end. Each connection's thread
// pushes the count as it ends; when many ended together, a count read earlier could reach
// the clients after a newer one, so the mapping went on showing connections it no longer
// carried. Rounds of connections that all end at once leave a count of 0 every time.
TEST(MappingCountTest, ConnectionsEndingTogetherLeaveACountOfZero) {
  constexpr int kRounds = 20, kConns = 24;  // under the tunnels one peer may hold at once
  support::RelayProcess relay(QUARN_RELAY_BIN);
  std::optional<support::EchoServers> echo_servers;
  Node a("A"), b("B");
  support::EchoServers& echo = echo_servers.emplace(b.home() / "echo.sock");
  auto client = forwarding_pair(a, b, relay.url());
  FrameClient& c = *client;
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const std::string port = std::to_string(support::free_tcp_port());
  const std::string id = add(c, b, "tcp", port, echo.tcp_target());
  ASSERT_FALSE(id.empty());
  CarriedCount carried(a.socket(), id);
  ASSERT_EQ(round_trip(port, "warm"), echoed("warm"));
  ASSERT_TRUE(eventually([&] { return carried.last() == 0; }, 10s));
  const long threads = status_field(a.pid(), "Threads");

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    std::vector<int> fds;
    for (int i = 0; i < kConns; ++i) {
      const int fd = support::dial_local(port);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(send_all(fd, "x"));
      fds.push_back(fd);
    }
    EXPECT_TRUE(eventually([&] { return carried.last() == kConns; }, 10s)) << "carried: " << carried.last();
    for (int fd : fds) ::shutdown(fd, SHUT_WR);
    for (int fd : fds) ::close(fd);
    EXPECT_TRUE(eventually([&] { return carried.last() == 0; }, 10s)) << "still carried: " << carried.last();
    // Every connection's thread is done, so no push is still on its way.
    EXPECT_TRUE(eventually([&] { return status_field(a.pid(), "Threads") <= threads; }, 10s));
    EXPECT_EQ(carried.last(), 0);
  }
}

// A target that reads a little of each connection and then resets it.
class ResettingTarget {
 public:
  ResettingTarget() {
    std::uint16_t port = 0;
    fd_ = support::listen_loopback(port, 16);
    EXPECT_GE(fd_, 0);
    target_ = fmt::format("127.0.0.1:{}", port);
    accepter_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        std::array<char, 65536> buf;
        for (std::size_t n = 0; n < buf.size();) {
          ssize_t k = ::recv(c, buf.data(), buf.size(), 0);
          if (k <= 0) break;
          n += static_cast<std::size_t>(k);
        }
        linger hard{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(c);
      }
    });
  }
  ~ResettingTarget() {
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    ::close(fd_);
  }
  const std::string& target() const { return target_; }

 private:
  int fd_ = -1;
  std::string target_;
  std::thread accepter_;
};

// A target that resets its connection ends the mapped one: the node stops reading the
// stream and ends its own side, and the mapping's writes must fail from then on. Once the
// stream had closed with nothing of A's pending, they went on succeeding into a stream
// nobody sends: the client's bytes vanished as fast as it sent them (gigabytes, a core
// busy) until the stream's buffer filled, and then the connection hung for good.
TEST(MappingResetTest, ATargetThatResetsEndsTheClientsSendingToo) {
  constexpr int kConnections = 8;
  support::RelayProcess relay(QUARN_RELAY_BIN);
  std::optional<ResettingTarget> target;
  Node a("A"), b("B");
  target.emplace();
  auto client = forwarding_pair(a, b, relay.url());
  FrameClient& c = *client;
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const std::string port = std::to_string(support::free_tcp_port());
  const std::string id = add(c, b, "tcp", port, target->target());
  ASSERT_FALSE(id.empty());
  CarriedCount carried(a.socket(), id);

  const std::string chunk = noise(1 << 16, 5);
  for (int i = 0; i < kConnections; ++i) {
    SCOPED_TRACE(fmt::format("connection {}", i));
    int fd = support::dial_local(port);
    ASSERT_GE(fd, 0);
    // A send that cannot go on gives up here instead of waiting for good.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::uint64_t sent = 0;
    ssize_t n = 0;
    while ((n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL)) > 0) sent += static_cast<std::uint64_t>(n);
    const int err = errno;
    EXPECT_TRUE(err == EPIPE || err == ECONNRESET) << "sending ended with " << io_error::os_text(err) << " after "
                                                   << sent << " bytes";
    ::close(fd);
  }
  EXPECT_TRUE(eventually([&] { return carried.last() == 0; }, 10s)) << "still carried: " << carried.last();
  if (testing::Test::HasFailure()) {
    ADD_FAILURE() << "A:\n" << log_tail(a, 3000) << "\nB:\n" << log_tail(b, 3000);
  }
}

// A daemon killed while it writes a file mapping's copy leaves the copy's temporary beside
// it; the mapping's next start removes it.
TEST(MappingRestartsTest, ATemporaryLeftByAKillMidWriteIsSweptAtTheNextStart) {
  support::RelayProcess relay(QUARN_RELAY_BIN);
  Node a("A"), b("B");
  auto c = forwarding_pair(a, b, relay.url(), R"({"allowAnyFileMap": true})");
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const fs::path far = b.home() / "big.bin", dir = a.home() / "copies";
  put(far, noise(16u << 20, 5));
  fs::create_directories(dir);
  auto temps = [&] {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with(".big.bin.quarnd-")) out.push_back(it->path());
    }
    return out;
  };
  ASSERT_FALSE(add(*c, b, "file", (dir / "big.bin").string(), far.string()).empty());

  // Every version of the far file is written anew on A; A is killed once it is caught
  // writing one (tried again in the rare case the write ends before the kill lands).
  std::optional<fs::path> left;
  for (int attempt = 0; attempt < 5 && !left; ++attempt) {
    if (attempt > 0) put(far, "+", std::ios::app);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (temps().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    c.reset();
    a.kill_hard();
    if (auto t = temps(); !t.empty()) left = t.front();
    a.restart();
    c = std::make_unique<FrameClient>(a.socket());
    c->hello();
    if (!left) link(*c, b, relay.url());
  }
  ASSERT_TRUE(left) << "no kill landed while A wrote the copy";
  // The mapping starts with the daemon and sweeps first; a write of its own after that
  // leaves no temporary when it ends.
  EXPECT_TRUE(eventually([&] { return temps().empty(); }, 10s)) << left->string() << " left";
  EXPECT_TRUE(eventually([&] { return a.log().find("filemap removed leftover temporary " + left->string()) != std::string::npos; }, 10s));
  if (testing::Test::HasFailure()) {
    ADD_FAILURE() << "A:\n" << log_tail(a, 3000);
  }
}

// Restarts need daemons of their own: B allows any target here.
TEST(MappingRestartsTest, MappingsComeBackAfterEitherSideRestarts) {
  support::RelayProcess relay(QUARN_RELAY_BIN);
  Node a("A"), b("B");
  support::EchoServers echo(b.home() / "echo.sock");
  auto c = forwarding_pair(a, b, relay.url(), R"({"forwardAllowAny": true, "allowAnyFileMap": true})");
  ASSERT_FALSE(testing::Test::HasFatalFailure());

  const std::string tcp_port = std::to_string(support::free_tcp_port()), off_port = std::to_string(support::free_tcp_port());
  const std::string sock = (a.home() / "m.sock").string();
  const std::string tcp_id = add(*c, b, "tcp", tcp_port, echo.tcp_target());
  const std::string unix_id = add(*c, b, "unix", sock, echo.unix_target());
  const std::string off_id = add(*c, b, "tcp", off_port, echo.tcp_target());
  const fs::path far = b.home() / "far.txt", copy = a.home() / "copy.txt";
  put(far, "first");
  const std::string file_id = add(*c, b, "file", copy.string(), far.string());
  ASSERT_FALSE(tcp_id.empty() || unix_id.empty() || off_id.empty() || file_id.empty());
  EXPECT_EQ(set_enabled(*c, off_id, false), kAck);
  EXPECT_EQ(round_trip(tcp_port, "before"), echoed("before"));
  EXPECT_TRUE(eventually([&] { return slurp(copy) == "first"; }, 15s));

  // A dies: the next A listens again for the enabled mappings from mapping.json (its stale
  // socket replaced) before any link, keeps the disabled one off, and carries traffic
  // once linked.
  const Json before = listed(*c);
  c.reset();
  ASSERT_EQ(::kill(a.pid(), SIGKILL), 0);
  a.daemon().wait_exit(a.pid(), 5s);
  EXPECT_TRUE(fs::is_socket(sock)) << "the killed daemon's socket is left behind";
  fs::remove(a.socket());
  put(far, "changed while A was down");
  a.restart();
  EXPECT_TRUE(accepts(tcp_port));
  EXPECT_TRUE(accepts(sock));
  EXPECT_FALSE(accepts(off_port));
  c = std::make_unique<FrameClient>(a.socket());
  c->hello();
  EXPECT_EQ(listed(*c), before);
  EXPECT_EQ(before[2]["enabled"], false);
  link(*c, b, relay.url());
  EXPECT_EQ(round_trip(tcp_port, "after A"), echoed("after A"));
  EXPECT_EQ(round_trip(sock, "after A"), echoed("after A"));
  EXPECT_TRUE(eventually([&] { return slurp(copy) == "changed while A was down"; }, 15s)) << "the file follows again";

  // B dies and comes back: once A's link notices, each enabled mapping of B is pushed with
  // its node offline, then online again when the link is back, and carries traffic again.
  c->seen.clear();
  ASSERT_EQ(::kill(b.pid(), SIGKILL), 0);
  b.daemon().wait_exit(b.pid(), 5s);
  fs::remove(b.socket());
  b.restart();
  // A dead peer is noticed by the link's idle timeout (45 s).
  auto lost = c->wait_for([&](const RawFrame& f) { return f.tag == tags::NodeStateChanged && !node_state(f, b, "online"); }, 70s);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->doc()["nodeId"], b.id());
  EXPECT_TRUE(pushed(*c, tcp_id, "bound", 0, false));
  EXPECT_TRUE(pushed(*c, unix_id, "bound", 0, false));
  EXPECT_TRUE(pushed(*c, file_id, "bound", 0, false));
  ASSERT_TRUE(c->wait_for([&](const RawFrame& f) { return node_state(f, b, "online"); }, 40s)) << "B never back";
  EXPECT_TRUE(pushed(*c, tcp_id, "bound", 0, true));
  EXPECT_TRUE(pushed(*c, unix_id, "bound", 0, true));
  EXPECT_TRUE(pushed(*c, file_id, "bound", 0, true));
  for (const auto& f : c->seen) {
    EXPECT_FALSE(f.tag == kMappingStateChanged && f.doc()["id"] == off_id) << "a disabled mapping re-pushed: " << f.body;
  }
  EXPECT_EQ(round_trip(tcp_port, "after B"), echoed("after B"));
  EXPECT_EQ(round_trip(sock, "after B"), echoed("after B"));
  put(far, "changed after B came back");
  EXPECT_TRUE(eventually([&] { return slurp(copy) == "changed after B came back"; }, 15s));
  if (testing::Test::HasFailure()) {
    ADD_FAILURE() << "A:\n" << log_tail(a, 5000) << "\nB:\n" << log_tail(b, 3000);
  }
}

}  // namespace
}  // namespace mappings_test
