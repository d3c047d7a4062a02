#pragma once
// UTF-8 checks on byte texts that arrive from peers and the environment.

#include <string>
#include <string_view>

namespace utf8 {

// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool valid(std::string_view s);

// `s` without Unicode white space (the White_Space property: ASCII blanks, U+0085,
// U+00A0, U+2000-U+200A, U+3000, ...) at either end. Bytes that are not valid UTF-8
// are never white space.
std::string_view trim(std::string_view s);

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

}  // namespace utf8
