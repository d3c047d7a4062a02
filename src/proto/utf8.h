#pragma once
// UTF-8 checks on byte texts that arrive from peers and the environment.

#include <cstdint>
#include <functional>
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

// The text with each control character (C0, DEL, and C1 as the UTF-8 pair of U+0080 to
// U+009F, which some terminals obey as ESC and a letter) replaced by what `show` appends
// for its code point; everything else kept as it is.
std::string show_controls(std::string_view text, const std::function<void(std::string& out, std::uint32_t code)>& show);

}  // namespace utf8
