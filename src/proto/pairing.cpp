/*
 * Turns a pairing token into one text and back by chaining the record codec with base64url;
 * decoding stops at the first stage that fails and returns that stage's error text.
 */
#include "proto/pairing.h"

#include "proto/codec.h"
#include "proto/utf8.h"

namespace pairing {

std::string encode_token(const PairingToken& token) {
  std::string json = record::to_json(token);
  return codec::base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

std::expected<PairingToken, std::string> decode_token(std::string_view text) {
  auto bytes = codec::base64url_decode(utf8::trim(text));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return record::decode<PairingToken>(std::span<const std::uint8_t>(*bytes));
}

}  // namespace pairing
