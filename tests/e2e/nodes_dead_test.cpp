// A linked node killed for good (kill -9, no restart): the linking node reports it gone in
// seconds, well before the link's 45 s idle timeout, on a direct path and relayed only;
// the requests it had routed there are answered, and the connections its mappings carried
// there end with a reset. Real relay, real daemons.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/nodes_support.h"
#include "support/child_process.h"
#include "support/echo_servers.h"
#include "support/ports.h"
#include "support/proc_counts.h"
#include "support/relay_process.h"

namespace nodes_dead_test {
namespace {

using namespace nodes;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Well below the link's 45 s idle timeout, with room for a loaded machine: a link to a
// dead node ends within the direct path's 15 s silence limit plus the relay's answer.
constexpr auto kNoticeLimit = 30s;

constexpr std::uint8_t kMapAdd = 39, kMapList = 40, kMapListReply = 160, kMappingStateChanged = 161;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A network namespace of its own with only loopback, where nothing but TCP passes: the
// relay and daemons run inside it, so connections between them stay on the relay. Named
// like the namespace tests' ("qn<pid>x…"), whose sweep removes it should this process die
// before its clean-up. Root only: why() says why it cannot be built.
class RelayOnlyNet {
 public:
  explicit RelayOnlyNet(const fs::path& dir) : name_(fmt::format("qn{}xdead", ::getpid())) {
    if (::geteuid() != 0) {
      why_ = "needs root for a network namespace";
      return;
    }
    ip_ = run("command -v ip");
    const std::string nft = run("command -v nft");
    if (ip_.empty() || nft.empty()) {
      why_ = "needs ip (iproute2) and nft (nftables)";
      return;
    }
    if (std::system(fmt::format("{0} netns add {1} && {0} -n {1} link set lo up", ip_, name_).c_str()) != 0) {
      why_ = "network namespaces cannot be created here";
      return;
    }
    made_ = true;
    const std::string drop_udp = fmt::format(
        "{0} netns exec {1} {2} add table inet q && "
        "{0} netns exec {1} {2} add chain inet q out '{{ type filter hook output priority 0; }}' && "
        "{0} netns exec {1} {2} add rule inet q out meta l4proto udp drop",
        ip_, name_, nft);
    if (std::system(drop_udp.c_str()) != 0) {
      why_ = "nftables does not work inside a network namespace here";
      return;
    }
    runner_ = dir / "in-netns";
    std::ofstream(runner_) << fmt::format("#!/bin/sh\nexec {} netns exec {} \"$@\"\n", ip_, name_);
    quarnd_ = dir / "quarnd-in-netns";
    std::ofstream(quarnd_) << fmt::format("#!/bin/sh\nexec {} netns exec {} {} \"$@\"\n", ip_, name_, QUARND_BIN);
    fs::permissions(runner_, fs::perms::owner_all);
    fs::permissions(quarnd_, fs::perms::owner_all);
  }
  ~RelayOnlyNet() {
    if (made_) std::system(fmt::format("{} netns del {}", ip_, name_).c_str());
  }
  RelayOnlyNet(const RelayOnlyNet&) = delete;
  RelayOnlyNet& operator=(const RelayOnlyNet&) = delete;

  const std::string& why() const { return why_; }
  // Starts `args` inside the namespace (`ip netns exec` runs it in its own place: same pid).
  support::Child start(std::vector<std::string> args) const {
    args.insert(args.begin(), runner_.string());
    return support::Child::start(std::move(args));
  }
  // A program that runs the built quarnd inside the namespace.
  const fs::path& quarnd() const { return quarnd_; }

 private:
  std::string name_;
  std::string ip_;
  std::string why_;
  bool made_ = false;
  fs::path runner_, quarnd_;
};

using support::proc_entries;

class NodesDeadTest : public ::testing::Test {
 protected:
  void TearDown() override { show_a_log(); }

  // A's log after a failure: where its link stood.
  void show_a_log() {
    if (HasFailure() && a_) {
      ADD_FAILURE() << "A:\n" << log_tail(*a_, 5000);
    }
  }

  // A links B through `relay`; B admits A and serves what its quarnd.json lists.
  void start_pair(const std::string& relay, const std::string& b_config = "",
                  const fs::path& program = QUARND_BIN) {
    a_ = std::make_unique<Node>("A");
    b_ = std::make_unique<Node>("B");
    a_->daemon().set_program(program);
    b_->daemon().set_program(program);
    if (!b_config.empty()) {
      fs::create_directories(b_->daemon().node_root());
      std::ofstream(b_->daemon().node_root() / "quarnd.json", std::ios::binary) << b_config;
    }
    a_->start(relay, {});
    b_->start(relay, {a_->dial_key()});
    c_.emplace(a_->socket());
    c_->hello();
    c_->send_json(tags::ConnectNode,
                  Json{{"id", 2}, {"nodeId", b_->id()}, {"relayUrl", relay}, {"insecureRelay", true}});
    ASSERT_TRUE(c_->wait_tag(tags::Ack, 2));
    ASSERT_TRUE(c_->wait_for([&](const RawFrame& f) { return is_state(f, *b_, "online"); }, 30s)) << "never online";
    c_->seen.clear();  // "connecting" before it
  }

  // How B's end of A's link runs, as B reports its one peer ("direct", "mixed", "relay").
  std::string conn_type() {
    static std::uint32_t id = 1000;
    c_->send_json(tags::PeersStatus, Json{{"id", ++id}, {"op", "peersStatus"}, {"nodeId", b_->id()}});
    auto r = c_->wait_tag(tags::PeersStatusReply, id);
    if (!r) return "<no answer>";
    const auto peers = r->doc()["peers"];
    return peers.size() == 1 ? peers[0]["connType"].get<std::string>() : r->body;
  }

  // The first push about B after the kill; fails when none comes within kNoticeLimit.
  Clock::duration until_reported_gone(Clock::time_point killed) {
    const auto about_b = [&](const RawFrame& f) { return f.tag == tags::NodeStateChanged && f.doc()["nodeId"] == b_->id(); };
    auto down = c_->wait_for(about_b, std::chrono::duration_cast<std::chrono::milliseconds>(kNoticeLimit + 5s));
    const auto took = Clock::now() - killed;
    EXPECT_TRUE(down) << "B still reported online";
    if (down) {
      const auto status = down->doc()["status"];
      EXPECT_TRUE(status == "offline" || status == "connecting") << down->body;
    }
    EXPECT_LT(took, kNoticeLimit) << "noticed only by the idle timeout";
    return took;
  }

  // With requests routed to B in flight (B stopped, then killed), B is reported gone in
  // seconds and each request gets its error once.
  void kill_with_requests_in_flight(const char* path_kind) {
    // Stopped for good before the requests go: a thread of B that had not yet stopped
    // could still answer them.
    ASSERT_NO_FATAL_FAILURE(b_->stop());
    c_->send_json(tags::ListDir, Json{{"id", 50}, {"path", b_->home().string()}, {"nodeId", b_->id()}});
    c_->send_json(tags::StatPath, Json{{"id", 51}, {"path", b_->home().string()}, {"nodeId", b_->id()}});
    b_->kill_hard();
    const auto killed = Clock::now();
    const auto took = until_reported_gone(killed);
    std::printf("%s: B reported gone %.1f s after kill -9\n", path_kind, seconds(took));
    for (std::uint32_t id : {50u, 51u}) {
      auto e = c_->wait_tag(tags::Error, id, 10s);
      ASSERT_TRUE(e) << "request " << id << " never answered";
      EXPECT_EQ(e->body, fmt::format(R"({{"id":{},"code":"remote_dispatch","msg":"remote node went offline before answering"}})", id));
    }
    // A local request answered after them: anything the link still owed came before it.
    c_->send_json(tags::CurrentDir, Json{{"id", 60}});
    ASSERT_TRUE(c_->wait_tag(tags::CurrentDirReply, 60));
    for (const auto& f : c_->seen) {
      const auto d = f.doc();
      EXPECT_FALSE(d.is_object() && d.contains("id") && (d["id"] == 50 || d["id"] == 51)) << "answered twice: " << f.body;
    }
  }

  std::unique_ptr<Node> a_, b_;
  std::optional<FrameClient> c_;
};

TEST_F(NodesDeadTest, KilledNodeOnADirectPathIsReportedGoneInSecondsAndItsRequestsAnswered) {
  support::RelayProcess relay(QUARN_RELAY_BIN);
  ASSERT_FALSE(relay.url().empty());
  start_pair(relay.url());
  ASSERT_TRUE(e2e::eventually([&] { return conn_type() == "direct"; }, 15s)) << conn_type();
  kill_with_requests_in_flight("direct");
}

TEST_F(NodesDeadTest, KilledNodeRelayedOnlyIsReportedGoneInSecondsAndItsRequestsAnswered) {
  char tmpl[] = "/tmp/quarn-dead-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const fs::path dir = tmpl;
  {
    RelayOnlyNet net(dir);
    if (!net.why().empty()) {
      fs::remove_all(dir);
      GTEST_SKIP() << "relayed only: " << net.why();
    }
    auto relay = net.start({QUARN_RELAY_BIN, "--listen", "127.0.0.1", "--port", "0", "--self-signed"});
    const std::string url = relay.line();
    ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;
    start_pair(url, "", net.quarnd());
    if (!HasFatalFailure()) {
      EXPECT_EQ(conn_type(), "relay");
      kill_with_requests_in_flight("relayed");
    }
    show_a_log();  // A goes with the namespace, before TearDown
    c_.reset();
    a_.reset();
    b_.reset();
    relay.stop();
  }
  fs::remove_all(dir);
}

// A connection carried by a TCP mapping when the far node dies: its client sees a reset,
// not an end of stream it would take for a complete transfer, and within the same bound;
// nothing of the connection stays behind on A.
TEST_F(NodesDeadTest, MappedConnectionToAKilledNodeEndsWithAReset) {
  support::RelayProcess relay(QUARN_RELAY_BIN);
  ASSERT_FALSE(relay.url().empty());
  char tmpl[] = "/tmp/quarn-dead-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const fs::path dir = tmpl;
  {
    support::EchoServers echo(dir / "echo.sock");
    start_pair(relay.url(), Json{{"forwardAllow", {echo.tcp_target()}}}.dump());
    ASSERT_FALSE(HasFatalFailure());
    const std::string local = std::to_string(support::free_tcp_port());
    c_->send_json(kMapAdd, Json{{"kind", "tcp"}, {"local", local}, {"remote", echo.tcp_target()}, {"nodeId", b_->id()}, {"mode", "ro"}});
    auto ack = c_->wait_for([](const RawFrame& f) { return f.tag == tags::Ack || f.tag == tags::Error; });
    ASSERT_TRUE(ack && ack->tag == tags::Ack) << (ack ? ack->body : "no answer");
    c_->send(kMapList, "");
    auto list = c_->wait_tag(kMapListReply);
    ASSERT_TRUE(list);
    const std::string id = list->doc()["mappings"][0]["id"];
    const auto pushed = [&](std::uint32_t conns) {
      return c_->wait_for([&](const RawFrame& f) {
        auto d = f.doc();
        return f.tag == kMappingStateChanged && d["id"] == id && d["activeConns"] == conns;
      });
    };
    ASSERT_TRUE(pushed(0)) << "never bound";
    const long threads = proc_entries(a_->pid(), "task"), fds = proc_entries(a_->pid(), "fd");

    int fd = support::connect_loopback(static_cast<std::uint16_t>(std::stoi(local)));
    ASSERT_GE(fd, 0);
    timeval tv{40, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string chunk = noise(256 << 10, 3);
    std::array<char, 65536> buf;
    // The first chunk comes back whole: the connection is carried end to end.
    ASSERT_EQ(::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(chunk.size()));
    std::size_t got = 0;
    while (got < chunk.size()) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      ASSERT_GT(n, 0) << "echo cut short at " << got;
      got += static_cast<std::size_t>(n);
    }
    ASSERT_TRUE(pushed(1));
    // The next one is under way when B dies.
    ASSERT_EQ(::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(chunk.size()));
    b_->kill_hard();
    const auto killed = Clock::now();
    ssize_t n = 0;
    while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) {
    }
    const int err = errno;
    const auto took = Clock::now() - killed;
    EXPECT_EQ(n, -1) << "a clean end of stream";
    EXPECT_EQ(err, ECONNRESET) << "recv: " << std::strerror(err);
    EXPECT_LT(took, kNoticeLimit);
    std::printf("mapped connection reset %.1f s after kill -9\n", seconds(took));
    ::close(fd);

    // Its thread and descriptors are gone (those of the link with them).
    EXPECT_TRUE(pushed(0));
    EXPECT_TRUE(e2e::eventually([&] { return proc_entries(a_->pid(), "task") <= threads && proc_entries(a_->pid(), "fd") <= fds; }, 10s))
        << "threads " << proc_entries(a_->pid(), "task") << " (before " << threads << "), descriptors "
        << proc_entries(a_->pid(), "fd") << " (before " << fds << ")";
    c_.reset();
    a_.reset();
    b_.reset();
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nodes_dead_test
