// The p2p layer in one process: endpoints and an in-process relay on loopback. Connecting,
// the handshake's outcomes, closing, and the endpoint's socket.

#include "p2p/endpoint.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "endpoint_fixture.h"

namespace {

using namespace std::chrono_literals;

// Both ends run in this process, so each side's view is checked against the other's: the id each
// one reports must be the key the other endpoint holds.
TEST_F(EndpointTest, ConnectsThroughRelayAndAuthenticatesBothEnds) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  auto [ca, cb] = w.pair(a, b);
  EXPECT_EQ(ca.remote_id(), b.id());
  EXPECT_EQ(cb.remote_id(), a.id());
  // Ids belong to one end, not to the connection, so the two ends must differ even inside one
  // process.
  EXPECT_NE(ca.stable_id(), cb.stable_id());
  EXPECT_FALSE(ca.close_reason().has_value());
  // The relay path is listed with its URL (a direct path may already be there beside it).
  auto paths = ca.paths();
  // Stops the test here when the list is empty, since paths[0] is read next.
  ASSERT_FALSE(paths.paths.empty());
  EXPECT_EQ(paths.paths[0].kind, connection::PathInfo::Kind::Relay);
  EXPECT_EQ(paths.paths[0].relay_url, w.url.to_string());
  EXPECT_TRUE(paths.selected.has_value());
  // Copies are handles to the same end: equality follows the end, not the handle object.
  Connection copy = ca;
  EXPECT_TRUE(copy == ca);
  EXPECT_FALSE(copy == cb);
}

TEST_F(EndpointTest, HandshakeOutcomesFromBothEnds) {
  // Returning nullopt admits every peer, so the failures at b below come from the keys or the
  // ALPN, never from admission.
  auto b = w.endpoint(SecretKey::generate(), [](const EndpointId&) -> std::optional<endpoint::Refusal> {
    return std::nullopt;
  });

  // Wrong key: the peer proves a key other than the one dialed.
  auto impostor_key = SecretKey::generate();
  // The impostor is reachable at the relay under impostor_key but proves another key in TLS, so
  // the dial gets through to it and fails at the dialer's key check.
  auto impostor = w.endpoint(impostor_key, {}, [](EndpointConfig& c) { c.test_tls_key = SecretKey::generate(); });
  auto a = w.endpoint();
  auto wrong = a.connect(impostor.id(), w.url);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().text.find("peer key mismatch: TLS alert 42"), std::string::npos) << wrong.error().text;
  // accept() answers on two levels: the outer value is missing once the endpoint is closed, the
  // inner one is a connection or the text of a failed handshake. Each failure at b is taken before
  // the next dial, so every result matches its own case.
  auto seen = impostor.accept();
  ASSERT_TRUE(seen.has_value());
  ASSERT_FALSE(seen->has_value());
  EXPECT_NE(seen->error().find("TLS alert 42"), std::string::npos) << seen->error();

  // No client key: the accepting side requires one.
  auto keyless = w.endpoint(SecretKey::generate(), {}, [](EndpointConfig& c) { c.test_omit_client_key = true; });
  auto nokey = keyless.connect(b.id(), w.url);
  ASSERT_FALSE(nokey.has_value());
  // Alert 116 is TLS 1.3's certificate_required: the accepting side finds the key missing and the
  // dialer learns of it from the alert.
  EXPECT_NE(nokey.error().text.find("TLS alert 116"), std::string::npos) << nokey.error().text;
  auto seen2 = b.accept();
  ASSERT_TRUE(seen2.has_value());
  EXPECT_FALSE(seen2->has_value());

  // Wrong ALPN.
  auto alpn = a.connect(b.id(), w.url, "quarn/other/9");
  ASSERT_FALSE(alpn.has_value());
  // Alert 120 is no_application_protocol.
  EXPECT_NE(alpn.error().text.find("TLS alert 120"), std::string::npos) << alpn.error().text;
  auto seen3 = b.accept();
  ASSERT_TRUE(seen3.has_value());
  EXPECT_FALSE(seen3->has_value());

  // A dialer whose relay registration and TLS key differ is closed by the accepting side.
  auto liar = w.endpoint(SecretKey::generate(), {}, [](EndpointConfig& c) { c.test_tls_key = SecretKey::generate(); });
  auto lie = liar.connect(b.id(), w.url);
  ASSERT_FALSE(lie.has_value());
  // This TLS handshake itself is in order, so the refusal arrives as a close with code and reason
  // rather than as a TLS alert.
  EXPECT_EQ(lie.error().text, "closed by peer: relay source mismatch (code 1)");
  auto seen4 = b.accept();
  ASSERT_TRUE(seen4.has_value());
  EXPECT_FALSE(seen4->has_value());

  // Right key.
  auto ok = a.connect(b.id(), w.url);
  ASSERT_TRUE(ok.has_value()) << ok.error().text;
  auto seen5 = b.accept();
  ASSERT_TRUE(seen5.has_value() && seen5->has_value());
  // The four failures left b usable and nothing extra in its queue: the next result is a's
  // connection.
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
  // A refusal carries the peer's close in structured form beside the text; text is built from the
  // same reason and code, here 403.
  ASSERT_TRUE(r.error().close.has_value());
  EXPECT_EQ(r.error().close->kind, CloseReason::Kind::ClosedByPeer);
  EXPECT_EQ(r.error().close->code, 403u);
  EXPECT_EQ(r.error().close->reason, "not in allowlist");
  EXPECT_EQ(r.error().text, "closed by peer: not in allowlist (code 403)");
  // The refused attempt is also reported on the accepting side, as an error instead of a
  // connection.
  auto in = b.accept();
  ASSERT_TRUE(in.has_value());
  ASSERT_FALSE(in->has_value());
  EXPECT_NE(in->error().find("not in allowlist"), std::string::npos) << in->error();

  auto friend_ep = w.endpoint(allowed);
  auto ok = friend_ep.connect(b.id(), w.url);
  ASSERT_TRUE(ok.has_value()) << ok.error().text;
  // One call for the stranger and one for the allowed key: admission is asked once per handshake.
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(EndpointTest, UnknownPeerFailsFast) {
  auto a = w.endpoint();
  // The secret half is dropped at once, so no endpoint can be registered under this key.
  auto nobody = SecretKey::generate().public_key();
  auto start = std::chrono::steady_clock::now();
  auto r = a.connect(nobody, w.url);
  ASSERT_FALSE(r.has_value());
  // Well under a handshake's time limit, so the failure has to come from the relay's report that
  // the peer is absent.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(r.error().text, "peer " + nobody.to_hex() + " is not connected to relay " + w.url.to_string());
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
      // Counts only an exact match of kind, code and reason, so a callback given anything else
      // leaves the total below 300.
      cb.on_closed([&](const CloseReason& why) {
        if (why.kind == CloseReason::Kind::ClosedByPeer && why.code == 0 && why.reason == "peer-conn-cap") ++fired;
      });
    }
    std::vector<std::thread> waiters;
    std::atomic<int> woke{0};
    for (int i = 0; i < 8; ++i) {
      // The init-capture gives each thread its own handle to the same end, and all eight block in
      // closed() together.
      waiters.emplace_back([&, cb = cb] {
        auto why = cb.closed();
        if (why.code == 0) ++woke;
      });
    }
    ca.close(0, "peer-conn-cap");
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woke.load(), 8);
    // Joining the waiters says nothing about the callbacks, so these are polled for up to 3 s.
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
    // An operation begun after the close fails with the close's own text instead of blocking.
    auto late = cb.accept_bi();
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), "closed by peer: peer-conn-cap (code 0)");
  }
  // The same endpoint a is used again below, without the delay.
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
  // Holds b's end beyond the inner block, so that only a's handles go away there.
  std::optional<Connection> cb;
  {
    auto [ca, c2] = w.pair(a, b);
    cb = c2;
  }
  // Blocks until a's close arrives. ClosedByPeer with code 0 shows that a sent a close, rather
  // than b giving up on a silent peer.
  auto why = cb->closed();
  EXPECT_EQ(why.kind, CloseReason::Kind::ClosedByPeer);
  EXPECT_EQ(why.code, 0u);
}

TEST_F(EndpointTest, BindFixedPortInUseFailsAndDescriptorsAreCloseOnExec) {
  auto a = w.endpoint();
  EndpointConfig cfg;
  cfg.secret = SecretKey::generate();
  // Takes the port a already holds, which makes the clash certain.
  cfg.udp_port = a.udp_port();
  auto clash = Endpoint::bind(w.rt, cfg);
  ASSERT_FALSE(clash.has_value());
  // rfind from position 0 compared with 0 is a prefix test, so whatever follows the system's error
  // text is free to vary.
  EXPECT_EQ(clash.error().rfind("bind udp 0.0.0.0:" + std::to_string(a.udp_port()) + ": Address already in use", 0), 0u)
      << clash.error();
  DIR* d = opendir("/proc/self/fd");
  ASSERT_NE(d, nullptr);
  // Listing the directory opens a descriptor of its own, which shows up in the listing and is
  // skipped.
  int self = dirfd(d);
  while (auto* e = readdir(d)) {
    // The entries "." and ".." become 0 here and fall out with the standard streams below.
    int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == self) continue;
    char target[256] = {};
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    // readlink writes no terminator: the zeroed buffer and the one byte kept back supply it.
    if (readlink(path.c_str(), target, sizeof target - 1) <= 0) continue;
    // Socket links read "socket:[inode]"; files, pipes and the like are passed over.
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
  // The thread's copy of b shares the endpoint, so closing through the other handle ends its
  // accept(). The result is empty whether accept() began before or after the close, so no ordering
  // is needed.
  std::thread acceptor([b] { EXPECT_FALSE(b.accept().has_value()); });
  b.close();
  b.close();  // idempotent
  acceptor.join();
  // One close, two views: b's end names its own endpoint as the cause, while a's end sees an
  // ordinary close by its peer.
  EXPECT_EQ(cb.closed().kind, CloseReason::Kind::EndpointClosed);
  auto why = ca.closed();
  EXPECT_EQ(why.kind, CloseReason::Kind::ClosedByPeer);
  EXPECT_EQ(why.reason, "endpoint closed");
  EXPECT_FALSE(b.is_online());
}

}  // namespace
