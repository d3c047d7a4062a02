#include "overlay/overlay_client.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/identity.h"
#include "core/pair.h"
#include "core/scratch.h"
#include "support/overlay_peer.h"
#include "support/proc_counts.h"
#include "support/relay_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A relay address that accepts TCP connections into its backlog and never answers: its
// listening socket (the caller closes it) and its URL.
void silent_relay(int& fd, RelayUrl& url) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  url = *RelayUrl::parse("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
}

// A relay of its own per test, a private root for quarn.key and a dialing key.
class OverlayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(relay.url().rfind("https://127.0.0.1:", 0), 0u) << relay.url();
    env.set("QUARN_CONFIG_DIR", dir.path().string());
    auto k = identity::load_or_create_quarn_key();
    ASSERT_TRUE(k.has_value());
    own = EndpointId{k->public_key()};
    key = SecretKey{k->seed()};
  }

  RelayUrl url() const { return *RelayUrl::parse(relay.url()); }

  template <class F>
  static bool eventually(F f, std::chrono::milliseconds limit = 5s) {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
      if (f()) return true;
    }
    return f();
  }

  support::RelayProcess relay{QUARN_RELAY_BIN};
  scratch::Dir dir;
  scratch::Env env;
  EndpointId own;
  SecretKey key;
};

TEST(RemoteDialTest, ParseTrimsAndReportsTheFirstBadText) {
  auto ok = overlay_client::RemoteDial::parse(" \n" + SecretKey::generate().public_key().to_hex() + "\t", "  https://relay.example:8443 \r\n", true);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->relay, "https://relay.example:8443");
  EXPECT_EQ(ok->worker.size(), 64u);
  EXPECT_TRUE(ok->insecure);

  auto bad_id = identity::parse_endpoint_id("xyz");
  auto bad_url = RelayUrl::parse("ftp://x");
  ASSERT_FALSE(bad_id.has_value());
  ASSERT_FALSE(bad_url.has_value());
  struct Row {
    std::string worker, relay, want;
  };
  const std::string good = SecretKey::generate().public_key().to_hex();
  for (const Row& row : {
           Row{"xyz", "ftp://x", "bad worker EndpointId: " + bad_id.error()},
           Row{"xyz", "https://relay.example", "bad worker EndpointId: " + bad_id.error()},
           Row{good, "ftp://x", "bad relay url: " + bad_url.error()},
       }) {
    auto r = overlay_client::RemoteDial::parse(row.worker, row.relay, false);
    ASSERT_FALSE(r.has_value()) << row.worker;
    EXPECT_EQ(r.error(), row.want);
  }
}

TEST_F(OverlayClientTest, OnePairOneEndpointAndTheFlagIsPartOfThePair) {
  std::vector<overlay_client::SharedOverlayRef> got(10);
  std::vector<std::thread> callers;
  for (int i = 0; i < 10; ++i) {
    callers.emplace_back([&, i] {
      auto o = overlay_client::shared_overlay(url(), key, true);
      ASSERT_TRUE(o.has_value()) << o.error();
      got[static_cast<std::size_t>(i)] = *o;
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& o : got) EXPECT_EQ(o, got[0]);
  EXPECT_EQ(got[0]->endpoint.id(), own);
  EXPECT_TRUE(got[0]->endpoint.is_online());

  // The same relay written with a trailing slash is the same pair.
  auto slash = overlay_client::shared_overlay(*RelayUrl::parse(relay.url() + "/"), key, true);
  ASSERT_TRUE(slash.has_value());
  EXPECT_EQ(*slash, got[0]);

  // Without the flag it is another pair: the self-signed relay never lets it online.
  auto checked = overlay_client::shared_overlay(url(), key, false, {400ms, 2s});
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), "overlay client bind timed out");
}

// Requests that wait behind one bind for a relay that never answers share its failure, so
// each hears within one limit instead of each binding again in turn.
TEST(SharedOverlayBindTest, CallersWaitingForOneFailedBindShareItsFailure) {
  int fd = -1;
  RelayUrl url;
  ASSERT_NO_FATAL_FAILURE(silent_relay(fd, url));
  auto key = SecretKey::generate();

  std::vector<std::string> errors(4);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    callers.emplace_back([&, i] {
      auto r = overlay_client::shared_overlay(url, key, true, {1s, 2s});
      errors[i] = r ? "bound" : r.error();
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "overlay client bind timed out");
  // One bind dialed the relay once; each further bind would have dialed it again.
  ASSERT_EQ(::fcntl(fd, F_SETFL, O_NONBLOCK), 0);
  int dials = 0;
  for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++dials) ::close(c);
  EXPECT_EQ(dials, 1);
  ::close(fd);
}

TEST(SharedOverlayBindTest, SilentRelayTimesOutInTheCallerOrInTheOnlineWait) {
  int fd = -1;
  RelayUrl url;
  ASSERT_NO_FATAL_FAILURE(silent_relay(fd, url));
  auto key = SecretKey::generate();

  struct Row {
    overlay_client::BindLimits limits;
    const char* want;
  };
  for (const Row& row : {Row{{300ms, 1500ms}, "overlay client bind timed out"},
                         Row{{3s, 300ms}, "overlay online() timed out"}}) {
    auto start = Clock::now();
    auto r = overlay_client::build_shared_overlay(url, key, true, row.limits);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), row.want);
    EXPECT_LT(Clock::now() - start, 2500ms);
  }
  // A failed bind leaves the pair empty: the next call binds again (and fails again).
  for (int i = 0; i < 2; ++i) {
    auto r = overlay_client::shared_overlay(url, key, true, {200ms, 1s});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "overlay client bind timed out");
  }
  ::close(fd);
}

TEST_F(OverlayClientTest, DialSendsTheControlKindFirstAndWatchesTheConnection) {
  support::OverlayPeer peer(relay.url(), std::set<EndpointId>{own});
  ASSERT_TRUE(peer.online());
  std::mutex mu;
  std::vector<uint8_t> seen;
  peer.serve([&](const Connection& conn, BiStream s) {
    std::vector<uint8_t> buf(5);
    if (!s.recv.read_exact(buf)) return;
    {
      std::lock_guard lock(mu);
      seen = buf;
    }
    conn.close(9, "bye");
  });

  auto dial = overlay_client::RemoteDial::parse(peer.id().to_hex(), relay.url(), true);
  ASSERT_TRUE(dial.has_value());
  auto link = overlay_client::connect_remote(*dial);
  ASSERT_TRUE(link.has_value()) << link.error();
  EXPECT_EQ(link->connection.remote_id(), peer.id());
  EXPECT_FALSE(link->closed->load());
  const std::vector<uint8_t> ping{'p', 'i', 'n', 'g'};
  ASSERT_TRUE(link->writer->write_all(ping).has_value());
  ASSERT_TRUE(link->writer->flush().has_value());

  EXPECT_TRUE(eventually([&] { return link->closed->load(); }));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<uint8_t>{0x00, 'p', 'i', 'n', 'g'}));
}

TEST_F(OverlayClientTest, DroppedLinkLeavesItsFlagAlone) {
  support::OverlayPeer peer(relay.url(), std::set<EndpointId>{own});
  ASSERT_TRUE(peer.online());
  peer.serve([](const Connection& conn, BiStream) { conn.closed(); });
  auto link = overlay_client::connect_remote(*overlay_client::RemoteDial::parse(peer.id().to_hex(), relay.url(), true));
  ASSERT_TRUE(link.has_value()) << link.error();
  auto closed = link->closed;
  auto conn = link->connection;
  { RemoteLink dropped = std::move(*link); }
  conn.close(0, "done");
  EXPECT_TRUE(eventually([&] { return conn.close_reason().has_value(); }));
  std::this_thread::sleep_for(100ms);  // the watch would have run by now
  EXPECT_FALSE(closed->load());
}

TEST_F(OverlayClientTest, RefusedOrUnknownWorkerFailsWithoutWaiting) {
  support::OverlayPeer peer(relay.url(), std::set<EndpointId>{});
  ASSERT_TRUE(peer.online());
  peer.serve([](const Connection&, BiStream) {});

  auto start = Clock::now();
  auto refused = overlay_client::connect_remote(*overlay_client::RemoteDial::parse(peer.id().to_hex(), relay.url(), true));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "connect failed (worker rejected key or unreachable): closed by peer: not in allowlist (code 403)");

  auto nobody = overlay_client::connect_remote(
      *overlay_client::RemoteDial::parse(SecretKey::generate().public_key().to_hex(), relay.url(), true));
  ASSERT_FALSE(nobody.has_value());
  EXPECT_EQ(nobody.error().rfind("connect failed (worker rejected key or unreachable): ", 0), 0u) << nobody.error();
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(OverlayClientTest, ConnectLimitGivesRemoteDialTimedOut) {
  auto overlay = overlay_client::shared_overlay(url(), key, true);
  ASSERT_TRUE(overlay.has_value()) << overlay.error();
  support::OverlayPeer peer(relay.url(), std::set<EndpointId>{own});
  ASSERT_TRUE(peer.online());
  // No handshake through a relay completes within 1 ms.
  auto r = overlay_client::dial_control_stream(**overlay, peer.id(), url(), {1ms, 15s});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "remote dial timed out");
}

TEST_F(OverlayClientTest, ConnectionsDialedToTheSharedEndpointAreRefused) {
  auto overlay = overlay_client::shared_overlay(url(), key, true);
  ASSERT_TRUE(overlay.has_value()) << overlay.error();
  support::OverlayPeer outsider(relay.url());
  ASSERT_TRUE(outsider.online());
  auto in = outsider.endpoint().connect(own, url());
  ASSERT_FALSE(in.has_value()) << "nothing accepts there: an admitted connection would wait for good";
  ASSERT_TRUE(in.error().close.has_value()) << in.error().text;
  EXPECT_EQ(in.error().close->code, admission::kRefusedCode);
  EXPECT_EQ(in.error().close->reason, admission::kRefusedReason);

  // Dialing out is unaffected.
  support::OverlayPeer worker(relay.url(), std::set<EndpointId>{own});
  ASSERT_TRUE(worker.online());
  worker.serve([](const Connection& conn, BiStream) { conn.closed(); });
  auto link = overlay_client::dial_control_stream(**overlay, worker.id(), url());
  ASSERT_TRUE(link.has_value()) << link.error();
}

// A process that has dialed through as many relays as the cap still reaches a new one: the
// endpoints nobody uses give way and their threads end, while one that carries a live
// connection, or that a caller holds, stays. With every endpoint held, a new relay is refused.
TEST_F(OverlayClientTest, IdleEndpointsGiveWayToNewRelaysPastTheCap) {
  const std::string port = relay.url().substr(relay.url().rfind(':') + 1);
  // Spelling i of the loopback relay: "localhost" with the letters of i's bits upper case.
  auto spelling = [&](std::size_t i) {
    std::string host = "localhost";
    for (std::size_t b = 0; b < host.size(); ++b) {
      if (i & (std::size_t{1} << b)) host[b] = static_cast<char>(std::toupper(host[b]));
    }
    return *RelayUrl::parse(fmt::format("https://{}:{}", host, port));
  };
  auto overlay_threads = [] {
    const std::string names = support::thread_names(::getpid());
    std::size_t n = 0;
    for (auto at = names.find("quarn-overlay-c"); at != std::string::npos; at = names.find("quarn-overlay-c", at + 1)) ++n;
    return n;
  };
  support::OverlayPeer peer(relay.url(), std::set<EndpointId>{own});
  ASSERT_TRUE(peer.online());
  peer.serve([](const Connection&, BiStream s) {
    std::vector<uint8_t> buf(5);  // the kind byte and "ping"
    if (s.recv.read_exact(buf)) (void)s.send.write_all(std::span(buf).subspan(1));
    (void)s.send.flush();
  });
  auto busy = overlay_client::connect_remote(*overlay_client::RemoteDial::parse(peer.id().to_hex(), relay.url(), true));
  ASSERT_TRUE(busy.has_value()) << busy.error();
  // Each spelling binds with a key of its own, so that the relay routes to every one.
  auto held = overlay_client::shared_overlay(spelling(0), SecretKey::generate(), true);
  ASSERT_TRUE(held.has_value()) << held.error();

  std::size_t next = 1;
  for (; next <= overlay_client::kMaxRelays + 8; ++next) {
    auto o = overlay_client::shared_overlay(spelling(next), SecretKey::generate(), true);
    ASSERT_TRUE(o.has_value()) << "relay " << next << ": " << o.error();
  }
  EXPECT_TRUE((*held)->endpoint.is_online());
  const std::vector<uint8_t> ping{'p', 'i', 'n', 'g'};
  ASSERT_TRUE(busy->writer->write_all(ping).has_value());
  ASSERT_TRUE(busy->writer->flush().has_value());
  std::vector<uint8_t> back(4);
  ASSERT_TRUE(busy->reader->read_exact(back).has_value());
  EXPECT_EQ(back, ping);
  EXPECT_FALSE(busy->closed->load());
  EXPECT_TRUE(eventually([&] { return overlay_threads() <= overlay_client::kMaxRelays; }, 10s))
      << overlay_threads() << " overlay threads";

  std::vector<overlay_client::SharedOverlayRef> all;
  std::string refusal;
  for (std::size_t n = 0; n <= overlay_client::kMaxRelays && refusal.empty(); ++n, ++next) {
    auto o = overlay_client::shared_overlay(spelling(next), SecretKey::generate(), true);
    if (o) all.push_back(*o);
    else refusal = o.error();
  }
  EXPECT_EQ(refusal, fmt::format(fmt::runtime(overlay_client::kTooManyRelays), overlay_client::kMaxRelays));
  EXPECT_LE(all.size() + 2, overlay_client::kMaxRelays);
  EXPECT_FALSE(busy->closed->load());
}

// Last in this file: it closes every shared endpoint of the process.
TEST_F(OverlayClientTest, ZzCloseSharedOverlaysClosesEveryBoundEndpointQuickly) {
  auto a = overlay_client::shared_overlay(url(), key, true);
  ASSERT_TRUE(a.has_value()) << a.error();
  auto start = Clock::now();
  overlay_client::close_shared_overlays();
  EXPECT_LT(Clock::now() - start, 3200ms);
  EXPECT_FALSE((*a)->endpoint.is_online());
}

}  // namespace
