/*
 * Pins down the Base64, URL-safe Base64 and hex codecs by their output and fault texts. The Base64
 * decode tables run through check, which calls the decoder it is given on each row and compares
 * either the bytes or the error string with the row's result. A round-trip test then feeds what
 * the encoders write back to the matching decoders, and the remaining tests fix letter case,
 * alphabets and padding.
 */
#include "proto/codec.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  std::string_view text;
  std::string_view result;  // the decoded bytes, or the fault text
  bool ok;
};

std::string as_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

template <class F>
void check(F decode, std::initializer_list<Case> cases) {
  // A failed ASSERT returns from check only, so it ends this table at that row. It also has to
  // come first, because *r is valid only on success and r.error() only on failure.
  for (const auto& c : cases) {
    auto r = decode(c.text);
    if (c.ok) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(as_text(*r), c.result) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.result) << c.text;
    }
  }
}

TEST(Base64Decode, StrictPaddedStandardAlphabet) {
  // Fault positions are zero-based byte offsets. A symbol carries 6 bits, so "aGl=" has 18 bits
  // for two bytes; 'l' is 37, binary 100101, and its low two bits are left over and must be zero,
  // hence the fault at 2. 'k' is 36, binary 100100, and passes.
  check(codec::base64_decode,
        {
            {"", "", true},
            {"aGk=", "hi", true},
            {"aA==", "h", true},
            {"aGVsbG8=", "hello", true},
            {"aGVsbG8h", "hello!", true},
            {"aGk", "invalid length at 0", false},
            {"aGVsbG8", "invalid length at 4", false},
            {"aGk===", "invalid length at 4", false},
            {"aGk=\n", "invalid length at 4", false},
            {"aG k", "invalid symbol at 2", false},
            {"ab=c", "invalid symbol at 2", false},
            {"aGk-", "invalid symbol at 3", false},
            {"aG\xc3\xa9", "invalid symbol at 2", false},
            // Padding ends the text; a padded group before the last one is a fault.
            {"aGk=aGk=", "invalid symbol at 3", false},
            // Symbols before the last group are checked before its padding.
            {"!Gk=a===", "invalid symbol at 0", false},
            {"a===", "invalid padding length at 1", false},
            {"====", "invalid padding length at 0", false},
            {"aGVsa===", "invalid padding length at 5", false},
            {"aGl=", "non-zero trailing bits at 2", false},
            {"aB==", "non-zero trailing bits at 1", false},
        });
}

TEST(Base64Decode, UrlSafeWithoutPadding) {
  // Without padding the length alone shows how many bytes end the text. Five symbols leave one
  // over, and its 6 bits are too few for a byte, so "aGVsb" fails at 4.
  check(codec::base64url_decode,
        {
            {"", "", true},
            {"aGk", "hi", true},
            {"aGVsbG8", "hello", true},
            {"-_-_", "\xfb\xff\xbf", true},
            {"aGVsb", "invalid length at 4", false},
            // The length is checked before any symbol.
            {"a=b!c", "invalid length at 4", false},
            {"aGk=", "invalid symbol at 3", false},
            {"ab+/", "invalid symbol at 2", false},
            {"aG\nk", "invalid symbol at 2", false},
            {"aG\xc3\xa9", "invalid symbol at 2", false},
            {"aGl", "non-zero trailing bits at 2", false},
            {"aB", "non-zero trailing bits at 1", false},
        });
}

TEST(Base64Decode, ReadsWhatTheEncodersWrite) {
  std::vector<std::uint8_t> all(256);
  // Counting down from 255 puts 0xff first, so even a one-byte part starts with symbol 63, where
  // the two alphabets differ.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(255 - i);
  for (std::size_t n = 0; n <= 6; ++n) {
    // Lengths 0 to 5 cover each remainder of division by three twice; the last round takes all 256
    // byte values instead of six.
    std::span<const std::uint8_t> part(all.data(), n == 6 ? all.size() : n);
    auto std_back = codec::base64_decode(codec::base64_encode(part));
    ASSERT_TRUE(std_back) << n << ": " << std_back.error();
    EXPECT_TRUE(std::ranges::equal(*std_back, part)) << n;
    auto url_back = codec::base64url_decode(codec::base64url_encode(part));
    ASSERT_TRUE(url_back) << n << ": " << url_back.error();
    EXPECT_TRUE(std::ranges::equal(*url_back, part)) << n;
  }
}

TEST(CodecTest, HexRoundTripsLowerCaseAndRejectsOddOrForeignText) {
  std::vector<std::uint8_t> bytes = {0x00, 0xab, 0xff};
  EXPECT_EQ(codec::hex_encode(bytes), "00abff");
  EXPECT_EQ(codec::hex_decode("00abff"), bytes);
  EXPECT_EQ(codec::hex_decode("00ABFF"), bytes);
  EXPECT_FALSE(codec::hex_decode("abc"));
  EXPECT_FALSE(codec::hex_decode("zz"));
}

TEST(CodecTest, Base64Alphabets) {
  // These 24 bits split into symbols 62, 63, 60 and 1, so both symbols that differ between the
  // alphabets appear.
  std::vector<std::uint8_t> bytes = {0xfb, 0xff, 0x01};
  EXPECT_EQ(codec::base64_encode(bytes), "+/8B");
  EXPECT_EQ(codec::base64url_encode(bytes), "-_8B");
  EXPECT_EQ(codec::base64_encode(std::vector<std::uint8_t>{'a'}), "YQ==");
  EXPECT_EQ(codec::base64url_encode(std::vector<std::uint8_t>{'a'}), "YQ");
}

}  // namespace
