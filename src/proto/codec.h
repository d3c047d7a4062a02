#pragma once
// Hex and base64 text codecs. Encoders are libsodium's; the base64 decoders are strict
// and report the kind and byte position of the first fault, "invalid symbol at 5".

#include <cstdint>
#include <expected>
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

// Kinds of a base64 fault, as "{kind} at {position}" reports them.
inline constexpr std::string_view kInvalidLength = "invalid length";
inline constexpr std::string_view kInvalidSymbol = "invalid symbol";
inline constexpr std::string_view kTrailingBits = "non-zero trailing bits";
inline constexpr std::string_view kInvalidPadding = "invalid padding length";

// Standard alphabet, "=" padding required (length a multiple of 4; padding only in the
// last group), trailing bits of the last symbol zero, nothing else accepted. Checks in
// order: the length (fault at the length rounded down to a multiple of 4), the symbols
// before the last group, the padding of the last group (fault at its first "="), its
// symbols, and last the trailing bits (fault at the last symbol).
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

// URL-safe alphabet without padding: a length of 4n+1 fails at length - 1; then the
// first symbol outside the alphabet ("=" included); then the trailing bits.
std::expected<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text);

}  // namespace codec
