// Host names that resolve badly: a relay name whose addresses are not all reachable, and a
// resolver that answers late or never. Each host has its own /etc/hosts and /etc/resolv.conf, and
// nft drops what goes to the dead addresses (a black hole: no refusal, no unreachable, the
// packet is simply lost). Needs root; skips without.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "netns/netns_support.h"

namespace {

using namespace std::chrono_literals;
using netns::ms_since;
using netns::NetTest;
using netns::Proc;
using Clock = std::chrono::steady_clock;

struct DeadAddressCase {
  const char* what;
  const char* hosts;  // the host's /etc/hosts: the dead address first
  const char* dead;   // the address the resolver gives first
  const char* setup;  // run in the host: routes for the dead address, and its black hole
};

const DeadAddressCase kDeadAddressCases[] = {
    {"a dead IPv4 record before the live one", "10.9.0.77 relay.test\n10.9.0.1 relay.test\n", "10.9.0.77",
     "nft add table ip bh && nft 'add chain ip bh out { type filter hook output priority 0 ; }' && "
     "nft add rule ip bh out ip daddr 10.9.0.77 drop"},
    // A global IPv6 address sorts before IPv4 once the host has an IPv6 route.
    {"an IPv6 address that goes nowhere before the live IPv4 one", "2001:db8::77 relay.test\n10.9.0.1 relay.test\n",
     "2001:db8::77",
     "ip -6 addr add 2001:db8:1::2/64 dev wan nodad && ip -6 route add default via 2001:db8:1::1 dev wan && "
     "nft add table ip6 bh && nft 'add chain ip6 bh out { type filter hook output priority 0 ; }' && "
     "nft add rule ip6 bh out ip6 daddr 2001:db8::77 drop"},
};

class RelayNamesTest : public NetTest {
 protected:
  // The relay's URL with the host name in place of its address.
  std::string named_url() const { return "https://relay.test:" + std::to_string(relay_port()); }

  // The first address role's resolver gives for relay.test.
  std::string first_address(const std::string& role) {
    Proc p = net.run(role, {"getent", "ahosts", "relay.test"});
    auto l = p.line(5s);
    return l ? l->substr(0, l->find(' ')) : "";
  }
};

// An endpoint whose relay name resolves to a black hole first still comes online through
// the live address, and a peer on that host reaches it by the same name.
TEST_F(RelayNamesTest, DeadFirstAddressOfTheRelayName) {
  ASSERT_TRUE(start_relay());
  int n = 0;
  for (const auto& c : kDeadAddressCases) {
    SCOPED_TRACE(c.what);
    const std::string role = "h" + std::to_string(n++);
    ASSERT_TRUE(net.host(role));
    ASSERT_TRUE(net.in(role, c.setup));
    ASSERT_TRUE(net.etc(role, "hosts", c.hosts));
    ASSERT_EQ(first_address(role), c.dead) << "the case needs the dead address first";

    const std::string by_ip = url;
    url = named_url();
    const auto t0 = Clock::now();
    std::string id;
    Proc l = listener(role, id);
    ASSERT_FALSE(id.empty()) << "not online through the live address";
    std::fprintf(stderr, "%s: online in %ld ms\n", c.what, ms_since(t0));
    auto lines = dial(role, id);
    url = by_ip;
    EXPECT_TRUE(echoed(lines)) << (lines.empty() ? "no output" : lines.back());
  }
}

// With every address of the name dead, the link gives up once its dial time (10 s) is up,
// saying why, and dials again.
TEST_F(RelayNamesTest, EveryAddressDeadFailsInTime) {
  ASSERT_TRUE(start_relay());
  ASSERT_TRUE(net.host("a"));
  ASSERT_TRUE(net.in("a", "nft add table ip bh && nft 'add chain ip bh out { type filter hook output priority 0 ; }' && "
                          "nft add rule ip bh out ip daddr { 10.9.0.77, 10.9.0.78 } drop"));
  ASSERT_TRUE(net.etc("a", "hosts", "10.9.0.77 relay.test\n10.9.0.78 relay.test\n"));
  const std::string log = ::testing::TempDir() + "relay-names-" + std::to_string(::getpid()) + ".log";
  std::remove(log.c_str());
  const auto t0 = Clock::now();
  Proc p = net.run("a", {"env", "NO_COLOR=1", "QUARN_LOG=warn", QUARN_P2P_PROBE_BIN, "listen", "--relay", named_url(),
                         "--insecure"},
                   log);
  const std::string failed = "error=connect relay.test:" + std::to_string(relay_port()) + ": connect timed out";
  long took = -1;
  std::string text;
  while (ms_since(t0) < 14'000) {
    std::ifstream in(log);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (text.find(failed) != std::string::npos) {
      took = ms_since(t0);
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  p.kill();
  std::remove(log.c_str());
  ASSERT_GE(took, 0) << text;
  std::fprintf(stderr, "every address dead: the dial failed after %ld ms\n", took);
}

// A name server for the tests (argv: address, delay in ms): answers every query after the
// delay; relay.test has the A record 10.9.0.1, every other name and type no record.
constexpr const char* kSlowDns = R"(
import socket, sys, threading, time
addr, delay = sys.argv[1], int(sys.argv[2]) / 1000
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((addr, 53))
print('ready', flush=True)
def answer(q, peer):
    time.sleep(delay)
    i = 12
    labels = []
    while q[i]:
        labels.append(q[i + 1:i + 1 + q[i]].decode())
        i += 1 + q[i]
    qtype = int.from_bytes(q[i + 1:i + 3], 'big')
    end = i + 5
    a = '.'.join(labels).lower() == 'relay.test' and qtype == 1
    out = q[:2] + b'\x81\x80\x00\x01' + (b'\x00\x01' if a else b'\x00\x00') + b'\x00\x00\x00\x00' + q[12:end]
    if a:
        out += b'\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04' + socket.inet_aton('10.9.0.1')
    s.sendto(out, peer)
while True:
    q, peer = s.recvfrom(512)
    threading.Thread(target=answer, args=(q, peer), daemon=True).start()
)";

class SlowResolverTest : public NetTest {
 protected:
  // Gives role (the first host) a resolver at 10.9.0.53 that never answers, waiting
  // per_try_s for each of its two tries: the hub routes that address toward the host and drops
  // it when forwarding, so no answer and no error comes back.
  bool dead_resolver(const std::string& role, int per_try_s) {
    return net.in("r", "ip route add 10.9.0.53/32 dev h1 && nft add table ip dns && "
                       "nft 'add chain ip dns fw { type filter hook forward priority 0 ; }' && "
                       "nft add rule ip dns fw ip daddr 10.9.0.53 drop") &&
           net.etc(role, "resolv.conf",
                   "nameserver 10.9.0.53\noptions timeout:" + std::to_string(per_try_s) + " attempts:2\n");
  }
};

// An update check whose server name the resolver never answers ends at its 15 s connect
// limit, not when the lookup (here 2 x 30 s) gives up.
TEST_F(SlowResolverTest, UpdateCheckEndsAtItsConnectLimit) {
  ASSERT_TRUE(net.host("a"));
  ASSERT_TRUE(dead_resolver("a", 30));
  const std::string dir = ::testing::TempDir() + "names-update-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string err = dir + "/err";
  const auto t0 = Clock::now();
  Proc p = net.run("a",
                   {"env", "HOME=" + dir, "QUARN_UPDATE_URL=https://updates.test/releases/latest.json", QUARND_BIN,
                    "update", "--check"},
                   err);
  auto status = p.wait(25s);
  const long took = ms_since(t0);
  std::ifstream in(err);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(status) << "still waiting for the resolver after 25 s";
  EXPECT_NE(text.find("Resolving timed out after 15000 milliseconds"), std::string::npos) << text;
  std::fprintf(stderr, "update check with a dead resolver ended after %ld ms\n", took);
}

// A relay name the resolver answers only after 10.5 s, longer than the relay dial's 10 s:
// the lookup does not eat the dial's time, so the endpoint comes online.
TEST_F(SlowResolverTest, SlowAnswerLeavesTheRelayDialItsTime) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs python3 for the name server";
  ASSERT_TRUE(start_relay());
  ASSERT_TRUE(net.host("a"));
  ASSERT_TRUE(net.in("r", "ip addr add 10.9.0.53/32 dev lo"));
  Proc dns = net.run("r", {"python3", "-c", kSlowDns, "10.9.0.53", "10500"});
  ASSERT_EQ(dns.line(10s), "ready");
  ASSERT_TRUE(net.etc("a", "resolv.conf", "nameserver 10.9.0.53\noptions timeout:30 attempts:1\n"));
  const auto t0 = Clock::now();
  Proc l = net.run("a", {QUARN_P2P_PROBE_BIN, "listen", "--relay", "https://relay.test:" + std::to_string(relay_port()),
                         "--insecure", "--echo"});
  auto online = l.line_starting("online ", 25s);
  EXPECT_TRUE(online) << "not online after " << ms_since(t0) << " ms";
  std::fprintf(stderr, "online %ld ms after the start, through a lookup of 10.5 s\n", ms_since(t0));
}

}  // namespace
