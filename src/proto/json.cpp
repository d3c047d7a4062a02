/*
 * Reads JSON from a byte span one token at a time and writes JSON by appending to a string.
 * Callers drive the reader: they open a container, ask for each next element or key, read or skip
 * the value, and then close the container. The first failure is latched and later ones are
 * ignored, so callers can unwind with plain false returns and the original cause survives. The
 * writer places commas and indentation from its depth and two flags, and both halves share the
 * number formatting at the top.
 */
#include "proto/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "proto/utf8.h"

namespace json {

// ---------------------------------------------------------------- number texts

namespace {

// Lays out shortest digits the way peers print floats: plain up to `max_int_digits`
// integer digits, "0.000ddd" down to `min_exp`, exponent form beyond.
std::string layout(bool negative, std::string_view digits, int exp10, int max_int_digits, int min_exp) {
  // value = 0.digits * 10^kk, i.e. the decimal point sits after kk digits.
  const int length = static_cast<int>(digits.size());
  // Digits "15" with exp10 2 give k = 1 and kk = 3, so "150.0". With exp10 0, kk is 1 and the
  // result is "1.5". With exp10 -3, kk is -2 and two zeros go in front: "0.0015".
  const int k = exp10 - length + 1;  // value = digits * 10^k
  const int kk = length + k;
  std::string s;
  if (negative) s.push_back('-');
  if (0 <= k && kk <= max_int_digits) {
    s.append(digits);
    s.append(static_cast<std::size_t>(k), '0');
    s.append(".0");
  } else if (0 < kk && kk <= max_int_digits) {
    s.append(digits.substr(0, static_cast<std::size_t>(kk)));
    s.push_back('.');
    s.append(digits.substr(static_cast<std::size_t>(kk)));
  } else if (min_exp < kk && kk <= 0) {
    s.append("0.");
    s.append(static_cast<std::size_t>(-kk), '0');
    s.append(digits);
  } else if (length == 1) {
    // A single digit takes no decimal point, so ten to the 16th as a double prints as "1e16". The
    // exponent is kk - 1 because one digit stands before the point.
    s.append(digits);
    s.push_back('e');
    s.append(std::to_string(kk - 1));
  } else {
    s.push_back(digits[0]);
    s.push_back('.');
    s.append(digits.substr(1));
    s.push_back('e');
    s.append(std::to_string(kk - 1));
  }
  return s;
}

template <class F>
std::string format_float(F v, int max_int_digits, int min_exp) {
  // These texts are not JSON; the writer tests for finite values before it calls here.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Negative zero compares equal to zero, so only signbit can tell the two apart.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same value. The
  // scientific form has one known shape, such as "1.5e+00", which is then split into the digits
  // "15" and the exponent 0.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a leading plus sign.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  return layout(negative, digits, exp10, max_int_digits, min_exp);
}

}  // namespace

// Doubles stay plain from 0.00001 up to below ten to the 16th; floats from 0.000001 up to below
// ten to the 13th. Values outside those ranges take the exponent form.
std::string format_f64(double v) { return format_float(v, 16, -5); }
std::string format_f32(float v) { return format_float(v, 13, -6); }

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return fmt::format("integer `{}`", n.u);
    case Number::Kind::Signed: return fmt::format("integer `{}`", n.i);
    case Number::Kind::Float: return fmt::format("floating point `{}`", format_f64(n.f));
  }
  return {};
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string describe_string(std::string_view s) { return "string " + debug_quoted(s); }

// ---------------------------------------------------------------- failures

bool Reader::fail_at(std::string_view cause, std::size_t pos) {
  // Keeps the earliest cause, since errors raised while unwinding would describe only its
  // consequences. The false result lets callers fail and return in one statement.
  if (failed_) return false;
  failed_ = true;
  positioned_ = true;
  cause_ = cause;
  error_pos_ = pos;
  return false;
}

// Records a cause without a position. Until fix_position pins one, error_text uses wherever the
// reader then stands.
bool Reader::fail_custom(std::string cause) {
  if (failed_) return false;
  failed_ = true;
  positioned_ = false;
  cause_ = std::move(cause);
  return false;
}

void Reader::fix_position() {
  if (failed_ && !positioned_) {
    positioned_ = true;
    error_pos_ = pos_;
  }
}

std::string Reader::error_text() const {
  std::size_t line = 1, column = 0;
  std::size_t end = positioned_ ? error_pos_ : pos_;
  for (std::size_t i = 0; i < end && i < in_.size(); ++i) {
    if (in_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("{} at line {} column {}", cause_, line, column);
}

bool Reader::fail_invalid_type(std::string_view found, std::string_view expected) {
  return fail_custom(fmt::format("invalid type: {}, expected {}", found, expected));
}

bool Reader::fail_invalid_value(std::string_view found, std::string_view expected) {
  return fail_custom(fmt::format("invalid value: {}, expected {}", found, expected));
}

// Names the value found in place of the expected one. Scalars are read in full, both to quote them
// and to put the position after them; a malformed scalar reports its own syntax error instead.
// Arrays and objects are named from their opening byte and left unread. Whitespace must already be
// skipped.
bool Reader::fail_invalid_type_here(std::string_view expected) {
  int c = peek();
  std::string found;
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string scratch;
      std::string_view s;
      if (!parse_str(scratch, s)) return false;
      found = describe_string(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!parse_any_number(n)) return false;
        found = describe(n);
        break;
      }
      return fail_peek(kExpectedValue);
  }
  fail_invalid_type(found, expected);
  // Pins the position now, before a caller moves the reader on.
  fix_position();
  return false;
}

// ---------------------------------------------------------------- tokens

int Reader::peek_ws() {
  while (pos_ < in_.size()) {
    std::uint8_t c = in_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++pos_;
  }
  return -1;
}

// Takes the letters after the first, which the caller has already consumed. A wrong letter is
// consumed too before the failure is recorded.
bool Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= in_.size()) return fail(kEofValue);
    char got = static_cast<char>(in_[pos_++]);
    if (got != expected) return fail(kExpectedIdent);
  }
  return true;
}

bool Reader::parse_any_number(Number& out) {
  // The start includes any minus sign, because finish_float reads the number again from this
  // point.
  number_start_ = pos_;
  bool positive = true;
  if (peek() == '-') {
    eat();
    positive = false;
  }
  return parse_integer(positive, out);
}

bool Reader::parse_integer(bool positive, Number& out) {
  if (pos_ >= in_.size()) return fail(kEofValue);
  std::uint8_t c = in_[pos_++];
  if (c == '0') {
    // A leading zero must stand alone: "0", "0.5" and "0e1" go on, while "01" fails.
    int next = peek();
    if (next >= '0' && next <= '9') return fail_peek(kInvalidNumber);
    return parse_number(positive, 0, out);
  }
  if (c < '1' || c > '9') return fail(kInvalidNumber);
  std::uint64_t significand = c - '0';
  for (;;) {
    int d = peek();
    if (d < '0' || d > '9') return parse_number(positive, significand, out);
    std::uint64_t digit = static_cast<std::uint64_t>(d - '0');
    // Tests before multiplying, so the product cannot wrap. At 1844674407370955161 a next digit of
    // 5 still fits and gives the 64-bit maximum, while 6 switches to floating point.
    if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      // Too large for 64 bits: read the whole token as floating point.
      while (peek() >= '0' && peek() <= '9') eat();
      // The significand is incomplete here, but the floating-point paths take their value from the
      // text and not from it.
      if (peek() == '.') return parse_decimal(positive, significand, out);
      if (peek() == 'e' || peek() == 'E') return parse_exponent(positive, significand, out);
      return finish_float(number_start_, out);
    }
    eat();
    significand = significand * 10 + digit;
  }
}

bool Reader::parse_number(bool positive, std::uint64_t significand, Number& out) {
  int c = peek();
  if (c == '.') return parse_decimal(positive, significand, out);
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, out);
  if (positive) {
    out = Number{Number::Kind::Unsigned, significand, 0, 0};
    return true;
  }
  // Negates modulo 2^64, so 5 becomes -5 and 2^63 becomes the smallest int64. Zero and magnitudes
  // above 2^63 come out non-negative, which the next test uses to detect them.
  auto neg = static_cast<std::int64_t>(0 - significand);
  if (neg >= 0) {
    // "-0" and magnitudes beyond i64 are floating point.
    out = Number{Number::Kind::Float, 0, 0, -static_cast<double>(significand)};
    return true;
  }
  out = Number{Number::Kind::Signed, 0, neg, 0};
  return true;
}

bool Reader::parse_decimal(bool positive, std::uint64_t significand, Number& out) {
  eat();  // '.'
  bool any = false;
  while (peek() >= '0' && peek() <= '9') {
    eat();
    any = true;
  }
  // At least one digit must follow the point. "1." at the end of input counts as cut short, while
  // "1.x" is an invalid number.
  if (!any) return pos_ < in_.size() ? fail_peek(kInvalidNumber) : fail_peek(kEofValue);
  if (peek() == 'e' || peek() == 'E') return parse_exponent(positive, significand, out);
  return finish_float(number_start_, out);
}

bool Reader::parse_exponent(bool, std::uint64_t, Number& out) {
  eat();  // 'e'
  if (peek() == '+' || peek() == '-') eat();
  if (pos_ >= in_.size()) return fail(kEofValue);
  std::uint8_t c = in_[pos_++];
  if (c < '0' || c > '9') return fail(kInvalidNumber);
  while (peek() >= '0' && peek() <= '9') eat();
  return finish_float(number_start_, out);
}

bool Reader::finish_float(std::size_t start, Number& out) {
  // strtod needs a terminated string, which the input span does not promise, so the token is
  // copied.
  std::string text(reinterpret_cast<const char*>(in_.data() + start), pos_ - start);
  double v = std::strtod(text.c_str(), nullptr);
  // A skipped value is only checked for syntax, not range.
  if (std::isinf(v) && !skipping_) return fail(kNumberOutOfRange);
  out = Number{Number::Kind::Float, 0, 0, v};
  return true;
}

bool Reader::decode_hex4(std::uint16_t& out) {
  // Jumps to the end of input so that a truncated escape is reported there and not at its first
  // digit.
  if (in_.size() - pos_ < 4) {
    pos_ = in_.size();
    return fail(kEofString);
  }
  std::uint16_t v = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    std::uint8_t c = in_[pos_ + i];
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    // A bad digit does not stop the loop; the failure is raised only after all four bytes are
    // consumed, and out stays untouched.
    if (d < 0) ok = false;
    v = static_cast<std::uint16_t>(v << 4 | (d & 0xF));
  }
  pos_ += 4;
  if (!ok) return fail(kInvalidEscape);
  out = v;
  return true;
}

// Appends one code point as one to four UTF-8 bytes; 0xE9 becomes C3 A9. Surrogates must be paired
// or refused beforehand, since this function does not check for them.
static void push_utf8(std::string& s, std::uint32_t cp) {
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Handles what follows a backslash that is already consumed, appending the result to scratch.
bool Reader::parse_escape(std::string& scratch) {
  if (pos_ >= in_.size()) return fail(kEofString);
  std::uint8_t c = in_[pos_++];
  switch (c) {
    case '"': scratch.push_back('"'); return true;
    case '\\': scratch.push_back('\\'); return true;
    case '/': scratch.push_back('/'); return true;
    case 'b': scratch.push_back('\b'); return true;
    case 'f': scratch.push_back('\f'); return true;
    case 'n': scratch.push_back('\n'); return true;
    case 'r': scratch.push_back('\r'); return true;
    case 't': scratch.push_back('\t'); return true;
    case 'u': break;
    default: return fail(kInvalidEscape);
  }
  std::uint16_t n1;
  if (!decode_hex4(n1)) return false;
  // A trailing surrogate cannot come first. Anything else outside the leading range is a complete
  // code point by itself.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail(kLoneSurrogate);
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    push_utf8(scratch, n1);
    return true;
  }
  // A leading surrogate must be followed by "\u" and a trailing one.
  if (pos_ >= in_.size()) return fail(kEofString);
  if (in_[pos_] != '\\') {
    eat();
    return fail(kUnexpectedEndOfHexEscape);
  }
  eat();
  if (pos_ >= in_.size()) return fail(kEofString);
  if (in_[pos_] != 'u') {
    eat();
    return fail(kUnexpectedEndOfHexEscape);
  }
  eat();
  std::uint16_t n2;
  if (!decode_hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(kLoneSurrogate);
  // Each surrogate carries ten bits. D83D and DE00 give 0x3D shifted left by ten, plus 0x200, plus
  // 0x10000, which is 0x1F600.
  std::uint32_t cp = ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  push_utf8(scratch, cp);
  return true;
}

// Expects the opening quote to be consumed. Without escapes, out views the input and nothing is
// copied; with escapes it views scratch, so it is good only until scratch is next changed. Callers
// that keep the text must copy it.
bool Reader::parse_str(std::string& scratch, std::string_view& out) {
  scratch.clear();
  std::size_t start = pos_;
  bool escaped = false;
  for (;;) {
    if (pos_ >= in_.size()) return fail(kEofString);
    std::uint8_t c = in_[pos_];
    if (c == '"') {
      std::string_view raw(reinterpret_cast<const char*>(in_.data() + start), pos_ - start);
      ++pos_;
      if (escaped) {
        scratch.append(raw);
        out = scratch;
      } else {
        out = raw;
      }
      // Validates after unescaping, over the whole string, and so covers raw input bytes as well.
      if (!utf8::valid(out)) return fail(kInvalidCodePoint);
      return true;
    }
    if (c == '\\') {
      // Copies the plain run before the backslash in one go; the next run starts after the escape.
      scratch.append(reinterpret_cast<const char*>(in_.data() + start), pos_ - start);
      ++pos_;
      escaped = true;
      if (!parse_escape(scratch)) return false;
      start = pos_;
      continue;
    }
    if (c < 0x20) {
      ++pos_;
      return fail(kControlChar);
    }
    ++pos_;
  }
}

// ---------------------------------------------------------------- containers

bool Reader::enter() {
  // Bounds nesting, and with it the recursion in skip_value. On refusal the count is restored
  // here, because the caller returns without calling leave.
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return fail_peek(kRecursionLimit);
  }
  eat();
  return true;
}

// Returns 1 when an element follows, 0 at the closing bracket and -1 on failure. The bracket is
// left for end_seq to consume. A comma before the first element is returned as an element, so it
// is the value parser that rejects it.
int Reader::next_element(bool& first) {
  int c = peek_ws();
  if (c == ']') return 0;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return fail_peek(kExpectedListCommaOrEnd), -1;
    first = false;
  } else {
    return fail_peek(kEofList), -1;
  }
  // Reached with a closing bracket only after a comma, as in "[1,]".
  if (c == ']') return fail_peek(kTrailingComma), -1;
  if (c < 0) return fail_peek(kEofValue), -1;
  return 1;
}

// Follows the same protocol as next_element, except that 1 also means the key's opening quote is
// consumed, so parse_str can run at once.
int Reader::next_key(bool& first) {
  int c = peek_ws();
  if (c == '}') return 0;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return fail_peek(kExpectedObjectCommaOrEnd), -1;
    first = false;
  } else {
    return fail_peek(kEofObject), -1;
  }
  if (c == '"') {
    eat();
    return 1;
  }
  if (c == '}') return fail_peek(kTrailingComma), -1;
  if (c < 0) return fail_peek(kEofValue), -1;
  return fail_peek(kKeyMustBeString), -1;
}

bool Reader::parse_colon() {
  int c = peek_ws();
  if (c == ':') {
    eat();
    return true;
  }
  if (c < 0) return fail_peek(kEofObject);
  return fail_peek(kExpectedColon);
}

// Consumes the closing bracket or reports what stands in its place. It may also run after a failed
// element: an earlier failure then keeps its cause, and the result is false even when the bracket
// is there.
bool Reader::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    eat();
    return !failed_;
  }
  if (c == ',') {
    eat();
    int d = peek_ws();
    return d == ']' ? fail_peek(kTrailingComma) : fail_peek(kTrailingCharacters);
  }
  if (c < 0) return fail_peek(kEofList);
  return fail_peek(kTrailingCharacters);
}

bool Reader::end_map() {
  int c = peek_ws();
  if (c == '}') {
    eat();
    return !failed_;
  }
  if (c == ',') return fail_peek(kTrailingComma);
  if (c < 0) return fail_peek(kEofObject);
  return fail_peek(kTrailingCharacters);
}

bool Reader::end() {
  // After a complete top-level value only whitespace may remain.
  if (failed_) return false;
  if (peek_ws() >= 0) return fail_peek(kTrailingCharacters);
  return true;
}

// Walks over one value of any shape without storing it, still checking syntax, nesting depth and
// string encoding.
bool Reader::skip_value() {
  int c = peek_ws();
  switch (c) {
    case -1: return fail_peek(kEofValue);
    case 'n': eat(); return parse_ident("ull");
    case 't': eat(); return parse_ident("rue");
    case 'f': eat(); return parse_ident("alse");
    case '"': {
      eat();
      std::string scratch;
      std::string_view s;
      return parse_str(scratch, s);
    }
    case '[': {
      if (!enter()) return false;
      bool first = true;
      for (;;) {
        int r = next_element(first);
        // Failure leaves the loop in the same way as the end of the array, so that leave always
        // balances enter; end_seq then returns false.
        if (r < 0) break;
        if (r == 0) break;
        if (!skip_value()) break;
      }
      leave();
      return end_seq();
    }
    case '{': {
      if (!enter()) return false;
      bool first = true;
      std::string scratch;
      for (;;) {
        int r = next_key(first);
        if (r <= 0) break;
        std::string_view key;
        if (!parse_str(scratch, key) || !parse_colon() || !skip_value()) break;
      }
      leave();
      return end_map();
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        // Tells finish_float to accept a number too large for a double, such as 1e999. The flag is
        // cleared straight away so that later numbers are range-checked again.
        skipping_ = true;
        bool ok = parse_any_number(n);
        skipping_ = false;
        return ok;
      }
      return fail_peek(kExpectedValue);
  }
}

// ---------------------------------------------------------------- writer

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

// Runs before each value. After a key the separator is already written, and at depth 0 there is
// none; otherwise this is an array element, which needs a comma unless it is the first.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (!first_) out_.push_back(',');
  if (pretty_) newline_indent();
  first_ = false;
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  ++depth_;
  first_ = true;
}

void Writer::key(std::string_view k) {
  if (!first_) out_.push_back(',');
  if (pretty_) newline_indent();
  first_ = false;
  escaped(k);
  out_.push_back(':');
  if (pretty_) out_.push_back(' ');
  // Makes the next value follow the colon directly, without a comma or a new line.
  after_key_ = true;
}

void Writer::end_object() {
  --depth_;
  // An empty object stays "{}" in pretty form too.
  if (pretty_ && !first_) newline_indent();
  out_.push_back('}');
  // The closed object now counts as an item of its parent, so the parent's next item gets a comma.
  first_ = false;
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  ++depth_;
  first_ = true;
}

void Writer::end_array() {
  --depth_;
  if (pretty_ && !first_) newline_indent();
  out_.push_back(']');
  first_ = false;
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void Writer::uint(std::uint64_t v) {
  before_value();
  // The longest unsigned value has 20 digits, so the buffer cannot run short.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::sint(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

// Formats at float precision: 0.1f prints as "0.1", where widening it to double first would print
// 0.10000000149011612.
void Writer::f32(float v) {
  before_value();
  // Non-finite numbers have no JSON form.
  out_.append(std::isfinite(v) ? format_f32(v) : "null");
}

void Writer::f64(double v) {
  before_value();
  out_.append(std::isfinite(v) ? format_f64(v) : "null");
}

void Writer::string(std::string_view s) {
  before_value();
  escaped(s);
}

// Copies unescaped stretches whole and interrupts them only for quotes, backslashes and bytes
// below 0x20. UTF-8 bytes pass through as they are, and s is not validated here.
void Writer::escaped(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default:
        if (c >= 0x20) continue;
    }
    out_.append(s.data() + run, i - run);
    run = i + 1;
    if (esc) {
      out_.append(esc);
    } else {
      out_.append("\\u00");
      out_.push_back(kHex[c >> 4]);
      out_.push_back(kHex[c & 0xF]);
    }
  }
  out_.append(s.data() + run, s.size() - run);
  out_.push_back('"');
}

}  // namespace json
