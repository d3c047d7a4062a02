/*
 * Turns a table of fields into both a JSON reader and a JSON writer for its struct. decode sets
 * one json::Reader on the body, and Codec<T>::read walks it recursively, containers and records
 * calling the codec of their element or member type; to_json does the same with a json::Writer.
 * Failures live in the shared reader: a read returns false, its callers unwind, and decode takes
 * the text from the reader. A failed read may leave its output partly filled, which decode hides
 * by dropping the value.
 */
#pragma once
// Table-driven records over the JSON reader and writer.
//
// A record type R describes itself by specialising record::Def<R>:
//
//   template <> struct record::Def<Hello> {
//     static constexpr std::string_view name = "Hello";
//     static constexpr std::size_t array_required = 4;  // leading elements the array form needs
//     static constexpr auto fields = std::tuple{
//         record::req("id", &Hello::id), ..., record::dflt("compressionLevel", &Hello::compression_level)};
//   };
//
// Fields are written in declaration order and read in any order. A field absent from the
// object form is Required (fails), None (no value; the member is a std::optional) or
// Default (keeps the value of R's member initializer). In the array form optional fields
// among the first `array_required` are required too; defaulted fields never are. omit()
// leaves a field's key out when it holds no value.

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "proto/json.h"

namespace record {

enum class Absent : std::uint8_t { Required, None, Default };

// One table row. T stays part of the type, so a member's codec is chosen at compile time; key is a
// view, so its text must outlive the table.
template <class R, class T>
struct Field {
  using Record = R;
  using Type = T;
  std::string_view key;
  T R::*member;
  Absent absent;
  // Read only by the writer, and only for std::optional members.
  bool omit_none = false;

  constexpr Field omit() const {
    Field f = *this;
    f.omit_none = true;
    return f;
  }
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class R, class T>
constexpr Field<R, T> req(std::string_view key, T R::*m) {
  // T may itself be a std::optional: the key must then be present, but its value may be null.
  return {key, m, Absent::Required};
}
template <class R, class T>
constexpr Field<R, T> opt(std::string_view key, T R::*m) {
  // A plain member could not show that its key was absent.
  static_assert(is_optional<T>::value, "an optional field holds a std::optional");
  return {key, m, Absent::None};
}
template <class R, class T>
constexpr Field<R, T> dflt(std::string_view key, T R::*m) {
  // Absent is not the same as null here: a null value still goes to T's codec, which refuses it
  // unless T is a std::optional.
  return {key, m, Absent::Default};
}

// Left undefined, so a type without a specialisation does not satisfy Record.
template <class R>
struct Def;

template <class R>
concept Record = requires {
  Def<R>::name;
  Def<R>::fields;
  Def<R>::array_required;
};

// How one value type is read and written. Specialise for further types.
//   static bool read(json::Reader&, T&);  // false: the reader holds the failure
//   static void write(json::Writer&, const T&);
template <class T, class = void>
struct Codec;

// ---------------------------------------------------------------- scalars

template <class T>
constexpr std::string_view int_word() {
  // An integer type outside this list reaches no return, so initialising `word` as a constant
  // fails to compile.
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view word = int_word<T>();

  static bool read(json::Reader& r, T& out) {
    int c = r.peek_ws();
    if (c < 0) return r.fail_peek(json::kEofValue);
    if (c != '-' && (c < '0' || c > '9')) return r.fail_invalid_type_here(word);
    json::Number n;
    if (!r.parse_any_number(n)) return false;
    // The failing branches only record the error in the reader; ok is what the caller sees.
    bool ok = false;
    switch (n.kind) {
      case json::Number::Kind::Unsigned:
        // Compared in 64 bits before the cast, so nothing wraps: 300 for a u8 fails as 300 > 255,
        // and out stays untouched.
        ok = n.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
        if (ok) out = static_cast<T>(n.u);
        else r.fail_invalid_value(json::describe(n), word);
        break;
      case json::Number::Kind::Signed:
        // An unsigned T refuses whatever arrives as Signed. For i32, -2147483649 lies below the
        // minimum and is refused.
        ok = std::is_signed_v<T> && n.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
             n.i <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
        if (ok) out = static_cast<T>(n.i);
        else r.fail_invalid_value(json::describe(n), word);
        break;
      // Refused by type rather than rounded, even when the value is whole.
      case json::Number::Kind::Float:
        r.fail_invalid_type(json::describe(n), word);
        break;
    }
    r.fix_position();
    return ok;
  }
  static void write(json::Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) w.sint(v);
    else w.uint(v);
  }
};

template <>
struct Codec<bool> {
  static bool read(json::Reader& r, bool& out) {
    int c = r.peek_ws();
    if (c < 0) return r.fail_peek(json::kEofValue);
    if (c == 't' || c == 'f') {
      r.eat();
      // The first letter has chosen the word, so only its rest is checked; out is already set even
      // if that check fails.
      out = c == 't';
      return r.parse_ident(out ? "rue" : "alse");
    }
    return r.fail_invalid_type_here("a boolean");
  }
  static void write(json::Writer& w, bool v) { w.boolean(v); }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static bool read(json::Reader& r, T& out) {
    int c = r.peek_ws();
    if (c < 0) return r.fail_peek(json::kEofValue);
    if (c != '-' && (c < '0' || c > '9')) return r.fail_invalid_type_here(std::is_same_v<T, float> ? "f32" : "f64");
    json::Number n;
    if (!r.parse_any_number(n)) return false;
    switch (n.kind) {
      // Whole numbers are accepted too, rounded where T lacks the precision: 16777217 becomes
      // 16777216 as a float.
      case json::Number::Kind::Unsigned: out = static_cast<T>(n.u); break;
      case json::Number::Kind::Signed: out = static_cast<T>(n.i); break;
      case json::Number::Kind::Float: out = static_cast<T>(n.f); break;
    }
    return true;
  }
  static void write(json::Writer& w, T v) {
    if constexpr (std::is_same_v<T, float>) w.f32(v);
    else w.f64(v);
  }
};

template <>
struct Codec<std::string> {
  static bool read(json::Reader& r, std::string& out) {
    int c = r.peek_ws();
    if (c < 0) return r.fail_peek(json::kEofValue);
    if (c != '"') return r.fail_invalid_type_here("a string");
    r.eat();
    std::string_view s;
    if (!r.parse_str(out, s)) return false;
    // When s starts at out's own buffer the text is already in place; otherwise it is copied, so
    // out never depends on the view.
    if (s.data() != out.data()) out.assign(s);
    return true;
  }
  static void write(json::Writer& w, const std::string& v) { w.string(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(json::Reader& r, std::optional<T>& out) {
    // A leading n can only mean null here. The end of input is not 'n', so it falls to T's codec,
    // which reports it.
    if (r.peek_ws() == 'n') {
      r.eat();
      out.reset();
      return r.parse_ident("ull");
    }
    return Codec<T>::read(r, out.emplace());
  }
  static void write(json::Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(json::Reader& r, std::vector<T>& out) {
    int c = r.peek_ws();
    if (c < 0) return r.fail_peek(json::kEofValue);
    if (c != '[') return r.fail_invalid_type_here("a sequence");
    if (!r.enter()) return false;
    out.clear();
    bool first = true;
    while (r.next_element(first) > 0) {
      // The element is appended first and filled in place. Leaving by break, not return, keeps
      // leave() paired with enter().
      if (!Codec<T>::read(r, out.emplace_back())) break;
    }
    r.leave();
    r.end_seq();
    r.fix_position();
    // end_seq also runs after a failed element, so the reader's state decides the result.
    return !r.failed();
  }
  static void write(json::Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

// ---------------------------------------------------------------- records

template <class Tuple, class F>
constexpr void for_each_field(const Tuple& t, F&& f) {
  // The fold calls f in declaration order with each row's own type. It cannot stop early, so
  // callers skip rows by a test inside f.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::get<I>(t), I), ...);
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <Record R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Def<R>::fields)>>;
}

template <Record R>
struct Codec<R> {
  // read_map keeps one bit per field in a 64-bit word.
  static_assert(field_count<R>() <= 64, "records have at most 64 fields");

  static bool read(json::Reader& r, R& out) {
    int c = r.peek_ws();
    if (c < 0) return r.fail_peek(json::kEofValue);
    if (c == '{') {
      if (!r.enter()) return false;
      // read_map and read_seq report only through the reader, so their early returns still reach
      // leave() and the closing call below.
      read_map(r, out);
      r.leave();
      r.end_map();
    } else if (c == '[') {
      if (!r.enter()) return false;
      read_seq(r, out);
      r.leave();
      r.end_seq();
    } else {
      return r.fail_invalid_type_here(expecting());
    }
    r.fix_position();
    return !r.failed();
  }

  static void write(json::Writer& w, const R& v) {
    w.begin_object();
    for_each_field(Def<R>::fields, [&](const auto& f, std::size_t) {
      using T = typename std::remove_cvref_t<decltype(f)>::Type;
      if constexpr (is_optional<T>::value) {
        // This return ends one field's call, not the loop. PairProof without account and team
        // writes only mac, while PairStatus, lacking omit(), writes its empty peer as null.
        if (f.omit_none && !(v.*f.member)) return;
      }
      w.key(f.key);
      Codec<T>::write(w, v.*f.member);
    });
    w.end_object();
  }

  static std::string expecting() { return fmt::format("struct {}", Def<R>::name); }

 private:
  static void read_map(json::Reader& r, R& out) {
    std::uint64_t seen = 0;
    // key may view this buffer, so it must not be used after the next parse_str.
    std::string scratch;
    bool first = true;
    while (r.next_key(first) > 0) {
      std::string_view key;
      if (!r.parse_str(scratch, key)) return;
      int index = -1;
      for_each_field(Def<R>::fields, [&](const auto& f, std::size_t i) {
        if (index < 0 && f.key == key) index = static_cast<int>(i);
      });
      // Unknown keys are skipped with their values, so a sender may add fields; repeats among them
      // go unnoticed.
      if (index < 0) {
        if (!r.parse_colon() || !r.skip_value()) return;
        continue;
      }
      std::uint64_t bit = std::uint64_t{1} << index;
      // Tested before the value is read, so a known key given twice fails even with equal values.
      if (seen & bit) {
        r.fail_custom(fmt::format("duplicate field `{}`", key));
        return;
      }
      seen |= bit;
      if (!r.parse_colon()) return;
      bool ok = true;
      // index is known only at run time but member types at compile time, so every row is visited
      // and the matching one reads.
      for_each_field(Def<R>::fields, [&](const auto& f, std::size_t i) {
        using T = typename std::remove_cvref_t<decltype(f)>::Type;
        if (static_cast<int>(i) == index) ok = Codec<T>::read(r, out.*f.member);
      });
      if (!ok) return;
    }
    if (r.failed()) return;
    // With fields 0 and 2 read, seen is 5, and 5 >> 1 & 1 is 0, so field 1 is absent. Only the
    // first missing required field is reported; other absent ones keep what out already held.
    for_each_field(Def<R>::fields, [&](const auto& f, std::size_t i) {
      if (r.failed() || (seen >> i & 1)) return;
      if (f.absent == Absent::Required) r.fail_custom(fmt::format("missing field `{}`", f.key));
    });
  }

  // Matches elements to rows by position. Elements beyond the last row are not consumed here but
  // left for end_seq.
  static void read_seq(json::Reader& r, R& out) {
    bool first = true;
    bool ended = false;
    for_each_field(Def<R>::fields, [&](const auto& f, std::size_t i) {
      using T = typename std::remove_cvref_t<decltype(f)>::Type;
      if (r.failed()) return;
      if (!ended) {
        int e = r.next_element(first);
        if (e < 0) return;
        if (e > 0) {
          // The result needs no check: after a failure the next row's failed() test stops the
          // work.
          Codec<T>::read(r, out.*f.member);
          return;
        }
        ended = true;
      }
      // Defaulted fields may always be left out; optional ones only after the required lead.
      bool needed = f.absent == Absent::Required ||
                    (f.absent == Absent::None && std::cmp_less(i, Def<R>::array_required));
      // Two elements for PairStatus, whose array_required is 4, stop at optional row 2 as 2 < 4:
      // "invalid length 2, expected struct PairStatus with 4 elements". PairProof, with 1, accepts
      // its mac alone.
      if (needed) {
        r.fail_custom(fmt::format("invalid length {}, expected struct {} with {} element{}", i, Def<R>::name,
                                  field_count<R>(), field_count<R>() == 1 ? "" : "s"));
      }
    });
  }
};

// A record that must be written as a JSON object, for documents whose records are never
// read in the array form the codec otherwise accepts.
template <class T>
struct ObjectOnly {
  T value;
};

// Guards the outermost value only; records nested inside it still accept either form. T must be a
// record, since expecting() comes from its codec.
template <class T>
struct Codec<ObjectOnly<T>> {
  static bool read(json::Reader& r, ObjectOnly<T>& out) {
    int c = r.peek_ws();
    if (c == '[') return r.fail_peek(fmt::format("invalid type: sequence, expected {}", Codec<T>::expecting()));
    // A negative c, the end of input, passes on to T's codec, which reports it.
    if (c >= 0 && c != '{') return r.fail_invalid_type_here(Codec<T>::expecting());
    return Codec<T>::read(r, out.value);
  }
};

// ---------------------------------------------------------------- entry points

// Reads exactly one value of type T from the body; the failure text carries its position.
template <class T>
std::expected<T, std::string> decode(std::span<const std::uint8_t> body) {
  json::Reader r(body);
  // Value-initialised so that absent defaulted fields hold their member initializers.
  T out{};
  // end() is asked only after a good read, so an earlier failure is the one reported.
  if (!Codec<T>::read(r, out) || !r.end()) return std::unexpected(r.error_text());
  return out;
}

template <class T>
std::expected<T, std::string> decode(std::string_view text) {
  return decode<T>(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Compact text (pretty: two-space indentation).
template <class T>
std::string to_json(const T& v, bool pretty = false) {
  json::Writer w(pretty);
  Codec<T>::write(w, v);
  return w.take();
}

// Compact body bytes.
template <class T>
std::vector<std::uint8_t> encode(const T& v) {
  std::string s = to_json(v);
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

}  // namespace record
