// Direct paths through a link narrower than Ethernet (a VPN, PPPoE, a tunnel): the handshake
// and path checks fit in 1200 bytes, full-size packets do not. Whether the narrow link is the
// sender's own or a router's further on, and whether the router's "fragmentation needed"
// reaches the sender or a firewall drops it, a bulk transfer on the direct path arrives
// whole, and single writes the size of a terminal's screenful lose no packet there. Needs
// root; skips without.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "netns/netns_support.h"
#include "p2p/endpoint_internal.h"

namespace {

using namespace std::chrono_literals;
using netns::ms_since;
using netns::NetTest;
using netns::Proc;
using Clock = std::chrono::steady_clock;

struct NarrowLink {
  int mtu;
  bool at_sender;     // the sender's own link, else the one between b's router and the hub
  bool icmp_dropped;  // a firewall before each host drops "fragmentation needed"
};

class PathMtuTest : public NetTest {
 protected:
  // Host a (the sender) on the hub, host b behind its router: one link gets the given MTU at
  // both ends, the others 1500. Forgets the path MTUs the hosts learned.
  bool narrow(const NarrowLink& l) {
    const std::string mtu = std::to_string(l.mtu);
    const std::string sender = l.at_sender ? mtu : "1500", router = l.at_sender ? "1500" : mtu;
    bool ok = net.in("r", "ip link set h1 mtu " + sender + " && ip link set h2 mtu " + router) &&
              net.in("a", "ip link set wan mtu " + sender) && net.in("bnat", "ip link set wan mtu " + router);
    for (const char* h : {"a", "b", "bnat", "r"}) ok = ok && net.in(h, "ip route flush cache");
    for (const char* h : {"a", "b"}) {
      ok = ok && net.in(h, "nft delete table ip pmtublackhole 2>/dev/null; true");
      if (l.icmp_dropped) {
        ok = ok && net.in(h, "nft add table ip pmtublackhole && nft 'add chain ip pmtublackhole in { type filter hook "
                             "input priority 0 ; }' && nft add rule ip pmtublackhole in icmp type destination-unreachable "
                             "drop");
      }
    }
    return ok;
  }

  // Drops the IP fragments that reach b's router from the hub and a from the hub, before
  // either puts them together: no router on the way can split a packet for the narrow link.
  bool drop_fragments() {
    bool ok = true;
    for (const char* h : {"a", "bnat"}) {
      ok = ok && net.in(h, "nft add table ip pmtunofrag && nft 'add chain ip pmtunofrag pre { type filter hook prerouting "
                           "priority -500 ; }' && nft add rule ip pmtunofrag pre 'ip frag-off & 0x3fff != 0' drop");
    }
    return ok;
  }

  // Counts, in role's namespace, the UDP packets that come in on `dev` longer than `mtu` and
  // marked not to be fragmented: those the narrow link behind it drops.
  bool count_too_big(const std::string& role, const std::string& dev, int mtu) {
    return net.in(role, "nft add table ip pmtucount && nft 'add chain ip pmtucount pre { type filter hook prerouting "
                        "priority 0 ; }' && nft add rule ip pmtucount pre iifname " + dev + " meta l4proto udp ip length gt " +
                            std::to_string(mtu) + " 'ip frag-off & 0x4000 != 0' counter");
  }
  long too_big(const std::string& role) {
    FILE* p = ::popen(("ip netns exec " + net.ns(role) + " nft list chain ip pmtucount pre 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    auto at = out.find("packets ");
    return at == std::string::npos ? -1 : std::stol(out.substr(at + 8));
  }

  // A transfer from a to b that starts on the direct path; its "recv" line, or why not.
  std::string transfer(uint64_t bytes, std::string& why) {
    Proc sink = net.run("b", {QUARN_TRANSFER_BIN, "p2p-sink", "--relay", url});
    auto id = sink.line(20s);
    if (!id || id->rfind("id ", 0) != 0) {
      why = "the sink did not come online";
      return "";
    }
    const auto err = std::filesystem::temp_directory_path() / ("quarn-pmtu-" + std::to_string(::getpid()) + ".err");
    std::filesystem::remove(err);
    Proc sender = net.run("a",
                          {QUARN_TRANSFER_BIN, "p2p-send", "--relay", url, "--peer", id->substr(3), "--bytes",
                           std::to_string(bytes), "--wait-direct", "15000"},
                          err.string());
    auto recv = sink.line_starting("recv ", 45s);
    auto sent = sender.line_starting("sent ", 5s);
    std::ifstream in(err);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(err);
    if (said.find("path direct") == std::string::npos) {
      why = "the transfer did not start on the direct path: " + said;
      return "";
    }
    if (!recv) {
      why = "the transfer did not finish within 45 s";
      return "";
    }
    auto r = netns::fields(*recv);
    auto s = sent ? netns::fields(*sent) : std::vector<std::string>{};
    if (r.size() < 5 || s.size() < 3 || r[1] != std::to_string(bytes) || r[4] != s[2]) {
      why = "the transfer arrived damaged: " + *recv + " / " + (sent ? *sent : "no sent line");
      return "";
    }
    return *recv;
  }
};

// Where the sender's own link is narrow, or once a router's report arrives, the sender's
// kernel refuses full-size packets to that address; where the report is dropped, full-size
// packets vanish at the router unless it may split them. Either way the bytes arrive, on a
// path that began direct. The 1500 row is the reference the others' rates are printed against.
TEST_F(PathMtuTest, BulkTransferOnADirectPathCrossesANarrowLink) {
  ASSERT_TRUE(net.host("a"));
  ASSERT_TRUE(net.host("b", true));
  ASSERT_TRUE(start_relay());
  constexpr uint64_t kBytes = 20'000'000;
  const NarrowLink rows[] = {{1500, false, false}, {1400, false, false}, {1280, false, false}, {1400, false, true},
                             {1280, false, true},  {1476, true, false},  {1420, true, true}};
  for (const auto& row : rows) {
    const std::string what = std::string(row.at_sender ? "sender's" : "router's") + " link MTU " +
                             std::to_string(row.mtu) + (row.icmp_dropped ? ", ICMP dropped" : ", ICMP passed");
    SCOPED_TRACE(what);
    ASSERT_TRUE(narrow(row));
    const auto t0 = Clock::now();
    std::string why;
    const std::string recv = transfer(kBytes, why);
    EXPECT_FALSE(recv.empty()) << why;
    auto f = netns::fields(recv);
    std::fprintf(stderr, "%s: %s MB/s (%ld ms with set-up)\n", what.c_str(), f.size() > 3 ? f[3].c_str() : "-",
                 ms_since(t0));
  }
}

// A direct path that carried full-size packets narrows under a live transfer (a tunnel comes
// up on the way). Where the router's report reaches the sender, its kernel sizes the packets;
// where a firewall drops the report and the fragments, full-size packets vanish there while
// acknowledgements and path checks still pass. Either way the transfer goes on, on the
// direct path, and ends whole. The longest wait for a megabyte is printed.
TEST_F(PathMtuTest, TransferGoesOnWhenTheDirectPathNarrowsUnderIt) {
  ASSERT_TRUE(net.host("a"));
  ASSERT_TRUE(net.host("b", true));
  ASSERT_TRUE(start_relay());
  struct Row {
    int mtu;
    bool black_hole;  // reports and fragments dropped
  };
  constexpr uint64_t kBytes = 60'000'000;
  constexpr uint64_t kNarrowAt = 10'000'000;
  for (const Row row : {Row{1400, false}, Row{1400, true}, Row{1280, true}}) {
    const std::string what = "router's link MTU " + std::to_string(row.mtu) +
                             (row.black_hole ? ", ICMP and fragments dropped" : ", ICMP passed");
    SCOPED_TRACE(what);
    ASSERT_TRUE(narrow({1500, false, false}));
    ASSERT_TRUE(net.in("a", "nft delete table ip pmtunofrag 2>/dev/null; true"));
    ASSERT_TRUE(net.in("bnat", "nft delete table ip pmtunofrag 2>/dev/null; true"));
    Proc sink = net.run("b", {QUARN_TRANSFER_BIN, "p2p-sink", "--relay", url, "--progress"});
    auto id = sink.line(20s);
    ASSERT_TRUE(id && id->starts_with("id "));
    const auto err = std::filesystem::temp_directory_path() / ("quarn-pmtu-" + std::to_string(::getpid()) + ".err");
    std::filesystem::remove(err);
    // Paced, so that most of it is still to come when the link narrows.
    Proc sender = net.run("a",
                          {QUARN_TRANSFER_BIN, "p2p-send", "--relay", url, "--peer", id->substr(3), "--bytes",
                           std::to_string(kBytes), "--wait-direct", "15000", "--rate", "10"},
                          err.string());
    auto progress = [&] {
      auto l = sink.line(45s);
      return l && l->starts_with("progress ") ? std::stoull(l->substr(9)) : 0;
    };
    uint64_t got = 0;
    while ((got = progress()) && got < kNarrowAt) {
    }
    ASSERT_GE(got, kNarrowAt) << "the transfer did not get going";
    ASSERT_TRUE(narrow({row.mtu, false, row.black_hole}));
    if (row.black_hole) {
      ASSERT_TRUE(drop_fragments());
    }
    long longest = 0;
    auto at = Clock::now();
    std::optional<std::string> l;
    while ((l = sink.line(45s)) && l->starts_with("progress ")) {
      longest = std::max(longest, ms_since(at));
      at = Clock::now();
    }
    ASSERT_TRUE(l && l->starts_with("recv ")) << "the transfer stopped after the link narrowed";
    auto sent = sender.line_starting("sent ", 5s);
    std::ifstream in(err);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(err);
    EXPECT_NE(said.find("path direct"), std::string::npos) << said;
    auto r = netns::fields(*l);
    auto s = sent ? netns::fields(*sent) : std::vector<std::string>{};
    ASSERT_TRUE(r.size() >= 5 && s.size() >= 3) << *l;
    EXPECT_EQ(r[1], std::to_string(kBytes));
    EXPECT_EQ(r[4], s[2]) << "the bytes arrived damaged";
    std::fprintf(stderr, "%s: longest wait for a megabyte %ld ms\n", what.c_str(), longest);
  }
}

// Screenfuls echoed both ways over a grown direct path that turns into a black hole between
// two of them: the echoes go on, each side's packets shrinking once they stop arriving.
TEST_F(PathMtuTest, EchoesGoOnWhenTheDirectPathNarrowsUnderThem) {
  ASSERT_TRUE(net.host("a"));
  ASSERT_TRUE(net.host("b", true));
  ASSERT_TRUE(start_relay());
  std::string id;
  Proc b = listener("b", id);
  ASSERT_FALSE(id.empty());
  constexpr int kEchoes = 30, kBeforeNarrowing = 5;
  constexpr std::size_t kLen = 1400;
  // The second's sleep lets the big pings grow the path first.
  std::vector<std::string> args = {QUARN_P2P_PROBE_BIN, "dial", "--relay", url, "--insecure", "--peer", id,
                                   "--open", "--wait-direct", "15000", "--sleep", "1000"};
  for (int i = 0; i < kEchoes; ++i) {
    args.insert(args.end(), {"--send-text", std::string(kLen, 'x'), "--read", std::to_string(kLen), "--sleep", "100"});
  }
  for (const char* s : {"--finish", "--read-all"}) args.emplace_back(s);
  Proc a = net.run("a", args);
  auto path = a.line_starting("path ", 30s);
  ASSERT_TRUE(path && path->starts_with("path direct ")) << (path ? *path : "no path line");
  std::size_t echoed = 0;
  int reads = 0;
  bool fin = false;
  long longest = 0;
  auto at = Clock::now();
  while (!fin) {
    auto l = a.line(30s);
    if (!l) break;
    if (l->starts_with("recv ")) {
      echoed += (l->size() - 5) / 2;
      if (reads > kBeforeNarrowing) longest = std::max(longest, ms_since(at));
      at = Clock::now();
      if (++reads == kBeforeNarrowing) {
        ASSERT_TRUE(narrow({1280, false, true}));
        ASSERT_TRUE(drop_fragments());
      }
    }
    fin = *l == "fin";
  }
  EXPECT_TRUE(fin) << "the echoes stopped after the link narrowed";
  EXPECT_EQ(echoed, kEchoes * kLen);
  std::fprintf(stderr, "%d echoes of %zu bytes; longest wait for one after the link narrowed %ld ms\n", kEchoes, kLen, longest);
}

// Interactive output through a black hole: each echo is a write of 1400 bytes on its own,
// one packet at the usual size, as a terminal's screenful comes. Unless the link is known to
// carry it, such a packet vanishes there and waits for a probe timeout to be sent again, in
// a packet as large. Only the big pings that check the path's size may be too large for it.
TEST_F(PathMtuTest, EchoesThroughABlackHoleSendNoPacketTheNarrowLinkDrops) {
  ASSERT_TRUE(net.host("a"));
  ASSERT_TRUE(net.host("b", true));
  ASSERT_TRUE(start_relay());
  constexpr int kMtu = 1400;
  ASSERT_TRUE(narrow({kMtu, false, true}));
  ASSERT_TRUE(count_too_big("r", "h1", kMtu));       // a to b
  ASSERT_TRUE(count_too_big("bnat", "lan", kMtu));  // b to a
  std::string id;
  Proc b = listener("b", id);
  ASSERT_FALSE(id.empty());
  constexpr int kEchoes = 20;
  constexpr std::size_t kLen = 1400;
  std::vector<std::string> args = {QUARN_P2P_PROBE_BIN, "dial", "--relay", url, "--insecure", "--peer", id,
                                   "--open", "--wait-direct", "15000"};
  for (int i = 0; i < kEchoes; ++i) {
    args.insert(args.end(), {"--send-text", std::string(kLen, 'x'), "--read", std::to_string(kLen)});
  }
  for (const char* s : {"--finish", "--read-all"}) args.emplace_back(s);
  Proc a = net.run("a", args);
  auto path = a.line_starting("path ", 30s);
  ASSERT_TRUE(path && path->starts_with("path direct ")) << (path ? *path : "no path line");
  const auto t0 = Clock::now();
  std::size_t echoed = 0;
  bool fin = false;
  while (!fin) {
    auto l = a.line(60s);
    if (!l) break;
    if (l->starts_with("recv ")) echoed += (l->size() - 5) / 2;
    fin = *l == "fin";
  }
  EXPECT_TRUE(fin) << "the echoes did not end";
  EXPECT_EQ(echoed, kEchoes * kLen);
  const long a_to_b = too_big("r"), b_to_a = too_big("bnat");
  std::fprintf(stderr, "%d echoes of %zu bytes in %ld ms; packets too big for the link: %ld from a, %ld from b\n",
               kEchoes, kLen, ms_since(t0), a_to_b, b_to_a);
  EXPECT_GE(a_to_b, 0);
  EXPECT_GE(b_to_a, 0);
  EXPECT_LE(a_to_b, static_cast<long>(p2p_internal::kBigPingTries)) << "packets from a the narrow link dropped";
  EXPECT_LE(b_to_a, static_cast<long>(p2p_internal::kBigPingTries)) << "packets from b the narrow link dropped";
}

}  // namespace
