/*
 * Checks the node's side of its account service: pure helpers that clean input, word errors, sign
 * proofs and judge replies run over tables of rows, while heartbeats and logout run against a
 * loopback HTTP stub. The fixture points the code at a private directory and at the stub through
 * environment variables. A stub test usually writes config and key first, then scripts the reply,
 * makes the call, and compares the requests, the stderr text and the config file left on disk. The
 * loop tests at the end run the heartbeat on its own thread and stop it through a stop token.
 */
#include "node/account.h"

#include <sys/stat.h>

#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/identity.h"
#include "core/scratch.h"
#include "node/service_config.h"
#include "proto/codec.h"
#include "support/http_stub.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

TEST(AccountTest, CodeDigitsKeepOnlyAsciiDigits) {
  // The literal with \xa4 is split in two because a hex escape takes in every hex digit that
  // follows it, so an unsplit 4 would become part of the escape. The number of digits is not
  // judged here: seven come back as seven, and empty input as empty.
  const std::pair<std::string, std::string> rows[] = {
      {"093-532", "093532"},
      {" 093 532\n", "093532"},
      {"12a3\xd9\xa4"
       "4",
       "1234"},  // U+0664 is no ASCII digit
      {"", ""},
      {"1234567", "1234567"},
  };
  for (const auto& [typed, want] : rows) EXPECT_EQ(account::code_digits(typed), want) << typed;
}

// The status is 500 in each row, so the wording depends on the body alone. A body that is no
// object, or whose error is empty or not a string, gets the general message. A retryAfter that is
// missing, negative or fractional counts as 60 s. Codes match by exact case, and an unknown code
// is quoted as it came.
TEST(AccountTest, RequestErrorByCode) {
  const std::pair<std::string, std::string> rows[] = {
      {"null", "the account service answered unexpectedly (HTTP 500)"},
      {R"({"error":""})", "the account service answered unexpectedly (HTTP 500)"},
      {R"({"error":7})", "the account service answered unexpectedly (HTTP 500)"},
      {R"(["error"])", "the account service answered unexpectedly (HTTP 500)"},
      {R"({"error":"invalid_proof"})", "this node's identity key didn't match - retry, or report a bug"},
      {R"({"error":"code_expired"})", "that code expired or was used up - run `quarnd login` again"},
      {R"({"error":"rate_limited","retryAfter":17})", "too many attempts - try again in 17s"},
      {R"({"error":"rate_limited"})", "too many attempts - try again in 60s"},
      {R"({"error":"rate_limited","retryAfter":-1})", "too many attempts - try again in 60s"},
      {R"({"error":"rate_limited","retryAfter":1.5})", "too many attempts - try again in 60s"},
      {R"({"error":"invalid_code"})", "the account service answered invalid_code (HTTP 500)"},
      {R"({"error":"Code_Expired"})", "the account service answered Code_Expired (HTTP 500)"},
  };
  for (const auto& [body, want] : rows) EXPECT_EQ(account::request_error(500, json::parse(body)), want) << body;
  EXPECT_EQ(account::unreachable_error("refused"),
            "can't reach the account service (refused) - check connectivity and retry");
}

// Trimming comes before the check for text after the @: in "  a@ " the last space would otherwise
// pass for a domain. A dot in the domain is not required, as "a@b" shows.
TEST(AccountTest, EmailIsTrimmedAndLowerCased) {
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {"  Alice@Example.COM \t", "alice@example.com"},
      {"\xc3\x89lodie@X.fr", "\xc3\x89lodie@x.fr"},  // only ASCII letters change
      {"a@", std::nullopt},
      {"  a@ ", std::nullopt},
      {"alice.example.com", std::nullopt},
      {"a@b", "a@b"},
  };
  for (const auto& [typed, want] : rows) EXPECT_EQ(account::normalize_email(typed), want) << typed;
}

TEST(AccountTest, ProofIsTheUrlSafeSignatureOfTheStatement) {
  scratch::Dir dir;
  auto key = identity::load_or_create_key(dir.path() / "k");
  ASSERT_TRUE(key);
  const std::string id = identity::endpoint_text(key->public_key());
  for (const char* code : {"093532", "000000", "999999"}) {
    const std::string proof = account::verify_proof(*key, "a@b.c", code);
    // An Ed25519 signature has 64 bytes, or 512 bits; at 6 bits a character that takes 86
    // characters (85.3 rounded up) when no padding is added.
    EXPECT_EQ(proof.size(), 86u);
    EXPECT_EQ(proof.find_first_of("+/="), std::string::npos) << proof;
    auto sig = codec::base64url_decode(proof);
    ASSERT_TRUE(sig) << sig.error();
    // The signed text binds email, code and endpoint id together, joined by colons. It is rebuilt
    // here by hand, so any change to its layout in the signing code makes the check below return
    // nonzero.
    const std::string statement = std::string("quarn-cp:otp-verify:a@b.c:") + code + ":" + id;
    EXPECT_EQ(crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(statement.data()),
                                          statement.size(), key->public_key().data()),
              0);
  }
}

// The output lists key names in sorted order and leaves out their values: token comes before ok in
// the input but after it in the result, and 42 does not appear. Quotes, backslashes and newlines
// in a key are escaped. An empty object gives an empty list, while an array or null gives None.
TEST(AccountTest, ReplyKeysInDebugForm) {
  const std::pair<std::string, std::string> rows[] = {
      {R"({"token":42,"ok":true})", R"(Some(["ok", "token"]))"},
      {"{}", "Some([])"},
      {R"({"a\"b":1,"c\\d\n":2})", R"(Some(["a\"b", "c\\d\n"]))"},
      {"[1]", "None"},
      {"null", "None"},
  };
  for (const auto& [body, want] : rows) EXPECT_EQ(account::reply_keys(json::parse(body)), want) << body;
}

// Revoked needs both status 401 and an object whose error is exactly "revoked"; extra keys do no
// harm. The same body under 403 or 200, another case, or a request that failed altogether leaves
// the sign-in alone.
TEST(AccountTest, HeartbeatOutcome) {
  using account::HeartbeatOutcome;
  struct Row {
    std::expected<cp::CpResponse, std::string> result;
    HeartbeatOutcome want;
  };
  const Row rows[] = {
      {cp::CpResponse{401, json::parse(R"({"error":"revoked"})")}, HeartbeatOutcome::Revoked},
      {cp::CpResponse{401, json::parse(R"({"error":"revoked","why":1})")}, HeartbeatOutcome::Revoked},
      {cp::CpResponse{401, json::parse(R"({"error":"expired"})")}, HeartbeatOutcome::NoChange},
      {cp::CpResponse{401, json::parse(R"({"error":"Revoked"})")}, HeartbeatOutcome::NoChange},
      {cp::CpResponse{401, json::parse(R"(["revoked"])")}, HeartbeatOutcome::NoChange},
      {cp::CpResponse{403, json::parse(R"({"error":"revoked"})")}, HeartbeatOutcome::NoChange},
      {cp::CpResponse{200, json::parse(R"({"error":"revoked"})")}, HeartbeatOutcome::NoChange},
      {std::unexpected(std::string("refused")), HeartbeatOutcome::NoChange},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(account::heartbeat_outcome(rows[i].result), rows[i].want) << "row " << i;
  }
}

// A drawn number n becomes 210 + n % 181 seconds: 180 gives 390, and 181 wraps round to 210. The
// remainder is taken before the addition, so the largest 64-bit number does not overflow. Without
// a number the interval is the middle value, 300 s.
TEST(AccountTest, HeartbeatIntervalStaysBetween210And390Seconds) {
  EXPECT_EQ(account::heartbeat_interval(std::nullopt), 300s);
  EXPECT_EQ(account::heartbeat_interval(0), 210s);
  EXPECT_EQ(account::heartbeat_interval(180), 390s);
  EXPECT_EQ(account::heartbeat_interval(181), 210s);
  EXPECT_EQ(account::heartbeat_interval(std::numeric_limits<std::uint64_t>::max()),
            std::chrono::seconds(210 + std::numeric_limits<std::uint64_t>::max() % 181));
  // These draws cannot be predicted, so just the two bounds are checked.
  for (int i = 0; i < 200; ++i) {
    const auto s = account::draw_heartbeat_interval();
    EXPECT_GE(s, 210s);
    EXPECT_LE(s, 390s);
  }
}

// One heartbeat at a time against a loopback control plane, in a private root.
class HeartbeatTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the directory exists and the stub has its URL
  // by the time both go into the environment.
  HeartbeatTest() {
    fs::create_directories(root());
    env_.set("QUARN_CONFIG_DIR", root().string());
    env_.set("QUARN_GATE_URL", stub_.url());
  }
  fs::path root() const { return dir_.path() / "node"; }
  fs::path config() const { return root() / "quarnd.json"; }
  // The temporary stream is closed at the end of the statement, so the full text is in the file
  // before the next call reads it. Earlier content is replaced.
  void write_config(const std::string& text) { std::ofstream(config(), std::ios::binary) << text; }
  std::string read_config() const {
    std::ifstream in(config(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A signed-in node with its key; the key's endpoint id.
  std::string sign_in(const std::string& token = "tok-1") {
    // The token is pasted into the JSON unescaped, so callers must pass one without quotes or
    // backslashes. The key is created on the first call and loaded again on later ones.
    write_config(R"({"relay":"https://r.test","token":")" + token + R"(","accountEmail":"a@b.c"})");
    return identity::endpoint_text(identity::load_or_create_key(root() / "quarnd.key")->public_key());
  }
  template <class F>
  static bool poll_until(F done) {
    // The limit makes a condition that is never met return false rather than hang the test run.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  scratch::Dir dir_;
  scratch::Env env_;
  support::HttpStub stub_;
};

// Nothing to report is a success, not an error: first there is no config at all, then a token
// without a key. The heartbeat must not create the missing key by itself.
TEST_F(HeartbeatTest, WithoutTokenOrKeyNothingIsSent) {
  EXPECT_TRUE(account::send_heartbeat());
  write_config(R"({"token":"tok-1"})");
  EXPECT_TRUE(account::send_heartbeat());
  EXPECT_FALSE(fs::exists(root() / "quarnd.key"));
  EXPECT_TRUE(stub_.requests().empty());
}

TEST_F(HeartbeatTest, ReportsPresenceWithTheBearerToken) {
  const std::string id = sign_in();
  stub_.reply(200, "{}");
  ASSERT_TRUE(account::send_heartbeat());
  auto reqs = stub_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].line.starts_with("POST /v1/heartbeat ")) << reqs[0].line;
  EXPECT_NE(reqs[0].head.find("\r\nAuthorization: Bearer tok-1\r\n"), std::string::npos) << reqs[0].head;
  // No session registry in this process: sessions and wings are null.
  const auto uptime = json::parse(reqs[0].body).at("daemonUptimeSecs");
  ASSERT_TRUE(uptime.is_number_unsigned()) << reqs[0].body;
  // The uptime varies from run to run, so it is taken from the body and put back into the expected
  // text; the rest must match byte for byte. Arch, os and version are literals here and have to
  // change along with the build.
  EXPECT_EQ(reqs[0].body, R"({"arch":"x86_64","daemonUptimeSecs":)" + uptime.dump() + R"(,"endpointId":")" + id +
                              R"(","os":"linux","sessions":null,"version":"0.8.5","wings":null})");
}

TEST_F(HeartbeatTest, RevocationDropsTheCredential) {
  struct Row {
    int status;
    std::string body;
    bool dropped;
  };
  const Row rows[] = {
      {401, R"({"error":"revoked"})", true},
      {401, R"({"error":"expired"})", false},
      {403, R"({"error":"revoked"})", false},
      {200, R"({"error":"revoked"})", false},
      {401, "revoked", false},
  };
  for (const auto& r : rows) {
    // Each row signs in afresh, because a row that drops the credential leaves a config without a
    // token.
    sign_in();
    const std::string before = read_config();
    stub_.reply(r.status, r.body);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(account::send_heartbeat()) << r.status << r.body;
    const std::string err = testing::internal::GetCapturedStderr();
    if (r.dropped) {
      EXPECT_EQ(err,
                "quarnd: this node was revoked from its account - credential dropped (run `quarnd login` to "
                "re-register)\n");
      auto cfg = ServiceConfig::load();
      ASSERT_TRUE(cfg);
      EXPECT_EQ(cfg->token, std::nullopt);
      EXPECT_EQ(cfg->account_email, std::nullopt);
      // Only the account's fields go: the relay setting outlives the rewrite, and the new file can
      // be read and written by its owner alone.
      EXPECT_EQ(cfg->relay, "https://r.test");
      EXPECT_EQ(fs::status(config()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    } else {
      EXPECT_EQ(err, "") << r.status << r.body;
      EXPECT_EQ(read_config(), before) << r.status << r.body;
    }
  }
}

// A reply nested a million deep reads as no JSON: printing it must not overflow the stack
// before the credential is dropped.
TEST_F(HeartbeatTest, LogoutSurvivesADeeplyNestedReply) {
  sign_in();
  constexpr std::size_t kDepth = 1'000'000;
  stub_.reply(500, std::string(kDepth, '[') + std::string(kDepth, ']'));
  testing::internal::CaptureStderr();
  auto r = account::logout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(err,
            "quarnd: revoke answered 500 (null) - signing out locally anyway\n"
            "quarnd: signed out (node identity kept - `quarnd login` re-uses this device slot)\n");
  // Signing out locally does not hang on the service's answer: after a 500 the token is gone all
  // the same.
  auto cfg = ServiceConfig::load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->token, std::nullopt);
}

TEST_F(HeartbeatTest, UnreachableControlPlaneChangesNothing) {
  sign_in();
  const std::string before = read_config();
  env_.set("QUARN_GATE_URL", "http://127.0.0.1:1");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(account::send_heartbeat());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_config(), before);
}

TEST_F(HeartbeatTest, ASignInDuringASlowRevocationIsKept) {
  sign_in("old");
  stub_.route("/v1/heartbeat", {{401, R"({"error":"revoked"})"}});
  // The hold is set before the thread starts, so the reply cannot get out before the new config is
  // written.
  stub_.hold();
  std::expected<void, std::string> result;
  std::thread tick([&] { result = account::send_heartbeat(); });
  // The result is kept and asserted only after the join: a failed ASSERT returns at once, and
  // destroying a std::thread that is still joinable ends the process.
  const bool sent = poll_until([&] { return !stub_.requests().empty(); });
  // The user signs in again while the revoked reply of the old token is on its way.
  write_config(R"({"token":"newer","accountEmail":"new@b.c"})");
  stub_.release();
  tick.join();
  ASSERT_TRUE(sent);
  EXPECT_TRUE(result);
  // The revocation belongs to the token that was sent, "old", so a config that now holds another
  // token must stay as it is, to the byte.
  EXPECT_EQ(read_config(), R"({"token":"newer","accountEmail":"new@b.c"})");
  EXPECT_NE(stub_.requests()[0].head.find("Bearer old\r\n"), std::string::npos);
}

TEST_F(HeartbeatTest, FailedSaveIsTheTicksFailure) {
  sign_in();
  stub_.reply(401, R"({"error":"revoked"})");
  fs::create_directories(root() / "quarnd.tmp");  // in the way of the atomic replace
  testing::internal::CaptureStderr();
  auto r = account::send_heartbeat();
  testing::internal::GetCapturedStderr();
  // The failed write is handed back as an error, and the old config, token included, is still in
  // place.
  EXPECT_FALSE(r);
  EXPECT_NE(read_config().find("tok-1"), std::string::npos);
}

TEST_F(HeartbeatTest, TicksFollowTheInjectedInterval) {
  sign_in();
  stub_.reply(200, "{}");
  // A plain int is enough: the heartbeat thread alone writes it, and it is read after the block's
  // end has joined that thread.
  int draws = 0;
  {
    std::jthread ticks([&](std::stop_token stop) {
      account::run_heartbeat(
          [&] {
            ++draws;
            return 5ms;
          },
          stop);
    });
    EXPECT_TRUE(poll_until([&] { return stub_.requests().size() >= 3; }));
  }
  // Three requests need at least three draws, since the loop draws an interval and waits it out
  // before it sends.
  EXPECT_GE(draws, 3);
  // A long interval is cut short by the stop request and sends nothing.
  const std::size_t sent = stub_.requests().size();
  const auto started = std::chrono::steady_clock::now();
  {
    // The jthread is destroyed right away, which requests the stop and joins; without an early
    // wake-up this would block for the full hour.
    std::jthread ticks([&](std::stop_token stop) { account::run_heartbeat([] { return 1h; }, stop); });
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(stub_.requests().size(), sent);
}

// A control plane that sends its status line and then stalls holds one tick only as long
// as the head limit (15 s): the thread goes on to its next tick.
TEST_F(HeartbeatTest, StalledControlPlaneEndsOnlyThatTick) {
  sign_in();
  using Pace = support::HttpStub::Reply::Pace;
  // The replies are used in order: the first request meets the stall, the second gets a normal
  // answer.
  stub_.route("/v1/heartbeat", {{200, "{}", {}, -1, Pace::StatusThenStall}, {200, "{}"}});
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration second_at{};
  {
    std::jthread ticks([&](std::stop_token stop) { account::run_heartbeat([] { return 5ms; }, stop); });
    // The loop has its own 25 s limit because poll_until gives up after 10 s, before the stalled
    // tick can end.
    const auto deadline = started + 25s;
    while (stub_.requests().size() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    // Taken before the block ends, so that the time to stop and join the thread does not count.
    second_at = std::chrono::steady_clock::now() - started;
  }
  ASSERT_GE(stub_.requests().size(), 2u);
  // The lower bound shows that the stall really held the first tick up to about the 15 s limit;
  // the upper one leaves 5 s of slack for a slow machine.
  EXPECT_GE(second_at, 14s);
  EXPECT_LT(second_at, 20s);
}

}  // namespace
