#include "node/terms.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace quarnd;

SessionInfo session(std::string uuid, std::int64_t spawned_at) {
  SessionInfo s;
  s.uuid = std::move(uuid);
  s.kind = "shell";
  s.spawned_at = spawned_at;
  return s;
}

TEST(TermsTest, CellsForMemoryAndUptime) {
  const std::pair<std::uint64_t, const char*> mem[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1 KB"}, {1'572'864, "1.5 MB"}, {1'073'741'824, "1.00 GB"},
  };
  for (const auto& [bytes, want] : mem) EXPECT_EQ(mem_cell(bytes), want) << bytes;
  const std::pair<std::int64_t, const char*> up[] = {
      {-5, "0s"},          {59'999, "59s"},       {60'000, "1m0s"},      {65'000, "1m5s"},
      {3'599'999, "59m59s"}, {3'600'000, "1h0m"}, {90'061'000, "25h1m"}, {93'600'000, "26h0m"},
  };
  for (const auto& [ms, want] : up) EXPECT_EQ(uptime_cell(ms), want) << ms;
}

TEST(TermsTest, CommandCell) {
  struct Row {
    std::optional<std::string> exec_cmd;
    std::optional<std::string> cwd;
    std::string want;
  };
  const Row rows[] = {
      {"  htop\n", "/srv", "htop  (/srv)"},
      {"make\r\ntest", std::nullopt, "make  test"},
      {std::nullopt, std::nullopt, "(interactive shell)"},
      {" \t", "", "(interactive shell)"},
      {std::nullopt, "/home/a", "(interactive shell)  (/home/a)"},
  };
  for (const auto& r : rows) {
    SessionInfo s = session("u", 0);
    s.exec_cmd = r.exec_cmd;
    s.cwd = r.cwd;
    EXPECT_EQ(command_cell(s), r.want);
  }
}

TEST(TermsTest, RowsAreOrderedAndMeasured) {
  std::vector<SessionInfo> sessions = {session("b", 10), session("ab", 5), session("a", 5)};
  sessions[0].shell_pid = 42;
  sessions[1].shell_pid = 43;  // not in the usage map
  order_sessions(sessions);
  ASSERT_EQ(sessions[0].uuid, "a");
  ASSERT_EQ(sessions[1].uuid, "ab");
  ASSERT_EQ(sessions[2].uuid, "b");
  auto rows = term_rows(sessions, {{42, TreeUsage{12.5f, 2048}}}, 7);
  EXPECT_EQ(rows[0].uptime_ms, 2);
  EXPECT_FALSE(rows[1].cpu);
  EXPECT_FALSE(rows[1].memory_bytes);
  EXPECT_EQ(rows[2].uptime_ms, -3);  // spawned in the future
  EXPECT_EQ(rows[2].cpu, 12.5f);
  EXPECT_EQ(rows[2].memory_bytes, 2048u);

  auto extreme = term_rows({session("x", std::numeric_limits<std::int64_t>::min())}, {}, 1);
  EXPECT_EQ(extreme[0].uptime_ms, std::numeric_limits<std::int64_t>::max());
}

TEST(TermsTest, TableLines) {
  EXPECT_EQ(table_header(),
            "ID                                    STATE      PID  KIND         CPU        MEM    UPTIME  COMMAND\n");
  TermRow live{"0193a1b2-0000-7000-8000-000000000001", "shell", "vim  (/tmp)", "vim", "/tmp", 4242, true, 0, 65'000,
               99.6f, 1'572'864};
  EXPECT_EQ(table_line(live),
            "0193a1b2-0000-7000-8000-000000000001  live      4242  shell       100%     1.5 MB      1m5s  vim  (/tmp)\n");
  TermRow dead{"short", "a-very-long-kind", "(interactive shell)", std::nullopt, std::nullopt, 7, false, 0, 1000};
  EXPECT_EQ(table_line(dead),
            "short                                 dead         7  a-very-long-kind       -          -        1s  "
            "(interactive shell)\n");
}

// A client or peer names the command, its directory and the kind; none of them may move
// the cursor, retitle or clear the terminal of whoever lists the sessions.
TEST(TermsTest, TableLinesShowControlCharactersAsQuestionMarks) {
  SessionInfo s = session("0193a1b2-0000-7000-8000-000000000001", 0);
  s.kind = "sh\x1b[2Kell";
  s.exec_cmd = "vim\x1b]0;title\x07 \x1b[1A\tx\x7f\xc2\x9b" "2J";
  s.cwd = "/tmp/\x1b[31mred";
  const auto rows = term_rows({s}, {}, 65'000);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].command, "vim\x1b]0;title\x07 \x1b[1A\tx\x7f\xc2\x9b" "2J  (/tmp/\x1b[31mred)") << "the record keeps them";
  EXPECT_EQ(table_line(rows[0]),
            "0193a1b2-0000-7000-8000-000000000001  dead         -  sh?[2Kell       -          -      1m5s  "
            "vim?]0;title? ?[1A?x??2J  (/tmp/?[31mred)\n");
}

TEST(TermsTest, TreeUsageIncludesChildren) {
  // A shell whose child burns CPU: the tree's sum carries the child's share.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t shell = ::fork();
  if (shell == 0) {
    ::setpgid(0, 0);
    if (::fork() == 0) {
      (void)!::write(ready[1], "x", 1);
      volatile unsigned long spin = 0;
      for (;;) spin = spin + 1;
    }
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(shell, 0);
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);  // the spinning child exists
  ::close(ready[0]);
  const std::uint32_t pids[] = {static_cast<std::uint32_t>(shell), 0x7ffffffe};
  auto usage = process_tree_usage(pids);
  ::kill(-shell, SIGKILL);
  ::waitpid(shell, nullptr, 0);
  ASSERT_EQ(usage.count(static_cast<std::uint32_t>(shell)), 1u);
  EXPECT_EQ(usage.count(0x7ffffffe), 0u);
  // The shell itself only pauses; a loaded machine may give the spinner a small share, never none.
  EXPECT_GT(usage[shell].cpu, 2.0f);
  EXPECT_GT(usage[shell].memory, 0u);
}

}  // namespace
