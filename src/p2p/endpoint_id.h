#pragma once
// Endpoint ids (Ed25519 public keys) and the secret keys they come from.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace endpoint_id {

// The public key that names an endpoint; shown and parsed as 64 lower-case hex digits.
struct EndpointId {
  std::array<uint8_t, 32> bytes{};

  // 64 lower-case hex digits.
  std::string to_hex() const;
  // Parses exactly 64 hex digits (either case; no white space).
  static std::expected<EndpointId, std::string> parse(std::string_view text);

  auto operator<=>(const EndpointId&) const = default;
};

// An Ed25519 secret key as its 32-byte seed. Never logged.
struct SecretKey {
  std::array<uint8_t, 32> seed{};

  // A fresh random key.
  static SecretKey generate();
  // The public key (the endpoint id) of this key.
  EndpointId public_key() const;
  // The 64-byte libsodium secret key (seed ‖ public key).
  std::array<uint8_t, 64> expanded() const;
};

// An Ed25519 signature of msg by key.
std::array<uint8_t, 64> sign(const SecretKey& key, std::string_view msg);
// True when sig is key's signature of msg.
bool verify(const EndpointId& key, std::string_view msg, const std::array<uint8_t, 64>& sig);

}  // namespace endpoint_id

using endpoint_id::EndpointId;
using endpoint_id::SecretKey;

template <>
struct std::hash<EndpointId> {
  std::size_t operator()(const EndpointId& id) const noexcept {
    std::size_t h;
    static_assert(sizeof(h) <= 32);
    __builtin_memcpy(&h, id.bytes.data(), sizeof(h));
    return h;
  }
};
