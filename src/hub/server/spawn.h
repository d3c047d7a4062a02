#pragma once
// Starting terminal sessions: the Spawn request, the child on a new pseudo-terminal with
// the daemon's environment rules, and the detach of a closing connection.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/server/registry.h"
#include "hub/server/session.h"
#include "hub/server/shared.h"
#include "proto/frame.h"
#include "proto/session_messages.h"

namespace spawn {

inline constexpr std::string_view kRegistryPoisoned = "registry poisoned";
// Value of TERM in every session.
inline constexpr std::string_view kTerm = "xterm-256color";
// PowerShell arguments longer than this are typed into the terminal instead.
inline constexpr std::size_t MAX_ENCODED_COMMAND = 30000;
// Turns PowerShell's command history off for automation sessions.
inline constexpr std::string_view kPowerShellPrologue =
    "Import-Module PSReadLine -ErrorAction SilentlyContinue; try { Set-PSReadLineOption -HistorySaveStyle "
    "SaveNothing -ErrorAction SilentlyContinue } catch {}";

// Empty stays empty; a text ending in white space stays as it is; else "\r" is appended.
std::string normalize_exec_cmd(std::string text);

// How the child is started: the program, its arguments, the variables set over the
// daemon's environment, and whether the command went into the arguments.
struct ChildPlan {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> exec_cmd;  // normalised
  bool exec_embedded = false;
};

// The plan for a request; `login_shell` is used when the request names no shell.
ChildPlan plan_child(const Spawn& request, std::string_view login_shell);

// Starts the child and builds its session; registers and announces nothing.
std::expected<std::shared_ptr<Session>, std::string> spawn_pty_child(const Spawn& request);

// The local Spawn: a new session, or the caller joined to the live one with that uuid.
// A new session waits while the registry holds them back (Registry::hold_sessions).
void handle_spawn(const Frame& request, const ConnContext& ctx, const std::shared_ptr<Registry>& registry);

// A closing connection leaves every session and gives up every writer seat it held.
void detach_all(Registry& registry, const ConnContext& ctx);

}  // namespace spawn
