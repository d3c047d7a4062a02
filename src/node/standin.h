#pragma once
// Stand-ins for pieces other modules provide; each goes when its module arrives.

#include <expected>
#include <string>
#include <string_view>

namespace standin {

// "https://host[:port][/]"; the error says what is wrong.
std::expected<std::string, std::string> parse_relay_url(std::string_view text);

}  // namespace standin
