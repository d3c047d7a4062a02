// Hosts that move to other addresses under a live connection, as laptops do when their
// network changes: the connection goes on over the relay and finds the direct path between
// the new addresses. Needs root; skips without.

#include <cstdio>
#include <string>
#include <vector>

#include "netns/netns_support.h"

namespace {

using namespace std::chrono_literals;
using netns::ms_since;
using netns::NetTest;
using netns::Proc;
using Clock = std::chrono::steady_clock;

// Relay links that notice a dead relay within 2 s: both hosts' links die with their old
// addresses, and the tests need not wait out the usual 15 s.
const std::vector<std::string> kQuickRelayLinks = {"--relay-ping-idle", "500", "--relay-dead-after", "2000"};

class RoamingTest : public NetTest {
 protected:
  // Moves host `n` (10.9.<n>.2 on "wan") to 10.9.<n>.3, its default route with it.
  bool move(const std::string& role, int n) {
    const std::string net = "10.9." + std::to_string(n) + ".";
    return this->net.in(role, "ip addr del " + net + "2/24 dev wan && ip addr add " + net + "3/24 dev wan && " +
                                  "ip route add default via " + net + "1");
  }

  // Hosts a and b, a listener on b and a connection to it from a, direct; then both hosts
  // move at once. The connection must carry an echo again and move to the direct path
  // between the new addresses.
  void both_move() {
    ASSERT_TRUE(start_relay());
    std::string id;
    Proc b = listener("b", id, kQuickRelayLinks);
    ASSERT_FALSE(id.empty());
    std::vector<std::string> args = {QUARN_P2P_PROBE_BIN, "dial", "--relay", url, "--insecure", "--peer", id};
    args.insert(args.end(), kQuickRelayLinks.begin(), kQuickRelayLinks.end());
    // Between the first path line and the second echo, the hosts move.
    for (const char* s : {"--open", "--send-text", "ping", "--read", "4", "--wait-direct", "15000", "--sleep", "3000",
                          "--send-text", "ping", "--read", "4", "--wait-direct-to", "10.9.2.3", "30000"}) {
      args.emplace_back(s);
    }
    Proc a = net.run("a", args);
    ASSERT_TRUE(a.line_starting("recv ", 30s)) << "no first echo";
    auto first = a.line_starting("path ", 20s);
    ASSERT_TRUE(first) << "no path line";
    ASSERT_TRUE(first->starts_with("path direct 10.9.2.2:")) << *first;
    const std::string port = first->substr(first->rfind(':') + 1);
    ASSERT_TRUE(move("b", 2));
    ASSERT_TRUE(move("a", 1));
    const auto moved = Clock::now();

    auto echo = a.line(40s);
    ASSERT_TRUE(echo) << "no second echo";
    ASSERT_EQ(*echo, "recv 70696e67");
    const long echoed = ms_since(moved);
    auto after = a.line_starting("path ", 40s);
    ASSERT_TRUE(after) << "no second path line";
    EXPECT_EQ(*after, "path direct 10.9.2.3:" + port);
    std::fprintf(stderr, "echo again %ld ms and %s %ld ms after the move\n", echoed, after->c_str(), ms_since(moved));
  }
};

// Each end's direct path and relay link die together, so what each announces of its new
// address (once its relay reflected it) goes out on the dead direct path. Back on the
// relay, the connection moves to a direct path between the new addresses, as a new dial would.
TEST_F(RoamingTest, BothHostsMoveAndTheConnectionFindsTheDirectPathBetweenTheNewAddresses) {
  ASSERT_TRUE(net.host("a"));
  ASSERT_TRUE(net.host("b"));
  both_move();
}

// The same where the relay's reflection never answers (its UDP port blocked at both hosts),
// as on a LAN behind one NAT whose public address does not lead back in: only the hosts'
// interface addresses lead to one another, and each end announces its new one.
TEST_F(RoamingTest, BothHostsMoveWhereOnlyInterfaceAddressesLeadToThePeer) {
  ASSERT_TRUE(net.host("a"));
  ASSERT_TRUE(net.host("b"));
  for (const char* h : {"a", "b"}) {
    ASSERT_TRUE(net.in(h, std::string("nft add table ip noreflect && nft 'add chain ip noreflect out { type filter "
                                      "hook output priority 0 ; }' && nft add rule ip noreflect out ip daddr ") +
                              netns::Net::kRelayIp + " meta l4proto udp drop"));
  }
  both_move();
}

}  // namespace
