#include "proto/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, Valid) {
  struct Row {
    std::string_view text;
    bool valid;
  };
  for (const auto& r : std::initializer_list<Row>{
           {"", true},
           {"plain", true},
           {"\xc3\xa9\xe2\x80\xa6\xf0\x9f\x98\x80", true},  // é … 😀
           {"\xc3", false},                                // cut short
           {"\xc0\xaf", false},                            // overlong
           {"\xed\xa0\x80", false},                        // surrogate
           {"\xf4\x90\x80\x80", false},                    // above U+10FFFF
           {"\x80", false},                                // stray continuation
       }) {
    EXPECT_EQ(utf8::valid(r.text), r.valid) << testing::PrintToString(std::string(r.text));
  }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Row {
    std::string_view text;
    std::string_view trimmed;
  };
  for (const auto& r : std::initializer_list<Row>{
           {"", ""},
           {" \t\r\n", ""},
           {"  a b  ", "a b"},
           {"\xe3\x80\x80x\xc2\xa0", "x"},           // U+3000, U+00A0
           {"\xe2\x80\xa8x\xc2\x85\x0b", "x"},       // U+2028, U+0085, VT
           {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},       // U+200B is no white space
           {" \xff x", "\xff x"},                    // invalid bytes stop the trim
           {"x \xe3\x80", "x \xe3\x80"},             // a cut sequence at the end is kept
       }) {
    EXPECT_EQ(utf8::trim(r.text), r.trimmed) << testing::PrintToString(std::string(r.text));
  }
}

}  // namespace
