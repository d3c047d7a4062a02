/*
 * Feeds JSON text to record::decode and checks either the decoded fields or the exact error text,
 * line and column included. Failing bodies go through decode_error, which hands back the message;
 * most of the Hello ones sit in a table that HelloTest runs row by row. Encoding is checked for
 * HelloOk, as plain text and in a round trip back through decode. A record may come as an object
 * with named keys or as an array in field order, and the two forms can differ in what may be left
 * out.
 */
#include "proto/messages.h"

#include <gtest/gtest.h>

namespace {

// EXPECT_FALSE records a failure but lets the function go on, so a body that decodes after all
// gives an empty string instead of reading error() from a result that holds a value.
template <class T>
std::string decode_error(std::string_view body) {
  auto r = record::decode<T>(body);
  EXPECT_FALSE(r.has_value()) << body;
  return r ? std::string() : r.error();
}

// Both views point at string literals, which live for the whole program. A row built from a
// temporary std::string would dangle, as the parameters are stored and read later.
struct ErrorCase {
  std::string_view body;
  std::string_view text;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ErrorCase. A failing row then shows its JSON body.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.body; }

class HelloTest : public ::testing::TestWithParam<ErrorCase> {};

TEST(HelloDecode, ObjectWithoutCompressionLevelDefaultsToThree) {
  auto h = record::decode<Hello>(R"({"id":1,"op":"hello","proto":4,"appPid":42})");
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->id, 1u);
  EXPECT_EQ(h->op, "hello");
  EXPECT_EQ(h->app_pid, 42u);
  EXPECT_EQ(h->compression_level, 3u);
}

TEST(HelloDecode, MembersInAnyOrderAndUnknownNestedKeysSkipped) {
  auto h = record::decode<Hello>(
      R"( { "appPid" : 7, "extra": {"a":[1,2,{"b":null}],"c":"x"}, "proto":4, "op":"hi", "id":9, "compressionLevel":5 } )");
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->id, 9u);
  EXPECT_EQ(h->compression_level, 5u);
}

TEST(HelloDecode, SkippedNumbersAreCheckedForSyntaxOnly) {
  // A skipped number is not range-checked: 1e400 passes under the unknown key x, while the same
  // number for proto fails in the table below with "number out of range".
  EXPECT_TRUE(record::decode<Hello>(R"({"id":1,"op":"","proto":4,"appPid":1,"x":1e400})"));
  // The second digit after a leading 0 is refused at column 7, before the missing required fields
  // can be reported.
  EXPECT_EQ(decode_error<Hello>(R"({"x":01})"), "invalid number at line 1 column 7");
}

TEST(HelloDecode, ArrayFormWithFourElementsDefaultsLevel) {
  auto h = record::decode<Hello>(R"([1,"hello",4,42])");
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->compression_level, 3u);
  auto h5 = record::decode<Hello>(R"([1,"hello",4,42,9])");
  ASSERT_TRUE(h5) << h5.error();
  EXPECT_EQ(h5->compression_level, 9u);
}

// The number rows follow the ranges: 4294967296, one above the u32 maximum, is named as an
// integer, while 18446744073709551616, one above the unsigned 64-bit maximum, is named as floating
// point. 1e400 is too large for a double and gets an error of its own.
TEST_P(HelloTest, FailsWithExactText) {
  EXPECT_EQ(decode_error<Hello>(GetParam().body), GetParam().text) << GetParam().body;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HelloTest,
    ::testing::Values(
        ErrorCase{R"({"op":"hello","proto":4,"appPid":1})", "missing field `id` at line 1 column 35"},
        ErrorCase{R"({"id":1,"op":"hello","proto":4,"appPid":1,"compressionLevel":null})",
                  "invalid type: null, expected u32 at line 1 column 65"},
        ErrorCase{R"([1,"hello",4])", "invalid length 3, expected struct Hello with 5 elements at line 1 column 13"},
        ErrorCase{R"([1,"hello",4,1,3,9])", "trailing characters at line 1 column 18"},
        ErrorCase{R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
        ErrorCase{R"({"id":1,"op":"hello","proto":4294967296,"appPid":1})",
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 39"},
        ErrorCase{R"({"id":1,"op":"hello","proto":-1,"appPid":1})",
                  "invalid value: integer `-1`, expected u32 at line 1 column 31"},
        ErrorCase{R"({"id":1,"op":"hello","proto":4.0,"appPid":1})",
                  "invalid type: floating point `4.0`, expected u32 at line 1 column 32"},
        ErrorCase{R"({"id":1,"op":"hello","proto":1e16,"appPid":1})",
                  "invalid type: floating point `1e16`, expected u32 at line 1 column 33"},
        ErrorCase{R"({"id":1,"op":"hello","proto":-0,"appPid":1})",
                  "invalid type: floating point `-0.0`, expected u32 at line 1 column 31"},
        ErrorCase{R"({"id":1,"op":"hello","proto":1.5e-7,"appPid":1})",
                  "invalid type: floating point `1.5e-7`, expected u32 at line 1 column 35"},
        ErrorCase{R"({"id":1,"op":"hello","proto":18446744073709551616,"appPid":1})",
                  "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 49"},
        ErrorCase{R"({"id":1,"op":"hello","proto":1e400,"appPid":1})", "number out of range at line 1 column 34"},
        ErrorCase{R"({"id":"x","op":"hello","proto":4,"appPid":1})",
                  "invalid type: string \"x\", expected u32 at line 1 column 9"},
        ErrorCase{R"({"id":1,"op":5,"proto":4,"appPid":1})",
                  "invalid type: integer `5`, expected a string at line 1 column 14"},
        ErrorCase{R"({"id":[1],"op":"hello","proto":4,"appPid":1})",
                  "invalid type: sequence, expected u32 at line 1 column 6"},
        ErrorCase{R"("hello")", "invalid type: string \"hello\", expected struct Hello at line 1 column 7"},
        ErrorCase{"", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"{\"id\":1,\n\"op\":\"a\" x}", "expected `,` or `}` at line 2 column 10"},
        ErrorCase{R"({"id":1,})", "trailing comma at line 1 column 9"},
        ErrorCase{R"({"id":1,"op":"","proto":4,"appPid":1} x)", "trailing characters at line 1 column 39"},
        ErrorCase{R"({"id":1)", "EOF while parsing an object at line 1 column 7"},
        ErrorCase{R"({"id" 1})", "expected `:` at line 1 column 7"},
        ErrorCase{R"({1:2})", "key must be a string at line 1 column 2"},
        ErrorCase{R"({"op":"ab)", "EOF while parsing a string at line 1 column 9"},
        ErrorCase{"{\"op\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
        ErrorCase{R"({"op":"\q"})", "invalid escape at line 1 column 9"},
        ErrorCase{R"({"op":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 13"},
        ErrorCase{R"({"x":nul})", "expected ident at line 1 column 9"},
        ErrorCase{R"({"x":[1,]})", "trailing comma at line 1 column 9"},
        ErrorCase{R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        ErrorCase{R"({"x":01})", "invalid number at line 1 column 7"},
        ErrorCase{R"({"x":-})", "invalid number at line 1 column 7"},
        ErrorCase{R"({"x":1.})", "invalid number at line 1 column 8"},
        ErrorCase{R"({"x":?})", "expected value at line 1 column 6"}));

// Builds arrays inside arrays, so nested(3) is [[[]]]. The count must not be negative, since the
// cast to size_t would turn it into a huge length.
std::string nested(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

TEST(HelloDecode, NestingLimitCountsSkippedValues) {
  // The record's own object is the first level.
  std::string ok = R"({"id":1,"op":"hello","proto":4,"appPid":1,"x":)" + nested(127) + "}";
  EXPECT_TRUE(record::decode<Hello>(ok)) << record::decode<Hello>(ok).error();
  // The 128th bracket opens the 129th level, one past the limit. Five characters stand before the
  // brackets, so it is at column 5 + 128 = 133.
  std::string deep = R"({"x":)" + nested(128) + "}";
  EXPECT_EQ(decode_error<Hello>(deep), "recursion limit exceeded at line 1 column 133");
}

TEST(HelloOkCodec, OptionalKeysAndDaemonBuildLeftOut) {
  // Unset members do not all behave alike: six are written as null, while daemon_build leaves its
  // key out.
  HelloOk ok{1, 4, 100, 2};
  EXPECT_EQ(record::to_json(ok),
            R"({"id":1,"proto":4,"daemonPid":100,"sessionCount":2,"epoch":null,"sinkId":null,)"
            R"("daemonVersion":null,"system":null,"supportsMapping":null,"mcpPort":null})");
  // The closing brace in the search text shows that daemonBuild, once set, is the last key.
  ok.daemon_build = "196a0072-dirty.20260723T2045Z";
  EXPECT_NE(record::to_json(ok).find(R"("daemonBuild":"196a0072-dirty.20260723T2045Z"})"), std::string::npos);
}

TEST(HelloOkCodec, RoundTripsWithSystem) {
  HelloOk ok{7, 4, 1, 0};
  ok.system = SystemInfo{"linux", "x86_64"};
  ok.system->os_name = "Debian";
  ok.mcp_port = 8123;
  auto back = record::decode<HelloOk>(record::to_json(ok));
  ASSERT_TRUE(back) << back.error();
  ASSERT_TRUE(back->system);
  EXPECT_EQ(back->system->os_name, "Debian");
  EXPECT_EQ(back->mcp_port, 8123);
  EXPECT_FALSE(back->daemon_build);
}

TEST(HelloOkCodec, MissingFieldsReportTheFirstInOrder) {
  EXPECT_TRUE(record::decode<HelloOk>(R"({"id":1,"proto":4,"daemonPid":2,"sessionCount":0})"));
  EXPECT_EQ(decode_error<HelloOk>(R"({"id":1,"proto":4,"daemonPid":2})"),
            "missing field `sessionCount` at line 1 column 32");
  // proto and sessionCount are both missing; proto comes first in field order, so it is the one
  // named.
  EXPECT_EQ(decode_error<HelloOk>(R"({"id":1,"daemonPid":2})"), "missing field `proto` at line 1 column 22");
}

TEST(SystemInfoCodec, ArrayFormNeedsAllThirteen) {
  EXPECT_TRUE(record::decode<SystemInfo>(R"({"platform":"linux","arch":"x86_64","logicalCores":8,)"
                                         R"("totalMemoryBytes":1,"uptimeSecs":2})"));
  // An object may leave out the eight keys that are null here, but an array is read by position:
  // these twelve elements fail for want of the last one.
  EXPECT_EQ(decode_error<SystemInfo>(R"(["linux","x86_64",null,null,null,null,null,null,null,null,8,1])"),
            "invalid length 12, expected struct SystemInfo with 13 elements at line 1 column 62");
}

TEST(ErrorReplyCodec, Failures) {
  EXPECT_EQ(decode_error<ErrorReply>(R"({"id":1,"code":"io"})"), "missing field `msg` at line 1 column 20");
  EXPECT_EQ(decode_error<ErrorReply>(R"([1,"io"])"),
            "invalid length 2, expected struct ErrorReply with 3 elements at line 1 column 8");
  EXPECT_EQ(decode_error<Ack>(R"({"id":1})"), "missing field `ok` at line 1 column 8");
}

TEST(OpOnlyCodec, ArrayFormAndNodeId) {
  auto two = record::decode<OpOnly>(R"([3,"list"])");
  ASSERT_TRUE(two);
  EXPECT_FALSE(two->node_id);
  // The text names the full count of 3, though two elements are enough.
  EXPECT_EQ(decode_error<OpOnly>(R"([3])"), "invalid length 1, expected struct OpOnly with 3 elements at line 1 column 3");
  auto local = record::decode<OpOnly>(R"({"id":1,"op":"list","nodeId":"local"})");
  ASSERT_TRUE(local);
  // A missing node id counts as local, and so does the exact text "local"; the comparison is
  // case-sensitive.
  EXPECT_TRUE(messages::is_local(local->node_id));
  EXPECT_FALSE(messages::is_local(std::optional<std::string>("Local")));
  EXPECT_TRUE(messages::is_local(std::nullopt));
}

}  // namespace
