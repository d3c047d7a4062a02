#pragma once
// Small helpers of the pairing handshake, shared by its client and its serving side.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crypto {

// White space at both ends removed, then pairs of hex digits of either case; an odd count
// or any other character gives nothing.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// Two lower-case hex digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// 32 bytes from the system's entropy source; a failure aborts the process ("OS CSPRNG").
std::array<std::uint8_t, 32> random_32();

// HMAC-SHA256 keyed with key over the parts in order, nothing between them.
std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::initializer_list<std::span<const std::uint8_t>> parts);

}  // namespace crypto
