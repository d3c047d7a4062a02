/*
 * Turns bytes into hex or base64 text and back. Encoding and hex parsing go through libsodium,
 * whose C-style output is trimmed to a std::string without its terminator. Both base64 decoders
 * check length first, and the standard one also strips padding, before a shared loop looks symbols
 * up in a 256-entry table built at compile time. Faults come back as text with a byte position.
 */
#include "proto/codec.h"

#include <array>

#include <fmt/format.h>
#include <sodium.h>

namespace codec {
namespace {

using Values = std::array<std::int8_t, 256>;

constexpr Values make_values(std::string_view alphabet) {
  Values v{};
  // -1 marks bytes outside the alphabet, so "=" fails like any other stray byte.
  v.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return v;
}

constexpr Values kStandard = make_values("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
constexpr Values kUrlSafe = make_values("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");

std::unexpected<std::string> fault(std::string_view kind, std::size_t pos) {
  return std::unexpected(fmt::format("{} at {}", kind, pos));
}

// Symbols only, no padding. REQUIRES: text.size() % 4 != 1.
std::expected<std::vector<std::uint8_t>, std::string> decode_symbols(const Values& values, std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int v = values[static_cast<unsigned char>(text[i])];
    if (v < 0) return fault(kInvalidSymbol, i);
    // At most 12 bits are pending here; older bits stay above them and the byte cast drops them.
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // Two symbols leave 4 spare bits, three leave 2. "QQ" gives 0x41 with spare bits 0000; "QR"
  // leaves 0001 and fails at 1. Empty text has acc 0, so size() - 1 is never evaluated.
  if ((acc & ((1u << bits) - 1)) != 0) return fault(kTrailingBits, text.size() - 1);
  return out;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  // The extra byte holds the NUL that sodium_bin2hex writes; pop_back removes it.
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium_hex2bin stops at a non-hex character without failing, so the
  // comparison with the text's end rejects it.
  if (sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

static std::string b64(std::span<const std::uint8_t> bytes, int variant) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) { return b64(bytes, sodium_base64_VARIANT_ORIGINAL); }

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return b64(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  std::size_t len = text.size();
  if (len % 4 != 0) return fault(kInvalidLength, len / 4 * 4);
  // Padding counts only in the last group, and only when every symbol before that group is good.
  std::size_t last = len < 4 ? 0 : len - 4;
  std::size_t end = len;
  std::size_t bad = 0;
  while (bad < len && kStandard[static_cast<unsigned char>(text[bad])] >= 0) ++bad;
  // An earlier bad symbol skips this block, so decode_symbols reports it first.
  if (bad >= last && bad < len) {
    while (end > last && text[end - 1] == '=') --end;
    // "A===" strips to one symbol, too few for a byte, and fails at 1.
    if (end - last < 2) return fault(kInvalidPadding, end);
  }
  return decode_symbols(kStandard, text.substr(0, end));
}

std::expected<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return fault(kInvalidLength, text.size() - 1);
  return decode_symbols(kUrlSafe, text);
}

}  // namespace codec
