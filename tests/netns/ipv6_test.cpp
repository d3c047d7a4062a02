// Hosts with IPv6 beside or instead of IPv4: a relay listening on "::" serves both families,
// a host with no IPv4 address at all (not even on loopback) comes online through the relay's
// IPv6 address and meets IPv4-only hosts there, and hosts still learn their outside IPv4
// addresses from a relay on a wildcard address, or one they reach over IPv6. Needs root;
// skips without.

#include <optional>
#include <string>
#include <vector>

#include "netns/netns_support.h"

namespace {

using namespace std::chrono_literals;
using netns::NetTest;
using netns::Proc;

constexpr const char* kIpv6RelayAddr = "fd00:9::1";

class Ipv6Test : public NetTest {
 protected:
  // Gives the hub the relay's IPv6 address beside its IPv4 one.
  bool hub_v6() { return net.in("r", std::string("ip -6 addr add ") + kIpv6RelayAddr + "/128 dev lo nodad"); }

  // Takes every IPv4 address from host number n (role, joined to the hub directly) and gives
  // it fd00:9:<n>::2/64 instead, routed through the hub.
  bool v6_only(const std::string& role, int n) {
    const std::string p = "fd00:9:" + std::to_string(n) + "::";
    return net.in("r", "ip -6 addr add " + p + "1/64 dev h" + std::to_string(n) + " nodad") &&
           net.in(role, "ip -4 addr flush dev wan && ip -4 addr flush dev lo && ip -6 addr add " + p +
                            "2/64 dev wan nodad && ip -6 route add default via " + p + "1");
  }

  // a's firewall and b's router let in only the UDP that answers what went out.
  bool stateful_firewalls() {
    for (const char* h : {"a", "bnat"}) {
      if (!net.in(h, "nft add table inet fw && nft 'add chain inet fw in { type filter hook input priority 0 ; }' && "
                     "nft add rule inet fw in meta l4proto udp ct state new drop")) {
        return false;
      }
    }
    return true;
  }

  // a dials id, waiting up to 15 s for a direct path: the probe's "path" line.
  std::optional<std::string> path_from_a(const std::string& id) {
    Proc a = net.run("a", {QUARN_P2P_PROBE_BIN, "dial", "--relay", url, "--insecure", "--peer", id, "--open",
                           "--wait-direct", "15000"});
    return a.line_starting("path ", 30s);
  }

  std::string url_v6() const { return "https://[" + std::string(kIpv6RelayAddr) + "]:" + std::to_string(relay_port()); }
  std::string url_v4() const { return "https://" + std::string(netns::Net::kRelayIp) + ":" + std::to_string(relay_port()); }
};

// Each side on its own family, listening and dialing in turn: the relay carries the
// connection between them.
TEST_F(Ipv6Test, AnIpv6OnlyHostAndAnIpv4OnlyHostMeetThroughADualStackRelay) {
  ASSERT_TRUE(net.host("six"));
  ASSERT_TRUE(net.host("four"));
  ASSERT_TRUE(hub_v6());
  ASSERT_TRUE(v6_only("six", 1));
  ASSERT_TRUE(start_relay(0, "::"));
  struct Case {
    const char* listens;
    const char* dials;
  };
  for (const Case& c : {Case{"six", "four"}, Case{"four", "six"}}) {
    SCOPED_TRACE(std::string(c.listens) + " listens, " + c.dials + " dials");
    auto url_of = [&](const std::string& role) { return role == "six" ? url_v6() : url_v4(); };
    url = url_of(c.listens);
    std::string id;
    Proc l = listener(c.listens, id, {}, true);
    ASSERT_FALSE(id.empty()) << "the listener on " << c.listens << " never came online";
    url = url_of(c.dials);
    auto lines = dial(c.dials, id);
    EXPECT_TRUE(echoed(lines)) << testing::PrintToString(lines);
  }
}

// A relay on a wildcard address ("0.0.0.0", the default, or "::" for both families) of a
// host with several addresses: a host behind a NAT and one behind a stateful firewall open
// a direct path only by the outside addresses the relay reflects, so each answer must leave
// from the address its probe came to and name an IPv4 sender in IPv4 form.
class WildcardRelayTest : public Ipv6Test, public testing::WithParamInterface<const char*> {};

TEST_P(WildcardRelayTest, HostsBehindAFirewallAndANatOpenADirectPath) {
  ASSERT_TRUE(net.host("a"));
  ASSERT_TRUE(net.host("b", true));
  ASSERT_TRUE(stateful_firewalls());
  ASSERT_TRUE(hub_v6());
  ASSERT_TRUE(start_relay(0, GetParam()));
  url = url_v4();
  std::string id;
  Proc b = listener("b", id, {}, true);
  ASSERT_FALSE(id.empty());
  auto path = path_from_a(id);
  ASSERT_TRUE(path) << "no path line";
  EXPECT_TRUE(path->starts_with("path direct 10.9.2.2:")) << *path;
}

INSTANTIATE_TEST_SUITE_P(Listen, WildcardRelayTest, testing::Values("0.0.0.0", "::"),
                         [](const testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param) == "::" ? "Ipv6Any" : "Ipv4Any";
                         });

// Dual-stack hosts (IPv4 behind a NAT or a firewall, IPv6 routed) whose relay name gives
// its IPv6 address first, as such hosts prefer: the relay links run over IPv6, and the
// direct path (IPv4) still needs the outside IPv4 address the relay reflects.
TEST_F(Ipv6Test, DualStackHostsOpenADirectPathWhenTheirRelayLinksRunOverIpv6) {
  ASSERT_TRUE(net.host("a"));
  ASSERT_TRUE(net.host("b", true));
  ASSERT_TRUE(stateful_firewalls());
  ASSERT_TRUE(net.in("r", "sysctl -qw net.ipv6.conf.all.forwarding=1 && ip -6 addr add 2001:db8:9::1/128 dev lo nodad && "
                          "ip -6 addr add 2001:db8:9:1::1/64 dev h1 nodad && ip -6 addr add 2001:db8:9:2::1/64 dev h2 nodad && "
                          "ip -6 route add 2001:db8:9:102::/64 via 2001:db8:9:2::2"));
  ASSERT_TRUE(net.in("a", "ip -6 addr add 2001:db8:9:1::2/64 dev wan nodad && ip -6 route add default via 2001:db8:9:1::1"));
  ASSERT_TRUE(net.in("bnat", "sysctl -qw net.ipv6.conf.all.forwarding=1 && ip -6 addr add 2001:db8:9:2::2/64 dev wan nodad && "
                             "ip -6 addr add 2001:db8:9:102::1/64 dev lan nodad && ip -6 route add default via 2001:db8:9:2::1"));
  ASSERT_TRUE(net.in("b", "ip -6 addr add 2001:db8:9:102::2/64 dev wan nodad && ip -6 route add default via 2001:db8:9:102::1"));
  // Until the links' own addresses are past duplicate detection, neighbour discovery holds
  // IPv6 back, and the dial's IPv4 attempt wins.
  for (const char* h : {"r", "a", "bnat", "b"}) {
    ASSERT_TRUE(net.in(h, "for i in $(seq 100); do [ -z \"$(ip -6 addr show tentative)\" ] && exit 0; sleep 0.05; done; exit 1"))
        << h << " keeps tentative addresses";
  }
  for (const char* h : {"a", "b"}) ASSERT_TRUE(net.etc(h, "hosts", "2001:db8:9::1 relay.test\n10.9.0.1 relay.test\n"));
  ASSERT_TRUE(start_relay(0, "::"));
  url = "https://relay.test:" + std::to_string(relay_port());
  std::string id;
  Proc b = listener("b", id, {}, true);
  ASSERT_FALSE(id.empty());
  auto path = path_from_a(id);
  ASSERT_TRUE(path) << "no path line";
  EXPECT_TRUE(net.in("b", "ss -Htn state established dst [2001:db8:9::1] | grep -q .")) << "b's relay link is not IPv6";
  EXPECT_TRUE(path->starts_with("path direct 10.9.2.2:")) << *path;
}

}  // namespace
