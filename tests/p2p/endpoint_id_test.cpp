/*
 * Checks that an endpoint id survives hex text and back, that malformed text gets an exact error,
 * and that signatures are bound to key and message.
 */
#include "p2p/endpoint_id.h"

#include <gtest/gtest.h>

#include <cctype>

namespace {

TEST(EndpointIdTest, ParsesAndShowsLowerHex) {
  auto key = SecretKey::generate();
  auto id = key.public_key();
  auto text = id.to_hex();
  ASSERT_EQ(text.size(), 64u);
  for (char c : text) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << text;
  auto back = EndpointId::parse(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, id);
  std::string upper = text;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(*EndpointId::parse(upper), id);
  EXPECT_EQ(EndpointId::parse("abc").error(), "expected 64 hex digits, got 3 characters");
  // The length is right at 64, so the error comes from the digits: the g sits at index 63, counted
  // from zero.
  EXPECT_EQ(EndpointId::parse(std::string(63, 'a') + "g").error(), "invalid hex digit at position 63");
}

TEST(EndpointIdTest, SignaturesVerifyOnlyForTheirKeyAndMessage) {
  auto key = SecretKey::generate();
  auto sig = endpoint_id::sign(key, "message");
  EXPECT_TRUE(endpoint_id::verify(key.public_key(), "message", sig));
  // Same length and one letter changed, so only the content can fail it.
  EXPECT_FALSE(endpoint_id::verify(key.public_key(), "massage", sig));
  EXPECT_FALSE(endpoint_id::verify(SecretKey::generate().public_key(), "message", sig));
}

}  // namespace
