/*
 * Sends requests through http::perform to a stub server and checks what comes back. Each test
 * gives the stub canned replies per path, builds a request with the fixture's helper, adjusts its
 * options and performs it. A reply with an error status, or a redirect not followed, is still a
 * response; the error side is for exchanges that break off or exceed a cap.
 */
#include "core/http.h"

#include <gtest/gtest.h>

#include "support/http_stub.h"

using Kind = http::Error::Kind;

class HttpTest : public ::testing::Test {
 protected:
  http::Request get(const std::string& path, std::size_t cap = 100) {
    http::Request r;
    r.url = stub_.url() + path;
    r.body_cap = cap;
    return r;
  }
  support::HttpStub stub_;
};

TEST_F(HttpTest, ErrorBodiesAreKeptOrSkipped) {
  stub_.route("/gone", {{404, "the error page"}});
  auto kept = http::perform(get("/gone"));
  ASSERT_TRUE(kept.has_value()) << kept.error().text;
  EXPECT_EQ(kept->status, 404);
  EXPECT_EQ(kept->body, "the error page");

  // The page is 14 bytes against a cap of 4, so a response here shows that a skipped body does not
  // count towards the cap.
  auto request = get("/gone", 4);  // the page would not even fit
  request.skip_error_body = true;
  auto skipped = http::perform(request);
  ASSERT_TRUE(skipped.has_value()) << skipped.error().text;
  EXPECT_EQ(skipped->status, 404);
  EXPECT_EQ(skipped->body, "");
}

TEST_F(HttpTest, FailuresSayWhereTheyHappened) {
  stub_.route("/big", {{200, "12345"}});
  stub_.route("/cut", {{200, "12", {}, 5}});
  stub_.route("/moved", {{301, "", {"Location: /big"}}});
  struct Row {
    std::string path;
    std::size_t cap;
    bool follow;
    std::optional<Kind> kind;  // none: a response
  };
  // The cap is inclusive: five bytes pass a cap of 5 and fail at 4. The last row applies it to the
  // redirect's target.
  const Row rows[] = {
      {"/big", 5, false, std::nullopt},
      {"/big", 4, false, Kind::BodyTooLarge},
      {"/cut", 100, false, Kind::Read},
      {"/moved", 100, false, std::nullopt},  // the redirect itself is the response
      {"/moved", 4, true, Kind::BodyTooLarge},
  };
  for (const auto& row : rows) {
    auto request = get(row.path, row.cap);
    request.follow_redirects = row.follow;
    auto r = http::perform(request);
    EXPECT_EQ(r.has_value(), !row.kind.has_value()) << row.path;
    // A wrong outcome is already reported above; the kinds are compared only when both exist.
    if (!r && row.kind) {
      EXPECT_EQ(r.error().kind, *row.kind) << row.path << ": " << r.error().text;
    }
  }
}

// libcurl keeps every trailer line after a chunked body: trailers without end would grow
// the process by gigabytes before the body's speed floor ended the exchange.
TEST_F(HttpTest, EndlessTrailersEndTheExchangeAtTheirCap) {
  using Reply = support::HttpStub::Reply;
  Reply endless{200, "hello"};
  endless.trailer_lines = Reply::kEndless;
  Reply few{200, "hello"};
  few.trailer_lines = 100;
  stub_.route("/endless", {endless});
  stub_.route("/few", {few});

  auto request = get("/endless");
  // Longer than the ten seconds allowed below, so the window running out cannot pass for the
  // trailer cap.
  request.limits.body_window = std::chrono::seconds(20);
  const auto start = std::chrono::steady_clock::now();
  auto r = http::perform(request);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Read);
  EXPECT_EQ(r.error().text, http::kTrailersTooLarge);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  auto within = http::perform(get("/few"));
  ASSERT_TRUE(within.has_value()) << within.error().text;
  EXPECT_EQ(within->body, "hello");
}
