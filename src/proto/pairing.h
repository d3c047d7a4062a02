#pragma once
// The pairing token: everything a pairing side needs to reach a node's open window,
// handed out as one text, base64url (no padding) of the record's compact JSON.

#include <expected>
#include <string>
#include <string_view>
#include <tuple>

#include "proto/record.h"

struct PairingToken {
  std::string relay;          // relay URL the node serves with, unchanged
  std::string worker_pubkey;  // the node's endpoint id, 64 lower-case hex digits
  bool insecure_relay = false;
  std::string otp;  // the window's one-time secret, 64 lower-case hex digits
};

template <>
struct record::Def<PairingToken> {
  static constexpr std::string_view name = "PairingToken";
  static constexpr std::size_t array_required = 4;
  static constexpr auto fields = std::tuple{
      req("relay", &PairingToken::relay),
      req("workerPubkey", &PairingToken::worker_pubkey),
      req("insecureRelay", &PairingToken::insecure_relay),
      req("otp", &PairingToken::otp),
  };
};

namespace pairing {

// The token text. Writing these four fields cannot fail.
std::string encode_token(const PairingToken& token);

// Trims Unicode white space at both ends, decodes base64url strictly ("invalid symbol
// at 12", positions in the trimmed text), then the JSON record ("missing field `otp`
// at line 1 column 90"). The values themselves are not checked here.
std::expected<PairingToken, std::string> decode_token(std::string_view text);

}  // namespace pairing
