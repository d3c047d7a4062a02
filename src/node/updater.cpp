#include "node/updater.h"

#include <algorithm>
#include <limits>

#include "node/client.h"
#include "node/process_args.h"
#include "update/auto_update.h"
#include "update/install.h"
#include "update/update_cmd.h"

namespace updater {
namespace {

// The per-user service manager is not part of this build; the command says so in its
// restart-failure lines.
constexpr std::string_view kNoService = "the per-user service is not available in this build";

std::expected<std::filesystem::path, std::string> resolve_exe() {
  return install::resolve_exe(process_args::exe_path());
}

std::expected<std::uint32_t, std::string> live_sessions() {
  auto sessions = client::list_sessions();
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  const auto alive = std::count_if(sessions->begin(), sessions->end(), [](const SessionInfo& s) { return s.alive; });
  return static_cast<std::uint32_t>(std::min<std::ptrdiff_t>(alive, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

int run_command(const cli::UpdateArgs& args) {
  update_cmd::Hooks hooks;
  hooks.resolve_exe = resolve_exe;
  hooks.restart_service = []() -> std::expected<void, std::string> { return std::unexpected(std::string(kNoService)); };
  return update_cmd::run({args.check, args.force, args.restart}, hooks);
}

void start_background() {
  auto_update::Hooks hooks;
  hooks.live_sessions = live_sessions;
  hooks.resolve_exe = resolve_exe;
  hooks.reexec = [] { return auto_update::reexec(process_args::exe_path(), process_args::original()); };
  auto_update::start(std::move(hooks));
}

}  // namespace updater
