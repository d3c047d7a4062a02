#pragma once
// Fixed-width cells of the command line's tables. Widths count characters (code points),
// are minimums, and longer values are never cut.

#include <cstddef>
#include <string>
#include <string_view>

namespace table {

// Characters in a UTF-8 text.
std::size_t chars(std::string_view s);

std::string left(std::string_view s, std::size_t width);
std::string right(std::string_view s, std::size_t width);

}  // namespace table
