#include "node/updater.h"

#include <algorithm>
#include <limits>

#include "core/tunnel.h"
#include "hub/server/lifecycle.h"
#include "node/client.h"
#include "node/macos.h"
#include "node/process_args.h"
#include "node/resolve_exe.h"
#include "update/auto_update.h"
#include "update/update_cmd.h"

namespace updater {
namespace {

std::expected<std::uint32_t, std::string> live_sessions() {
  auto sessions = client::list_sessions();
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  const auto alive = std::count_if(sessions->begin(), sessions->end(), [](const SessionInfo& s) { return s.alive; });
  return static_cast<std::uint32_t>(std::min<std::ptrdiff_t>(alive, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

int run_command(const cli::UpdateArgs& args) {
  update_cmd::Hooks hooks;
  hooks.resolve_exe = quarnd::resolve_exe;
  hooks.restart_service = macos::restart;
  return update_cmd::run({args.check, args.force, args.restart}, hooks);
}

auto_update::Hooks daemon_hooks() {
  auto_update::Hooks hooks;
  hooks.live_sessions = live_sessions;
  // Without a published registry nothing serves a session, or can start one.
  hooks.hold_sessions = [](bool even_if_live) -> std::expected<std::uint32_t, std::string> {
    return lifecycle::hold_sessions(even_if_live).value_or(0);
  };
  hooks.release_sessions = lifecycle::release_sessions;
  hooks.resolve_exe = quarnd::resolve_exe;
  hooks.reexec = [] {
    // The exec closes the mapped connections still under way: with resets, so that none of
    // them reads as a finished transfer.
    tunnel::reset_unfinished_at_exit();
    return auto_update::reexec(process_args::exe_path(), process_args::original());
  };
  return hooks;
}

void start_background() { auto_update::start(daemon_hooks()); }

}  // namespace updater
