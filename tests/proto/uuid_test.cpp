#include "proto/uuid.h"

#include <gtest/gtest.h>

namespace {

TEST(UuidTest, EveryStandardFormInEitherCaseParsesToTheSameBytes) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (std::string_view text :
       {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto u = uuid::parse(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(uuid::to_string(*u), canonical) << text;
  }
  EXPECT_EQ((*uuid::parse(canonical))[0], 0x67);
  EXPECT_EQ((*uuid::parse(canonical))[15], 0xc8);
}

TEST(UuidTest, MalformedTextsFail) {
  for (std::string_view text : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044_10b1-426f-9247-bb680e5fe0c8",
                                "67e5504410b1426f9247bb680e5fe0cg", "{67e55044-10b1-426f-9247-bb680e5fe0c8]",
                                "urn:uuix:67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1426f-9247-bb680e5fe0c8-"}) {
    EXPECT_FALSE(uuid::parse(text)) << text;
  }
}

TEST(UuidTest, V7CarriesVersionVariantAndOrderedTime) {
  auto a = uuid::new_v7();
  auto b = uuid::new_v7();
  EXPECT_EQ(a[6] >> 4, 7);
  EXPECT_EQ(a[8] >> 6, 2);
  EXPECT_LE(std::vector<std::uint8_t>(a.begin(), a.begin() + 6), std::vector<std::uint8_t>(b.begin(), b.begin() + 6));
  EXPECT_NE(a, b);
}

}  // namespace
