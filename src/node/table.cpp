#include "node/table.h"

namespace table {

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) {
      out += '?';
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f &&
               static_cast<unsigned char>(s[i + 1]) >= 0x80) {
      out += '?';  // U+0080..U+009F
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string left(std::string_view s, std::size_t width) {
  std::string out(s);
  if (std::size_t n = chars(s); n < width) out.append(width - n, ' ');
  return out;
}

std::string right(std::string_view s, std::size_t width) {
  std::string out;
  if (std::size_t n = chars(s); n < width) out.append(width - n, ' ');
  out += s;
  return out;
}

}  // namespace table
