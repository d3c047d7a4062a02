#pragma once
// The user's login shell and the family of a shell, which decides how a command is passed to it.

#include <cstdint>
#include <string>
#include <string_view>

namespace shell {

enum class Family : std::uint8_t { Posix = 0, PowerShell = 1, Cmd = 2 };

// $SHELL when set, valid UTF-8 and not empty; else the password entry's shell of the real
// user; else "/bin/sh". Returned unchanged, never checked for existence.
std::string resolve_shell();

// Classifies by the last path component, ASCII case-insensitively.
Family shell_family(std::string_view path);

}  // namespace shell
