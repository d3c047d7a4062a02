// A key that dials an endpoint again while connections of it are open there: those whose
// peer still answers stay, those whose peer died (killed and started again under the same
// key) end within seconds instead of at their 45 s idle timeout.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "p2p/endpoint_id.h"
#include "p2p/p2p_support.h"
#include "proto/codec.h"

#if defined(QUARN_RELAY_BIN) && defined(QUARN_P2P_PROBE_BIN)
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using p2p_support::Child;

// How `c` ended, when it did within the limit.
std::optional<CloseReason> closed_within(const Connection& c, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<CloseReason>>();
  auto ended = done->get_future();
  c.on_closed([done](const CloseReason& why) { done->set_value(why); });
  if (ended.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return ended.get();
}

// An endpoint of the world whose connections send no keep-alive of their own for a minute
// and, when `relayed`, lose every direct datagram: an idle connection carries nothing unless
// something asks.
Endpoint quiet_endpoint(p2p_support::World& w, bool relayed, SecretKey key = SecretKey::generate()) {
  auto e = w.endpoint(key, {}, [](EndpointConfig& cfg) { cfg.transport.keep_alive = 60s; });
  e.test_block_udp(relayed);
  return e;
}

// The answer check is over within max(2 s, 3 PTO): two seconds on loopback.
constexpr auto kPastTheCheck = 4s;

// A second connection from the same endpoint, while the first is idle: the first answers the
// check and stays, and still carries a stream.
TEST(RedialTest, LiveConnectionOfAKeyThatDialsAgainStays) {
  p2p_support::World w;
  auto a = quiet_endpoint(w, true), b = quiet_endpoint(w, true);
  auto [first_a, first_b] = w.pair(a, b);
  p2p_support::echo(first_a, first_b, p2p_support::pattern(1000, 1));
  // Whatever the handshake and the echo left to acknowledge has gone: the first connection
  // is silent until asked.
  std::this_thread::sleep_for(500ms);

  auto [second_a, second_b] = w.pair(a, b);
  EXPECT_EQ(second_b.remote_id(), first_b.remote_id());
  const auto ended = closed_within(first_b, kPastTheCheck);
  EXPECT_FALSE(ended) << "the live connection was closed: " << ended->text();
  EXPECT_FALSE(second_b.close_reason());
  p2p_support::echo(first_a, first_b, p2p_support::pattern(1000, 2));
  p2p_support::echo(second_a, second_b, p2p_support::pattern(1000, 3));
}

struct PathCase {
  const char* name;
  bool relayed;
};

class RedialAfterDeathTest : public ::testing::TestWithParam<PathCase> {};

// A peer process killed and started again under the same key dials again: its old
// connection, which its new process cannot reset (the dialer's first connection id has no
// reset token), ends within seconds as timed out, and the new one stays.
TEST_P(RedialAfterDeathTest, OldConnectionEndsInSeconds) {
  p2p_support::World w;
  auto b = quiet_endpoint(w, GetParam().relayed);
  const SecretKey key = SecretKey::generate();
  const std::string seed = codec::hex_encode(key.seed);
  auto dial = [&] {
    std::vector<std::string> args{QUARN_P2P_PROBE_BIN, "dial",  "--relay", w.url.to_string(), "--insecure",
                                  "--key",             seed,    "--peer",  b.id().to_hex()};
    if (!GetParam().relayed) args.insert(args.end(), {"--wait-direct", "10000"});
    args.push_back("--wait-close");
    return Child::start(args);
  };
  auto first = dial();
  ASSERT_EQ(first.line().rfind("online ", 0), 0u);
  ASSERT_EQ(first.line().rfind("connected " + b.id().to_hex(), 0), 0u);
  auto old = b.accept();
  ASSERT_TRUE(old && old->has_value());
  if (!GetParam().relayed) {
    ASSERT_EQ(first.line().rfind("path direct ", 0), 0u);
  }

  ::kill(first.pid, SIGKILL);
  first.wait();
  auto again = dial();
  ASSERT_EQ(again.line().rfind("online ", 0), 0u);
  ASSERT_EQ(again.line().rfind("connected " + b.id().to_hex(), 0), 0u);
  auto fresh = b.accept();
  ASSERT_TRUE(fresh && fresh->has_value());
  const auto dialed = Clock::now();
  EXPECT_EQ((*fresh)->remote_id(), key.public_key());

  const auto ended = closed_within(**old, 20s);
  ASSERT_TRUE(ended) << "the dead peer's connection is still open 20 s after it dialed again";
  EXPECT_EQ(ended->text(), "timed out (no answer once the peer dialed again)");
  std::printf("%s: old connection closed %.1f s after the new one came\n", GetParam().name,
              std::chrono::duration<double>(Clock::now() - dialed).count());
  EXPECT_FALSE((*fresh)->close_reason());
  again.stop();
}

INSTANTIATE_TEST_SUITE_P(Paths, RedialAfterDeathTest,
                         ::testing::Values(PathCase{"relayed", true}, PathCase{"direct", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
#endif
