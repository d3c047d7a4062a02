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
  // Moves host `n` (10.9.<n>.2 on "wan") to 10.9.<n>.<last>, its default route with it.
  bool move(const std::string& role, int n, int last) {
    const std::string net = "10.9." + std::to_string(n) + ".";
    return this->net.in(role, "ip addr del " + net + "2/24 dev wan && ip addr add " + net + std::to_string(last) +
                                  "/24 dev wan && ip route add default via " + net + "1");
  }
};

// Both hosts move at once: each end's direct path and relay link die together, so what each
// announces of its new address goes out on the dead direct path. Back on the relay, the
// connection moves to a direct path between the new addresses, as a new dial would.
TEST_F(RoamingTest, BothHostsMoveAndTheConnectionFindsTheDirectPathBetweenTheNewAddresses) {
  ASSERT_TRUE(net.host("a"));
  ASSERT_TRUE(net.host("b"));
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
  ASSERT_TRUE(move("b", 2, 3));
  ASSERT_TRUE(move("a", 1, 3));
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

}  // namespace
