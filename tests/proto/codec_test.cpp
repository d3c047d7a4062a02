#include "proto/codec.h"

#include <gtest/gtest.h>

namespace {

TEST(CodecTest, HexRoundTripsLowerCaseAndRejectsOddOrForeignText) {
  std::vector<std::uint8_t> bytes = {0x00, 0xab, 0xff};
  EXPECT_EQ(codec::hex_encode(bytes), "00abff");
  EXPECT_EQ(codec::hex_decode("00abff"), bytes);
  EXPECT_EQ(codec::hex_decode("00ABFF"), bytes);
  EXPECT_FALSE(codec::hex_decode("abc"));
  EXPECT_FALSE(codec::hex_decode("zz"));
}

TEST(CodecTest, Base64Alphabets) {
  std::vector<std::uint8_t> bytes = {0xfb, 0xff, 0x01};
  EXPECT_EQ(codec::base64_encode(bytes), "+/8B");
  EXPECT_EQ(codec::base64url_encode(bytes), "-_8B");
  EXPECT_EQ(codec::base64_encode(std::vector<std::uint8_t>{'a'}), "YQ==");
  EXPECT_EQ(codec::base64url_encode(std::vector<std::uint8_t>{'a'}), "YQ");
}

}  // namespace
