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
  compression::set_hub_level(3);  // as found: the level is the process's
}

}  // namespace

namespace {

TEST(CompressionTest, WrappedRemoteHalvesSpeakZstdAtTheHubLevel) {
  compression::set_hub_level(7);
  auto sink = std::make_unique<stream::VectorWriter>();
  auto* bytes = &sink->bytes();
  const std::vector<std::uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
  auto halves = compression::wrap_remote_halves(std::make_unique<stream::SpanReader>(std::span<const std::uint8_t>()),
                                                std::move(sink));
  ASSERT_TRUE(halves.has_value()) << halves.error();
  ASSERT_TRUE(halves->writer.write_all(hello).has_value());
  ASSERT_TRUE(halves->writer.flush().has_value());
  // Plain zstd from the first byte: the magic number, no header of our own.
  ASSERT_GE(bytes->size(), 4u);
  EXPECT_EQ((std::vector<std::uint8_t>(bytes->begin(), bytes->begin() + 4)),
            (std::vector<std::uint8_t>{0x28, 0xb5, 0x2f, 0xfd}));
  auto back = ZstdReader::create(std::make_unique<stream::SpanReader>(*bytes));
  std::vector<std::uint8_t> got(5);
  ASSERT_TRUE(back->read_exact(got).has_value());
  EXPECT_EQ(got, hello);
  // The link's reader over an empty stream ends inside no frame.
  std::vector<std::uint8_t> buf(8);
  auto n = halves->reader.read_some(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message, "incomplete frame");
  compression::set_hub_level(3);
}

}  // namespace
