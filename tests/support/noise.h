#pragma once
// Deterministic bytes that do not compress, for transfers whose zstd layer must gain nothing.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace support {

// Fills `n` bytes at `out` from a xorshift stream seeded by `seed`.
inline void fill_noise(void* out, std::size_t n, std::uint64_t seed) {
  auto* p = static_cast<unsigned char*>(out);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(p + i, &x, n - i < 8 ? n - i : 8);
  }
}

}  // namespace support
