/*
 * Tests the gate server's JSON client against a local stub HTTP server. The fixture points
 * QUARN_GATE_URL at the stub; a test sets a reply if it needs one, makes the call, then checks the
 * result or the requests the stub recorded. The free functions take their base address from the
 * environment, while the tests of time limits build an Agent with their own limits and pass it
 * full URLs.
 */
#include "core/cp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/scratch.h"
#include "support/http_stub.h"
#include "support/ports.h"

using namespace std::chrono_literals;

namespace {

// Matches a whole header line, so a longer value with the same beginning does not count. The
// second form finds the last header of a head stored without its closing line break.
bool has_header(const std::string& head, std::string_view line) {
  return head.find("\r\n" + std::string(line) + "\r\n") != std::string::npos ||
         head.ends_with("\r\n" + std::string(line));
}

}  // namespace

class CpTest : public ::testing::Test {
 protected:
  // The extra slashes make the request checks cover their removal too: were they kept, the
  // heartbeat's request line would not start with "POST /v1/heartbeat".
  void SetUp() override { env_.set("QUARN_GATE_URL", stub_.url() + "///"); }

  support::HttpStub stub_;
  scratch::Env env_;
};

TEST_F(CpTest, GateUrl) {
  const std::pair<std::optional<std::string>, std::string> rows[] = {
      {std::nullopt, "https://gate.quarn.example"},
      {"", "https://gate.quarn.example"},
      {"\xff", "https://gate.quarn.example"},
      {"http://127.0.0.1:9///", "http://127.0.0.1:9"},
      {"///", ""},
      {" http://x/ ", " http://x/ "},
  };
  for (const auto& [value, url] : rows) {
    // The fixture has already set the variable, so the row without a value has to unset it
    // explicitly.
    scratch::Env env;
    if (value) env.set("QUARN_GATE_URL", *value);
    else env.unset("QUARN_GATE_URL");
    EXPECT_EQ(cp::gate_url(), url) << value.value_or("<unset>");
  }
}

TEST_F(CpTest, HeartbeatBodyIsSortedAndCompact) {
  stub_.reply(200, R"({"ok":true})");
  auto r = cp::heartbeat("ab12", "0.8.5", "linux", "x86_64", cp::LiveCounts{3, 1}, 12, "tok");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, nlohmann::json::parse(R"({"ok":true})"));
  auto none = cp::heartbeat("ab12", "0.8.5", "linux", "x86_64", std::nullopt, std::nullopt, "tok");
  ASSERT_TRUE(none.has_value()) << none.error();

  const auto reqs = stub_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].head.starts_with("POST /v1/heartbeat HTTP/1.1\r\n")) << reqs[0].head;
  EXPECT_TRUE(has_header(reqs[0].head, "Content-Type: application/json")) << reqs[0].head;
  EXPECT_TRUE(has_header(reqs[0].head, "Authorization: Bearer tok")) << reqs[0].head;
  // Compared byte for byte, so key order and spacing count. LiveCounts{3, 1} shows up as 3
  // sessions and 1 wing.
  EXPECT_EQ(reqs[0].body,
            R"({"arch":"x86_64","daemonUptimeSecs":12,"endpointId":"ab12","os":"linux","sessions":3,"version":"0.8.5","wings":1})");
  // Absent counts and uptime are sent as null; their keys are not left out.
  EXPECT_EQ(reqs[1].body,
            R"({"arch":"x86_64","daemonUptimeSecs":null,"endpointId":"ab12","os":"linux","sessions":null,"version":"0.8.5","wings":null})");
}

TEST_F(CpTest, AuthorizationHeader) {
  // The three calls differ in their token: none, an empty one and a real one.
  ASSERT_TRUE(cp::post_json("/v1/auth/otp/request", {{"email", "a@example.com"}}, std::nullopt).has_value());
  ASSERT_TRUE(cp::get_json("/v1/pair/status?code=" + cp::percent_encode("ab c"), "").has_value());
  ASSERT_TRUE(cp::get_json("/v1/pair/status?code=x", "secret-token").has_value());
  const auto reqs = stub_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].head.find("Authorization"), std::string::npos) << reqs[0].head;
  EXPECT_TRUE(reqs[1].head.starts_with("GET /v1/pair/status?code=ab%20c HTTP/1.1\r\n")) << reqs[1].head;
  // An empty token differs from none: the header is still sent. The search stops at "Bearer", so
  // it does not depend on what follows the word.
  EXPECT_NE(reqs[1].head.find("\r\nAuthorization: Bearer"), std::string::npos) << reqs[1].head;
  EXPECT_EQ(reqs[1].head.find("Content-Type"), std::string::npos) << reqs[1].head;
  EXPECT_TRUE(has_header(reqs[2].head, "Authorization: Bearer secret-token")) << reqs[2].head;
}

// CR and LF would end the Authorization header and add lines of the token's choosing.
TEST_F(CpTest, TokenWithAControlCharacterIsNeverSent) {
  // The third token holds a NUL, so its length of 5 is given; built from the bare literal it would
  // end after "tok".
  const std::string tokens[] = {"tok\r\nX-Injected: 1", "tok\nX-Injected: 1", std::string("tok\0x", 5), "tok\x7f"};
  for (const auto& token : tokens) {
    auto got = cp::get_json("/v1/pair/status?code=x", token);
    ASSERT_FALSE(got.has_value()) << token;
    EXPECT_EQ(got.error(), cp::kBadToken);
    auto posted = cp::post_json("/v1/revoke", nlohmann::json::object(), token);
    ASSERT_FALSE(posted.has_value()) << token;
    EXPECT_EQ(posted.error(), cp::kBadToken);
  }
  // The refusal comes before any request leaves, for GET and POST alike.
  EXPECT_TRUE(stub_.requests().empty());
  // Bytes above 0x7f and spaces are not control characters, so this token passes and accounts for
  // the one recorded request.
  ASSERT_TRUE(cp::post_json("/v1/revoke", nlohmann::json::object(), "tok-\u00e9 ok").has_value());
  EXPECT_EQ(stub_.requests().size(), 1u);
}

TEST_F(CpTest, EveryStatusIsAResponse) {
  struct Row {
    int status;
    std::string body;
    nlohmann::json parsed;
  };
  // A failure status is still a result, not an error. A body that is not JSON from end to end
  // parses to null, even when it begins well as in {"a":1} x, while trailing white space is
  // accepted.
  const Row rows[] = {
      {401, R"({"error":"unauthorized"})", {{"error", "unauthorized"}}},
      {500, R"({"error":"boom"} )", {{"error", "boom"}}},
      {200, "not json", nullptr},
      {200, R"({"a":1} x)", nullptr},
      {204, "", nullptr},
  };
  for (const Row& row : rows) {
    stub_.reply(row.status, row.body);
    auto r = cp::post_json("/v1/revoke", nlohmann::json::object(), "t");
    ASSERT_TRUE(r.has_value()) << row.body << ": " << r.error();
    EXPECT_EQ(r->status, row.status);
    EXPECT_EQ(r->body, row.parsed) << row.body;
  }
}

TEST_F(CpTest, BodyLimitAndEncoding) {
  // Two quotes and kMaxBody - 2 letters make exactly kMaxBody bytes, so the limit itself is still
  // allowed.
  std::string json = "\"" + std::string(cp::kMaxBody - 2, 'a') + "\"";
  stub_.reply(200, json);
  auto at_cap = cp::get_json("/big", "t");
  ASSERT_TRUE(at_cap.has_value()) << at_cap.error();
  EXPECT_EQ(at_cap->body.get_ref<const std::string&>().size(), cp::kMaxBody - 2);

  // One space more keeps the JSON valid, so only the size, 10485761 bytes, can cause the failure.
  stub_.reply(200, json + " ");
  auto over = cp::get_json("/big", "t");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "response body exceeds 10485760 bytes");

  // Invalid UTF-8 is an error of its own, unlike a body that is merely not JSON, which gives null.
  stub_.reply(200, "\"\xff\"");
  auto bad = cp::get_json("/bad", "t");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "response body is not valid UTF-8");
}

TEST_F(CpTest, SilentServerHitsTheResponseHeadLimit) {
  stub_.stall();
  // The second limit, 200 ms for the head, is the one that must act; ending in under 10 s shows
  // that the first one did not decide.
  cp::Agent agent(cp::Limits{10s, 200ms});
  const auto start = std::chrono::steady_clock::now();
  auto r = agent.get(stub_.url() + "/v1/pair/status?code=x", "t");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "timed out waiting for the response head");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A server that starts to answer and then stalls or crawls holds no call past its limit:
// the head limit covers the whole head, the body has a speed floor, the exchange a total.
TEST_F(CpTest, StalledOrCrawlingServerEndsWithinItsLimit) {
  using Pace = support::HttpStub::Reply::Pace;
  struct Case {
    const char* name;
    support::HttpStub::Reply reply;
    cp::Limits limits;
    std::string error;  // "" when it only has to fail
  };
  const std::string body(4096, 'x');
  // In each row one limit is short enough to act first. The first two give the head 700 ms; the
  // third allows it 5 s but wants 1024 body bytes in each 1 s window; the last lowers that floor
  // to 8 bytes, so the total of 1.5 s has to end the exchange.
  const Case cases[] = {
      {"status line, then nothing", {200, body, {}, -1, Pace::StatusThenStall}, {10s, 700ms, 1024, 30s, 60s},
       "timed out waiting for the response head"},
      {"head trickled", {200, body, {}, -1, Pace::TrickleHead, 50ms}, {10s, 700ms, 1024, 30s, 60s},
       "timed out waiting for the response head"},
      {"body trickled", {200, body, {}, -1, Pace::TrickleBody, 50ms}, {10s, 5s, 1024, 1s, 60s},
       "timed out reading the response body: under 1024 bytes in 1 s"},
      {"body over the floor, past the total", {200, body, {}, -1, Pace::TrickleBody, 20ms}, {10s, 5s, 8, 1s, 1500ms},
       ""},
  };
  for (const auto& c : cases) {
    // Each case gets its own stub, so a reply still stalling in one cannot disturb the next.
    support::HttpStub stub;
    stub.route("/v1/x", {c.reply});
    cp::Agent agent(c.limits);
    const auto start = std::chrono::steady_clock::now();
    auto r = agent.get(stub.url() + "/v1/x", "t");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    // Well below the 30 s and 60 s limits, so a pass means the short limit ended the call.
    EXPECT_LT(took, 5s) << c.name;
  }
}

TEST_F(CpTest, ConnectFailureIsAnError) {
  const int port = support::free_tcp_port();  // nothing listens there
  env_.set("QUARN_GATE_URL", "http://127.0.0.1:" + std::to_string(port));
  auto r = cp::get_json("/x", "t");
  ASSERT_FALSE(r.has_value());
  // Only the address is looked for, which leaves the rest of the wording free.
  EXPECT_NE(r.error().find("127.0.0.1"), std::string::npos) << r.error();
}

TEST_F(CpTest, PercentEncodingKeepsOnlyUnreserved) {
  // Encoding works on bytes, with upper-case digits: é is c3 a9 and becomes "%C3%A9". A percent
  // sign turns into "%25", so encoding a text twice changes it again.
  const std::pair<std::string, std::string> rows[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b&c=d/e?f#g", "a%20b%26c%3Dd%2Fe%3Ff%23g"},
      {"\xc3\xa9+%", "%C3%A9%2B%25"},
      {"", ""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(cp::percent_encode(in), out) << in;
}
