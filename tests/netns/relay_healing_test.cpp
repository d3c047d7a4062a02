// Endpoints in separate network namespaces heal around their relay: a relay restarted
// under a transfer, a NAT mapping flushed under a registered endpoint, and one key
// registered from two hosts. Needs root; skips without.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sodium.h>

#include <cstdio>
#include <thread>

#include "netns/netns_support.h"

namespace {

using namespace std::chrono_literals;
using netns::ms_since;
using netns::NetTest;
using netns::Proc;
using Clock = std::chrono::steady_clock;

class RelayHealingTest : public NetTest {
 protected:
  // Dials until a dial echoes or limit passes; gives the time taken (or -1, with the last
  // dial's last line in last).
  long dial_until_echoed(const std::string& role, const std::string& id, std::chrono::milliseconds limit,
                         std::string& last) {
    auto t0 = Clock::now();
    while (Clock::now() - t0 < limit) {
      auto lines = dial(role, id);
      if (echoed(lines)) return ms_since(t0);
      last = lines.empty() ? "no output" : lines.back();
      std::this_thread::sleep_for(100ms);
    }
    return -1;
  }
};

// With port 0 the relay takes a free TCP port and needs the same number for UDP: a number
// another process holds for UDP makes it take another one instead of failing to start.
TEST_F(RelayHealingTest, PortZeroPassesOverANumberTakenForUdp) {
  // Two ports to choose from; a bind to port 0 is offered the odd one first.
  ASSERT_TRUE(net.in("r", "sysctl -qw net.ipv4.ip_local_port_range='40000 40001'"));
  int udp = -1;
  std::thread([&] {
    const int ns = ::open(("/run/netns/" + net.ns("r")).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0) {
      udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(40001);
      ::inet_pton(AF_INET, netns::Net::kRelayIp, &a.sin_addr);
      if (udp >= 0 && ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(udp);
        udp = -1;
      }
    }
    if (ns >= 0) ::close(ns);
  }).join();
  ASSERT_GE(udp, 0) << "could not hold UDP port 40001 in the hub";
  ASSERT_TRUE(start_relay()) << "the relay did not start";
  EXPECT_EQ(relay_port(), 40000);
  ::close(udp);
  ASSERT_TRUE(net.host("a"));
  std::string id;
  Proc l = listener("a", id);
  EXPECT_FALSE(id.empty()) << "an endpoint did not come online through the relay";
}

// The relay is killed mid-transfer and started again on its port: the relayed transfer
// resumes and arrives intact, and an endpoint that sat idle meanwhile is dialed again
// within seconds.
TEST_F(RelayHealingTest, RelayRestartDuringATransfer) {
  ASSERT_TRUE(net.host("a"));
  ASSERT_TRUE(net.host("b"));
  ASSERT_TRUE(start_relay());
  Proc sink = net.run("b", {QUARN_TRANSFER_BIN, "p2p-sink", "--relay", url, "--relay-only", "--progress"});
  auto id = sink.line(20s);
  ASSERT_TRUE(id && id->rfind("id ", 0) == 0) << (id ? *id : "no output");
  std::string idle_id;
  Proc idle = listener("b", idle_id);
  ASSERT_FALSE(idle_id.empty());
  constexpr uint64_t kBytes = 12'000'000;
  Proc sender = net.run("a", {QUARN_TRANSFER_BIN, "p2p-send", "--relay", url, "--peer", id->substr(3), "--bytes",
                              std::to_string(kBytes), "--relay-only", "--rate", "3"});
  ASSERT_TRUE(sink.line_starting("progress ", 20s)) << "the transfer did not start";

  uint16_t port = relay_port();
  relay.kill(SIGKILL);
  ASSERT_TRUE(start_relay(port)) << "the relay did not start again on port " << port;
  auto restarted = Clock::now();

  std::string last;
  long took = dial_until_echoed("a", idle_id, 10s, last);
  ASSERT_GE(took, 0) << last;
  EXPECT_LT(took, 5000) << "ms from the restart to a dial that worked";

  auto recv = sink.line_starting("recv ", 40s);
  ASSERT_TRUE(recv) << "the transfer did not finish";
  auto sent = sender.line_starting("sent ", 5s);
  ASSERT_TRUE(sent);
  auto r = netns::fields(*recv), s = netns::fields(*sent);
  ASSERT_GE(r.size(), 5u);
  ASSERT_GE(s.size(), 3u);
  EXPECT_EQ(r[1], std::to_string(kBytes));
  EXPECT_EQ(r[4], s[2]) << "digests differ";
  std::fprintf(stderr, "dial after restart: %ld ms; transfer done %ld ms after the restart\n", took, ms_since(restarted));
}

// The NAT in front of a registered endpoint loses its mapping of the relay link: from then
// on the link's packets are dropped both ways, without a FIN or a reset. A dial to the
// endpoint started right then succeeds once the endpoint has noticed (its liveness timers
// shortened to 0.5 s idle / 2 s dead), over the link it dialed again.
TEST_F(RelayHealingTest, NatMappingFlushedUnderARegisteredEndpoint) {
  auto a_ip = net.host("a", true);
  ASSERT_TRUE(a_ip);
  ASSERT_TRUE(net.host("b"));
  ASSERT_TRUE(start_relay());
  std::string id;
  Proc a = listener("a", id, {"--relay-ping-idle", "500", "--relay-dead-after", "2000"});
  ASSERT_FALSE(id.empty());
  // The relay link's local port, behind the NAT.
  auto ports = [&] {
    std::vector<std::string> out;
    FILE* p = ::popen(("ip netns exec " + net.ns("a") + " ss -Htn state established dst " + netns::Net::kRelayIp).c_str(),
                      "r");
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) {
      auto f = netns::fields(buf);
      if (f.size() >= 4) out.push_back(f[2].substr(f[2].rfind(':') + 1));
    }
    if (p) ::pclose(p);
    return out;
  };
  auto before = ports();
  ASSERT_EQ(before.size(), 1u);
  const std::string& port = before[0];
  ASSERT_TRUE(net.in("anat", "nft add table ip cut && nft \"add chain ip cut dropped { type filter hook forward priority -10 ; }\" && "
                              "nft add rule ip cut dropped ip saddr " + *a_ip + " tcp sport " + port + " drop && "
                              "nft add rule ip cut dropped ip daddr " + *a_ip + " tcp dport " + port + " drop"));
  auto flushed = Clock::now();
  auto lines = dial("b", id);
  long took = ms_since(flushed);
  EXPECT_TRUE(echoed(lines)) << (lines.empty() ? "no output" : lines.back());
  // The link is given up 1.5-2 s after the flush; the dial's Initial, resent 1, 3 and 7 s
  // after it first went, then finds the new link.
  EXPECT_LT(took, 10000) << "ms from the flush to a dial that worked";
  auto after = ports();
  ASSERT_EQ(after.size(), 1u) << "the endpoint gave the dead link up";
  EXPECT_NE(after[0], port) << "a new link";
  std::fprintf(stderr, "dial through the flushed NAT: %ld ms\n", took);
}

// One key registered from two hosts: the newest link serves, the older takes over as soon
// as the newest goes, and a newer one serves again.
TEST_F(RelayHealingTest, DuplicateKeysAcrossHosts) {
  for (const char* h : {"a1", "a2", "b"}) ASSERT_TRUE(net.host(h));
  ASSERT_TRUE(start_relay());
  uint8_t seed[32];
  randombytes_buf(seed, sizeof seed);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, seed, sizeof seed);
  std::vector<std::string> key = {"--key", hex};
  std::string id1, id2;
  Proc older = listener("a1", id1, key);
  Proc newer = listener("a2", id2, key);
  ASSERT_FALSE(id1.empty());
  ASSERT_EQ(id1, id2);

  auto lines = dial("b", id1);
  EXPECT_TRUE(echoed(lines)) << (lines.empty() ? "no output" : lines.back());
  EXPECT_TRUE(newer.line_starting("accept ", 5s)) << "the newest link did not serve";

  newer.kill();
  std::string last;
  long took = dial_until_echoed("b", id1, 5s, last);
  ASSERT_GE(took, 0) << last;
  EXPECT_LT(took, 3000) << "ms until the older link served";
  EXPECT_TRUE(older.line_starting("accept ", 5s)) << "the older link did not take over";

  std::string id3;
  Proc newest = listener("a2", id3, key);
  lines = dial("b", id1);
  EXPECT_TRUE(echoed(lines)) << (lines.empty() ? "no output" : lines.back());
  EXPECT_TRUE(newest.line_starting("accept ", 5s)) << "the newest link did not serve";
  std::fprintf(stderr, "older link served %ld ms after the newest went\n", took);
}

}  // namespace
