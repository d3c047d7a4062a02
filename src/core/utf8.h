#pragma once
// UTF-8 validity, for texts taken from the environment, files and the system.

#include <string_view>

namespace utf8 {

// True when text is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool valid(std::string_view text);

}  // namespace utf8
