// The p2p layer in one process: endpoints and an in-process relay on loopback.

#include "p2p/endpoint.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <future>
#include <thread>

#include <asio/post.hpp>

#include "p2p/endpoint_internal.h"
#include "p2p/p2p_support.h"
#include "p2p/relay_client.h"
#include "p2p/relay_wire.h"

namespace {

using namespace std::chrono_literals;
using p2p_support::World;

class EndpointTest : public ::testing::Test {
 protected:
  World w;
};

TEST_F(EndpointTest, ConnectsThroughRelayAndAuthenticatesBothEnds) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  auto [ca, cb] = w.pair(a, b);
  EXPECT_EQ(ca.remote_id(), b.id());
  EXPECT_EQ(cb.remote_id(), a.id());
  EXPECT_NE(ca.stable_id(), cb.stable_id());
  EXPECT_FALSE(ca.close_reason().has_value());
  // The relay path is listed with its URL (a direct path may already be there beside it).
  auto paths = ca.paths();
  ASSERT_FALSE(paths.paths.empty());
  EXPECT_EQ(paths.paths[0].kind, connection::PathInfo::Kind::Relay);
  EXPECT_EQ(paths.paths[0].relay_url, w.url.to_string());
  EXPECT_TRUE(paths.selected.has_value());
  Connection copy = ca;
  EXPECT_TRUE(copy == ca);
  EXPECT_FALSE(copy == cb);
}

TEST_F(EndpointTest, HandshakeOutcomesFromBothEnds) {
  auto b = w.endpoint(SecretKey::generate(), [](const EndpointId&) -> std::optional<endpoint::Refusal> {
    return std::nullopt;
  });

  // Wrong key: the peer proves a key other than the one dialed.
  auto impostor_key = SecretKey::generate();
  auto impostor = w.endpoint(impostor_key, {}, [](EndpointConfig& c) { c.test_tls_key = SecretKey::generate(); });
  auto a = w.endpoint();
  auto wrong = a.connect(impostor.id(), w.url);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().text.find("peer key mismatch: TLS alert 42"), std::string::npos) << wrong.error().text;
  auto seen = impostor.accept();
  ASSERT_TRUE(seen.has_value());
  ASSERT_FALSE(seen->has_value());
  EXPECT_NE(seen->error().find("TLS alert 42"), std::string::npos) << seen->error();

  // No client key: the accepting side requires one.
  auto keyless = w.endpoint(SecretKey::generate(), {}, [](EndpointConfig& c) { c.test_omit_client_key = true; });
  auto nokey = keyless.connect(b.id(), w.url);
  ASSERT_FALSE(nokey.has_value());
  EXPECT_NE(nokey.error().text.find("TLS alert 116"), std::string::npos) << nokey.error().text;
  auto seen2 = b.accept();
  ASSERT_TRUE(seen2.has_value());
  EXPECT_FALSE(seen2->has_value());

  // Wrong ALPN.
  auto alpn = a.connect(b.id(), w.url, "quarn/other/9");
  ASSERT_FALSE(alpn.has_value());
  EXPECT_NE(alpn.error().text.find("TLS alert 120"), std::string::npos) << alpn.error().text;
  auto seen3 = b.accept();
  ASSERT_TRUE(seen3.has_value());
  EXPECT_FALSE(seen3->has_value());

  // A dialer whose relay registration and TLS key differ is closed by the accepting side.
  auto liar = w.endpoint(SecretKey::generate(), {}, [](EndpointConfig& c) { c.test_tls_key = SecretKey::generate(); });
  auto lie = liar.connect(b.id(), w.url);
  ASSERT_FALSE(lie.has_value());
  EXPECT_EQ(lie.error().text, "closed by peer: relay source mismatch (code 1)");
  auto seen4 = b.accept();
  ASSERT_TRUE(seen4.has_value());
  EXPECT_FALSE(seen4->has_value());

  // Right key.
  auto ok = a.connect(b.id(), w.url);
  ASSERT_TRUE(ok.has_value()) << ok.error().text;
  auto seen5 = b.accept();
  ASSERT_TRUE(seen5.has_value() && seen5->has_value());
  EXPECT_EQ((*seen5)->remote_id(), a.id());
}

TEST_F(EndpointTest, AdmissionRefusalReachesTheDialerAsConnectError) {
  auto allowed = SecretKey::generate();
  auto allowed_id = allowed.public_key();
  std::atomic<int> calls{0};
  auto b = w.endpoint(SecretKey::generate(), [&](const EndpointId& peer) -> std::optional<endpoint::Refusal> {
    ++calls;
    if (peer == allowed_id) return std::nullopt;
    return endpoint::Refusal{403, "not in allowlist"};
  });
  auto stranger = w.endpoint();
  auto start = std::chrono::steady_clock::now();
  auto r = stranger.connect(b.id(), w.url);
  ASSERT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // at once, not at the time limit
  ASSERT_TRUE(r.error().close.has_value());
  EXPECT_EQ(r.error().close->kind, CloseReason::Kind::ClosedByPeer);
  EXPECT_EQ(r.error().close->code, 403u);
  EXPECT_EQ(r.error().close->reason, "not in allowlist");
  EXPECT_EQ(r.error().text, "closed by peer: not in allowlist (code 403)");
  auto in = b.accept();
  ASSERT_TRUE(in.has_value());
  ASSERT_FALSE(in->has_value());
  EXPECT_NE(in->error().find("not in allowlist"), std::string::npos) << in->error();

  auto friend_ep = w.endpoint(allowed);
  auto ok = friend_ep.connect(b.id(), w.url);
  ASSERT_TRUE(ok.has_value()) << ok.error().text;
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(EndpointTest, UnknownPeerFailsFast) {
  auto a = w.endpoint();
  auto nobody = SecretKey::generate().public_key();
  auto start = std::chrono::steady_clock::now();
  auto r = a.connect(nobody, w.url);
  ASSERT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(r.error().text, "peer " + nobody.to_hex() + " is not connected to relay " + w.url.to_string());
}

TEST_F(EndpointTest, EchoLargerThanEveryWindowWithTwoThreads) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  auto [ca, cb] = w.pair(a, b);
  // Echo server: one thread per direction.
  std::thread server([cb = cb] {
    auto s = cb.accept_bi();
    ASSERT_TRUE(s.has_value()) << s.error();
    std::vector<uint8_t> buf(128 * 1024);
    for (;;) {
      auto n = s->recv.read_some(buf);
      ASSERT_TRUE(n.has_value()) << n.error().message;
      if (*n == 0) break;
      ASSERT_TRUE(s->send.write_all({buf.data(), *n}).has_value());
    }
    ASSERT_TRUE(s->send.finish().has_value());
    s->send.wait_acked(10s);
  });
  auto s = ca.open_bi();
  ASSERT_TRUE(s.has_value()) << s.error();
  const std::size_t kSize = 72u * 1024 * 1024;  // above the 64 MiB connection window
  auto data = p2p_support::pattern(kSize, 7);
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < data.size()) {
      std::size_t n = std::min<std::size_t>(100'000, data.size() - off);
      auto r = s->send.write_all({data.data() + off, n});
      ASSERT_TRUE(r.has_value()) << r.error().message;
      off += n;
    }
    ASSERT_TRUE(s->send.finish().has_value());
  });
  auto back = p2p_support::read_all(s->recv);
  writer.join();
  server.join();
  ASSERT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
}

TEST_F(EndpointTest, BackPressureStopsTheWriterUntilTheReaderReads) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  auto [ca, cb] = w.pair(a, b);
  auto s = ca.open_bi();
  ASSERT_TRUE(s.has_value());
  std::atomic<std::size_t> written{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<uint8_t> chunk(16 * 1024, 0x5a);
    while (!done) {
      auto r = s->send.write_some(chunk);
      if (!r) break;
      written += *r;
    }
  });
  // Nobody reads on b: the writer stalls at the stream window plus its send buffer and
  // never goes past them.
  const std::size_t bound = 256 * 1024 + 4 * 1024 * 1024;
  auto deadline0 = std::chrono::steady_clock::now() + 5s;
  while (written.load() < bound - 64 * 1024 && std::chrono::steady_clock::now() < deadline0) {
    std::this_thread::sleep_for(5ms);
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_LE(written.load(), bound);
    std::this_thread::sleep_for(10ms);
  }
  std::size_t stalled = written.load();
  EXPECT_GE(stalled, bound - 64 * 1024);
  EXPECT_LE(stalled, bound);
  auto in = cb.accept_bi();
  ASSERT_TRUE(in.has_value());
  std::vector<uint8_t> buf(256 * 1024);
  std::size_t got = 0;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (got < stalled + 2 * 1024 * 1024 && std::chrono::steady_clock::now() < deadline) {
    auto n = in->recv.read_some(buf);
    ASSERT_TRUE(n.has_value());
    got += *n;
  }
  EXPECT_GT(written.load(), bound);  // reading let the writer go on
  done = true;
  in->recv.stop(0);
  writer.join();
}

TEST_F(EndpointTest, AWriterHearsWhenItsUnsentBytesHaveLeftOrNeverWill) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  auto [ca, cb] = w.pair(a, b);
  constexpr std::size_t kBound = 256 * 1024;
  const std::vector<uint8_t> data(1024 * 1024, 0x5a);
  auto ask = [&](SendStream& send) {
    auto fired = std::make_shared<std::promise<void>>();
    const bool below = send.unsent_below(kBound, [fired] { fired->set_value(); });
    return std::pair{below, fired->get_future()};
  };

  // Nobody reads yet: the stream window holds back most of a mebibyte.
  auto s = ca.open_bi();
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->send.write_all(data));
  auto [below, sent] = ask(s->send);
  ASSERT_FALSE(below);
  EXPECT_EQ(sent.wait_for(100ms), std::future_status::timeout) << "woken while the bytes still wait";
  auto in = cb.accept_bi();
  ASSERT_TRUE(in.has_value());
  std::vector<uint8_t> buf(data.size());
  ASSERT_TRUE(in->recv.read_exact(buf));
  EXPECT_EQ(sent.wait_for(10s), std::future_status::ready) << "sent, and the writer never heard";
  EXPECT_TRUE(ask(s->send).first);

  // A stream reset with bytes unsent wakes its writer too.
  auto t = ca.open_bi();
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(t->send.write_all(data));
  auto [held, never] = ask(t->send);
  ASSERT_FALSE(held);
  t->send.reset(7);
  EXPECT_EQ(never.wait_for(10s), std::future_status::ready) << "a writer waits for bytes that never leave";
}

TEST_F(EndpointTest, CloseCodeAndReasonBothWaysAndManyWaiters) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  // a's strand lingers after its close packet, long enough for b's waiters to wake and the
  // checks below to run; on the relay path the packet leaves at once (a direct path would
  // batch it until the strand moves on).
  a.test_block_udp(true);
  b.test_block_udp(true);
  a.test_hold_after_close_packet(500ms);
  {
    auto [ca, cb] = w.pair(a, b);
    std::atomic<int> fired{0};
    for (int i = 0; i < 300; ++i) {
      cb.on_closed([&](const CloseReason& why) {
        if (why.kind == CloseReason::Kind::ClosedByPeer && why.code == 0 && why.reason == "peer-conn-cap") ++fired;
      });
    }
    std::vector<std::thread> waiters;
    std::atomic<int> woke{0};
    for (int i = 0; i < 8; ++i) {
      waiters.emplace_back([&, cb = cb] {
        auto why = cb.closed();
        if (why.code == 0) ++woke;
      });
    }
    ca.close(0, "peer-conn-cap");
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woke.load(), 8);
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (fired.load() < 300 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(fired.load(), 300);
    // The closing side has its reason before its close packet leaves, so before the peer's
    // waiters wake.
    auto at_a = ca.close_reason();
    auto at_b = cb.close_reason();
    ASSERT_TRUE(at_a.has_value());
    ASSERT_TRUE(at_b.has_value());
    EXPECT_EQ(at_b->text(), "closed by peer: peer-conn-cap (code 0)");
    EXPECT_EQ(at_a->text(), "locally closed: peer-conn-cap (code 0)");
    auto late = cb.accept_bi();
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), "closed by peer: peer-conn-cap (code 0)");
  }
  a.test_hold_after_close_packet(0ms);
  {
    // The accepting side closes right after connect.
    auto c = a.connect(b.id(), w.url);
    ASSERT_TRUE(c.has_value());
    auto in = b.accept();
    ASSERT_TRUE(in && in->has_value());
    (*in)->close(7, "go away");
    auto why = c->closed();
    EXPECT_EQ(why.kind, CloseReason::Kind::ClosedByPeer);
    EXPECT_EQ(why.code, 7u);
    EXPECT_EQ(why.reason, "go away");
  }
}

TEST_F(EndpointTest, DroppingTheLastHandleClosesTheConnection) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  std::optional<Connection> cb;
  {
    auto [ca, c2] = w.pair(a, b);
    cb = c2;
  }
  auto why = cb->closed();
  EXPECT_EQ(why.kind, CloseReason::Kind::ClosedByPeer);
  EXPECT_EQ(why.code, 0u);
}

TEST_F(EndpointTest, StreamOpenedBeforeAcceptKeepsItsBytes) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  auto c = a.connect(b.id(), w.url);
  ASSERT_TRUE(c.has_value());
  auto s = c->open_bi();
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->send.write_all(std::vector<uint8_t>{1, 2, 3}).has_value());
  ASSERT_TRUE(s->send.finish().has_value());
  ASSERT_TRUE(s->send.wait_acked(5s));  // the bytes are there before anybody accepts
  auto in = b.accept();
  ASSERT_TRUE(in && in->has_value());
  auto st = (*in)->accept_bi();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(p2p_support::read_all(st->recv), (std::vector<uint8_t>{1, 2, 3}));
}

// Bytes given with the opening come first, before whatever the opener writes next; more
// than the send buffer takes is refused before any stream opens.
TEST_F(EndpointTest, BytesGivenWithTheOpeningArriveFirst) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  auto [ca, cb] = w.pair(a, b);
  const auto first = p2p_support::pattern(70'000, 5);  // more than one chunk of the send buffer
  auto s = ca.open_bi(5s, first);
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(s->send.write_all(std::vector<uint8_t>{1, 2, 3}).has_value());
  ASSERT_TRUE(s->send.finish().has_value());
  auto in = cb.accept_bi();
  ASSERT_TRUE(in.has_value()) << in.error();
  auto want = first;
  want.insert(want.end(), {1, 2, 3});
  EXPECT_EQ(p2p_support::read_all(in->recv), want);

  const std::vector<uint8_t> too_many(connection::kMaxFirstBytes + 1, 0);
  auto refused = ca.open_bi(5s, too_many);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "first bytes exceed the send buffer");
  auto next = ca.open_bi(5s, std::vector<uint8_t>{7});
  ASSERT_TRUE(next.has_value()) << next.error();
  ASSERT_TRUE(next->send.finish().has_value());
  auto in_next = cb.accept_bi();
  ASSERT_TRUE(in_next.has_value()) << in_next.error();
  EXPECT_EQ(p2p_support::read_all(in_next->recv), std::vector<uint8_t>{7}) << "the refused open took no stream";
}

TEST_F(EndpointTest, FinAfterBufferedDataAndStopSendingOnDroppedReceiveHalf) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  auto [ca, cb] = w.pair(a, b);
  // A lost FIN or STOP_SENDING closes the connections at the limit: the calls waiting for
  // them fail instead of hanging the test.
  ASSERT_TRUE(p2p_support::finishes_within(60s, {ca, cb}, [&] {
    auto data = p2p_support::pattern(900'000, 3);
    {
      auto s = ca.open_bi();
      ASSERT_TRUE(s.has_value());
      ASSERT_TRUE(s->send.write_all(data).has_value());
      // Dropping the send half finishes it after everything written; it never resets.
      auto recv = std::move(s->recv);
      { auto gone = std::move(s->send); }
      auto in = cb.accept_bi();
      ASSERT_TRUE(in.has_value());
      EXPECT_EQ(p2p_support::read_all(in->recv), data);
      // A one-byte exact read at FIN is an unexpected end.
      uint8_t one;
      auto r = in->recv.read_exact({&one, 1});
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, io_error::Kind::UnexpectedEof);
    }
    {
      auto s = ca.open_bi();
      ASSERT_TRUE(s.has_value());
      ASSERT_TRUE(s->send.write_all(std::vector<uint8_t>{9}).has_value());
      auto in = cb.accept_bi();
      ASSERT_TRUE(in.has_value());
      { auto gone = std::move(in->recv); }  // STOP_SENDING(0)
      std::vector<uint8_t> chunk(64 * 1024, 1);
      io_error::Result<std::size_t> r = std::size_t{0};
      auto deadline = std::chrono::steady_clock::now() + 5s;
      while (r && std::chrono::steady_clock::now() < deadline) r = s->send.write_some(chunk);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, io_error::Kind::BrokenPipe);
      EXPECT_EQ(r.error().message, "stopped by peer");
    }
  })) << "a stream waited for good";
}

TEST_F(EndpointTest, HalfAssignedOverEndsLikeADroppedOne) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  auto [ca, cb] = w.pair(a, b);
  // A lost FIN or STOP_SENDING closes the connections at the limit: the calls waiting for
  // them fail instead of hanging the test.
  ASSERT_TRUE(p2p_support::finishes_within(60s, {ca, cb}, [&] {
    auto first = ca.open_bi();
    auto second = ca.open_bi();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    const int64_t first_id = first->send.id();
    ASSERT_TRUE(first->send.write_all(std::vector<uint8_t>{1, 2, 3}).has_value());
    ASSERT_TRUE(second->send.write_all(std::vector<uint8_t>{4}).has_value());
    // Assigning over the first send half finishes it: its peer reads the bytes, then FIN.
    first->send = std::move(second->send);
    // The peer may learn of the second stream first: a packet can overtake an earlier one
    // (the connection moving to a direct path, a loss).
    auto x = cb.accept_bi();
    auto y = cb.accept_bi();
    ASSERT_TRUE(x.has_value());
    ASSERT_TRUE(y.has_value());
    auto& in = x->recv.id() == first_id ? x : y;
    auto& in2 = x->recv.id() == first_id ? y : x;
    ASSERT_EQ(in->recv.id(), first_id);
    EXPECT_EQ(p2p_support::read_all(in->recv), (std::vector<uint8_t>{1, 2, 3}));
    // Assigning over a receive half stops it: the peer's writer sees STOP_SENDING.
    auto third = ca.open_bi();
    ASSERT_TRUE(third.has_value());
    ASSERT_TRUE(third->send.write_all(std::vector<uint8_t>{5}).has_value());
    auto in3 = cb.accept_bi();
    ASSERT_TRUE(in3.has_value());
    in2->recv = std::move(in3->recv);
    std::vector<uint8_t> chunk(64 * 1024, 1);
    io_error::Result<std::size_t> r = std::size_t{0};
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (r && std::chrono::steady_clock::now() < deadline) r = first->send.write_some(chunk);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "stopped by peer");
  })) << "a stream waited for good";
}

TEST_F(EndpointTest, ResetByPeerAndConnectionLossTexts) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  auto [ca, cb] = w.pair(a, b);
  auto s = ca.open_bi();
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->send.write_all(std::vector<uint8_t>{1}).has_value());
  auto in = cb.accept_bi();
  ASSERT_TRUE(in.has_value());
  uint8_t buf[8];
  ASSERT_EQ(*in->recv.read_some(buf), 1u);
  s->send.reset(7);
  auto r = in->recv.read_some(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, io_error::Kind::BrokenPipe);
  EXPECT_EQ(r.error().message, "stream reset by peer: error 7");

  auto s2 = ca.open_bi();
  ASSERT_TRUE(s2.has_value());
  ASSERT_TRUE(s2->send.write_all(std::vector<uint8_t>{2}).has_value());
  auto in2 = cb.accept_bi();
  ASSERT_TRUE(in2.has_value());
  ASSERT_EQ(*in2->recv.read_some(buf), 1u);
  std::thread closer([ca = ca] {
    std::this_thread::sleep_for(100ms);
    ca.close(0, "bye");
  });
  auto lost = in2->recv.read_some(buf);  // blocked when the connection goes
  closer.join();
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().message, "connection lost");
  auto w2 = in2->send.write_some(std::vector<uint8_t>{1});
  ASSERT_FALSE(w2.has_value());
  EXPECT_EQ(w2.error().message, "connection lost");
}

TEST_F(EndpointTest, BiasedReadPrefersDataAndKeepsOnePermit) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  auto [ca, cb] = w.pair(a, b);
  auto s = ca.open_bi();
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->send.write_all(std::vector<uint8_t>{3, 4, 5}).has_value());
  auto in = cb.accept_bi();
  ASSERT_TRUE(in.has_value());
  // The three bytes travel in one frame: once one is read, the other two are there.
  uint8_t first;
  ASSERT_TRUE(in->recv.read_exact({&first, 1}).has_value());
  Notify wake;
  wake.notify();  // stored: nobody waits yet
  wake.notify();  // still one permit
  uint8_t buf[8];
  auto n = in->recv.read_or(buf, wake);  // data already there wins
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2u);
  auto fired = in->recv.read_or(buf, wake);  // would wait: the stored permit fires
  ASSERT_FALSE(fired.has_value());
  EXPECT_EQ(fired.error().kind, io_error::Kind::BrokenPipe);
  EXPECT_EQ(fired.error().message, "conn-closed backstop fired");
  // The permit is used up: the next read waits for data.
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    (void)s->send.write_all(std::vector<uint8_t>{6});
  });
  auto m = in->recv.read_or(buf, wake);
  later.join();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, 1u);
  // A notify while the read waits ends it.
  std::thread poke([&] {
    std::this_thread::sleep_for(100ms);
    wake.notify();
  });
  auto p = in->recv.read_or(buf, wake);
  poke.join();
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message, "conn-closed backstop fired");
}

TEST_F(EndpointTest, AsyncFacesAcceptOpenReadWrite) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  std::promise<std::string> got;
  b.async_accept([&](std::optional<endpoint::Incoming> in) {
    if (!in || !in->has_value()) return got.set_value("no connection");
    auto conn = **in;
    conn.async_accept_bi([&, conn](std::expected<BiStream, std::string> s) {
      if (!s) return got.set_value(s.error());
      auto st = std::make_shared<BiStream>(std::move(*s));
      auto buf = std::make_shared<std::array<uint8_t, 16>>();
      st->recv.async_read(*buf, [&, st, buf](io_error::Result<std::size_t> n) {
        got.set_value(n ? std::string(reinterpret_cast<char*>(buf->data()), *n) : n.error().message);
      });
    });
  });
  std::promise<bool> wrote;
  std::shared_ptr<BiStream> kept;  // the dialer keeps its stream (and so its connection) open
  a.async_connect(b.id(), w.url, endpoint::kAlpn, [&](std::expected<Connection, endpoint::ConnectError> c) {
    if (!c) return wrote.set_value(false);
    c->async_open_bi([&, c = *c](std::expected<BiStream, std::string> s) {
      if (!s) return wrote.set_value(false);
      auto st = std::make_shared<BiStream>(std::move(*s));
      kept = st;
      static const std::string kHello = "hello";
      st->send.async_write({reinterpret_cast<const uint8_t*>(kHello.data()), kHello.size()},
                           [&, st, c](io_error::Result<std::size_t> n) { wrote.set_value(n && *n == 5); });
    });
  });
  auto wf = wrote.get_future();
  ASSERT_EQ(wf.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(wf.get());
  auto gf = got.get_future();
  ASSERT_EQ(gf.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(gf.get(), "hello");
}

// Threads that write send their bytes themselves while the strand is idle. Many writers
// at once, echoes written back by the peer's threads, short streams opened with their
// first bytes, and the runtime's own work (acknowledgements, credit, timers) between them:
// every stream still carries its bytes whole and in order, and nothing stalls.
TEST_F(EndpointTest, ManyWritingThreadsKeepEveryStreamWholeAndInOrder) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  auto [ca, cb] = w.pair(a, b);
  constexpr int kLong = 8;
  constexpr std::size_t kLongSize = 1 << 20;
  constexpr int kShort = 100;
  // The peer echoes every stream from a thread of its own.
  std::thread acceptor([cb = cb] {
    std::vector<std::thread> echoes;
    for (int i = 0; i < kLong + kShort; ++i) {
      auto s = cb.accept_bi();
      if (!s) break;
      echoes.emplace_back([s = std::make_shared<BiStream>(std::move(*s))] {
        std::vector<uint8_t> buf(20'000);
        for (;;) {
          auto n = s->recv.read_some(buf);
          if (!n || *n == 0) break;
          if (!s->send.write_all({buf.data(), *n})) return;
        }
        (void)s->send.finish();
        s->send.wait_acked(10s);
      });
    }
    for (auto& e : echoes) e.join();
  });
  auto run = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < kLong; ++i) {
      threads.emplace_back([&, i] {
        auto s = ca.open_bi();
        ASSERT_TRUE(s.has_value()) << s.error();
        auto data = p2p_support::pattern(kLongSize, static_cast<uint32_t>(i));
        std::thread reader([&] {
          auto back = p2p_support::read_all(s->recv);
          if (back == data) good.fetch_add(1);
        });
        // Writes of many sizes, so passes meet the strand idle and busy alike.
        std::size_t off = 0, step = 1;
        while (off < data.size()) {
          std::size_t n = std::min(step, data.size() - off);
          if (!s->send.write_all({data.data() + off, n})) break;
          off += n;
          step = step * 7 % 30'011 + 1;
        }
        EXPECT_TRUE(s->send.finish().has_value());
        reader.join();
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < kShort; ++i) {
        auto first = p2p_support::pattern(100 + i, static_cast<uint32_t>(1000 + i));
        auto s = ca.open_bi(10s, first);
        ASSERT_TRUE(s.has_value()) << s.error();
        EXPECT_TRUE(s->send.finish().has_value());
        if (p2p_support::read_all(s->recv) == first) good.fetch_add(1);
      }
    });
    for (auto& t : threads) t.join();
    return good.load();
  });
  if (run.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "streams stalled";
    ca.close(1, "stalled");
    cb.close(1, "stalled");
  }
  EXPECT_EQ(run.get(), kLong + kShort);
  acceptor.join();
  EXPECT_GT(a.test_inline_passes(), 0u);
  EXPECT_GT(b.test_inline_passes(), 0u);
}

// A short write on a quiet stream goes out from the writing thread (the strand is idle
// most of the time there); a bulk write is left to the runtime, so the writer's next
// write overlaps with the encryption of this one.
TEST_F(EndpointTest, ShortWritesRunTheirPassHereAndBulkWritesLeaveItToTheRuntime) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  auto [ca, cb] = w.pair(a, b);
  const std::vector<uint8_t> hello{42};
  auto s = ca.open_bi(10s, hello);  // the peer learns of a stream from its first bytes
  ASSERT_TRUE(s.has_value()) << s.error();
  auto in = cb.accept_bi();
  ASSERT_TRUE(in.has_value()) << in.error();
  std::vector<uint8_t> buf(64 * 1024);
  auto n = in->recv.read_some(buf);
  ASSERT_TRUE(n.has_value() && *n == 1);
  bool ran_here = false;
  for (int i = 0; i < 50 && !ran_here; ++i) {
    const uint64_t before = a.test_inline_passes();
    const uint8_t byte = static_cast<uint8_t>(i);
    ASSERT_TRUE(s->send.write_all({&byte, 1}).has_value());
    ran_here = a.test_inline_passes() > before;
    auto n = in->recv.read_some(buf);
    ASSERT_TRUE(n.has_value() && *n == 1);
  }
  EXPECT_TRUE(ran_here);
  const uint64_t before = a.test_inline_passes();
  auto bulk = p2p_support::pattern(1 << 20, 5);
  ASSERT_TRUE(s->send.write_all(bulk).has_value());
  EXPECT_EQ(a.test_inline_passes(), before);
  ASSERT_TRUE(s->send.finish().has_value());
  auto got = p2p_support::read_all(in->recv);
  EXPECT_TRUE(got == bulk);
}

TEST_F(EndpointTest, BindFixedPortInUseFailsAndDescriptorsAreCloseOnExec) {
  auto a = w.endpoint();
  EndpointConfig cfg;
  cfg.secret = SecretKey::generate();
  cfg.udp_port = a.udp_port();
  auto clash = Endpoint::bind(w.rt, cfg);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().rfind("bind udp 0.0.0.0:" + std::to_string(a.udp_port()) + ": Address already in use", 0), 0u)
      << clash.error();
  DIR* d = opendir("/proc/self/fd");
  ASSERT_NE(d, nullptr);
  int self = dirfd(d);
  while (auto* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == self) continue;
    char target[256] = {};
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(path.c_str(), target, sizeof target - 1) <= 0) continue;
    if (std::strncmp(target, "socket:", 7) != 0) continue;
    int flags = fcntl(fd, F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC) << "fd " << fd << " " << target;
  }
  closedir(d);
}

TEST_F(EndpointTest, EndpointCloseEndsAcceptAndConnections) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  auto [ca, cb] = w.pair(a, b);
  std::thread acceptor([b] { EXPECT_FALSE(b.accept().has_value()); });
  b.close();
  b.close();  // idempotent
  acceptor.join();
  EXPECT_EQ(cb.closed().kind, CloseReason::Kind::EndpointClosed);
  auto why = ca.closed();
  EXPECT_EQ(why.kind, CloseReason::Kind::ClosedByPeer);
  EXPECT_EQ(why.reason, "endpoint closed");
  EXPECT_FALSE(b.is_online());
}

TEST(ChunkPoolTest, EmptiedChunksAreReusedUpToTheBound) {
  using p2p_internal::kChunkCapacity;
  using p2p_internal::kPoolChunks;
  p2p_internal::ChunkPool pool;
  auto c = pool.take();
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(c.capacity(), kChunkCapacity);
  c.assign(100, 7);
  const uint8_t* mem = c.data();
  pool.give(std::move(c));
  auto again = pool.take();
  EXPECT_EQ(again.data(), mem) << "the same memory comes back";
  EXPECT_TRUE(again.empty());
  // A chunk of another size is not kept; neither is one beyond the bound.
  std::vector<uint8_t> odd(10);
  pool.give(std::move(odd));
  EXPECT_EQ(pool.take().capacity(), kChunkCapacity);
  std::vector<std::vector<uint8_t>> many;
  for (std::size_t i = 0; i < kPoolChunks + 4; ++i) many.push_back(pool.take());
  std::vector<const uint8_t*> order;
  for (auto& m : many) {
    order.push_back(m.data());
    pool.give(std::move(m));
  }
  // The first kPoolChunks given are kept and come back last in, first out.
  std::vector<std::vector<uint8_t>> held;
  for (std::size_t i = 0; i < kPoolChunks; ++i) {
    held.push_back(pool.take());
    EXPECT_EQ(held.back().data(), order[kPoolChunks - 1 - i]) << i;
  }
}

// A registered relay client flooding an endpoint with forged Initials under one key: the
// endpoint sets up only a few attempts a second for that key instead of one per packet,
// and a relayed connection of another peer keeps carrying data.
TEST_F(EndpointTest, AFloodOfForgedInitialsFromOneKeySetsUpFewAttempts) {
  auto victim = w.endpoint();
  auto peer = w.endpoint();
  victim.test_block_udp(true);
  peer.test_block_udp(true);
  auto [dialed, accepted] = w.pair(peer, victim);
  const auto before = victim.test_attempts_started();

  auto flooder = relay_client::dial_and_register(w.url, true, SecretKey::generate(), 5s);
  ASSERT_TRUE(flooder.has_value()) << flooder.error();
  // Long-header Initials (version 1) with a fresh 16-byte DCID each and noise for the rest.
  std::vector<uint8_t> pkt(1200);
  std::vector<uint8_t> batch;
  const auto start = std::chrono::steady_clock::now();
  constexpr int kBatches = 400;
  for (int b = 0; b < kBatches; ++b) {
    batch.clear();
    for (int i = 0; i < 50; ++i) {
      randombytes_buf(pkt.data(), pkt.size());
      const uint8_t head[] = {0xc3, 0, 0, 0, 1, 16};
      std::copy(std::begin(head), std::end(head), pkt.begin());
      pkt[22] = 8;  // SCID length
      pkt[31] = 0;  // token length
      const std::size_t rest = pkt.size() - 34;
      pkt[32] = static_cast<uint8_t>(0x40 | (rest >> 8));
      pkt[33] = static_cast<uint8_t>(rest);
      auto f = relay_wire::frame(relay_wire::FrameType::Send, {victim.id().bytes, pkt});
      batch.insert(batch.end(), f.begin(), f.end());
    }
    ASSERT_TRUE((*flooder)->write_all(batch));
  }
  // Another peer's connection still works while the endpoint works through the flood.
  p2p_support::echo(dialed, accepted, p2p_support::pattern(256 * 1024, 3));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  const uint64_t set_up = victim.test_attempts_started() - before;
  EXPECT_LE(set_up, (static_cast<uint64_t>(seconds) + 2) * p2p_internal::kAttemptsPerSourcePerSecond)
      << "of " << kBatches * 50 << " forged Initials in " << seconds << " s";
  (*flooder)->shutdown();
}

// Which attempt a new one displaces from a full handshake budget. Rows: the budget oldest
// first (w: a welcomed sender's attempt, s: a stranger's), keyed from 1, whether the newcomer
// is welcomed, and the key displaced (0: none, the newcomer is dropped).
TEST(HandshakeBudgetTest, StrangersAreDisplacedFirstAndNeverTakeAWelcomedPlace) {
  struct Row {
    const char* budget;
    bool welcomed;
    uint64_t displaced;
  };
  const Row rows[] = {
      {"ssss", false, 1},  // no lane in use: the oldest, as ever
      {"ssss", true, 1},
      {"wwsw", false, 3},  // the oldest stranger, past older welcomed ones
      {"wwsw", true, 3},
      {"swws", false, 1},
      {"wwww", true, 1},   // only welcomed ones wait: the oldest of them, for a welcomed newcomer
      {"wwww", false, 0},  // and none for a stranger
  };
  for (const auto& r : rows) {
    std::map<uint64_t, p2p_internal::PendingAttempt> pending;
    for (std::size_t i = 0; r.budget[i]; ++i) pending[i + 1] = {nullptr, r.budget[i] == 'w'};
    auto got = p2p_internal::handshake_to_displace(pending, r.welcomed);
    EXPECT_EQ(got.value_or(0), r.displaced) << r.budget << (r.welcomed ? " + welcomed" : " + stranger");
  }
}

// Holds both threads of a runtime made with two in handlers of their own, so that what
// comes in for its endpoints waits for them, until release() (or the end of its scope).
class HeldRuntime {
 public:
  explicit HeldRuntime(Runtime& rt) {
    // One at a time: a runtime wakes no second thread for work queued behind the first's.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (int i = 1; i <= 2; ++i) {
      asio::post(rt.io(), [held = held_, released = released_] {
        ++*held;
        released.wait();
      });
      while (*held_ < i && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    }
  }
  ~HeldRuntime() { release(); }
  HeldRuntime(const HeldRuntime&) = delete;
  HeldRuntime& operator=(const HeldRuntime&) = delete;
  bool held() const { return *held_ == 2; }
  void release() {
    if (!done_) release_.set_value();
    done_ = true;
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::shared_ptr<std::atomic<int>> held_ = std::make_shared<std::atomic<int>>(0);
  bool done_ = false;
};

// Replayed Initials that queue up while the target's runtime cannot run (a starved process)
// and then churn through the handshake budget all at once: each attempt a newer one
// displaces is freed then, not when the runtime gets round to the cancelled timers queued
// behind the rest of the flood or the relay batch in hand is done, so the connection objects
// alive at once stay at the budget rather than growing with the flood. The target welcomes
// every sender: strangers' Initials that waited this long would be dropped unset.
TEST_F(EndpointTest, AttemptsDisplacedWhileTheRuntimeIsBehindAreFreedAtOnce) {
  constexpr std::size_t kFlood = 1024;  // 40 keys, 26 each: under the per-source rate
  auto rt = Runtime::create("quarn-test-starved", 2);
  ASSERT_TRUE(rt.has_value()) << rt.error();
  EndpointConfig cfg;
  cfg.home_relay = w.url;
  cfg.insecure_relay = true;
  cfg.welcomed = [](const EndpointId&) { return true; };
  auto target = Endpoint::bind(*rt, cfg);
  ASSERT_TRUE(target.has_value()) << target.error();
  ASSERT_TRUE(target->wait_online(10s));
  target->test_block_udp(true);
  p2p_support::InitialFlood flood(w, kFlood, 40);

  // What the relay link reads waits for the runtime.
  HeldRuntime hold(**rt);
  ASSERT_TRUE(hold.held()) << "runtime threads held";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  const uint64_t before = target->test_attempts_started();
  flood.send(target->id(), kFlood);
  // Each waits as its sender's key and an Initial of at least 1200 bytes.
  constexpr std::size_t kFloodBytes = kFlood * (32 + 1200);
  while (target->test_relay_bytes_waiting() < kFloodBytes && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(target->test_relay_bytes_waiting(), kFloodBytes) << "the flood did not reach the target's relay link";
  hold.release();
  while (target->test_attempts_started() - before < kFlood && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(target->test_attempts_started() - before, kFlood) << "attempts set up";
  EXPECT_LE(target->test_conns_alive_peak(), p2p_internal::kMaxHandshakes + 8) << "connections alive at once";
  target->close();
}

// Strangers' Initials that waited long for a runtime that could not run (a starved process
// with a flood queued ahead) are dropped before anything is set up for them, relayed or by
// UDP, while a welcomed sender's dial queued behind them still starts and connects. Once the
// runtime keeps up, strangers' attempts start again either way.
TEST_F(EndpointTest, StrangersInitialsThatWaitedLongStartNothingWhileAWelcomedDialGetsIn) {
  constexpr std::size_t kRelayed = 256;  // from 40 keys: under the per-source rate
  constexpr std::size_t kDirect = 256;   // from 32 addresses
  constexpr uint32_t kAddrs = 32;
  const auto welcomed_key = SecretKey::generate();
  auto rt = Runtime::create("quarn-test-starved", 2);
  ASSERT_TRUE(rt.has_value()) << rt.error();
  EndpointConfig cfg;
  cfg.home_relay = w.url;
  cfg.insecure_relay = true;
  cfg.welcomed = [id = welcomed_key.public_key()](const EndpointId& sender) { return sender == id; };
  auto target = Endpoint::bind(*rt, cfg);
  ASSERT_TRUE(target.has_value()) << target.error();
  ASSERT_TRUE(target->wait_online(10s));
  p2p_support::InitialFlood flood(w, kRelayed + kDirect + 1, 40);
  const auto& initials = flood.initials();
  ASSERT_EQ(initials.size(), kRelayed + kDirect + 1);
  // On a runtime of its own, which is held once its Initial is out: it resends nothing.
  auto dialer_rt = Runtime::create("quarn-test-dialer", 2);
  ASSERT_TRUE(dialer_rt.has_value()) << dialer_rt.error();
  EndpointConfig dialer_cfg;
  dialer_cfg.secret = welcomed_key;
  dialer_cfg.home_relay = w.url;
  dialer_cfg.insecure_relay = true;
  auto dialer = Endpoint::bind(*dialer_rt, dialer_cfg);
  ASSERT_TRUE(dialer.has_value()) << dialer.error();
  ASSERT_TRUE(dialer->wait_online(10s));
  dialer->test_block_udp(true);
  struct Fds {
    std::vector<int> v;
    ~Fds() {
      for (int fd : v) ::close(fd);
    }
  } senders;
  auto& fds = senders.v;
  for (uint32_t i = 0; i <= kAddrs; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f020000u + i);  // 127.2.0.0 and on; the last one sends later
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      fds.push_back(fd);
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  ASSERT_EQ(fds.size(), kAddrs + 1) << "loopback senders";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(target->udp_port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto send_direct = [&](int fd, const std::vector<uint8_t>& pkt) {
    (void)::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };

  HeldRuntime hold(**rt);
  ASSERT_TRUE(hold.held()) << "runtime threads held";
  const uint64_t before = target->test_attempts_started();
  flood.send(target->id(), kRelayed);
  for (std::size_t i = 0; i < kDirect; ++i) send_direct(fds[i % kAddrs], initials[kRelayed + i]);
  auto dialed = std::make_shared<std::promise<std::expected<Connection, endpoint::ConnectError>>>();
  auto result = dialed->get_future();
  dialer->async_connect(target->id(), w.url, endpoint::kAlpn, [dialed](auto r) { dialed->set_value(std::move(r)); });
  // Each waits as its sender's key and an Initial of at least 1200 bytes; the dial's too.
  constexpr std::size_t kQueuedBytes = (kRelayed + 1) * (32 + 1200);
  for (auto end = std::chrono::steady_clock::now() + 30s;
       target->test_relay_bytes_waiting() < kQueuedBytes && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(target->test_relay_bytes_waiting(), kQueuedBytes) << "the flood and the dial did not reach the relay link";
  HeldRuntime hold_dialer(**dialer_rt);
  ASSERT_TRUE(hold_dialer.held()) << "dialer's runtime threads held";
  // What is queued now grows older than the runtime takes new attempts.
  std::this_thread::sleep_for(std::chrono::nanoseconds(p2p_internal::kStaleAttemptNs) + 500ms);
  hold.release();
  for (auto end = std::chrono::steady_clock::now() + 20s;
       target->test_relay_bytes_waiting() > 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(5ms);
  }
  // A pass of the target's strand: every batch the link had queued for it has been handled.
  (void)target->test_retired_ids();
  // Set up from the queued Initial, not from one the dialer resends later.
  EXPECT_EQ(target->test_attempts_started() - before, 1u) << "attempts set up from what was queued";
  hold_dialer.release();

  // Bounded by the dialer's handshake limit (15 s).
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "the dial did not end";
  auto conn = result.get();
  ASSERT_TRUE(conn.has_value()) << conn.error().text;
  // A stranger's new Initial by UDP, behind the old ones on the socket.
  send_direct(fds[kAddrs], initials[kRelayed + kDirect]);
  for (auto end = std::chrono::steady_clock::now() + 20s;
       target->test_attempts_started() - before < 2 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(target->test_attempts_started() - before, 2u) << "attempts set up: the welcomed dial's and the new Initial's";
  auto stranger = w.endpoint();
  stranger.test_block_udp(true);
  auto c = stranger.connect(target->id(), w.url, endpoint::kAlpn, 30s);
  EXPECT_TRUE(c.has_value()) << "a stranger's dial once the runtime keeps up: " << c.error().text;
  conn->close(0, "done");
  if (c) c->close(0, "done");
  dialer->close();
  target->close();
}

// Replayed Initials on the UDP socket from a thousand loopback addresses, faster than the
// endpoint sets attempts up, keep the socket full: a welcomed peer's dials through the relay
// still connect, as the strand takes the relay's packets between its reads of the socket.
TEST_F(EndpointTest, AUdpFloodFromManyAddressesLeavesTheRelayLaneOpen) {
  const auto welcomed_key = SecretKey::generate();
  auto victim = w.endpoint(SecretKey::generate(), {}, [&](EndpointConfig& c) {
    c.welcomed = [id = welcomed_key.public_key()](const EndpointId& sender) { return sender == id; };
  });
  p2p_support::InitialFlood flood(w, 512, 0);
  const auto& initials = flood.initials();
  ASSERT_FALSE(initials.empty());
  std::vector<int> fds;
  for (uint32_t i = 0; i < 1000; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f010000u + i);  // 127.1.0.0 and on
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      fds.push_back(fd);
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  ASSERT_EQ(fds.size(), 1000u) << "loopback senders";
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(victim.udp_port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (std::size_t k = 0; !stop;) {
      for (int fd : fds) {
        const auto& pkt = initials[k++ % initials.size()];
        (void)::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  // Reached: set up as attempts, or, on a machine too slow to keep up, dropped as stale.
  auto reached = [&] { return victim.test_attempts_started() + victim.test_stale_attempts(); };
  const uint64_t before = reached();
  for (auto end = std::chrono::steady_clock::now() + 20s;
       reached() - before < 1000 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(reached() - before, 1000u) << "the flood did not reach the endpoint";
  auto dialer = w.endpoint(welcomed_key);
  dialer.test_block_udp(true);
  for (int i = 0; i < 3; ++i) {
    // Bounded by the handshake limit (15 s).
    auto c = dialer.connect(victim.id(), w.url, endpoint::kAlpn, 30s);
    EXPECT_TRUE(c.has_value()) << "dial " << i << ": " << c.error().text;
    if (c) c->close(0, "done");
  }
  stop = true;
  sender.join();
  for (int fd : fds) ::close(fd);
}

// A welcomed sender's handshake, held up while strangers' replayed Initials fill the
// handshake budget and churn through all of it again, is not displaced: it completes once its
// replies pass, and its resent Initial starts no second attempt. A stranger's is displaced.
TEST_F(EndpointTest, AWelcomedHandshakeOutlastsAStrangersFloodThroughTheBudget) {
  const auto welcomed_key = SecretKey::generate();
  auto victim = w.endpoint(SecretKey::generate(), {}, [&](EndpointConfig& c) {
    c.welcomed = [id = welcomed_key.public_key()](const EndpointId& sender) { return sender == id; };
  });
  victim.test_block_udp(true);
  const uint64_t kFlood = 2 * p2p_internal::kMaxHandshakes;

  auto welcomed = p2p_support::dial_through_flood(w, victim, welcomed_key);
  ASSERT_TRUE(welcomed.result) << welcomed.result.error().text;
  EXPECT_EQ(welcomed.attempts, kFlood + 1);
  std::optional<endpoint::Incoming> in;
  do {
    in = victim.accept();  // past attempts of the flood that timed out meanwhile
  } while (in && !*in);
  ASSERT_TRUE(in) << "endpoint closed";
  EXPECT_EQ((**in).remote_id(), welcomed_key.public_key());

  auto stranger = p2p_support::dial_through_flood(w, victim, SecretKey::generate());
  EXPECT_FALSE(stranger.result.has_value() && stranger.attempts == kFlood + 1) << "a stranger's attempt outlasted the flood";
}

}  // namespace

// Strangers that finish real handshakes from fresh keys and are refused by the admission
// hook leave the handshake budget at once; while their closes are answered (three PTOs, far
// longer on a slow path) they are held to a cap, the oldest retired first, rather than piling
// up with the flood's rate. Each still learns why it was refused.
TEST_F(EndpointTest, RefusedStrangersClosingAreHeldToACap) {
  constexpr std::size_t kDialers = 8;
  constexpr std::size_t kDials = 3 * p2p_internal::kMaxRefusedClosing;
  auto target = w.endpoint(SecretKey::generate(), [](const EndpointId&) -> std::optional<endpoint::Refusal> {
    return endpoint::Refusal{403, "not in allowlist"};
  });
  target.test_block_udp(true);
  // Stands in for a slow path (or a flooder that delays its acknowledgements).
  target.test_hold_closing(120s);
  std::vector<Endpoint> dialers;
  for (std::size_t i = 0; i < kDialers; ++i) {
    dialers.push_back(w.endpoint());
    dialers.back().test_block_udp(true);
  }
  std::atomic<std::size_t> refused{0};
  std::vector<std::thread> threads;
  for (auto& d : dialers) {
    threads.emplace_back([&] {
      for (std::size_t i = 0; i < kDials / kDialers; ++i) {
        // Bounded by the handshake limit (15 s).
        auto c = d.connect(target.id(), w.url, endpoint::kAlpn, 30s);
        if (!c && c.error().close && c.error().close->code == 403 &&
            c.error().text.find("not in allowlist") != std::string::npos) {
          ++refused;
        } else {
          ADD_FAILURE() << "dial: " << (c ? std::string("admitted") : c.error().text);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused, kDials);
  // The cap, and the dials in their handshake beside it.
  EXPECT_LE(target.test_conns_alive_peak(), p2p_internal::kMaxRefusedClosing + 2 * kDialers)
      << "connections alive at once";
  target.close();
}
