// Endpoints through a relay: queues, a relay restart, and quarn-relay as a program.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>

#include <sodium.h>
#include <thread>

#include "p2p/endpoint.h"
#include "p2p/p2p_support.h"
#include "p2p/relay_client.h"
#include "p2p/relay_wire.h"
#include "p2p/tls_link.h"
#include "relay/relay_server.h"
#include "support/local_user.h"
#include "support/proc_counts.h"
#include "support/relay_process.h"

namespace {

using namespace std::chrono_literals;
using p2p_support::echo;
using p2p_support::pattern;
using p2p_support::World;
using relay_wire::FrameType;

TEST(RelayClientTest, FullLinkQueueDropsWithoutBlockingOthers) {
  World w;
  // A registered link that never reads: its queue fills and the relay drops for it.
  auto sink_key = SecretKey::generate();
  auto sink = relay_client::dial_and_register(w.url, true, sink_key, 5s);
  ASSERT_TRUE(sink.has_value());
  auto blaster = relay_client::dial_and_register(w.url, true, SecretKey::generate(), 5s);
  ASSERT_TRUE(blaster.has_value());
  auto a = w.endpoint();
  auto b = w.endpoint();
  a.test_block_udp(true);  // no direct path: the relay carries everything
  b.test_block_udp(true);
  auto [ca, cb] = w.pair(a, b);
  std::atomic<bool> stop{false};
  std::thread blast([&] {
    std::vector<uint8_t> datagram(1200, 0xee);
    auto f = relay_wire::frame(FrameType::Send, {sink_key.public_key().bytes, datagram});
    std::vector<uint8_t> batch;
    for (int i = 0; i < 64; ++i) batch.insert(batch.end(), f.begin(), f.end());
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!stop && std::chrono::steady_clock::now() < deadline) {
      if (!(*blaster)->write_all(batch)) break;
    }
  });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (w.relay->stats().dropped == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_GT(w.relay->stats().dropped, 0u);
  echo(ca, cb, pattern(2 * 1024 * 1024, 2 * 1024 * 1024));  // others still flow while the sink's queue is full
  stop = true;
  blast.join();
}

TEST(RelayClientTest, RelayRestartedUnderALiveConnection) {
  World w;
  auto a = w.endpoint();
  auto b = w.endpoint();
  a.test_block_udp(true);  // no direct path: the relay carries everything
  b.test_block_udp(true);
  auto [ca, cb] = w.pair(a, b);
  echo(ca, cb, pattern(100'000, 100'000));
  uint16_t port = w.relay->port();
  w.relay->stop();
  w.relay.reset();
  relay_server::Config cfg;
  cfg.listen_host = "127.0.0.1";
  cfg.port = port;
  cfg.self_signed = true;
  std::unique_ptr<relay_server::Server> again;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!again && std::chrono::steady_clock::now() < deadline) {
    auto s = relay_server::Server::start(cfg);
    if (s) {
      again = std::move(*s);
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(again);
  w.relay = std::move(again);
  // Both endpoints re-register, and the connection carries data again.
  deadline = std::chrono::steady_clock::now() + 10s;
  while (w.relay->stats().links < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(w.relay->stats().links, 2u);
  EXPECT_TRUE(a.wait_online(5s));
  EXPECT_FALSE(ca.close_reason().has_value());
  echo(ca, cb, pattern(100'000, 100'000));
}

// An endpoint whose home relay link cannot start its thread (the process at its limit)
// starts it again once it can, and comes online. The link was kept without a thread: it
// never dialed, and an endpoint that waits to be online (the node's own) waited for good.
TEST(RelayClientTest, ARelayLinkWhoseThreadCannotStartIsStartedAgain) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer loses track of threads started in a child forked from a threaded process";
#endif
  auto other = support::LocalUser::create();
  if (!other) GTEST_SKIP() << support::LocalUser::kSkip;
  support::RelayProcess relay(QUARN_RELAY_BIN);
  ASSERT_FALSE(relay.url().empty());
  const RelayUrl url = *RelayUrl::parse(relay.url());
  // In a child as the other user, whose tasks are the child's threads alone: at its limit
  // no further thread of the child starts.
  EXPECT_TRUE(other->run_as([&] {
    auto fail = [](const char* what) {
      std::fprintf(stderr, "%s\n", what);
      return false;
    };
    auto rt = Runtime::create("quarn-test-rt", 2);
    if (!rt) return fail("runtime");
    rlimit old{};
    ::getrlimit(RLIMIT_NPROC, &old);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(support::status_field(::getpid(), "Threads"));
    if (::setrlimit(RLIMIT_NPROC, &low) != 0) return fail("setrlimit");
    EndpointConfig cfg;
    cfg.secret = SecretKey::generate();
    cfg.home_relay = url;
    cfg.insecure_relay = true;
    auto ep = Endpoint::bind(*rt, std::move(cfg));
    if (!ep) return fail("bind");
    // A pass of the endpoint's strand after the bind's own, which starts the home link.
    (void)ep->test_retired_ids();
    const bool online_at_limit = ep->is_online();
    ::setrlimit(RLIMIT_NPROC, &old);
    const bool online = ep->wait_online(10s);
    ep->close();
    if (online_at_limit) return fail("online without a thread for its relay link");
    return online || fail("never online");
  }));
}

// A flushed NAT mapping under a registered endpoint: its relay link goes silent without a
// FIN. The endpoint notices within its liveness period, registers again, and a dial to it
// succeeds; the relay drops the dead link on its own.
TEST(RelayClientTest, SilentRelayLinkIsRedialedAndTheEndpointReachableAgain) {
  World w;
  w.relay->stop();
  relay_server::Config cfg;
  cfg.listen_host = "127.0.0.1";
  cfg.self_signed = true;
  cfg.silence_limit = 1500ms;
  w.relay = std::move(*relay_server::Server::start(cfg));
  w.url = *RelayUrl::parse(w.relay->url());
  p2p_support::FreezingProxy nat(w.relay->port());
  auto via_nat = *RelayUrl::parse("https://127.0.0.1:" + std::to_string(nat.port()));
  auto a = w.endpoint(SecretKey::generate(), {}, [&](EndpointConfig& c) {
    c.home_relay = via_nat;
    c.transport.relay_ping_idle = 200ms;
    c.transport.relay_dead_after = 1s;
  });
  auto b = w.endpoint();
  a.test_block_udp(true);
  b.test_block_udp(true);
  auto t0 = std::chrono::steady_clock::now();
  nat.freeze();
  // Dial until it works: the first tries may meet the frozen link.
  std::optional<Connection> c;
  std::string last;
  while (!c && std::chrono::steady_clock::now() - t0 < 8s) {
    auto r = b.connect(a.id(), w.url);
    if (r) {
      c = *r;
    } else {
      last = r.error().text;
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(c.has_value()) << last;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  auto in = a.accept();
  ASSERT_TRUE(in && in->has_value());
  echo(*c, **in, pattern(200'000, 7));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (w.relay->stats().silent == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_GE(w.relay->stats().silent, 1u);
  EXPECT_EQ(w.relay->stats().links, 2u);
}

#ifdef QUARN_P2P_PROBE_BIN
// An endpoint whose process was stopped for several silence limits keeps its relay link
// when it runs again: the relay did not go silent, the process did not listen. It used to
// give the link up at once and register anew, and a peer that dialed it meanwhile was
// told it is not connected to the relay.
TEST(RelayClientTest, AnEndpointStoppedAWhileKeepsItsRelayLink) {
  World w;
  p2p_support::FreezingProxy counted(w.relay->port());  // forwards only: counts the links
  auto probe = p2p_support::Child::start({QUARN_P2P_PROBE_BIN, "listen", "--relay",
                                          "https://127.0.0.1:" + std::to_string(counted.port()), "--insecure",
                                          "--relay-ping-idle", "200", "--relay-dead-after", "1000"},
                                         true);  // stopped below
  const std::string online = probe.line();
  ASSERT_TRUE(online.starts_with("online ")) << online;
  auto id = EndpointId::parse(online.substr(7));
  ASSERT_TRUE(id);
  ASSERT_EQ(counted.connections(), 1u);

  ASSERT_EQ(::kill(probe.pid, SIGSTOP), 0);
  int st = 0;
  ASSERT_EQ(::waitpid(probe.pid, &st, WUNTRACED), probe.pid);
  ASSERT_TRUE(WIFSTOPPED(st));
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(::kill(probe.pid, SIGCONT), 0);

  // Two silence limits after it runs again, it still has its first link, and a dial
  // through the relay reaches it.
  auto until = std::chrono::steady_clock::now() + 2s;
  while (counted.connections() == 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(counted.connections(), 1u) << "the link was given up and dialed again";
  auto dialer = w.endpoint();
  auto c = dialer.connect(*id, w.url);
  EXPECT_TRUE(c) << c.error().text;
  EXPECT_EQ(counted.connections(), 1u);
  probe.stop();
}
#endif

// A registered key floods another endpoint with QUIC Initials through the relay: the
// endpoint keeps a bounded few attempts for it, stays small, and real dials still work.
TEST(RelayClientTest, InitialFloodLeavesRealDialsWorking) {
  World w;
  auto target = w.endpoint();
  auto friend_ = w.endpoint();
  target.test_block_udp(true);
  friend_.test_block_udp(true);
  auto flooder = relay_client::dial_and_register(w.url, true, SecretKey::generate(), 5s);
  ASSERT_TRUE(flooder.has_value()) << flooder.error();
  auto rss_kb = [] {
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
  };
  long before = rss_kb();
  // Initials with fresh connection ids, 1200 bytes, undecryptable.
  std::vector<uint8_t> pkt(1200);
  std::vector<uint8_t> batch;
  for (int round = 0; round < 40; ++round) {
    batch.clear();
    for (int i = 0; i < 100; ++i) {
      randombytes_buf(pkt.data(), pkt.size());
      pkt[0] = 0xc3;  // long header, Initial, 4-byte packet number
      pkt[1] = 0;
      pkt[2] = 0;
      pkt[3] = 0;
      pkt[4] = 1;    // QUIC v1
      pkt[5] = 16;   // dcid
      pkt[22] = 8;   // scid
      pkt[31] = 0;   // no token
      std::size_t rest = pkt.size() - 34;
      pkt[32] = static_cast<uint8_t>(0x40 | (rest >> 8));
      pkt[33] = static_cast<uint8_t>(rest);
      auto f = relay_wire::frame(FrameType::Send, {target.id().bytes, pkt});
      batch.insert(batch.end(), f.begin(), f.end());
    }
    ASSERT_TRUE((*flooder)->write_all(batch).has_value());
  }
  auto t0 = std::chrono::steady_clock::now();
  auto c = friend_.connect(target.id(), w.url);
  ASSERT_TRUE(c.has_value()) << c.error().text;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool kSanitized = true;  // slower, and freed memory stays in the sanitizer's quarantine
#else
  constexpr bool kSanitized = false;
#endif
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kSanitized ? 15s : 3s);
  // Failed attempts reach accept() as errors; the real one comes among them.
  std::optional<Connection> in;
  for (int i = 0; i < 200 && !in; ++i) {
    auto next = target.accept();
    ASSERT_TRUE(next.has_value());
    if (next->has_value()) in = **next;
  }
  ASSERT_TRUE(in.has_value());
  echo(*c, *in, pattern(100'000, 3));
  if (!kSanitized) {
    EXPECT_LT(rss_kb() - before, 64 * 1024) << "kB grown";
  }
}

#ifdef QUARN_RELAY_BIN
// quarn-relay as a separate process: prints its URL when ready, carries a connection
// between two endpoints, and exits 0 on SIGTERM.
TEST(RelayProcessTest, RunsAsAProgramAndStopsOnSigterm) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    execl(QUARN_RELAY_BIN, "quarn-relay", "--listen", "127.0.0.1", "--port", "0", "--self-signed", nullptr);
    _exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  auto url = RelayUrl::parse(line);
  ASSERT_TRUE(url.has_value()) << line;
  auto rt = Runtime::create("quarn-test-rt");
  ASSERT_TRUE(rt.has_value());
  auto make = [&] {
    EndpointConfig cfg;
    cfg.secret = SecretKey::generate();
    cfg.home_relay = *url;
    cfg.insecure_relay = true;
    auto e = Endpoint::bind(*rt, cfg);
    EXPECT_TRUE(e.has_value());
    EXPECT_TRUE(e->wait_online(10s));
    return *e;
  };
  {
    auto a = make();
    auto b = make();
    auto c = a.connect(b.id(), *url);
    ASSERT_TRUE(c.has_value()) << c.error().text;
    auto in = b.accept();
    ASSERT_TRUE(in && in->has_value());
    echo(*c, **in, pattern(1'000'000, 1'000'000));
    a.close();
    b.close();
  }
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
