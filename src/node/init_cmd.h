#pragma once
// quarnd --init: writes quarnd.json with the relay choice, makes sure the serving key
// exists (never replacing one), prints a summary, offers sign-in and installs the service.

#include "node/cli.h"

namespace init_cmd {

// Runs the command; the exit status (0 also when sign-in or the service step failed).
int run(const cli::InitArgs& args);

}  // namespace init_cmd
