// The pairing token a user pastes: decoded, and what decodes is encoded back to a token
// that decodes to the same record.

#include <cstdlib>
#include <string_view>

#include "proto/pairing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = pairing::decode_token(text);
  if (!t) return 0;
  auto again = pairing::decode_token(pairing::encode_token(*t));
  if (!again || again->relay != t->relay || again->worker_pubkey != t->worker_pubkey ||
      again->insecure_relay != t->insecure_relay || again->otp != t->otp) {
    std::abort();
  }
  return 0;
}
