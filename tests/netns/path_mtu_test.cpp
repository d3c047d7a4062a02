// Direct paths through a link narrower than Ethernet (a VPN, PPPoE, a tunnel): the handshake
// and path checks fit in 1200 bytes, full-size packets do not. Whether the narrow link is the
// sender's own or a router's further on, and whether the router's "fragmentation needed"
// reaches the sender or a firewall drops it, a bulk transfer on the direct path arrives
// whole. Needs root; skips without.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "netns/netns_support.h"

namespace {

using namespace std::chrono_literals;
using netns::ms_since;
using netns::NetTest;
using netns::Proc;
using Clock = std::chrono::steady_clock;

std::vector<std::string> mtu_fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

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
    auto r = mtu_fields(*recv);
    auto s = sent ? mtu_fields(*sent) : std::vector<std::string>{};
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
    auto f = mtu_fields(recv);
    std::fprintf(stderr, "%s: %s MB/s (%ld ms with set-up)\n", what.c_str(), f.size() > 3 ? f[3].c_str() : "-",
                 ms_since(t0));
  }
}

}  // namespace
