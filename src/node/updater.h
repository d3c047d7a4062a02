#pragma once
// The updater wired to this daemon: its start path and arguments, its own control socket
// for the live-session count, its registry for the hold on new sessions before a re-exec,
// and the service restart.

#include "node/cli.h"
#include "update/auto_update.h"

namespace updater {

// `quarnd update`; the exit status.
int run_command(const cli::UpdateArgs& args);

// The background updater's hooks: this daemon's control socket, its published registry,
// its executable and start arguments.
auto_update::Hooks daemon_hooks();

// Serve start-up: the background updater, unless QUARN_AUTO_UPDATE switches it off.
void start_background();

}  // namespace updater
