/*
 * Fixes the exact texts of the JSON writer and the values and errors of the reader, which is
 * reached through record::decode. Errors end in a line and a column, and these are part of what is
 * compared.
 */
#include "proto/json.h"

#include <gtest/gtest.h>

#include <map>

#include "proto/record.h"

namespace {

struct FloatCase {
  double value;
  std::string_view text;
};

TEST(JsonTest, FloatTextsAreShortestThatReadBack) {
  // Whole numbers keep ".0" so that they still read as floats, and negative zero keeps its sign.
  // The exponent form starts between 1e15 and 1e16 upwards, and below 1e-5 downwards.
  for (auto [v, text] : {FloatCase{4.0, "4.0"}, FloatCase{1e16, "1e16"}, FloatCase{1e15, "1000000000000000.0"},
                         FloatCase{1.5e-7, "1.5e-7"}, FloatCase{-0.0, "-0.0"}, FloatCase{0.001, "0.001"},
                         FloatCase{0.1, "0.1"}, FloatCase{123.456, "123.456"}, FloatCase{1e-5, "0.00001"},
                         FloatCase{1.8446744073709552e19, "1.8446744073709552e19"}, FloatCase{-2.5, "-2.5"}}) {
    EXPECT_EQ(json::format_f64(v), text) << v;
  }
  // The shortest text depends on the type: 0.1f widened to double would need many more digits. The
  // switch to an exponent also comes earlier, with 1e13f already using it.
  EXPECT_EQ(json::format_f32(0.1f), "0.1");
  EXPECT_EQ(json::format_f32(12.5f), "12.5");
  EXPECT_EQ(json::format_f32(1e13f), "1e13");
}

TEST(JsonTest, WriterEscapesOnlyWhatJsonRequires) {
  json::Writer w;
  w.string(std::string("a\"b\\c\n\t\x01\x7f\xc3\xa9/", 12));
  EXPECT_EQ(w.out(), "\"a\\\"b\\\\c\\n\\t\\u0001\x7f\xc3\xa9/\"");
}

TEST(JsonTest, PrettyFormUsesTwoSpaces) {
  json::Writer w(true);
  w.begin_object();
  w.key("a");
  w.uint(1);
  w.key("b");
  w.begin_array();
  w.sint(-2);
  w.string("x");
  w.end_array();
  // Empty arrays and objects stay on one line even in the pretty form.
  w.key("c");
  w.begin_array();
  w.end_array();
  w.key("d");
  w.begin_object();
  w.end_object();
  w.end_object();
  EXPECT_EQ(w.out(), "{\n  \"a\": 1,\n  \"b\": [\n    -2,\n    \"x\"\n  ],\n  \"c\": [],\n  \"d\": {}\n}");
}

TEST(JsonTest, StringsDecodeEscapesAndSurrogatePairs) {
  // The surrogates d83d and de00 combine to 0x10000 + 0xF400 + 0x200 = U+1F600, four bytes in
  // UTF-8.
  auto s = record::decode<std::string>(R"("a\u00e9\ud83d\ude00\/\n")");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, "a\xc3\xa9\xf0\x9f\x98\x80/\n");
  EXPECT_EQ(record::decode<std::string>(R"("\ud83dx")").error(), "unexpected end of hex escape at line 1 column 8");
  EXPECT_EQ(record::decode<std::string>(R"("\ud83d\u0041")").error(),
            "lone leading surrogate in hex escape at line 1 column 13");
  EXPECT_EQ(record::decode<std::string>(R"("\u12")").error(), "EOF while parsing a string at line 1 column 6");
  EXPECT_EQ(record::decode<std::string>("\"\xff\"").error(), "invalid unicode code point at line 1 column 3");
}

TEST(JsonTest, ListsOfStringsReadAsPeersFileDoes) {
  auto ok = record::decode<std::vector<std::string>>(" [\"a\", \"b\"] \n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
  // The wrong type is seen before the brace is consumed, hence column 0.
  EXPECT_EQ(record::decode<std::vector<std::string>>("{}").error(),
            "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(record::to_json(std::vector<std::string>{"a", "b"}), R"(["a","b"])");
  EXPECT_EQ(record::to_json(std::vector<std::string>{}), "[]");
}

TEST(JsonTest, IntegerRangesPerType) {
  EXPECT_EQ(record::decode<std::uint8_t>("256").error(), "invalid value: integer `256`, expected u8 at line 1 column 3");
  // The digits alone are one above INT64_MAX, so the sign has to be taken into account before the
  // range is checked.
  EXPECT_EQ(*record::decode<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(record::decode<std::int32_t>("2147483648").error(),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 10");
  EXPECT_EQ(record::decode<bool>("1").error(), "invalid type: integer `1`, expected a boolean at line 1 column 1");
  EXPECT_FLOAT_EQ(*record::decode<float>("-3"), -3.0f);
  EXPECT_EQ(record::decode<float>("true").error(), "invalid type: boolean `true`, expected f32 at line 1 column 4");
}

TEST(JsonTest, LinesAndColumnsCountBytesOfTheCurrentLine) {
  EXPECT_EQ(record::decode<std::vector<std::uint32_t>>("[\n  1,\n  x]").error(), "expected value at line 3 column 3");
}

}  // namespace
