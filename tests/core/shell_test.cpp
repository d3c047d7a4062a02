/*
 * Checks how the shell to run is chosen and how its path is sorted into a family. The environment
 * is changed through the fixture before each resolve, while the family rows need no environment at
 * all.
 */
#include "core/shell.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/scratch.h"

class ShellTest : public ::testing::Test {
 protected:
  scratch::Env env_;
};

TEST_F(ShellTest, ShellVariableIsReturnedUnchanged) {
  // The blanks at both ends must survive, since a set value is handed back without trimming.
  env_.set("SHELL", " /opt/homebrew/bin/fish ");
  EXPECT_EQ(shell::resolve_shell(), " /opt/homebrew/bin/fish ");
  EXPECT_EQ(shell::shell_family(shell::resolve_shell()), shell::Family::Posix);
}

TEST_F(ShellTest, EmptyOrInvalidShellVariableFallsThroughToPasswordEntry) {
  // Works out the expected fallback: the password entry's shell, or /bin/sh when the entry or its
  // shell is missing or empty.
  const passwd* pw = ::getpwuid(::getuid());
  const std::string expected = pw != nullptr && pw->pw_shell != nullptr && *pw->pw_shell != '\0' ? pw->pw_shell
                                                                                              : "/bin/sh";
  // The second value is not valid UTF-8 and counts as unset, like the empty one.
  for (const char* value : {"", "\xff\xfe"}) {
    env_.set("SHELL", value);
    EXPECT_EQ(shell::resolve_shell(), expected);
  }
}

TEST_F(ShellTest, FamilyFollowsTheLastName) {
  // Case, a final .exe and a trailing slash are ignored, but the rest must match whole, so
  // pwsh-preview and cmd.com stay Posix.
  const std::pair<const char*, shell::Family> rows[] = {
      {"/usr/local/bin/pwsh", shell::Family::PowerShell},
      {"C:/Program Files/PowerShell/PWSH.EXE", shell::Family::PowerShell},
      {"powershell", shell::Family::PowerShell},
      {"/x/PowerShell.exe/", shell::Family::PowerShell},
      {"cmd", shell::Family::Cmd},
      {"/win/CMD.EXE", shell::Family::Cmd},
      {"/usr/bin/pwsh-preview", shell::Family::Posix},
      {"/usr/bin/powershell7", shell::Family::Posix},
      {"cmd.com", shell::Family::Posix},
      {"/bin/zsh", shell::Family::Posix},
      {"/usr/bin/pwsh/..", shell::Family::Posix},
      {"", shell::Family::Posix},
      {"/", shell::Family::Posix},
  };
  for (auto [path, family] : rows) EXPECT_EQ(shell::shell_family(path), family) << path;
}
