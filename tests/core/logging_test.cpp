#include "core/logging.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include <gtest/gtest.h>

#include "core/logfile.h"
#include "core/scratch.h"
#include "proto/io_error.h"

namespace fs = std::filesystem;
using logging::Level;

// The sink is installed once per process and kept for the process's life: every test that
// installs one runs in a child process of its own, so that the binary passes run whole too.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.unset(logging::kFilterVar); }
  template <class F>
  static void in_child(F body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      body();
      std::fflush(nullptr);
      ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's failures are shown above";
  }
  std::string today_file() {
    return scratch::slurp(dir_.path() / logfile::file_name("quarnd", std::chrono::system_clock::now()));
  }

  scratch::Dir dir_;
  scratch::Env env_;
};

TEST_F(LoggingTest, FilterDirectives) {
  struct Row {
    std::string_view directives;
    Level level;
    std::string_view target;
    bool passes;
  };
  const Row rows[] = {
      {"quarn_hub=debug", Level::Debug, "quarn_hub::server::lifecycle", true},
      {"quarn_hub=debug", Level::Debug, "quarn_hub", true},
      {"quarn_hub=debug", Level::Trace, "quarn_hub::server", false},
      {"quarn_hub=debug", Level::Error, "quarnd", false},
      {"quarn_hub=debug", Level::Error, "quarn_hubx", false},
      {logging::kFileDirectives, Level::Info, "quarn_core::overlay_client", true},
      {logging::kFileDirectives, Level::Debug, "quarnd", false},
      {logging::kFileDirectives, Level::Info, "quarn_p2p::endpoint", false},
      {logging::kFileDirectives, Level::Warn, "quarn_p2p::endpoint", true},
      {"", Level::Error, "quarnd", true},
      {"", Level::Warn, "quarnd", false},
      {"bogus,=info,x=loud,,", Level::Error, "x", true},
      {"bogus,=info,x=loud,,", Level::Warn, "x", false},
      {"warn,quarn_hub::server=trace,quarn_hub=info", Level::Trace, "quarn_hub::server::lifecycle", true},
      {"warn,quarn_hub::server=trace,quarn_hub=info", Level::Debug, "quarn_hub::perf", false},
      {"warn,quarn_hub::server=trace,quarn_hub=info", Level::Info, "quarn_hub::perf", true},
      {"warn,quarn_hub::server=trace,quarn_hub=info", Level::Info, "quarnd", false},
      {" Debug , quarn_hub = ERROR ", Level::Debug, "quarnd", true},
      {" Debug , quarn_hub = ERROR ", Level::Warn, "quarn_hub::perf", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(logging::build_env_filter(row.directives).enabled(row.level, row.target), row.passes)
        << row.directives << " / " << row.target << " / " << static_cast<int>(row.level);
  }
}

TEST_F(LoggingTest, RendersTargetMessageAndFields) {
  EXPECT_EQ(logging::render("quarn_hub::perf", "dispatch stall", {{"tag", "ListDir"}, {"elapsed_ms", 51}}),
            "quarn_hub::perf: dispatch stall tag=ListDir elapsed_ms=51");
}

TEST_F(LoggingTest, FileLogWritesFilteredLines) {
  in_child([&] {
    auto guard = logging::init_file_logging(dir_.path(), "quarnd", logging::kFileDirectives);
    ASSERT_NE(guard, nullptr);
    logging::info("quarn_hub::server::lifecycle", "serving", {{"sink", 3}});
    logging::info("quarn_p2p::endpoint", "not at info");
    logging::warn("quarn_p2p::endpoint", "path lost");
    logging::debug("quarnd", "not at debug");
    guard.reset();
    const std::string text = today_file();
    // Exactly two lines, each: RFC 3339 UTC time, level, target, message, fields.
    const std::regex two_lines(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (?: INFO| WARN) [^\n]*\n){2})");
    EXPECT_TRUE(std::regex_match(text, two_lines)) << text;
    EXPECT_NE(text.find(" INFO quarn_hub::server::lifecycle: serving sink=3\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" WARN quarn_p2p::endpoint: path lost\n"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
  });
}

TEST_F(LoggingTest, FlushWaitsForQueuedLinesWhileTheWriterRuns) {
  in_child([&] {
    auto guard = logging::init_file_logging(dir_.path(), "quarnd", logging::kFileDirectives);
    ASSERT_NE(guard, nullptr);
    for (int i = 0; i < 1000; ++i) logging::info("quarnd", "line", {{"n", i}});
    // A thread about to _exit cannot drop the guard; flush must be enough.
    logging::flush();
    const std::string text = today_file();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1000) << text.size();
    EXPECT_NE(text.find("quarnd: line n=999\n"), std::string::npos);
  });
}

TEST_F(LoggingTest, FilterVariableReplacesTheDefaults) {
  in_child([&] {
    env_.set(logging::kFilterVar, "quarn_hub=debug");
    auto guard = logging::init_file_logging(dir_.path(), "quarnd", logging::kFileDirectives);
    ASSERT_NE(guard, nullptr);
    logging::debug("quarn_hub::server", "seen");
    logging::error("quarnd", "not seen");
    guard.reset();
    const std::string text = today_file();
    EXPECT_NE(text.find("DEBUG quarn_hub::server: seen\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("not seen"), std::string::npos) << text;
  });
}

TEST_F(LoggingTest, ConsoleInstalledFirstKeepsTheFileEmpty) {
  in_child([&] {
    env_.set("NO_COLOR", "1");
    testing::internal::CaptureStderr();
    logging::init_console(1);
    auto guard = logging::init_file_logging(dir_.path(), "quarnd", logging::kFileDirectives);
    logging::debug("quarn_hub::server", "to the console", {{"n", 1}});
    logging::trace("quarn_hub::server", "not at -v");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(guard, nullptr);
    guard.reset();
    EXPECT_TRUE(fs::exists(dir_.path() / logfile::file_name("quarnd", std::chrono::system_clock::now())));
    EXPECT_EQ(today_file(), "");
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(\S+Z DEBUG quarn_hub::server: to the console n=1\n)"))) << err;
  });
}

TEST_F(LoggingTest, ConsoleIsColouredWithoutNoColor) {
  in_child([&] {
    env_.set("NO_COLOR", "");
    testing::internal::CaptureStderr();
    logging::init_console(2);
    logging::trace("quarnd", "traced");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("\x1b["), std::string::npos) << err;
    EXPECT_NE(err.find("quarnd: traced"), std::string::npos) << err;
  });
}

TEST_F(LoggingTest, UnusableDirectoryLeavesNoFileLog) {
  in_child([&] {
    std::fclose(std::fopen((dir_.path() / "file").c_str(), "we"));
    const fs::path dir = dir_.path() / "file" / "node";
    testing::internal::CaptureStderr();
    auto guard = logging::init_file_logging(dir, "quarnd", logging::kFileDirectives);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(guard, nullptr);
    EXPECT_EQ(err, "quarn-logging: failed to build rolling appender for " + dir.string() +
                       ": failed to create log directory: " + io_error::os_text(ENOTDIR) + "\n");
    EXPECT_FALSE(logging::enabled(Level::Error, "quarnd")) << "nothing was installed";
  });
}

// A burst per period goes through; the next admitted line learns how many were dropped.
TEST(LoggingThrottleTest, LetsABurstThroughEachPeriodAndCountsTheRest) {
  using namespace std::chrono_literals;
  logging::Throttle t(3, 60s);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t.admit(t0 + std::chrono::seconds(i)), 0u) << i;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t.admit(t0 + 59s), std::nullopt) << i;
  EXPECT_EQ(t.admit(t0 + 60s), 5u) << "a new period, with what the last one dropped";
  EXPECT_EQ(t.admit(t0 + 61s), 0u);
  EXPECT_EQ(t.admit(t0 + 62s), 0u);
  EXPECT_EQ(t.admit(t0 + 63s), std::nullopt);
  EXPECT_EQ(t.admit(t0 + 10min), 1u);
}

TEST(LoggingShownTest, EscapesControlsAndCutsLongTexts) {
  struct Case {
    std::string_view text;
    std::size_t limit;
    std::string_view shown;
  } cases[] = {
      {"not in allowlist", 64, "not in allowlist"},
      {"a\nb\rc", 64, "a\\x0ab\\x0dc"},
      {"\x1b[2Jred\x7f", 64, "\\x1b[2Jred\\x7f"},
      {"nel\xc2\x85" "csi\xc2\x9b" "1m", 64, "nel\\u{85}csi\\u{9b}1m"},
      {"caf\xc3\xa9 \xff", 64, "caf\xc3\xa9 \xef\xbf\xbd"},
      {"abcdef", 4, "abcd\xe2\x80\xa6"},
      {"abcd", 4, "abcd"},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::shown(c.text, c.limit), c.shown) << c.text;
}
