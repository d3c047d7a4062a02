#pragma once
// Hex and base64 text codecs (libsodium underneath).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace codec {

std::string hex_encode(std::span<const std::uint8_t> bytes);  // lower-case
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

std::string base64_encode(std::span<const std::uint8_t> bytes);        // standard alphabet, padded
std::string base64url_encode(std::span<const std::uint8_t> bytes);     // URL-safe alphabet, no padding

}  // namespace codec
