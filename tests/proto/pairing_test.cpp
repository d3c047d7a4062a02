/*
 * Checks that a pairing record survives the trip to a token and back, and that a bad token is
 * refused with an exact message. Encoding goes from record to compact JSON to base64url. json_of
 * undoes the base64url step and token_of applies it, so a test can look at the JSON itself or feed
 * in JSON of its own. Error positions come from the stage that failed: a symbol index from
 * base64url, a line and column from JSON.
 */
#include "proto/pairing.h"

#include <gtest/gtest.h>

#include "proto/codec.h"

namespace {

const PairingToken kToken{"https://relay.example:8443/", std::string(64, 'a'), true, std::string(64, '0')};

std::string json_of(std::string_view token) {
  // EXPECT_TRUE, because a fatal ASSERT_TRUE returns without a value and cannot stand in a
  // function that returns a string.
  auto bytes = codec::base64url_decode(token);
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::string token_of(std::string_view json) {
  return codec::base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

TEST(PairingToken, EncodesCompactJsonInKeyOrderAsUnpaddedBase64Url) {
  std::string token = pairing::encode_token(kToken);
  std::string json = json_of(token);
  EXPECT_EQ(json, R"({"relay":"https://relay.example:8443/","workerPubkey":")" + std::string(64, 'a') +
                      R"(","insecureRelay":true,"otp":")" + std::string(64, '0') + R"("})");
  // Unpadded base64url takes 4n/3 symbols rounded up: 215 bytes of JSON give 862 / 3 = 287.
  EXPECT_EQ(token.size(), (json.size() * 4 + 2) / 3);
  EXPECT_EQ(token.find_first_of("=+/ \n"), std::string::npos);
}

TEST(PairingToken, RoundTripsTextsThatJsonEscapes) {
  PairingToken t{"https://r.example/\"q\"\\\n\t\xc3\xa9", "k", false, "o"};
  auto back = pairing::decode_token(pairing::encode_token(t));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->relay, t.relay);
  EXPECT_EQ(back->worker_pubkey, "k");
  EXPECT_FALSE(back->insecure_relay);
  EXPECT_EQ(back->otp, "o");
}

TEST(PairingToken, WhiteSpaceAroundTheTextIsIgnored) {
  std::string token = pairing::encode_token(kToken);
  // The third text has U+3000 in front and U+00A0 behind, so trimming must know Unicode white
  // space as well as ASCII.
  for (const std::string& text : {"  " + token + "\n", "\r\n" + token, "\xe3\x80\x80" + token + "\xc2\xa0"}) {
    auto back = pairing::decode_token(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->otp, kToken.otp);
  }
}

TEST(PairingToken, MalformedTextsFailWithKindAndPosition) {
  std::string token = pairing::encode_token(kToken);
  // The record above encodes to 287 symbols (287 % 4 == 3); the rows rely on it.
  ASSERT_EQ(token.size(), 287u);
  // "?", "~" and ">" put the URL-safe symbols "-" and "_" into the text.
  std::string swapped = pairing::encode_token({"https://r.example/?~?~>>", "k", false, "o"});
  std::size_t first_swap = swapped.find_first_of("-_");
  ASSERT_NE(first_swap, std::string::npos);
  for (char& c : swapped) c = c == '-' ? '+' : c == '_' ? '/' : c;
  std::string flipped = token;
  // The final 3 symbols hold 18 bits for 2 bytes. 'B' is 1 and 'C' is 2, so either one sets a bit
  // in the unused low two.
  flipped.back() = flipped.back() == 'B' ? 'C' : 'B';  // last symbol carries 2 unused bits
  struct Row {
    std::string text;
    std::string error;
  };
  // Length is judged before symbols. One line break makes 288 symbols and is reported where it
  // stands, at 40; two make 289, and since 289 % 4 == 1 can't end a group, the last index is
  // reported. Positions count from the trimmed text.
  for (const auto& r : std::initializer_list<Row>{
           {token.substr(0, 40) + "\n" + token.substr(40), "invalid symbol at 40"},
           {token + "=", "invalid symbol at 287"},
           {swapped, "invalid symbol at " + std::to_string(first_swap)},
           {token.substr(0, 40) + "\n\n" + token.substr(40), "invalid length at 288"},
           {"a=b!c", "invalid length at 4"},
           {" a=b!c ", "invalid length at 4"},
           {flipped, "non-zero trailing bits at 286"},
           {"", "EOF while parsing a value at line 1 column 0"},
       }) {
    auto back = pairing::decode_token(r.text);
    ASSERT_FALSE(back) << r.text;
    EXPECT_EQ(back.error(), r.error) << r.text;
  }
}

TEST(PairingToken, JsonIsReadByTheRecordRules) {
  struct Row {
    std::string_view json;
    std::string_view error;  // empty: decodes
  };
  for (const auto& r : std::initializer_list<Row>{
           {R"({"relay":"r","workerPubkey":"k","insecureRelay":false,"otp":"o","v":[1,{}]})", ""},
           {R"(["r","k",true,"o"])", ""},
           {R"({"relay":"r","workerPubkey":"k","otp":"o"})", "missing field `insecureRelay` at line 1 column 42"},
           {R"(["r","k",true])", "invalid length 3, expected struct PairingToken with 4 elements at line 1 column 14"},
           {R"({"relay":"r","workerPubkey":"k","insecureRelay":"yes","otp":"o"})",
            "invalid type: string \"yes\", expected a boolean at line 1 column 53"},
           {R"(["r","k",true,"o"] x)", "trailing characters at line 1 column 20"},
       }) {
    // Wrapping the JSON in valid base64url makes sure that any failure comes from the JSON stage.
    auto back = pairing::decode_token(token_of(r.json));
    if (r.error.empty()) {
      EXPECT_TRUE(back) << r.json << ": " << back.error();
    } else {
      ASSERT_FALSE(back) << r.json;
      EXPECT_EQ(back.error(), r.error) << r.json;
    }
  }
}

}  // namespace
