#pragma once
// The JSON reader and writer under every record of the system.
//
// Reader is a pull parser over a byte span: callers ask for the next token of the kind
// they expect, so records bind in place and skipped values are never built. Its failure
// texts and positions are those every peer of the protocol produces and expects:
// "<cause> at line L column C", where C counts the bytes of line L consumed when the
// reader stopped. Writer produces compact or two-space pretty text.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace json {

// Causes the reader reports, byte for byte.
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Values may nest this deep, skipped ones included.
inline constexpr int kMaxDepth = 128;

// A number token as read: unsigned, negative, or floating point.
struct Number {
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// Shortest text that reads back: "4.0", "1e16", "1.5e-7", "-0.0".
std::string format_f64(double v);
std::string format_f32(float v);

// How a found value is named in type errors: "integer `5`", "floating point `4.0`", ...
std::string describe(const Number& n);

// A text as Rust-like debug output, quoted, with \" \\ \n \r \t \0 and \u{..} escapes: "a\"b".
std::string debug_quoted(std::string_view s);

// The text of a string as Rust-like debug output, quoted: string "a\"b".
std::string describe_string(std::string_view s);

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : in_(bytes) {}
  explicit Reader(std::string_view text)
      : in_(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // ---- failure state (sticky: after the first failure every call returns false)
  bool failed() const { return failed_; }
  // The full failure text with its position.
  std::string error_text() const;
  // Fails at the current position (after what was consumed).
  bool fail(std::string_view cause) { return fail_at(cause, pos_); }
  // Fails one byte further, at the byte only peeked at.
  bool fail_peek(std::string_view cause) { return fail_at(cause, pos_ < in_.size() ? pos_ + 1 : pos_); }
  // Fails with a cause whose position is settled later by fix_position().
  bool fail_custom(std::string cause);
  // Gives a pending custom failure the current position.
  void fix_position();
  // "invalid type: {found}, expected {exp}" for the value at the cursor, consuming scalars.
  bool fail_invalid_type_here(std::string_view expected);
  bool fail_invalid_type(std::string_view found, std::string_view expected);
  bool fail_invalid_value(std::string_view found, std::string_view expected);

  // ---- tokens
  // Skips white space; the next byte, or -1 at the end.
  int peek_ws();
  int peek() const { return pos_ < in_.size() ? in_[pos_] : -1; }
  void eat() { ++pos_; }
  std::size_t pos() const { return pos_; }
  // Consumes `rest` after its first byte was eaten ("ull" of null).
  bool parse_ident(std::string_view rest);
  // A number token at the cursor, sign included.
  bool parse_any_number(Number& out);
  // A string whose opening quote was eaten. `out` views the input when the string has
  // no escapes, else `scratch`.
  bool parse_str(std::string& scratch, std::string_view& out);
  // Skips one value of any kind, checking its syntax and nesting.
  bool skip_value();

  // ---- containers
  // Enters a nested value at the cursor's '[' or '{' (not yet eaten); fails past kMaxDepth.
  bool enter();
  void leave() { ++remaining_depth_; }
  // Before each element: -1 failed, 0 no more elements (']' left for end_seq), 1 an element follows.
  int next_element(bool& first);
  // Before each member: -1 failed, 0 no more members ('}' left for end_map), 1 a key string follows
  // (its opening quote eaten).
  int next_key(bool& first);
  bool parse_colon();
  // Closes a list / object. When the reader already failed they only consume as they
  // would have, so a pending custom failure lands where the value ended.
  bool end_seq();
  bool end_map();
  // After the top value: only white space may follow.
  bool end();

 private:
  bool fail_at(std::string_view cause, std::size_t pos);
  bool parse_integer(bool positive, Number& out);
  bool parse_number(bool positive, std::uint64_t significand, Number& out);
  bool parse_decimal(bool positive, std::uint64_t significand, Number& out);
  bool parse_exponent(bool positive, std::uint64_t significand, Number& out);
  bool finish_float(std::size_t start, Number& out);
  bool parse_escape(std::string& scratch);
  bool decode_hex4(std::uint16_t& out);

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::size_t number_start_ = 0;  // first byte of the number being read, sign included
  int remaining_depth_ = kMaxDepth + 1;
  bool skipping_ = false;  // inside skip_value: numbers are not range-checked
  bool failed_ = false;
  bool positioned_ = false;
  std::string cause_;
  std::size_t error_pos_ = 0;
};

// Writes JSON text; compact, or pretty with two-space indentation.
class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();
  void null();
  void boolean(bool b);
  void uint(std::uint64_t v);
  void sint(std::int64_t v);
  void f32(float v);
  void f64(double v);
  void string(std::string_view s);

  std::string& out() { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();
  void escaped(std::string_view s);

  const bool pretty_;
  std::string out_;
  int depth_ = 0;
  bool first_ = true;       // no member or element yet in the open container
  bool after_key_ = false;  // a key was written; its value comes next
};

}  // namespace json
