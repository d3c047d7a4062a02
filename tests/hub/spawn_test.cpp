/*
 * Checks how a spawn request becomes a child process plan, how session metadata reaches disk, and
 * how a failed start is reported. Most cases build a request, pass it with a fallback shell to the
 * planner, and compare the resulting program, arguments, environment and command text, so no
 * process is started for them. The metadata cases point the config directory at a scratch folder
 * before they write or remove anything. Only the last case goes through the real spawn call.
 */
#include "hub/server/spawn.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "../core/scratch.h"

namespace {

using Args = std::vector<std::string>;

Spawn request(std::optional<std::string> shell, std::optional<std::string> exec, std::optional<std::string> origin = {}) {
  Spawn s;
  s.shell = std::move(shell);
  s.exec_cmd = std::move(exec);
  s.origin = std::move(origin);
  return s;
}

// Counts exact name and value pairs, so a HISTSIZE with another value does not count and a plan
// with just two of the three settings gives false.
bool has_history_vars(const spawn::ChildPlan& p) {
  return std::count_if(p.env.begin(), p.env.end(), [](auto& kv) {
           return (kv.first == "HISTFILE" && kv.second == "/dev/null") || (kv.first == "SAVEHIST" && kv.second == "0") ||
                  (kv.first == "HISTSIZE" && kv.second == "0");
         }) == 3;
}

// A carriage return is added only when the text is non-empty and does not already end in
// whitespace; the ideographic space U+3000 counts as whitespace too.
TEST(SpawnTest, NormalizeExecCmd) {
  struct Row {
    std::string in, out;
  } rows[] = {{"", ""}, {"ls", "ls\r"}, {"ls ", "ls "}, {"ls\n", "ls\n"}, {"ls\t", "ls\t"}, {"ls\u3000", "ls\u3000"}, {"\r", "\r"}};
  for (const auto& r : rows) EXPECT_EQ(spawn::normalize_exec_cmd(r.in), r.out) << r.in;
}

// An absent shell takes the fallback, while an empty one gives /bin/sh. A command ending in a
// plain space or consisting only of "\r" is not embedded, but "a\r\n" is, with its line ending
// stripped to "a". The pwsh argument is base64 over UTF-16LE: "ls" is the bytes 6C 00 73 00,
// giving bABzAA==.
TEST(SpawnTest, ShellArgumentsByFamily) {
  struct Row {
    Spawn req;
    std::string program;
    Args args;
    std::optional<std::string> exec;
    bool embedded;
  } rows[] = {
      {request(std::nullopt, std::nullopt), "/bin/zsh", {"-il"}, std::nullopt, false},
      {request("", std::nullopt), "/bin/sh", {"-il"}, std::nullopt, false},
      {request("/bin/bash", "ls"), "/bin/bash", {"-ilc", "ls"}, "ls\r", true},
      {request("/bin/bash", "ls "), "/bin/bash", {"-il"}, "ls ", false},
      {request("/bin/bash", "\r"), "/bin/bash", {"-il"}, "\r", false},
      {request("/bin/bash", "a\r\n"), "/bin/bash", {"-ilc", "a"}, "a\r\n", true},
      {request("cmd.exe", "dir"), "cmd.exe", {}, "dir\r", false},
      {request("pwsh", "ls"), "pwsh", {"-Login", "-NoLogo", "-EncodedCommand", "bABzAA=="}, "ls\r", true},
      {request("pwsh", std::nullopt), "pwsh", {"-Login", "-NoLogo"}, std::nullopt, false},
  };
  for (const auto& r : rows) {
    auto plan = spawn::plan_child(r.req, "/bin/zsh");
    EXPECT_EQ(plan.program, r.program);
    EXPECT_EQ(plan.args, r.args) << r.program;
    // The normalized text stays in the plan even when the command is also embedded in the
    // arguments.
    EXPECT_EQ(plan.exec_cmd, r.exec) << r.program;
    EXPECT_EQ(plan.exec_embedded, r.embedded) << r.program;
    EXPECT_EQ(plan.env.front(), (std::pair<std::string, std::string>{"TERM", "xterm-256color"}));
  }
}

// As UTF-16, 20000 characters take 40000 bytes, or 53336 in base64. The command is left out and
// the encoded argument holds the prologue alone.
TEST(SpawnTest, LongPowerShellCommandIsTypedInstead) {
  auto plan = spawn::plan_child(request("powershell.exe", std::string(20000, 'x'), "mcp"), "");
  EXPECT_FALSE(plan.exec_embedded);
  // Must stop the test on a mismatch, because the next checks index into the arguments.
  ASSERT_EQ(plan.args.size(), 5u);
  EXPECT_EQ(plan.args[2], "-NoExit");
  // Base64 length with padding: two bytes per character, rounded up to whole groups of three, four
  // output characters per group.
  EXPECT_EQ(plan.args[4].size(), 4 * ((spawn::kPowerShellPrologue.size() * 2 + 2) / 3));
}

// The origin must match exactly: different case or a trailing space leaves history on.
TEST(SpawnTest, HistoryIsOffOnlyForAutomationOrigins) {
  for (auto [origin, off] : {std::pair<std::optional<std::string>, bool>{"mcp", true}, {"cli", true}, {"MCP", false},
                             {"cli ", false}, {"ai", false}, {std::nullopt, false}}) {
    EXPECT_EQ(has_history_vars(spawn::plan_child(request("/bin/sh", std::nullopt, origin), "")), off)
        << origin.value_or("none");
  }
}

// An absent command is still written as null, whereas absent labels lose their key entirely. The
// uuid is stored verbatim, space included.
TEST(SpawnTest, MetaFileIsPrettyJsonWithoutTheMissingLabels) {
  scratch::Dir root;
  scratch::Env env;
  env.set("QUARN_CONFIG_DIR", root.path().string());
  const std::string id = "0a1b2c3d-0000-4000-8000-000000000001";
  session::SessionMeta meta{"0A1B2C3D00004000800000000000000 1", "term", "/tmp", std::nullopt, 42, -5,
                            "q", std::nullopt, std::nullopt, std::nullopt, "cli"};
  ASSERT_TRUE(session::write_meta(id, meta));
  EXPECT_EQ(scratch::slurp(root.path() / "sessions" / id / "meta.json"),
            "{\n  \"uuid\": \"0A1B2C3D00004000800000000000000 1\",\n  \"kind\": \"term\",\n  \"cwd\": \"/tmp\",\n"
            "  \"execCmd\": null,\n  \"shellPid\": 42,\n  \"spawnedAt\": -5,\n  \"quarnId\": \"q\",\n"
            "  \"origin\": \"cli\"\n}");
  session::remove_meta(id);
  EXPECT_FALSE(std::filesystem::exists(root.path() / "sessions" / id));
  session::remove_meta(id);  // already gone: nothing happens
}

TEST(SpawnTest, MetaRoutinesRefuseIdsThatAreNotPlain) {
  scratch::Dir root;
  scratch::Env env;
  env.set("QUARN_CONFIG_DIR", root.path().string());
  for (const char* id : {"", "../x", "a/b", "a b"}) {
    EXPECT_EQ(session::write_meta(id, {}), std::unexpected(std::string("invalid quarn id"))) << id;
  }
  std::filesystem::create_directories(root.path() / "keep");
  // Taken relative to the sessions folder, this id names the keep directory created above, which
  // has to survive.
  session::remove_meta("../keep");
  EXPECT_TRUE(std::filesystem::exists(root.path() / "keep"));
}

TEST(SpawnTest, ProgramThatCannotStartFailsTheSpawn) {
  auto s = spawn::spawn_pty_child(request("/nonexistent/shell", std::nullopt));
  // Reading the error is valid only on a failed result, so this check has to end the test
  // otherwise.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "spawn /nonexistent/shell: No such file or directory (os error 2)");
}

}  // namespace
