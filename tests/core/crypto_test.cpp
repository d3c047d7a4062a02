/*
 * Checks hex conversion and HMAC-SHA-256 against known results, and the random source only for not
 * repeating itself.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>

namespace {

TEST(CryptoTest, HexDecodeTrimsAndTakesEitherCase) {
  struct Row {
    const char* text;
    std::optional<std::vector<std::uint8_t>> want;
  };
  // White space is dropped at the ends but not inside: " \tAbCd\n" decodes, "ab cd" fails. Empty
  // text is a valid empty value, while an odd digit count fails.
  for (const Row& row : {
           Row{"00ff10", std::vector<std::uint8_t>{0x00, 0xff, 0x10}},
           Row{" \tAbCd\n", std::vector<std::uint8_t>{0xab, 0xcd}},
           Row{"", std::vector<std::uint8_t>{}},
           Row{"abc", std::nullopt},
           Row{"zz", std::nullopt},
           Row{"ab cd", std::nullopt},
       }) {
    EXPECT_EQ(crypto::hex_decode(row.text), row.want) << row.text;
  }
  EXPECT_EQ(crypto::hex_lower(std::vector<std::uint8_t>{0xab, 0x01}), "ab01");
}

TEST(CryptoTest, HmacSha256MatchesRfc4231AcrossParts) {
  // RFC 4231 test case 2: key "Jefe", data "what do ya want for nothing?", fed in three parts.
  const std::string key = "Jefe";
  const std::string a = "what do ya ", b = "want for ", c = "nothing?";
  // The span only borrows the string's memory, so the strings are named locals that outlive the
  // call.
  auto bytes = [](const std::string& s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  auto mac = crypto::hmac_sha256(bytes(key), {bytes(a), bytes(b), bytes(c)});
  EXPECT_EQ(crypto::hex_lower(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Catches a constant result; it says nothing about the quality of the randomness.
TEST(CryptoTest, Random32Differs) { EXPECT_NE(crypto::random_32(), crypto::random_32()); }

}  // namespace
