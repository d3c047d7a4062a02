// Direct UDP paths between two endpoints on this host, found beside the relay.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "p2p/endpoint.h"
#include "p2p/endpoint_internal.h"
#include "p2p/p2p_support.h"

namespace {

using namespace std::chrono_literals;
using connection::PathInfo;
using p2p_support::echo;
using p2p_support::pattern;
using p2p_support::selected_kind;
using p2p_support::wait_kind;
using p2p_support::World;

class DirectTest : public ::testing::Test {
 protected:
  // Quick probes so that the tests need not wait the production 4 s / 15 s.
  static void quick(EndpointConfig& c) {
    c.transport.path_probe_interval = 100ms;
    c.transport.path_silence_limit = 800ms;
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

// Both ends on the direct path, whose acceptor-to-dialer half then fails. The acceptor still
// checks the relay path it left, and the relay holds packets back both ways: the dialer,
// already back on its way to the relay, answers that check, and the answer reaches the
// acceptor in one batch behind the dialer's own challenge of the relay path.
TEST_F(DirectTest, DialerBackOnTheRelayWhenItsChallengeMeetsTheAcceptorsCheckOfThatPath) {
  p2p_support::FreezingProxy to_a(w.relay->port());
  p2p_support::FreezingProxy to_b(w.relay->port());
  auto via = [](const p2p_support::FreezingProxy& p) {
    return *RelayUrl::parse("https://127.0.0.1:" + std::to_string(p.port()));
  };
  auto a = w.endpoint(SecretKey::generate(), {}, [&](EndpointConfig& c) {
    quick(c);
    c.home_relay = via(to_a);
  });
  auto b = w.endpoint(SecretKey::generate(), {}, [&](EndpointConfig& c) {
    quick(c);
    c.home_relay = via(to_b);
  });
  auto dialed = a.connect(b.id(), via(to_a));
  ASSERT_TRUE(dialed.has_value()) << dialed.error().text;
  auto in = b.accept();
  ASSERT_TRUE(in.has_value() && in->has_value());
  const Connection ca = *dialed;
  const Connection cb = **in;
  ASSERT_TRUE(wait_kind(ca, PathInfo::Kind::Direct, 5s));
  // The acceptor follows on the echo and checks the relay path it left; the check's
  // challenges wait at the relay until the dialer is on its way back there.
  to_a.hold_replies(true);
  echo(ca, cb, pattern(64 * 1024, 3));
  ASSERT_TRUE(wait_kind(cb, PathInfo::Kind::Direct, 5s));
  to_b.hold_replies(true);
  a.test_lose_udp(1);
  std::this_thread::sleep_for(1200ms);  // silence limit and a tick: the dialer's challenge went out
  to_a.hold_replies(false);
  std::this_thread::sleep_for(200ms);  // its answer to the check went out, its challenge not again
  to_b.hold_replies(false);
  // Only an answer to that first challenge brings the dialer back now: its later ones wait
  // (and an acceptor that cannot answer it any more retires the dialer's ids meanwhile).
  std::this_thread::sleep_for(100ms);
  to_b.hold_replies(true);
  (void)wait_kind(ca, PathInfo::Kind::Relay, 5s);
  to_b.hold_replies(false);
  ASSERT_TRUE(wait_kind(ca, PathInfo::Kind::Relay, 10s));
  ASSERT_TRUE(p2p_support::finishes_within(30s, {ca, cb}, [&] { echo(ca, cb, pattern(2'000, 4)); }))
      << (ca.close_reason() ? ca.close_reason()->text() : "") << " / "
      << (cb.close_reason() ? cb.close_reason()->text() : "");
}

// The acceptor-to-dialer half of the direct path comes up for a moment now and then: the
// dialer moves to it on a pong and sends there, the acceptor follows and validates it, but
// its challenge is lost; the dialer, hearing nothing, goes back to the relay while the
// acceptor still validates. ngtcp2 took the dialer's packet on the relay as a move back,
// asserted on path MTU discovery being off and aborted the process (within a few moves).
TEST_F(DirectTest, DialerBackOnTheRelayWhileTheAcceptorValidatesTheDirectPath) {
  auto a = w.endpoint(SecretKey::generate(), {}, quick);
  auto b = w.endpoint(SecretKey::generate(), {}, quick);
  auto [ca, cb] = w.pair(a, b);
  a.test_lose_udp(1);
  ASSERT_TRUE(wait_kind(ca, PathInfo::Kind::Relay, 10s));
  std::mt19937 rng(std::random_device{}());
  int moves = 0;
  for (int tries = 0; moves < 30 && tries < 1000; ++tries) {
    // Open long enough for a pong (the dialer pings every 100 ms) and often not for the
    // acceptor's challenge, which follows the dialer's first packet there.
    a.test_lose_udp(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
    a.test_lose_udp(1);
    std::this_thread::sleep_for(150ms);
    if (selected_kind(ca) != PathInfo::Kind::Direct) continue;
    ++moves;
    SCOPED_TRACE(moves);
    ASSERT_TRUE(p2p_support::finishes_within(30s, {ca, cb}, [&] { echo(ca, cb, pattern(2'000, moves)); }))
        << (ca.close_reason() ? ca.close_reason()->text() : "") << " / "
        << (cb.close_reason() ? cb.close_reason()->text() : "");
    ASSERT_TRUE(wait_kind(ca, PathInfo::Kind::Relay, 10s));
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(moves, 30);
  a.test_lose_udp(0);
  ASSERT_TRUE(wait_kind(ca, PathInfo::Kind::Direct, 10s));
  echo(ca, cb, pattern(100'000, 7));
  EXPECT_FALSE(ca.close_reason().has_value());
  EXPECT_FALSE(cb.close_reason().has_value());
}

// The acceptor's check of the direct path the dialer moved to goes out in fewer than 1200
// bytes (it has heard only the dialer's small packet there): the answer makes ngtcp2 start
// path MTU discovery and check the path again, padded. The dialer's packets on the relay
// path it left, while that second check ran unanswered, took ngtcp2 to its move back, where
// it asserts that discovery is off, and aborted the process. Any peer can bring this about.
TEST_F(DirectTest, DialerBackOnTheRelayWhileTheAcceptorChecksTheDirectPathAgain) {
  // The dialer gives a silent direct path up soon: the second check may last only a few
  // hundred milliseconds.
  auto tweak = [](EndpointConfig& c) {
    quick(c);
    c.transport.path_silence_limit = 300ms;
  };
  auto a = w.endpoint(SecretKey::generate(), {}, tweak);
  auto b = w.endpoint(SecretKey::generate(), {}, tweak);
  a.test_lose_udp(1);
  auto [ca, cb] = w.pair(a, b);
  // Only the dialer's challenges (padded to 1200) reach the acceptor by UDP: the dialer
  // moves to the direct path, the acceptor stays on the relay.
  b.test_lose_udp_sized([](std::size_t n) { return n != 1200; });
  a.test_lose_udp(0);
  ASSERT_TRUE(wait_kind(ca, PathInfo::Kind::Direct, 10s));
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(selected_kind(cb), PathInfo::Kind::Relay);
  // The acceptor follows on one small packet and checks with a small challenge; its padded
  // second check never reaches the dialer.
  a.test_lose_udp_sized([](std::size_t n) { return n >= 1200; });
  b.test_lose_udp_sized({});
  auto s = ca.open_bi();
  ASSERT_TRUE(s.has_value()) << s.error();
  const uint8_t one[1] = {1};
  ASSERT_TRUE(s->send.write_some(one).has_value());
  ASSERT_TRUE(wait_kind(cb, PathInfo::Kind::Direct, 10s));
  // The direct path fails, and the dialer goes back to the relay while that check runs.
  a.test_block_udp(true);
  std::this_thread::sleep_for(3s);
  a.test_block_udp(false);
  a.test_lose_udp_sized({});
  // The acceptor lives on and serves. (The connection carries on once the second check is
  // answered, or ngtcp2 closes it when that check times out, taking the path as unable to
  // carry 1200 bytes.)
  auto [ca2, cb2] = w.pair(a, b);
  echo(ca2, cb2, pattern(2'000, 6));
}

// Both ends settled on the direct path, which then fails from the acceptor to the dialer
// only (a NAT mapping gone on the dialer's side, a route change): the dialer hears nothing
// there, and the acceptor, which cannot move the connection, keeps sending there. What the
// acceptor writes reached the dialer only once the dialer's silence limit (15 s) sent it back
// to the relay; now the acceptor's unacknowledged packets go over the relay too, the dialer
// reads them there and moves back to the relay.
TEST_F(DirectTest, AcceptorDataArrivesSoonWhenTheDirectPathFailsTowardsTheDialer) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  auto [ca, cb] = w.pair(a, b);
  ASSERT_TRUE(wait_kind(ca, PathInfo::Kind::Direct, 10s));
  echo(ca, cb, pattern(64 * 1024, 8));
  ASSERT_TRUE(wait_kind(cb, PathInfo::Kind::Direct, 10s));
  auto [st, in] = p2p_support::carried_stream(ca, cb);
  ASSERT_TRUE(st && in);
  uint8_t byte = 0;
  // Settled: the acceptor's checks of the path it moved to are over.
  std::this_thread::sleep_for(std::chrono::nanoseconds(p2p_internal::kMirrorHoldNs) + 500ms);

  a.test_lose_udp(1);
  const auto lost = std::chrono::steady_clock::now();
  ASSERT_TRUE(in->send.write_all(std::vector<uint8_t>{2}).has_value());
  auto r = st->recv.read_for({&byte, 1}, 30s);
  const auto waited = std::chrono::steady_clock::now() - lost;
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(byte, 2);
  EXPECT_LT(waited, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                        << " ms: the dialer waited for its silence limit";
  // More of it, and on the relay from then on.
  const auto data = pattern(1024 * 1024, 9);
  std::thread writer([&] { EXPECT_TRUE(in->send.write_all(data).has_value()); });
  std::vector<uint8_t> got(data.size());
  for (std::size_t off = 0; off < got.size();) {
    auto n = st->recv.read_for({got.data() + off, got.size() - off}, 30s);
    ASSERT_TRUE(n.has_value()) << n.error().message;
    off += *n;
  }
  writer.join();
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(wait_kind(ca, PathInfo::Kind::Relay, 10s));
  a.test_lose_udp(0);
  EXPECT_FALSE(ca.close_reason().has_value());
  EXPECT_FALSE(cb.close_reason().has_value());
}

// A reader that waits lends its buffer, and bytes go straight into it; whatever the
// read's size or face, and with datagrams lost both ways, it gets every byte in order,
// and every byte goes back to the connection's window.
TEST_F(DirectTest, ReadsGetEveryByteInOrderAcrossLoss) {
  auto a = w.endpoint(SecretKey::generate(), {}, quick);
  auto b = w.endpoint(SecretKey::generate(), {}, quick);
  auto [ca, cb] = w.pair(a, b);
  ASSERT_TRUE(wait_kind(ca, PathInfo::Kind::Direct, 5s));
  const uint64_t full = cb.receive_window();
  auto st = ca.open_bi();
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->send.write_all(std::vector<uint8_t>{0}).has_value());
  auto in = cb.accept_bi();
  ASSERT_TRUE(in.has_value());
  // A read that ends without bytes lends nothing afterwards: its buffer is gone before
  // any data comes (ASan sees a write into it).
  {
    uint8_t first = 1;
    ASSERT_EQ(in->recv.read_some({&first, 1}).value(), 1u);
    auto gone = std::make_unique<uint8_t[]>(4096);
    auto r = in->recv.read_for({gone.get(), 4096}, 50ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "read timed out");
    Notify fired;
    fired.notify();
    auto p = in->recv.read_or({gone.get(), 4096}, fired);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message, "conn-closed backstop fired");
  }
  a.test_lose_udp(29);
  b.test_lose_udp(13);
  const auto data = pattern(6 * 1024 * 1024 + 77, 5);
  std::thread writer([&] {
    // Uneven writes, with pauses that leave the reader waiting.
    std::size_t off = 0;
    for (std::size_t i = 0; off < data.size(); ++i) {
      std::size_t n = std::min<std::size_t>(data.size() - off, 1 + (i * 7919) % 300'000);
      ASSERT_TRUE(st->send.write_all({data.data() + off, n}).has_value());
      off += n;
      if (i % 8 == 0) std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(st->send.finish().has_value());
  });
  const std::size_t sizes[] = {1, 7, 1452, 4096, 65'539, 1 << 20};
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(1 << 20);
  Notify idle;
  for (std::size_t i = 0;; ++i) {
    std::span<uint8_t> b{buf.data(), sizes[i % std::size(sizes)]};
    io_error::Result<std::size_t> r;
    switch (i % 3) {
      case 0: r = in->recv.read_some(b); break;
      case 1: r = in->recv.read_for(b, 10s); break;
      default: r = in->recv.read_or(b, idle, std::chrono::steady_clock::now() + 10s); break;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message;
    if (*r == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  writer.join();
  a.test_lose_udp(0);
  b.test_lose_udp(0);
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "bytes out of order or changed";
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (cb.receive_window() != full && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(cb.receive_window(), full);
}

// Reports of this endpoint's address from anyone but the relay it asked are never
// announced: a peer never probes the address they name.
TEST_F(DirectTest, AddressReportsFromOtherSourcesAreNeverAnnounced) {
  auto a = w.endpoint(SecretKey::generate(), {}, quick);
  auto b = w.endpoint(SecretKey::generate(), {}, quick);
  // Where an outsider would send the peer's probes; and the outsider itself.
  int trap = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int outsider = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(trap, 0);
  ASSERT_GE(outsider, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(trap, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t at_len = sizeof at;
  ::getsockname(trap, reinterpret_cast<sockaddr*>(&at), &at_len);
  sockaddr_in to_a{};
  to_a.sin_family = AF_INET;
  to_a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to_a.sin_port = htons(a.udp_port());
  const std::string report = "quarn-reflect 127.0.0.1:" + std::to_string(ntohs(at.sin_port));
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(::sendto(outsider, report.data(), report.size(), 0, reinterpret_cast<sockaddr*>(&to_a), sizeof to_a),
              static_cast<ssize_t>(report.size()));
  }
  auto [cb, ca] = w.pair(b, a);
  // The peers exchanged their candidates and probed them: the path went direct.
  ASSERT_TRUE(wait_kind(cb, PathInfo::Kind::Direct, 5s));
  // Several probe rounds later the trap has heard nothing.
  auto end = std::chrono::steady_clock::now() + 600ms;
  ssize_t got = -1;
  uint8_t buf[256];
  while (got < 0 && std::chrono::steady_clock::now() < end) {
    got = ::recv(trap, buf, sizeof buf, 0);
    if (got < 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(got, 0) << "the peer probed an address an outsider reported";
  ::close(trap);
  ::close(outsider);
}

// After the move to the direct path, a packet the peer sent for an id it has since retired
// can still arrive late (the relay path holds packets back while the direct one is quick).
// It is dropped: a stateless reset for a live connection's id could end it. An id of no
// connection still draws a reset, and the connection goes on.
TEST_F(DirectTest, ALatePacketForARetiredIdDrawsNoReset) {
  using p2p_internal::kCidLen;
  auto a = w.endpoint(SecretKey::generate(), {}, quick);
  auto b = w.endpoint(SecretKey::generate(), {}, quick);
  auto [ca, cb] = w.pair(a, b);
  ASSERT_TRUE(wait_kind(ca, PathInfo::Kind::Direct, 5s));
  echo(ca, cb, pattern(256 * 1024, 5));
  std::vector<std::string> retired;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       retired.empty() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    retired = b.test_retired_ids();
  }
  ASSERT_FALSE(retired.empty()) << "a never retired an id of b's";

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(b.udp_port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A short-header packet. A reset is shorter than the packet it answers, and at most 64
  // bytes: the late packet's would be longer than the stranger.
  auto short_packet = [](std::string_view dcid, std::size_t size) {
    std::vector<uint8_t> p(size, 0x33);
    p[0] = 0x40;
    std::memcpy(p.data() + 1, dcid.data(), dcid.size());
    return p;
  };
  const auto late = short_packet(retired.front(), 200);
  const auto stranger = short_packet(std::string(kCidLen, '\x5c'), 50);
  auto send_to_b = [&](const std::vector<uint8_t>& p) {
    return ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  };
  ASSERT_EQ(send_to_b(late), static_cast<ssize_t>(late.size()));
  std::this_thread::sleep_for(20ms);  // resets go out at most one per 10 ms
  ASSERT_EQ(send_to_b(stranger), static_cast<ssize_t>(stranger.size()));
  // b answers in order, so the first reply tells which packet drew it.
  uint8_t reply[128];
  const ssize_t got = ::recv(fd, reply, sizeof reply, 0);
  ::close(fd);
  ASSERT_GT(got, 0) << "no reset for an id of no connection";
  EXPECT_LT(got, static_cast<ssize_t>(stranger.size())) << "the late packet drew a reset";
  echo(ca, cb, pattern(64 * 1024, 6));
}

TEST(ReflectionsTest, TakesOnlyTheAskedRelaysAnswerWhileItWaits) {
  using p2p_internal::Reflections;
  auto addr = [](uint32_t ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    return a;
  };
  const sockaddr_in relay = addr(0x0a090001, 443);
  const uint64_t s = 1'000'000'000;
  struct Case {
    const char* what;
    bool ask;
    sockaddr_in from;
    uint64_t at;
    bool taken;
  } cases[] = {
      {"no probe sent", false, relay, s, false},
      {"the relay, while it waits", true, relay, s, true},
      {"another port of the relay's host", true, addr(0x0a090001, 444), s, false},
      {"another host", true, addr(0x0a090002, 443), s, false},
      {"the relay, after the wait", true, relay, Reflections::kAnswerWaitNs + 2 * s, false},
  };
  for (const auto& c : cases) {
    Reflections r;
    if (c.ask) r.asked(relay, s);
    EXPECT_EQ(r.answer(reinterpret_cast<const sockaddr*>(&c.from), sizeof c.from, "203.0.113.7:4000", c.at), c.taken)
        << c.what;
    EXPECT_EQ(r.addresses().size(), c.taken ? 1u : 0u) << c.what;
  }
  // One probe, one answer: a second report, even from the relay, waits for the next probe.
  Reflections r;
  r.asked(relay, s);
  EXPECT_FALSE(r.answer(reinterpret_cast<const sockaddr*>(&relay), sizeof relay, "bad", s)) << "unparsable";
  EXPECT_TRUE(r.answer(reinterpret_cast<const sockaddr*>(&relay), sizeof relay, "203.0.113.7:4000", s));
  EXPECT_FALSE(r.answer(reinterpret_cast<const sockaddr*>(&relay), sizeof relay, "203.0.113.8:4000", s));
  ASSERT_EQ(r.addresses().size(), 1u);
  EXPECT_EQ(ntohl(r.addresses()[0].sin_addr.s_addr), 0xcb007107u);
}

// A flood of distinct reports from the relay's own address, across many probes, leaves the
// newest few addresses.
TEST(ReflectionsTest, StaysBoundedUnderAFloodFromTheRelaysAddress) {
  using p2p_internal::Reflections;
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_addr.s_addr = htonl(0x0a090001);
  relay.sin_port = htons(443);
  Reflections r;
  uint64_t now = 1;
  std::size_t taken = 0;
  for (uint32_t i = 0; i < 200'000; ++i, ++now) {
    if (i % 1000 == 0) r.asked(relay, now);
    std::string text = "10." + std::to_string(i >> 16 & 0xff) + "." + std::to_string(i >> 8 & 0xff) + "." +
                       std::to_string(i & 0xff) + ":" + std::to_string(1 + i % 60000);
    taken += r.answer(reinterpret_cast<const sockaddr*>(&relay), sizeof relay, text, now) ? 1 : 0;
    ASSERT_LE(r.addresses().size(), Reflections::kMaxReflected);
  }
  EXPECT_EQ(taken, 200u) << "one answer per probe";
  ASSERT_EQ(r.addresses().size(), Reflections::kMaxReflected);
  // Newest first: the answers to the last probes (i = 199000, 198000, ...).
  EXPECT_EQ(ntohl(r.addresses()[0].sin_addr.s_addr), 0x0a000000u | 199000u);
  EXPECT_EQ(ntohl(r.addresses()[3].sin_addr.s_addr), 0x0a000000u | 196000u);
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

TEST(DirectWireTest, AQuicPacketThatStartsLikeAProbeButNamesOurIdIsQuic) {
  using p2p_internal::classify_udp;
  using p2p_internal::UdpKind;
  // A short header with the fixed bit greased away and the other bits clear, whose
  // connection id starts with the big ping's marker.
  std::vector<uint8_t> packet(60, 0x5a);
  packet[0] = p2p_internal::kProbeMarker;
  packet[1] = p2p_internal::kProbeBigPing;
  const std::string ours(reinterpret_cast<const char*>(packet.data()) + 1, p2p_internal::kCidLen);
  auto known = [&](std::string_view cid) { return cid == ours; };
  auto unknown = [](std::string_view) { return false; };
  EXPECT_EQ(classify_udp(packet, known), UdpKind::Quic);
  EXPECT_EQ(classify_udp(packet, unknown), UdpKind::Probe);
  packet.resize(p2p_internal::kProbeLen);  // the same for a packet of a plain probe's size
  EXPECT_EQ(classify_udp(packet, known), UdpKind::Quic);
  EXPECT_EQ(classify_udp(packet, unknown), UdpKind::Probe);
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

