// A node that sleeps as a laptop does and wakes: every thread of its process tree stops at
// once (the cgroup freezer), its monotonic clock goes no further meanwhile (the suspend
// clock), and the world moves on: the relay and the node's peer give it up. On waking it
// has its address back; the NAT in front of it either forgot its flows (their packets
// dropped both ways from then on, no reset) or kept them. It holds an attached session on
// its peer, a TCP mapping onto it and a session its peer uses; every link runs through the
// relay. Root only (cgroups, nftables). Real relay, real daemons.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/scratch.h"
#include "e2e/nodes_support.h"
#include "proto/uuid.h"
#include "support/child_process.h"
#include "support/echo_servers.h"
#include "support/ports.h"
#include "support/suspend_clock.h"

namespace nodes_sleep_test {
namespace {

using namespace nodes;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The cgroup v2 hierarchy's mount point, or "".
std::string cgroup2_root() {
  std::ifstream in("/proc/mounts");
  for (std::string dev, dir, type, rest; in >> dev >> dir >> type && std::getline(in, rest);) {
    if (type == "cgroup2") return dir;
  }
  return {};
}

// Each daemon's process tree in a cgroup of its own, from its exec on: the sleeper's is
// frozen and thawed at once, as a suspend stops every thread of a machine, and the
// firewall knows the daemons' sockets by them.
class Groups {
 public:
  Groups() {
    root_ = cgroup2_root();
    if (::geteuid() != 0 || root_.empty() || !root_.starts_with("/sys/fs/cgroup")) {
      why_ = "needs root and a cgroup v2 hierarchy";
      return;
    }
    dir_ = fs::path(root_) / fmt::format("quarnsleep{}", ::getpid());
    std::error_code ec;
    fs::create_directory(dir_, ec);
    fs::create_directory(dir_ / "a", ec);
    fs::create_directory(dir_ / "b", ec);
    if (ec || !fs::exists(dir_ / "a" / "cgroup.freeze")) why_ = "cannot make a freezable cgroup";
  }
  ~Groups() {
    if (dir_.empty()) return;
    for (const char* g : {"a", "b"}) {
      write(fs::path(g) / "cgroup.freeze", "0");
      std::ifstream in(dir_ / g / "cgroup.procs");
      for (std::string pid; std::getline(in, pid);) std::ofstream(fs::path(root_) / "cgroup.procs") << pid;
      std::error_code ec;
      fs::remove(dir_ / g, ec);
    }
    std::error_code ec;
    fs::remove(dir_, ec);
  }
  Groups(const Groups&) = delete;
  Groups& operator=(const Groups&) = delete;
  const std::string& why() const { return why_; }
  // What nftables names both groups by (relative to /sys/fs/cgroup), at level 1.
  std::string nft_path() const { return fs::relative(dir_, "/sys/fs/cgroup").string(); }

  // Runs in a daemon's child before its exec: it joins group g ("a" or "b").
  std::function<void()> joiner(const char* g) const {
    auto path = std::make_shared<std::string>((dir_ / g / "cgroup.procs").string());
    return [path] {
      const int fd = ::open(path->c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        [[maybe_unused]] auto n = ::write(fd, "0", 1);
        ::close(fd);
      }
    };
  }
  // True once every thread of group g is frozen.
  bool freeze(const char* g) {
    if (!write(fs::path(g) / "cgroup.freeze", "1")) return false;
    return e2e::eventually(
        [&] { return e2e::slurp(dir_ / g / "cgroup.events").find("frozen 1") != std::string::npos; }, 10s);
  }
  bool thaw(const char* g) { return write(fs::path(g) / "cgroup.freeze", "0"); }

 private:
  bool write(const fs::path& file, const char* what) {
    std::ofstream out(dir_ / file);
    out << what;
    out.flush();
    return out.good();
  }
  std::string why_, root_;
  fs::path dir_;
};

// The local ports of the TCP connections `pid` holds to `remote_port`.
std::vector<int> tcp_ports_to(pid_t pid, int remote_port) {
  std::set<std::string> inodes;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<int> out;
  std::ifstream in(fmt::format("/proc/{}/net/tcp", pid));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, st, queues, timer, retr, uid, timeout, inode;
    f >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (!inodes.contains(inode) || st != "01") continue;
    if (std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16) != remote_port) continue;
    out.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
  }
  return out;
}

// A firewall table of the test's own, dropping packets where they arrive, so that their
// senders learn nothing: no UDP reaches the daemons' sockets (their links run through the
// relay), and TCP connections the NAT in front of the sleeper forgot lose every packet
// both ways.
class Firewall {
 public:
  explicit Firewall(const std::string& cgroup) : name_(fmt::format("quarnsleep{}", ::getpid())) {
    ok_ = nft(fmt::format("add table inet {0} && nft add chain inet {0} in '{{ type filter hook input priority 0; }}' && "
                          "nft add rule inet {0} in meta l4proto udp socket cgroupv2 level 1 \"{1}\" drop",
                          name_, cgroup));
  }
  ~Firewall() {
    nft(fmt::format("delete table inet {}", name_));
    remember();
  }
  Firewall(const Firewall&) = delete;
  Firewall& operator=(const Firewall&) = delete;
  bool ok() const { return ok_; }
  // The NAT forgets the connections with these local ports of the sleeper's.
  bool forget(const std::vector<int>& ports) {
    bool ok = !ports.empty() &&
              nft(fmt::format("add table inet {0}f && nft add chain inet {0}f in '{{ type filter hook input priority 0; }}'",
                              name_));
    for (int p : ports) {
      ok = ok && nft(fmt::format("add rule inet {0}f in tcp sport {1} drop && nft add rule inet {0}f in tcp dport {1} drop",
                                 name_, p));
    }
    return ok;
  }
  // The flows pass again: the machine was only cut off while it slept.
  void remember() { nft(fmt::format("delete table inet {}f", name_)); }

 private:
  static bool nft(const std::string& args) { return std::system(("nft " + args + " 2>/dev/null").c_str()) == 0; }
  std::string name_;
  bool ok_ = false;
};

// quarn-relay on loopback, its log in a file the test reads.
struct LoggedRelay {
  fs::path log;
  support::Child child;
  std::string url;
  explicit LoggedRelay(const fs::path& dir) : log(dir / "relay.log") {
    child = support::Child::start({"/bin/sh", "-c",
                                   fmt::format("exec {} --listen 127.0.0.1 --port 0 --self-signed 2>>{}", QUARN_RELAY_BIN,
                                               log.string())},
                                  true);
    url = child.line();
  }
  ~LoggedRelay() {
    if (child.pid > 0) child.stop();
  }
  int port() const { return std::stoi(url.substr(url.rfind(':') + 1)); }
  // Times the relay logged `what` followed by the key's fingerprint.
  std::size_t count(std::string_view what, const std::string& key_hex) const {
    const std::string all = e2e::slurp(log);
    const std::string needle = fmt::format("{}{}", what, key_hex.substr(0, 12));
    std::size_t n = 0;
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }
  std::size_t registrations(const std::string& key_hex) const { return count("registered ", key_hex); }
  // The key's links the relay holds now.
  long links(const std::string& key_hex) const {
    return static_cast<long>(registrations(key_hex)) - static_cast<long>(count(" of ", key_hex));
  }
};

void link_to(FrameClient& c, const Node& to, const std::string& relay, std::uint32_t id) {
  c.send_json(tags::ConnectNode, Json{{"id", id}, {"nodeId", to.id()}, {"relayUrl", relay}, {"insecureRelay", true}});
  ASSERT_TRUE(c.wait_tag(tags::Ack, id));
  ASSERT_TRUE(c.wait_for([&](const RawFrame& f) { return is_state(f, to, "online"); }, 30s)) << "never online";
}

Json attach_body(std::uint32_t id, const std::string& session, const std::string& node) {
  return Json{{"id", id}, {"op", "attach"}, {"uuid", session}, {"sinceOffset", -1}, {"cols", 80}, {"rows", 24},
              {"readOnly", false}, {"nodeId", node}};
}

std::string recv_some(int fd, std::chrono::milliseconds limit) {
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
  if (n == 0) return "eof";
  return errno == ECONNRESET ? "reset" : "timeout";
}

std::string shown(const std::optional<double>& v) { return v ? fmt::format("{:.1f} s", *v) : std::string("never"); }

// How one sleep goes: whether the NAT forgot the sleeper's flows meanwhile, and the bound
// within which everything works again after the wake.
struct SleepCase {
  const char* what;
  bool nat_forgets;
  std::chrono::seconds back_within;
};

// Past the relay's 20 s silence limit: the world gives the sleeper up (its links at the
// relay end, its peers hear PEER_GONE and end their connections). QUARN_SLEEP_SECS sets
// another length, for probes of long sleeps.
std::chrono::seconds sleep_length() {
  const char* v = std::getenv("QUARN_SLEEP_SECS");
  return std::chrono::seconds(v ? std::atoi(v) : 30);
}

// A (the sleeper) and B each admit the other and each has a link to the other; A's client
// is attached to a session on B and has a TCP mapping onto B, B's client is attached to a
// session on A. A's clock is the suspend clock: after its freeze it runs on from where it
// stopped. UDP never reaches either daemon, so every link runs through the relay.
class NodesSleepTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      ADD_FAILURE() << "A (the sleeper):\n" << log_tail(a_, 6000) << "\nB:\n" << log_tail(b_, 4000)
                    << "\nrelay:\n" << (relay_ ? e2e::slurp(relay_->log) : "");
    }
  }

  void sleep_and_wake(const SleepCase& row);

  const scratch::Dir scratch_;
  Groups groups_;  // outlives the daemons
  std::unique_ptr<LoggedRelay> relay_;
  Node a_{"A"}, b_{"B"};
};

void NodesSleepTest::sleep_and_wake(const SleepCase& row) {
  SCOPED_TRACE(row.what);
  if (!groups_.why().empty()) GTEST_SKIP() << groups_.why();
  Firewall firewall(groups_.nft_path());
  if (!firewall.ok()) GTEST_SKIP() << "nft could not add the table";
  relay_ = std::make_unique<LoggedRelay>(scratch_.path());
  ASSERT_FALSE(relay_->url.empty());
  support::EchoServers echo(scratch_.path() / "echo.sock");
  fs::create_directories(b_.daemon().node_root());
  std::ofstream(b_.daemon().node_root() / "quarnd.json") << Json{{"forwardAllow", {echo.tcp_target()}}}.dump();
  const fs::path lag_file = scratch_.path() / "lag";
  ASSERT_TRUE(suspend_clock::create(lag_file));
  a_.daemon().set_env("LD_PRELOAD", QUARN_SUSPEND_CLOCK_LIB);
  a_.daemon().set_env(suspend_clock::kVar, lag_file.string());
  a_.daemon().set_inherit(groups_.joiner("a"));
  b_.daemon().set_inherit(groups_.joiner("b"));
  a_.start(relay_->url, {b_.dial_key()});
  b_.start(relay_->url, {a_.dial_key()});

  FrameClient ca(a_.socket()), cb(b_.socket());
  ca.hello();
  cb.hello();
  ASSERT_NO_FATAL_FAILURE(link_to(ca, b_, relay_->url, 2));
  ASSERT_NO_FATAL_FAILURE(link_to(cb, a_, relay_->url, 2));
  const std::string on_b = uuid::to_string(uuid::new_v7()), on_a = uuid::to_string(uuid::new_v7());
  ca.send(tags::Spawn, spawn_body(3, on_b, b_.id()));
  ASSERT_TRUE(ca.wait_tag(tags::Spawned, 3));
  ca.send_json(tags::Attach, attach_body(4, on_b, b_.id()));
  ASSERT_TRUE(ca.wait_tag(tags::Attached, 4));
  cb.send(tags::Spawn, spawn_body(3, on_a, a_.id()));
  ASSERT_TRUE(cb.wait_tag(tags::Spawned, 3));
  cb.send_json(tags::Attach, attach_body(4, on_a, a_.id()));
  ASSERT_TRUE(cb.wait_tag(tags::Attached, 4));
  const std::uint16_t port = support::free_tcp_port();
  ca.send_json(tags::MapAdd, Json{{"kind", "tcp"}, {"local", std::to_string(port)}, {"remote", echo.tcp_target()},
                                  {"nodeId", b_.id()}, {"mode", "ro"}});
  auto added = ca.wait_for([](const RawFrame& f) { return f.tag == tags::Ack || f.tag == tags::Error; });
  ASSERT_TRUE(added && added->tag == tags::Ack) << (added ? added->body : "no answer");
  auto round_trip = [&](std::string_view text) {
    const int fd = support::connect_loopback(port);
    if (fd < 0) return std::string("not accepted");
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string back = recv_some(fd, 3s);
    ::close(fd);
    return back;
  };
  ASSERT_TRUE(e2e::eventually([&] { return round_trip("warm") == "warm"; }, 15s));
  int words = 0;
  auto types_on = [&](FrameClient& c, const std::string& session, std::chrono::milliseconds limit) {
    const std::string word = fmt::format("w{}-", ++words);
    c.send(tags::Input, input_body(session, "echo " + word + "$((1+1))\r"));
    return output_has(c, session, word + "2", limit);
  };
  ASSERT_TRUE(types_on(ca, on_b, 10s));
  ASSERT_TRUE(types_on(cb, on_a, 10s));
  std::this_thread::sleep_for(2s);
  const Held a_before = held_by(a_.pid()), b_before = held_by(b_.pid());
  const std::string a_keys[] = {a_.id(), a_.dial_key().to_hex()};
  for (const auto& k : a_keys) ASSERT_EQ(relay_->links(k), 1) << "A's links at the relay";
  const std::size_t regs = relay_->registrations(a_.id());
  // A connection the mapping carries across the sleep.
  const int carried = support::connect_loopback(port);
  ASSERT_GE(carried, 0);
  ::send(carried, "before", 6, MSG_NOSIGNAL);
  ASSERT_EQ(recv_some(carried, 10s), "before");

  // The sleep: A's threads stop at once and its packets go nowhere. B's client hears that
  // A is gone once the relay gave A's link up.
  ca.seen.clear();
  cb.seen.clear();
  const auto flows = tcp_ports_to(a_.pid(), relay_->port());
  ASSERT_TRUE(groups_.freeze("a"));
  const auto slept = Clock::now();
  ASSERT_TRUE(firewall.forget(flows)) << "flows " << flows.size();
  // A request B's client sends A meanwhile is answered, with an error, once A is given up.
  cb.send_json(tags::ListDir, Json{{"id", 60}, {"path", a_.home().string()}, {"nodeId", a_.id()}});
  const auto length = sleep_length();
  auto gone = cb.wait_for([&](const RawFrame& f) { return f.tag == tags::NodeStateChanged && f.doc()["nodeId"] == a_.id(); },
                          length - 1s);
  EXPECT_TRUE(gone && gone->doc()["status"] != "online") << "B's client still takes A for online";
  std::printf("B's client told A is %s %.1f s into the sleep\n", gone ? gone->doc()["status"].dump().c_str() : "-",
              seconds(Clock::now() - slept));
  auto failed = cb.wait_tag(tags::Error, 60, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 slept + length - 500ms - Clock::now()));
  ASSERT_TRUE(failed) << "B's request to A never answered while A slept";
  EXPECT_EQ(failed->body, R"({"id":60,"code":"remote_dispatch","msg":"remote node went offline before answering"})");
  std::this_thread::sleep_until(slept + length);
  ASSERT_TRUE(suspend_clock::set(lag_file, std::chrono::nanoseconds(Clock::now() - slept).count()));
  if (!row.nat_forgets) firewall.remember();
  ASSERT_TRUE(groups_.thaw("a"));
  const auto woke = Clock::now();
  ::send(carried, "after", 5, MSG_NOSIGNAL);

  // Each figure is the first time it held after the wake. A client re-attaches as a
  // terminal does once its node's link is back.
  auto at = [&] { return seconds(Clock::now() - woke); };
  std::uint32_t req = 100;
  auto reattached_types = [&](FrameClient& c, const std::string& session, const std::string& node) {
    const std::uint32_t id = ++req;
    c.send_json(tags::Attach, attach_body(id, session, node));
    auto r = c.wait_for([&](const RawFrame& f) {
      return (f.tag == tags::Attached || f.tag == tags::Error) && f.doc().value("id", 0u) == id;
    }, 3s);
    return r && r->tag == tags::Attached && types_on(c, session, 3s);
  };
  std::optional<double> registered, b_types, a_maps, a_types, carried_ended;
  std::string carried_end;
  auto tick = [&] {
    if (!carried_ended) {
      carried_end = recv_some(carried, 20ms);
      if (carried_end != "timeout") carried_ended = at();
    }
    if (!registered && relay_->registrations(a_.id()) > regs) registered = at();
  };
  const auto give_up = woke + row.back_within + 30s;
  while (Clock::now() < give_up && !(registered && b_types && a_maps && a_types && carried_ended)) {
    tick();
    if (!a_maps && round_trip("again") == "again") a_maps = at();
    tick();
    if (!b_types && reattached_types(cb, on_a, a_.id())) b_types = at();
    tick();
    if (!a_types && reattached_types(ca, on_b, b_.id())) a_types = at();
    std::this_thread::sleep_for(200ms);
  }
  ::close(carried);
  std::printf("slept %lld s (%s); after the wake: A registered at the relay %s, B's client types into A's session %s, "
              "A's mapping carries %s, A's client types into its session on B %s; the carried connection ended "
              "(%s) %s\n",
              static_cast<long long>(length.count()), row.what, shown(registered).c_str(), shown(b_types).c_str(),
              shown(a_maps).c_str(), shown(a_types).c_str(), carried_end.c_str(), shown(carried_ended).c_str());
  const double limit = static_cast<double>(row.back_within.count());
  for (const auto& [figure, name] : {std::pair{registered, "A registered at the relay"},
                                     std::pair{b_types, "B's client typing into A's session"},
                                     std::pair{a_maps, "A's mapping"},
                                     std::pair{a_types, "A's client typing into its session on B"}}) {
    EXPECT_TRUE(figure && *figure < limit) << name << ": " << shown(figure);
  }
  // Its far end is gone with the link it ran on: the client must not take it as complete.
  EXPECT_EQ(carried_end, "reset");
  EXPECT_TRUE(back_to(a_.pid(), a_before, 30s)) << "A";
  EXPECT_TRUE(back_to(b_.pid(), b_before, 30s)) << "B";
  // The dead links are let go: one link per key of A's at the relay, once the relay has
  // given the old ones up (20 s of silence).
  EXPECT_TRUE(e2e::eventually([&] { return relay_->links(a_keys[0]) == 1 && relay_->links(a_keys[1]) == 1; }, 30s))
      << relay_->links(a_keys[0]) << " and " << relay_->links(a_keys[1]) << " links";
  EXPECT_EQ(connections_of(cb, a_.dial_key()), 1);
  EXPECT_EQ(connections_of(ca, b_.dial_key()), 1);
}

// The NAT forgot every flow of A's: its relay links are dead though A's clock says they
// answered moments ago. A finds that out by its links' silence limit (15 s), not by TCP's
// retransmissions, and everything else follows within a dial.
TEST_F(NodesSleepTest, WokenBehindANatThatForgotItsFlowsIsBackWithinTheRelayLinksSilenceLimit) {
  sleep_and_wake({"the NAT forgot A's flows", true, 30s});
}

// The network kept A's flows (the same address, a NAT that remembers): the relay's close of
// the links it gave up reaches A at its first packet, and A is back in seconds.
TEST_F(NodesSleepTest, WokenWhereTheNetworkKeptItsFlowsIsBackInSeconds) {
  sleep_and_wake({"the network kept A's flows", false, 10s});
}

}  // namespace
}  // namespace nodes_sleep_test
