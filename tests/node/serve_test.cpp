/*
 * Checks the idle time limit and the order in which relay settings are preferred.
 */
#include "node/serve.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/scratch.h"
#include "proto/quarn_proto.h"

namespace {

TEST(ServeTest, IdleTimeToLive) {
  // 30 minutes times 60,000 is 1,800,000 milliseconds; a product beyond 64 bits stops at the
  // maximum.
  EXPECT_EQ(serve::idle_ttl_ms(true, 30), 1'800'000u);
  EXPECT_EQ(serve::idle_ttl_ms(false, 30), 0u);
  EXPECT_EQ(serve::idle_ttl_ms(false, 45), 0u);
  EXPECT_EQ(serve::idle_ttl_ms(true, std::uint64_t{1} << 63), std::numeric_limits<std::uint64_t>::max());
}

TEST(ServeTest, RelayChoice) {
  scratch::Env env;
  env.set("QUARN_RELAY_URL", "  https://env.test \n");
  cli::ServeArgs none;
  cli::ServeArgs off;
  off.no_relay = true;
  cli::ServeArgs given;
  given.relay = "https://arg.test";
  // no_relay wins, then the argument, the passed setting even if empty, the trimmed variable, and
  // last the default.
  EXPECT_EQ(serve::choose_relay(off, "https://file.test"), std::nullopt);
  EXPECT_EQ(serve::choose_relay(given, "https://file.test"), "https://arg.test");
  EXPECT_EQ(serve::choose_relay(none, ""), "");
  EXPECT_EQ(serve::choose_relay(none, std::nullopt), "https://env.test");
  env.set("QUARN_RELAY_URL", " ");
  EXPECT_EQ(serve::choose_relay(none, std::nullopt), quarn_proto::kDefaultRelayUrl);
}

}  // namespace
