// Texts of the fs module: lossy UTF-8, lower-casing for the listing order, and the
// parent and final name of a path taken from its text alone.

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "hub/server/fs_internal.h"
#include "proto/utf8.h"

namespace fs {
namespace {

void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The locale whose case tables cover all of Unicode; none leaves non-ASCII letters as they are.
locale_t unicode_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Length of the "/" (and, for a relative path, leading ".") before the first component.
std::size_t before_body(std::string_view p) {
  if (!p.empty() && p[0] == '/') return 1;
  if (!p.empty() && p[0] == '.' && (p.size() == 1 || p[1] == '/')) return 1;
  return 0;
}

// End of the path once trailing empty and "." components are dropped.
std::size_t trim_back(std::string_view p, std::size_t start, std::size_t end) {
  while (end > start) {
    std::size_t sep = p.rfind('/', end - 1);
    std::size_t comp = (sep == std::string_view::npos || sep < start) ? start : sep + 1;
    std::string_view c = p.substr(comp, end - comp);
    if (!c.empty() && c != ".") break;
    end = comp == start ? start : comp - 1;
  }
  return end;
}

// Start of the last component in p[start, end), REQUIRES end > start.
std::size_t last_start(std::string_view p, std::size_t start, std::size_t end) {
  std::size_t sep = p.rfind('/', end - 1);
  return (sep == std::string_view::npos || sep < start) ? start : sep + 1;
}

}  // namespace

std::string lossy(std::string_view s) { return utf8::lossy(s); }

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = unicode_locale();
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + n > s.size()) n = s.size() - i;
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    std::uint32_t low = cp;
    if (cp < 0x80) low = (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    else if (loc != static_cast<locale_t>(0)) low = static_cast<std::uint32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    if (low == cp) out.append(s.substr(i, n));
    else put_utf8(out, low);
    i += n;
  }
  return out;
}

std::string join(std::string_view base, std::string_view name) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::optional<std::string_view> parent_text(std::string_view p) {
  std::size_t start = before_body(p);
  std::size_t end = trim_back(p, start, p.size());
  if (end <= start) {
    // Only the root, a lone ".", or nothing is left: "." has the empty parent.
    if (start == 1 && p[0] == '.') return p.substr(0, 0);
    return std::nullopt;
  }
  std::size_t comp = last_start(p, start, end);
  std::size_t cut = comp == start ? start : comp - 1;
  return p.substr(0, trim_back(p, start, cut));
}

std::string_view final_entry(std::string_view p) {
  for (;;) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p.size() < 2 || !p.ends_with("/.")) return p;
    p.remove_suffix(1);
  }
}

std::optional<std::string_view> file_name(std::string_view p) {
  std::size_t start = before_body(p);
  std::size_t end = trim_back(p, start, p.size());
  if (end <= start) return std::nullopt;
  std::string_view name = p.substr(last_start(p, start, end), end - last_start(p, start, end));
  if (name == "..") return std::nullopt;
  return name;
}

std::string clean_ext(std::string_view ext) {
  std::string out;
  for (char ch : ext) {
    if (out.size() == 8) break;
    if (ch >= 'A' && ch <= 'Z') out += static_cast<char>(ch + 32);
    else if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) out += ch;
  }
  return out.empty() ? std::string("png") : out;
}

}  // namespace fs
