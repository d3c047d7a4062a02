/*
 * Runs pair_broker's mint and poll against a local HTTP stub, with the key kept in a scratch
 * directory. SetUp points both at these through environment variables, which a test may set again
 * to make a step fail. Minting posts the code's wire form, the label and the daemon's endpoint id;
 * polling turns the service's answer into a state. Replies are mostly compared as JSON text, so
 * one check covers each field, absent ones included.
 */
#include "hub/server/pair_broker.h"

#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/identity.h"
#include "core/scratch.h"
#include "support/http_stub.h"
#include "proto/record.h"

namespace {

class PairBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QUARN_CONFIG_DIR", root_.path().string());
    env_.set("QUARN_GATE_URL", stub_.url());
  }

  // The id 7 and the label come back in the expected replies and request bodies below; poll uses
  // id 8.
  MintPairCodeReply mint() { return pair_broker::mint(MintPairCode{7, "mintPairCode", "my laptop", "tok"}); }
  PollPairCodeReply poll(std::string code) {
    return pair_broker::poll(PollPairCode{8, "pollPairCode", std::move(code), "tok"});
  }

  scratch::Dir root_;
  scratch::Env env_;
  support::HttpStub stub_;
};

TEST(PairCode, MintedCodeIsThreeGroupsOfUpperCaseHex) {
  std::regex form("[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}");
  std::string a = pair_broker::mint_pair_code();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  // Twelve hex digits allow 2^48 codes, so two uniformly drawn ones practically never coincide.
  EXPECT_NE(a, pair_broker::mint_pair_code());
}

TEST(PairCode, WireFormDropsDashesAndLowerCases) {
  EXPECT_EQ(pair_broker::wire_form("abcd-EF01-2345"), "abcdef012345");
  EXPECT_EQ(pair_broker::wire_form("ABCDEF012345"), "abcdef012345");
}

TEST_F(PairBrokerTest, MintRegistersTheWireFormWithTheDaemonsDialingId) {
  auto r = mint();
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(r.id, 7u);
  EXPECT_FALSE(r.error);
  ASSERT_TRUE(r.code);
  auto reqs = stub_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].line, "POST /v1/pair/promote HTTP/1.1");
  // Loads the key from the same scratch directory that mint used, so its public key must be the
  // one mint sent.
  auto key = identity::load_or_create_quarn_key();
  ASSERT_TRUE(key);
  // Compares exact text. nlohmann::json sorts object keys, so the order written here doesn't
  // matter.
  EXPECT_EQ(reqs[0].body, nlohmann::json({{"appEndpointId", identity::endpoint_text(key->public_key())},
                                          {"code", pair_broker::wire_form(*r.code)},
                                          {"label", "my laptop"}})
                              .dump());
}

TEST_F(PairBrokerTest, MintRefusals) {
  struct Case {
    int status;
    std::string body, error;
  };
  // The detail after the status is a string "reason", or else "error", or else "unknown error". A
  // reason of 5 is no string and is passed over; a body that is empty or an array has neither
  // field.
  const Case cases[] = {
      {409, R"({"reason":"taken"})", "CP promote failed (409): taken"},
      {500, "", "CP promote failed (500): unknown error"},
      {403, R"({"error":"no seat"})", "CP promote failed (403): no seat"},
      {400, R"({"reason":5,"error":"fallback"})", "CP promote failed (400): fallback"},
      {400, R"(["reason"])", "CP promote failed (400): unknown error"},
  };
  for (const auto& c : cases) {
    stub_.reply(c.status, c.body);
    auto r = mint();
    EXPECT_EQ(record::to_json(r), record::to_json(MintPairCodeReply{7, false, std::nullopt, c.error})) << c.body;
  }
}

TEST_F(PairBrokerTest, MintWithoutTheControlPlaneOrTheKey) {
  // Loopback port 1 normally has no listener, so the connection is refused at once.
  env_.set("QUARN_GATE_URL", "http://127.0.0.1:1");
  auto r = mint();
  EXPECT_FALSE(r.ok);
  // Only the start and end are fixed; the text in the parentheses depends on the failure.
  EXPECT_TRUE(r.error->starts_with("can't reach the account service (")) << *r.error;
  EXPECT_TRUE(r.error->ends_with(")"));
  // A file in the way of the root directory.
  env_.set("QUARN_CONFIG_DIR", (root_.path() / "quarn.key").string() + "/x");
  // The temporary stream closes at the end of this statement, leaving a plain file where the
  // config path needs a directory.
  std::ofstream(root_.path() / "quarn.key") << "";
  // The service is still out of reach, so getting the key's error shows that the key is loaded
  // before any request is made.
  r = mint();
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error->starts_with("could not load daemon key: ")) << *r.error;
}

// The wire form is percent-encoded before it enters the query. In the third row an unescaped '&'
// would start a second parameter and '#' would cut the rest off.
TEST_F(PairBrokerTest, PollAsksForTheEscapedWireForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"abcd-EF01-2345", "GET /v1/pair/status?code=abcdef012345 HTTP/1.1"},
      {"ABCDEF012345", "GET /v1/pair/status?code=abcdef012345 HTTP/1.1"},
      {"x&token=y #", "GET /v1/pair/status?code=x%26token%3Dy%20%23 HTTP/1.1"},
  };
  for (const auto& [code, line] : cases) {
    stub_.reply(404, "");
    poll(code);
    // The stub keeps earlier requests, so the latest one is at the back.
    EXPECT_EQ(stub_.requests().back().line, line);
  }
}

TEST_F(PairBrokerTest, PollPassesTheStateOnAndWaitsOtherwise) {
  struct Case {
    int status;
    std::string body;
    PollPairCodeReply want;
  };
  // A state is passed on only from a 200 answer holding an object with "state". The number 3 as
  // nodeEndpointId is dropped without losing "denied", while the 404 row is "waiting" although its
  // body says "redeemed".
  const Case cases[] = {
      {200, R"({"state":"redeemed","nodeEndpointId":"n1","nodeRelayUrl":"https://r","reason":"why"})",
       {8, "redeemed", "n1", "https://r", "why"}},
      {200, R"({"state":"denied","nodeEndpointId":3})", {8, "denied", std::nullopt, std::nullopt, std::nullopt}},
      {200, "{}", {8, "waiting", std::nullopt, std::nullopt, std::nullopt}},
      {200, "[1]", {8, "waiting", std::nullopt, std::nullopt, std::nullopt}},
      {404, R"({"state":"redeemed"})", {8, "waiting", std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    stub_.reply(c.status, c.body);
    EXPECT_EQ(record::to_json(poll("AAAA-BBBB-CCCC")), record::to_json(c.want)) << c.status << " " << c.body;
  }
  // An unreachable service also counts as "waiting", not as an error.
  env_.set("QUARN_GATE_URL", "http://127.0.0.1:1");
  EXPECT_EQ(poll("AAAA-BBBB-CCCC").state, "waiting");
}

}  // namespace
