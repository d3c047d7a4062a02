// Direct UDP paths between two endpoints on this host, found beside the relay.

#include <gtest/gtest.h>

#include <thread>

#include "p2p/endpoint.h"
#include "p2p/endpoint_internal.h"
#include "p2p/p2p_support.h"

namespace {

using namespace std::chrono_literals;
using connection::PathInfo;
using p2p_support::echo;
using p2p_support::pattern;
using p2p_support::World;

class DirectTest : public ::testing::Test {
 protected:
  // Quick probes so that the tests need not wait the production 4 s / 15 s.
  static void quick(EndpointConfig& c) {
    c.transport.path_probe_interval = 100ms;
    c.transport.path_silence_limit = 800ms;
  }
  static std::optional<PathInfo::Kind> selected_kind(const Connection& c) {
    auto snap = c.paths();
    for (const auto& p : snap.paths) {
      if (snap.selected && p.id == *snap.selected) return p.kind;
    }
    return std::nullopt;
  }
  static bool wait_kind(const Connection& c, PathInfo::Kind kind, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (selected_kind(c) == kind) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  World w;
};

TEST_F(DirectTest, RelayThenDirectMigrationThenEcho) {
  auto a = w.endpoint(SecretKey::generate(), {}, quick);
  auto b = w.endpoint(SecretKey::generate(), {}, quick);
  auto [ca, cb] = w.pair(a, b);
  ASSERT_TRUE(wait_kind(ca, PathInfo::Kind::Direct, 5s));
  echo(ca, cb, pattern(3 * 1024 * 1024, 11));
  ASSERT_TRUE(wait_kind(cb, PathInfo::Kind::Direct, 5s));
  auto snap = ca.paths();
  bool relay_listed = false;
  for (const auto& p : snap.paths) {
    if (p.kind == PathInfo::Kind::Relay) relay_listed = true;
    if (snap.selected && p.id == *snap.selected) {
      EXPECT_EQ(p.port, b.udp_port());
      EXPECT_TRUE(p.rtt.has_value());
    }
  }
  EXPECT_TRUE(relay_listed);
}

TEST_F(DirectTest, LostDirectPathFallsBackToTheRelay) {
  auto a = w.endpoint(SecretKey::generate(), {}, quick);
  auto b = w.endpoint(SecretKey::generate(), {}, quick);
  auto [ca, cb] = w.pair(a, b);
  ASSERT_TRUE(wait_kind(ca, PathInfo::Kind::Direct, 5s));
  a.test_block_udp(true);
  b.test_block_udp(true);
  ASSERT_TRUE(wait_kind(ca, PathInfo::Kind::Relay, 5s));
  echo(ca, cb, pattern(1024 * 1024, 11));
  EXPECT_FALSE(ca.close_reason().has_value());
  // And back to direct once the path answers again.
  a.test_block_udp(false);
  b.test_block_udp(false);
  ASSERT_TRUE(wait_kind(ca, PathInfo::Kind::Direct, 5s));
  echo(ca, cb, pattern(1024 * 1024, 11));
}

TEST(DirectWireTest, CandidatesCountMustMatchTheSize) {
  using p2p_internal::parse_candidates;
  const std::vector<uint8_t> two{1, 2, 127, 0, 0, 1, 0x1f, 0x90, 10, 0, 0, 2, 0, 80};
  auto c = parse_candidates(two);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->size(), 2u);
  EXPECT_EQ(ntohs((*c)[0].sin_port), 8080);
  EXPECT_EQ(ntohl((*c)[1].sin_addr.s_addr), 0x0a000002u);
  const std::vector<uint8_t> none{1, 0};
  EXPECT_TRUE(parse_candidates(none).value().empty());
  for (const std::vector<uint8_t>& bad : {std::vector<uint8_t>{}, std::vector<uint8_t>{1},
                                          std::vector<uint8_t>{1, 2, 127, 0, 0, 1, 0x1f, 0x90},
                                          std::vector<uint8_t>{2, 0}, std::vector<uint8_t>{1, 0, 9}}) {
    EXPECT_FALSE(parse_candidates(bad)) << bad.size();
  }
}

TEST(DirectWireTest, UdpDatagramsAreSortedByTheirFirstBytes) {
  using p2p_internal::classify_udp;
  using p2p_internal::UdpKind;
  std::string reflect = "quarn-reflect 1.2.3.4:5";
  EXPECT_EQ(classify_udp({reinterpret_cast<const uint8_t*>(reflect.data()), reflect.size()}), UdpKind::Reflection);
  std::vector<uint8_t> probe(p2p_internal::kProbeLen, 0);
  probe[9] = 42;
  EXPECT_EQ(classify_udp(probe), UdpKind::Probe);
  EXPECT_EQ(p2p_internal::probe_conn_id(std::span<const uint8_t, p2p_internal::kProbeLen>(probe.data(), probe.size())), 42u);
  probe.push_back(0);
  EXPECT_EQ(classify_udp(probe), UdpKind::Quic) << "a probe has one size";
  EXPECT_EQ(classify_udp({}), UdpKind::Quic);
  // Only the big ping is longer than a probe.
  probe[1] = p2p_internal::kProbeBigPing;
  EXPECT_EQ(classify_udp(probe), UdpKind::Probe);
  probe.resize(p2p_internal::kBigPacketSize);
  EXPECT_EQ(classify_udp(probe), UdpKind::Probe);
  probe[1] = p2p_internal::kProbeBigPong;
  EXPECT_EQ(classify_udp(probe), UdpKind::Quic);
}

TEST(DirectWireTest, PacketsGrowOnlyWhereTheRouteTakesThem) {
  sockaddr_in lo{};
  lo.sin_family = AF_INET;
  lo.sin_port = htons(9);
  lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#ifdef IP_MTU
  // The loopback device's MTU is far above a UDP path's.
  EXPECT_EQ(p2p_internal::route_payload(reinterpret_cast<sockaddr*>(&lo), sizeof lo), p2p_internal::kBigPacketSize);
#endif
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  EXPECT_EQ(p2p_internal::route_payload(reinterpret_cast<sockaddr*>(&v6), sizeof v6), 0u) << "the direct socket is IPv4";
}

}  // namespace

