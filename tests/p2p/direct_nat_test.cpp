// Two endpoints behind separate NATs (network namespaces, nftables) that share a
// relay on a third host: a direct path is found through both NATs, and where UDP between
// the NATs is blocked the relay keeps carrying the connection. Needs root, ip and nft.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/p2p_support.h"

#if defined(QUARN_RELAY_BIN) && defined(QUARN_P2P_PROBE_BIN)
namespace {

bool sh(const std::string& cmd) { return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0; }

using p2p_support::Child;

// A child in network namespace `ns`.
Child start_in(const std::string& ns, std::vector<std::string> args) {
  std::vector<std::string> full = {"/usr/bin/env", "ip", "netns", "exec", ns};
  full.insert(full.end(), args.begin(), args.end());
  return Child::start(std::move(full));
}

class DirectNatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || !sh("command -v ip") || !sh("command -v nft")) {
      GTEST_SKIP() << "needs root, ip (iproute2) and nft (nftables) to build NATs in network namespaces";
    }
    p_ = "qp" + std::to_string(getpid() % 100000);
  }
  // Builds the namespaces; skips the test where they cannot be built.
  void make(bool symmetric_b = false) {
    if (!build(symmetric_b)) {
      teardown();
      GTEST_SKIP() << "could not build the network namespaces here";
    }
  }
  void TearDown() override { teardown(); }

  std::string ns(const char* n) const { return p_ + n; }

  // r: the "internet" with the relay on 10.199.0.1; na/nb: NAT routers; a/b: hosts behind them.
  // symmetric_b: NAT b maps each destination to its own random port and lets nothing in
  // unasked (a symmetric NAT); otherwise both are full-cone.
  bool build(bool symmetric_b) {
    std::string s = "set -e\n";
    for (auto n : {"r", "na", "nb", "a", "b"}) s += "ip netns add " + ns(n) + "\n";
    auto link = [&](const char* x, const char* y, const std::string& xa, const std::string& ya) {
      std::string vx = p_ + x + y, vy = p_ + y + x;
      s += "ip link add " + vx + " netns " + ns(x) + " type veth peer name " + vy + " netns " + ns(y) + "\n";
      s += "ip -n " + ns(x) + " addr add " + xa + " dev " + vx + "\n";
      s += "ip -n " + ns(y) + " addr add " + ya + " dev " + vy + "\n";
      s += "ip -n " + ns(x) + " link set " + vx + " up\n";
      s += "ip -n " + ns(y) + " link set " + vy + " up\n";
    };
    link("r", "na", "10.199.1.1/24", "10.199.1.2/24");
    link("r", "nb", "10.199.2.1/24", "10.199.2.2/24");
    link("na", "a", "10.199.11.1/24", "10.199.11.2/24");
    link("nb", "b", "10.199.12.1/24", "10.199.12.2/24");
    for (auto n : {"r", "na", "nb", "a", "b"}) s += "ip -n " + ns(n) + " link set lo up\n";
    s += "ip -n " + ns("r") + " addr add 10.199.0.1/32 dev lo\n";
    for (auto n : {"r", "na", "nb"}) s += "ip netns exec " + ns(n) + " sysctl -qw net.ipv4.ip_forward=1\n";
    s += "ip -n " + ns("na") + " route add default via 10.199.1.1\n";
    s += "ip -n " + ns("nb") + " route add default via 10.199.2.1\n";
    s += "ip -n " + ns("a") + " route add default via 10.199.11.1\n";
    s += "ip -n " + ns("b") + " route add default via 10.199.12.1\n";
    // Full-cone NATs: masquerade outward, and new inbound UDP on the WAN side goes to the
    // host behind (a port-restricted Linux NAT would pick a new port when both sides send at
    // once, which no endpoint can get through without a relay).
    for (auto [n, host] : {std::pair{"na", "10.199.11.2"}, std::pair{"nb", "10.199.12.2"}}) {
      std::string dev = p_ + n + "r";
      std::string x = "ip netns exec " + ns(n) + " nft ";
      bool symmetric = symmetric_b && std::string_view(n) == "nb";
      s += x + "add table ip nat\n";
      s += x + "'add chain ip nat post { type nat hook postrouting priority 100 ; }'\n";
      s += x + "add rule ip nat post oifname " + dev + " masquerade" + (symmetric ? " random" : "") + "\n";
      if (symmetric) continue;
      s += x + "'add chain ip nat pre { type nat hook prerouting priority -100 ; }'\n";
      s += x + "add rule ip nat pre iifname " + dev + " udp dport 1024-65535 dnat to " + host + "\n";
    }
    return sh(s);
  }
  void teardown() {
    if (p_.empty()) return;
    for (auto n : {"r", "na", "nb", "a", "b"}) sh("ip netns del " + ns(n));
  }
  // Drops UDP forwarded between the two NATs: no direct path can exist.
  bool block_udp_between_nats() {
    return sh("ip netns exec " + ns("r") + " nft add table ip f && ip netns exec " + ns("r") +
              " nft 'add chain ip f block { type filter hook forward priority 0 ; }' && ip netns exec " + ns("r") +
              " nft add rule ip f block meta l4proto udp drop");
  }

  // Runs the relay, a listener behind NAT b and a dialer behind NAT a; returns the dialer's lines.
  // The dialer waits up to wait_direct_ms for a direct path (it reports one as soon as it has it).
  std::vector<std::string> run_pair(int wait_direct_ms = 5000) {
    std::vector<std::string> lines;
    auto relay = start_in(ns("r"), {QUARN_RELAY_BIN, "--listen", "10.199.0.1", "--port", "0", "--self-signed", "-q"});
    std::string url = relay.line();
    EXPECT_EQ(url.rfind("https://10.199.0.1:", 0), 0u) << url;
    auto listener = start_in(ns("b"), {QUARN_P2P_PROBE_BIN, "listen", "--relay", url, "--insecure", "--echo",
                                           "--probe-interval", "200"});
    std::string online = listener.line();
    EXPECT_EQ(online.rfind("online ", 0), 0u) << online;
    if (online.size() > 7) {
      auto dialer = start_in(ns("a"), {QUARN_P2P_PROBE_BIN, "dial", "--relay", url, "--insecure", "--peer",
                                           online.substr(7), "--probe-interval", "200", "--wait-direct",
                                           std::to_string(wait_direct_ms), "--send-text", "through", "--finish",
                                           "--read-all"});
      for (std::string l = dialer.line(); !l.empty(); l = dialer.line()) lines.push_back(l);
      dialer.wait();
    }
    listener.stop();
    relay.stop();
    return lines;
  }

  std::string p_;
};

TEST_F(DirectNatTest, DirectPathThroughTwoNats) {
  make();
  auto lines = run_pair();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[1].rfind("connected ", 0), 0u) << lines[1];
  // The dialer sees the listener's NAT address: 10.199.2.2.
  EXPECT_EQ(lines[2].rfind("path direct 10.199.2.2:", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "recv 7468726f756768");
  EXPECT_EQ(lines[4], "fin");
}

TEST_F(DirectNatTest, RelayCarriesTheConnectionWhereNoDirectPathExists) {
  make();
  ASSERT_TRUE(block_udp_between_nats());
  auto lines = run_pair();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[1].rfind("connected ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "path relay");
  EXPECT_EQ(lines[3], "recv 7468726f756768");
  EXPECT_EQ(lines[4], "fin");
}

// Full-cone dialer, symmetric acceptor: only the acceptor's probes find a way (to the
// dialer's announced address); the dialer learns the acceptor's mapped address from them,
// probes it and migrates.
TEST_F(DirectNatTest, DialerMigratesWhereOnlyTheAcceptorsProbesGetThrough) {
  make(true);
  // The move waits for the acceptor's probes and then the dialer's own: under a full test
  // run's load it once took more than 5 s.
  auto lines = run_pair(15000);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[1].rfind("connected ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("path direct 10.199.2.2:", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "recv 7468726f756768");
  EXPECT_EQ(lines[4], "fin");
}

}  // namespace
#endif
