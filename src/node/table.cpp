#include "node/table.h"

#include "proto/utf8.h"

namespace table {

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string printable(std::string_view s) {
  return utf8::show_controls(s, [](std::string& out, std::uint32_t) { out += '?'; });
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
