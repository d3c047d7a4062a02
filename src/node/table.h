#pragma once
// Fixed-width cells of the command line's tables. Widths count characters (code points),
// are minimums, and longer values are never cut.

#include <cstddef>
#include <string>
#include <string_view>

namespace table {

// Characters in a UTF-8 text.
std::size_t chars(std::string_view s);

// The text with every control character (C0, DEL, C1) as "?": cells carry texts that
// clients and peers chose (commands, directories, mapping paths), and messages carry texts
// the control plane chose, which must not reach the user's terminal as escape sequences.
std::string printable(std::string_view s);

std::string left(std::string_view s, std::size_t width);
std::string right(std::string_view s, std::size_t width);

}  // namespace table
