/*
 * Tests how the updater decides between staging a release, restarting into it and reporting a
 * failure. The fixture replaces the session count, the session hold, the exec and the clock with
 * hooks over plain members, while releases come from the base fixture's stub HTTP server. A
 * typical test publishes a release, sets those members, runs a check and compares the outcome, the
 * stderr text and the executable's content. Checks on one Updater depend on the earlier ones,
 * because a staged release and the time it was first staged are kept between them.
 */
#include "update/auto_update.h"

#include <gtest/gtest.h>

#include <deque>

#include "update/release_fixture.h"

using namespace std::chrono_literals;

// The hooks read the members at each call, so a test can change live_, now_ or the errors between
// checks. Tests that replace a hook itself do so before they build the Updater from hooks_.
class AutoUpdateTest : public ReleaseFixture {
 protected:
  AutoUpdateTest() {
    hooks_.live_sessions = [this] { return count(); };
    hooks_.hold_sessions = [this](bool even_if_live) {
      auto n = count();
      // "hold" means the hold was taken: no session was live, or even_if_live forced it. With 3
      // live and no force the event is "count", and a failed count leaves no event at all.
      if (n) events_.push_back(*n == 0 || even_if_live ? "hold" : "count");
      return n;
    };
    hooks_.release_sessions = [this] { events_.push_back("release"); };
    hooks_.resolve_exe = [this] { return std::expected<std::filesystem::path, std::string>(exe_); };
    hooks_.reexec = [this]() -> std::expected<void, std::string> {
      // A real exec doesn't return on success, but this one does, so the updater's code after it
      // runs too. That is why successful rows below also expect "release" after "exec".
      ++reexecs_;
      events_.push_back("exec");
      if (reexec_error_) return std::unexpected(*reexec_error_);
      return {};
    };
    hooks_.now = [this] { return now_; };
  }

  std::expected<std::uint32_t, std::string> count() {
    // live_sessions and hold_sessions both end here, so they draw on one queue in call order. When
    // it is empty, live_error_ wins over live_.
    ++counts_;
    if (!next_counts_.empty()) {
      auto next = next_counts_.front();
      next_counts_.pop_front();
      return next;
    }
    if (live_error_) return std::unexpected(*live_error_);
    return live_;
  }

  struct Result {
    auto_update::Outcome outcome;
    std::string err;
  };
  Result check(auto_update::Updater& u) {
    testing::internal::CaptureStderr();
    auto outcome = u.check();
    return {outcome, testing::internal::GetCapturedStderr()};
  }

  auto_update::Hooks hooks_;
  std::uint32_t live_ = 0;
  std::optional<std::string> live_error_;
  // Answers of the next counts of live sessions, ahead of live_.
  std::deque<std::expected<std::uint32_t, std::string>> next_counts_;
  int counts_ = 0;
  std::optional<std::string> reexec_error_;
  int reexecs_ = 0;
  // The hold and release of sessions and the execs, in order ("count" for a count
  // with the hold that took none).
  std::vector<std::string> events_;
  auto_update::Clock::time_point now_{1000h};
};

TEST_F(AutoUpdateTest, NothingNewerEmptiesTheSlotQuietly) {
  auto_update::Updater u(hooks_);
  live_ = 2;
  publish("0.9.0", release("new"));
  EXPECT_EQ(check(u).outcome, auto_update::Outcome::Staged);
  ASSERT_TRUE(u.staged().has_value());

  for (const auto& version : {std::optional<std::string>("0.8.5"), std::optional<std::string>()}) {
    publish(version, release("new"));
    auto r = check(u);
    EXPECT_EQ(r.outcome, auto_update::Outcome::NothingNewer);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(u.staged().has_value());
  }
  // A higher version published for macos counts as nothing newer too: the version alone does not
  // decide.
  publish("0.9.0", release("new"), "macos");
  EXPECT_EQ(check(u).outcome, auto_update::Outcome::NothingNewer);
  EXPECT_EQ(reexecs_, 0);
}

TEST_F(AutoUpdateTest, LiveSessionsDeferTheRestartForADay) {
  auto_update::Updater u(hooks_);
  live_ = 2;
  publish("0.9.0", release("new build"));
  auto first = check(u);
  EXPECT_EQ(first.outcome, auto_update::Outcome::Staged);
  EXPECT_EQ(first.err, "quarnd: auto-update: release 0.9.0 staged at " + exe_.string() +
                           " - deferring restart (2 live session(s), deferred 0s)\n");
  EXPECT_EQ(exe_content(), "new build");

  now_ += 3600s;
  auto later = check(u);
  EXPECT_EQ(later.outcome, auto_update::Outcome::Staged);
  EXPECT_TRUE(later.err.ends_with("(2 live session(s), deferred 3600s)\n")) << later.err;

  // A newer release starts the wait again.
  publish("0.9.1", release("newer build"));
  // The clock moves before the check that stages 0.9.1, yet that check reports 0 s, as the wait
  // starts there. Had the wait of 0.9.0 gone on, it would read 83,600 s.
  now_ += 80'000s;
  EXPECT_TRUE(check(u).err.ends_with("(2 live session(s), deferred 0s)\n"));
  EXPECT_EQ(u.staged()->version, "0.9.1");

  // One second short of the 86,400 s limit still defers; the next second reaches it, and the limit
  // itself counts as overdue, even with both sessions live.
  now_ += 86'399s;
  EXPECT_EQ(check(u).outcome, auto_update::Outcome::Staged);
  now_ += 1s;
  auto overdue = check(u);
  EXPECT_EQ(overdue.outcome, auto_update::Outcome::Reexeced);
  EXPECT_EQ(overdue.err,
            "quarnd: auto-update: release 0.9.1 deferred 86400s (>= 86400s max) with 2 live session(s) - re-exec'ing "
            "anyway\n");
  EXPECT_EQ(reexecs_, 1);
  EXPECT_EQ(exe_content(), "newer build");
}

TEST_F(AutoUpdateTest, IdleDaemonReexecsAtOnce) {
  auto_update::Updater u(hooks_);
  live_ = 1;
  publish("0.9.0", release("new build"));
  EXPECT_EQ(check(u).outcome, auto_update::Outcome::Staged);
  live_ = 0;
  now_ += 60s;
  auto idle = check(u);
  EXPECT_EQ(idle.outcome, auto_update::Outcome::Reexeced);
  EXPECT_EQ(idle.err, "quarnd: auto-update: idle - re-exec into release 0.9.0 (was 0.8.5)\n");

  // The fake exec returned, so the same Updater can be checked again, this time with a failing
  // exec. The release must stay staged afterwards.
  reexec_error_ = "re-exec failed: No such file or directory (os error 2)";
  auto failed = check(u);
  EXPECT_EQ(failed.outcome, auto_update::Outcome::Failed);
  EXPECT_EQ(failed.err,
            "quarnd: auto-update: idle - re-exec into release 0.9.0 (was 0.8.5)\n"
            "quarnd: auto-update: re-exec failed: No such file or directory (os error 2) (next check in 1h)\n");
  EXPECT_EQ(u.staged()->version, "0.9.0");
}

// The idle count precedes the download; sessions started during it are counted again
// before the re-exec, which would end them.
TEST_F(AutoUpdateTest, SessionsStartedDuringTheDownloadAreCountedBeforeTheReexec) {
  using Count = std::expected<std::uint32_t, std::string>;
  const std::string staged = "quarnd: auto-update: release 0.9.0 staged at " + exe_.string() + " - deferring restart ";
  const std::string idle = "quarnd: auto-update: idle - re-exec into release 0.9.0 (was 0.8.5)\n";
  struct Row {
    std::vector<Count> counts;
    auto_update::Outcome outcome;
    std::string err;
    // How many answers count() gave: 2 when the first found no session and a recount came before
    // the re-exec, 1 when sessions already deferred it.
    int counted;
  };
  const Row rows[] = {
      {{0u, 0u}, auto_update::Outcome::Reexeced, idle, 2},
      {{0u, 1u}, auto_update::Outcome::Staged, staged + "(1 live session(s), deferred 0s)\n", 2},
      {{0u, std::unexpected(std::string("read reply: Connection reset by peer (os error 104)"))},
       auto_update::Outcome::Failed,
       "quarnd: auto-update: read reply: Connection reset by peer (os error 104) (next check in 1h)\n", 2},
      // Sessions counted before the download are not counted again.
      {{3u}, auto_update::Outcome::Staged, staged + "(3 live session(s), deferred 0s)\n", 1},
  };
  publish("0.9.0", release("new build"));
  for (const auto& row : rows) {
    auto_update::Updater u(hooks_);
    // The first answer goes to the count before the download, the second to the hold that follows
    // it.
    next_counts_.assign(row.counts.begin(), row.counts.end());
    counts_ = 0;
    const int reexecs = reexecs_;
    auto r = check(u);
    EXPECT_EQ(r.outcome, row.outcome) << row.err;
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(counts_, row.counted) << row.err;
    EXPECT_EQ(reexecs_ - reexecs, row.outcome == auto_update::Outcome::Reexeced ? 1 : 0) << row.err;
    // The release stays staged from its first install on, whatever the recount says.
    ASSERT_TRUE(u.staged().has_value()) << row.err;
    EXPECT_EQ(u.staged()->first_staged, now_);
  }

  // The day's limit holds with the sessions of the recount as with those counted first.
  auto_update::Updater u(hooks_);
  live_ = 2;
  ASSERT_EQ(check(u).outcome, auto_update::Outcome::Staged);
  now_ += 86'400s;
  // The first count sees an idle daemon and the recount finds 1 session. As 86,400 s have passed,
  // the re-exec goes ahead all the same, and the message names the 1 of the recount, not the 2 in
  // live_.
  next_counts_ = {0u, 1u};
  auto overdue = check(u);
  EXPECT_EQ(overdue.outcome, auto_update::Outcome::Reexeced);
  EXPECT_EQ(overdue.err,
            "quarnd: auto-update: release 0.9.0 deferred 86400s (>= 86400s max) with 1 live session(s) - re-exec'ing "
            "anyway\n");
}

// A re-exec decided on a count admits no new session until the exec, which a forced one
// follows only once the live sessions ended; a failed exec lets sessions start again.
TEST_F(AutoUpdateTest, ReexecHoldsNewSessionsBackUntilTheExec) {
  using Count = std::expected<std::uint32_t, std::string>;
  struct Row {
    std::vector<Count> counts;
    std::chrono::seconds deferred;
    bool exec_fails;
    auto_update::Outcome outcome;
    std::vector<std::string> events;
  };
  const Row rows[] = {
      {{0u, 0u}, 0s, false, auto_update::Outcome::Reexeced, {"hold", "exec", "release"}},
      {{0u, 0u}, 0s, true, auto_update::Outcome::Failed, {"hold", "exec", "release"}},
      // Started during the download: counted with a hold that takes none.
      {{0u, 2u}, 0s, false, auto_update::Outcome::Staged, {"count"}},
      {{0u, std::unexpected(std::string("gone"))}, 0s, false, auto_update::Outcome::Failed, {}},
      {{2u}, 0s, false, auto_update::Outcome::Staged, {}},
      {{2u, 2u}, 86'400s, false, auto_update::Outcome::Reexeced, {"hold", "exec", "release"}},
      {{2u, 2u}, 86'400s, true, auto_update::Outcome::Failed, {"hold", "exec", "release"}},
      {{2u, 0u}, 86'400s, false, auto_update::Outcome::Reexeced, {"hold", "exec", "release"}},
  };
  publish("0.9.0", release("new build"));
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.events));
    auto_update::Updater u(hooks_);
    // With the queue empty, this check sees 2 live sessions and defers, so every row starts from a
    // staged release. The row's answers are queued after it, or it would use them up.
    live_ = 2;
    ASSERT_EQ(check(u).outcome, auto_update::Outcome::Staged);
    now_ += row.deferred;
    next_counts_.assign(row.counts.begin(), row.counts.end());
    events_.clear();
    if (row.exec_fails) reexec_error_ = "re-exec failed: Exec format error (os error 8)";
    EXPECT_EQ(check(u).outcome, row.outcome);
    EXPECT_EQ(events_, row.events);
    reexec_error_.reset();
  }
}

TEST_F(AutoUpdateTest, FailuresArePrintedAndChangeNothing) {
  auto_update::Updater u(hooks_);
  publish("0.9.0", release("new build"));
  // The count comes before the download, so this failure must leave the server's download count at
  // 0.
  live_error_ = "could not connect to the daemon";
  auto no_daemon = check(u);
  EXPECT_EQ(no_daemon.outcome, auto_update::Outcome::Failed);
  EXPECT_EQ(no_daemon.err, "quarnd: auto-update: could not connect to the daemon (next check in 1h)\n");
  EXPECT_EQ(downloads(), 0u);
  live_error_.reset();

  // A manifest digest of 64 zeros doesn't match the archive, so the check fails before anything is
  // staged or the executable replaced.
  publish("0.9.0", release("new build"), "linux", std::nullopt, std::string(64, '0'));
  auto bad = check(u);
  EXPECT_EQ(bad.outcome, auto_update::Outcome::Failed);
  EXPECT_TRUE(bad.err.starts_with("quarnd: auto-update: quarnd.tar.gz: sha256 mismatch - manifest 000000000000")) << bad.err;
  EXPECT_FALSE(u.staged().has_value());

  stub_.route("/releases/latest.json", {{200, "{\"artifacts\":null}", {}}});
  // Column 17 is the last letter of null: the brace is column 1, "artifacts" with its quotes 2 to
  // 12, the colon 13 and null 14 to 17.
  EXPECT_EQ(check(u).err,
            "quarnd: auto-update: invalid latest.json: invalid type: null, expected a sequence at line 1 column 17 "
            "(next check in 1h)\n");
  EXPECT_EQ(exe_content(), "old build");
  EXPECT_EQ(reexecs_, 0);
}

TEST_F(AutoUpdateTest, LoopWaitsBeforeItsFirstCheckAndBetweenChecks) {
  struct Stop {};
  std::vector<std::chrono::seconds> sleeps;
  // The test leaves loop() by an exception thrown from the third sleep. The order is sleep 30 s,
  // check, sleep 3600 s, check, sleep.
  hooks_.sleep = [&](std::chrono::seconds d) {
    sleeps.push_back(d);
    if (sleeps.size() == 3) throw Stop{};
  };
  publish("0.8.5", release("same"));
  auto_update::Updater u(hooks_);
  EXPECT_THROW(u.loop(), Stop);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{30s, 3600s, 3600s}));
  EXPECT_EQ(stub_.requests().size(), 2u);
}

// A stalled release server fails one check within the limits; the next check goes on.
TEST_F(AutoUpdateTest, StalledServerFailsOneCheckAndTheNextGoesOn) {
  using Pace = support::HttpStub::Reply::Pace;
  hooks_.net.response_head = 700ms;
  hooks_.net.body_window = 1s;
  auto_update::Updater u(hooks_);
  const std::string url = stub_.url() + "/releases/latest.json";
  // A valid manifest with 4096 spaces after it, which JSON allows, so the body is long and the
  // pace alone makes the check fail.
  const std::string padded = R"({"version":"0.9.0","artifacts":[]})" + std::string(4096, ' ');
  const support::HttpStub::Reply stalls[] = {{200, padded, {}, -1, Pace::StatusThenStall},
                                             {200, padded, {}, -1, Pace::TrickleBody, 50ms}};
  for (const auto& stall : stalls) {
    stub_.route("/releases/latest.json", {stall});
    const auto start = std::chrono::steady_clock::now();
    auto r = check(u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(r.outcome, auto_update::Outcome::Failed);
    EXPECT_TRUE(r.err.starts_with("quarnd: auto-update: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with(" (next check in 1h)\n")) << r.err;
  }
  publish("0.9.0", release("new build"));
  EXPECT_EQ(check(u).outcome, auto_update::Outcome::Reexeced);
  EXPECT_EQ(exe_content(), "new build");
}

// Whatever escapes a check, a failed allocation included, is that check's failure: the
// loop sleeps and checks again.
TEST_F(AutoUpdateTest, LoopOutlivesAFailedAllocation) {
  struct Stop {};
  int sleeps = 0;
  hooks_.sleep = [&](std::chrono::seconds) {
    if (++sleeps == 3) throw Stop{};
  };
  int calls = 0;
  hooks_.live_sessions = [&]() -> std::expected<std::uint32_t, std::string> {
    // Thrown, not returned as an error, so it tests that exceptions are caught. The second call
    // reports 1 session, so that check stages the release and defers.
    if (++calls == 1) throw std::bad_alloc();
    return 1;
  };
  publish("0.9.0", release("new build"));
  auto_update::Updater u(hooks_);
  testing::internal::CaptureStderr();
  EXPECT_THROW(u.loop(), Stop);
  const std::string err = testing::internal::GetCapturedStderr();
  // Just the start is compared, as the second check adds its own line about the deferral.
  EXPECT_TRUE(err.starts_with("quarnd: auto-update: std::bad_alloc (next check in 1h)\n")) << err;
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(u.staged()->version, "0.9.0");
}

TEST_F(AutoUpdateTest, SwitchedOffByTheEnvironment) {
  // Case and surrounding spaces don't matter, and the message reads the same whichever of these
  // values was set.
  for (const char* value : {"off", " OFF ", "0", "False", "no"}) {
    env_.set("QUARN_AUTO_UPDATE", value);
    testing::internal::CaptureStderr();
    auto_update::start(hooks_);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "quarnd: auto-update disabled (QUARN_AUTO_UPDATE=0)\n") << value;
  }
}

TEST_F(AutoUpdateTest, ReexecFailureTexts) {
  // The real reexec() runs here, so both calls must fail: a successful one would replace the test
  // process. The empty path is refused with its own text, the missing file with the system's error
  // 2.
  EXPECT_EQ(auto_update::reexec("", {"quarnd"}).error(), "re-exec: resolving quarnd path: executable path unknown");
  EXPECT_EQ(auto_update::reexec(dir_.path() / "missing", {"quarnd", "--root", "x"}).error(),
            "re-exec failed: No such file or directory (os error 2)");
}
