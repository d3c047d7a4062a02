#include "core/logfile.h"

#include <cerrno>

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>

#include "core/scratch.h"
#include "proto/io_error.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

class LogfileTest : public ::testing::Test {
 protected:
  // 2026-07-23T00:00:00Z plus the given offset.
  static Clock::time_point at(std::chrono::seconds offset) {
    return Clock::time_point{} + std::chrono::sys_days{std::chrono::year{2026} / 7 / 23}.time_since_epoch() + offset;
  }
  std::shared_ptr<logfile::DailyFile> open(Clock::time_point now) {
    auto sink = logfile::DailyFile::open(dir_.path() / "logs", "quarnd", now);
    EXPECT_TRUE(sink.has_value()) << sink.error();
    (*sink)->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
    return *sink;
  }
  static void write(logfile::DailyFile& sink, Clock::time_point t, std::string_view text) {
    spdlog::details::log_msg msg(t, spdlog::source_loc{}, "quarnd", spdlog::level::info,
                                 spdlog::string_view_t(text.data(), text.size()));
    sink.log(msg);
  }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path() / "logs")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string read(std::string_view name) { return scratch::slurp(dir_.path() / "logs" / name); }

  scratch::Dir dir_;
};

TEST_F(LogfileTest, NamesCarryTheUtcDate) {
  EXPECT_EQ(logfile::file_name("quarnd", at(20h + 45min)), "quarnd.2026-07-23.log");
  EXPECT_EQ(logfile::file_name("quarnd", at(-1s)), "quarnd.2026-07-22.log");
  EXPECT_EQ(logfile::file_name("x", at(24h * 162)), "x.2027-01-01.log");
}

TEST_F(LogfileTest, LinesAcrossMidnightLandInTwoFiles) {
  auto sink = open(at(-2s));
  EXPECT_EQ(files(), std::vector<std::string>{"quarnd.2026-07-22.log"});
  write(*sink, at(-1s), "before");
  write(*sink, at(1s), "after");
  write(*sink, at(2s), "again");
  EXPECT_EQ(files(), (std::vector<std::string>{"quarnd.2026-07-22.log", "quarnd.2026-07-23.log"}));
  EXPECT_EQ(read("quarnd.2026-07-22.log"), "before\n");
  EXPECT_EQ(read("quarnd.2026-07-23.log"), "after\nagain\n");
}

TEST_F(LogfileTest, SevenFilesAreKept) {
  fs::create_directories(dir_.path() / "logs");
  for (int day = 16; day <= 22; ++day) {
    std::FILE* f = std::fopen((dir_.path() / "logs" / fmt::format("quarnd.2026-07-{}.log", day)).c_str(), "we");
    std::fclose(f);
  }
  std::fclose(std::fopen((dir_.path() / "logs" / "other.2026-07-01.log").c_str(), "we"));
  auto sink = open(at(1h));  // the eighth file
  std::vector<std::string> want = {"other.2026-07-01.log"};
  for (int day = 17; day <= 23; ++day) want.push_back(fmt::format("quarnd.2026-07-{}.log", day));
  EXPECT_EQ(files(), want);

  write(*sink, at(25h), "next day");
  want.erase(want.begin() + 1);
  want.push_back("quarnd.2026-07-24.log");
  EXPECT_EQ(files(), want);
}

TEST_F(LogfileTest, OpenFailuresNameTheStep) {
  std::fclose(std::fopen((dir_.path() / "file").c_str(), "we"));
  auto r = logfile::DailyFile::open(dir_.path() / "file" / "logs", "quarnd", at(0s));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "failed to create log directory: " + io_error::os_text(ENOTDIR));

  fs::create_directories(dir_.path() / "logs" / "quarnd.2026-07-23.log");
  r = logfile::DailyFile::open(dir_.path() / "logs", "quarnd", at(0s));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "failed to create log file: " + io_error::os_text(EISDIR));
}
