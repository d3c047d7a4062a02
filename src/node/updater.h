#pragma once
// The updater wired to this daemon: its start path and arguments, its own control socket
// for the live-session count, and the service restart.

#include "node/cli.h"

namespace updater {

// `quarnd update`; the exit status.
int run_command(const cli::UpdateArgs& args);

// Serve start-up: the background updater, unless QUARN_AUTO_UPDATE switches it off.
void start_background();

}  // namespace updater
