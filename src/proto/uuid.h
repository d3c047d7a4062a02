#pragma once
// UUIDs: 16 bytes in RFC 9562 order (the order of the hex digit pairs of the text).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace uuid {

using Uuid = std::array<std::uint8_t, 16>;

// Reads the hyphenated, simple (32 digits), braced and URN ("urn:uuid:") forms, either case.
std::optional<Uuid> parse(std::string_view text);

// Lower-case hyphenated text.
std::string to_string(const Uuid& u);

// A version 7 UUID: 48-bit Unix milliseconds, then random bits.
Uuid new_v7();

// A version 4 (random) UUID.
Uuid new_v4();

}  // namespace uuid
