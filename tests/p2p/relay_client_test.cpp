// Endpoints through a relay: queues, a relay restart, and quarn-relay as a program.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "p2p/endpoint.h"
#include "p2p/p2p_support.h"
#include "p2p/relay_client.h"
#include "p2p/relay_wire.h"
#include "p2p/tls_link.h"
#include "relay/relay_server.h"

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
