#include "hub/compression.h"

#include <gtest/gtest.h>

namespace {

TEST(CompressionTest, HubLevelStartsAtThreeAndIsClampedToOneThroughTwentyTwo) {
  EXPECT_EQ(compression::hub_level(), 3);
  const std::pair<std::int64_t, std::int32_t> cases[] = {{0, 1}, {-7, 1}, {1, 1}, {9, 9}, {22, 22}, {23, 22}};
  for (auto [given, want] : cases) {
    compression::set_hub_level(given);
    EXPECT_EQ(compression::hub_level(), want) << given;
  }
}

}  // namespace
