/*
 * Stateless helpers for hex text, random bytes and a keyed MAC; malformed hex is reported to the
 * caller, while random_32 has no failure result.
 */
#include "core/crypto.h"

#include <sodium.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "proto/codec.h"
#include "proto/io_error.h"

namespace crypto {

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // Empty text passes and yields an empty vector, not nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "4f", hi is 4 and lo is 15: 4 << 4 is 64, and 64 | 15 gives 79.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) { return codec::hex_encode(bytes); }

std::array<std::uint8_t, 32> random_32() {
  std::array<std::uint8_t, 32> out;
  // getentropy fills the whole buffer or fails, so no partial read needs a loop.
  if (::getentropy(out.data(), out.size()) != 0) {
    std::fprintf(stderr, "OS CSPRNG: %s\n", io_error::os_text(errno).c_str());
    std::abort();
  }
  return out;
}

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::initializer_list<std::span<const std::uint8_t>> parts) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  // Part boundaries leave no trace: "ab", "c" gives the same MAC as "a", "bc".
  for (auto p : parts) crypto_auth_hmacsha256_update(&st, p.data(), p.size());
  std::array<std::uint8_t, 32> mac;
  crypto_auth_hmacsha256_final(&st, mac.data());
  // The state derives from the key; a plain memset here could be optimized away.
  sodium_memzero(&st, sizeof st);
  return mac;
}

}  // namespace crypto
