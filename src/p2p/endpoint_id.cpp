#include "p2p/endpoint_id.h"

#include <sodium.h>

#include "proto/codec.h"

namespace endpoint_id {

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void ensure_sodium() {
  static const int ok = sodium_init();
  (void)ok;
}
}  // namespace

std::string EndpointId::to_hex() const { return codec::hex_encode(bytes); }

std::expected<EndpointId, std::string> EndpointId::parse(std::string_view text) {
  if (text.size() != 64) {
    return std::unexpected("expected 64 hex digits, got " + std::to_string(text.size()) + " characters");
  }
  EndpointId id;
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected("invalid hex digit at position " + std::to_string(hi < 0 ? 2 * i : 2 * i + 1));
    id.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

SecretKey SecretKey::generate() {
  ensure_sodium();
  SecretKey k;
  randombytes_buf(k.seed.data(), k.seed.size());
  return k;
}

std::array<uint8_t, 64> SecretKey::expanded() const {
  ensure_sodium();
  std::array<uint8_t, 32> pk;
  std::array<uint8_t, 64> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return sk;
}

EndpointId SecretKey::public_key() const {
  ensure_sodium();
  EndpointId id;
  std::array<uint8_t, 64> sk;
  crypto_sign_seed_keypair(id.bytes.data(), sk.data(), seed.data());
  sodium_memzero(sk.data(), sk.size());
  return id;
}

std::array<uint8_t, 64> sign(const SecretKey& key, std::string_view msg) {
  auto sk = key.expanded();
  std::array<uint8_t, 64> sig;
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), sk.data());
  sodium_memzero(sk.data(), sk.size());
  return sig;
}

bool verify(const EndpointId& key, std::string_view msg, const std::array<uint8_t, 64>& sig) {
  ensure_sodium();
  return crypto_sign_verify_detached(sig.data(), reinterpret_cast<const uint8_t*>(msg.data()), msg.size(),
                                     key.bytes.data()) == 0;
}

}  // namespace endpoint_id
