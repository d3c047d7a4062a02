#pragma once
// The run arm of each command row: runs the command and turns its outcome into the exit
// status, printing a failure in the command's form ("quarnd terms: {}").

#include "node/cli.h"

namespace commands {

int run_serve(const cli::CliArgs& args);
int run_init(const cli::CliArgs& args);
int run_service(const cli::CliArgs& args);
int run_pair(const cli::CliArgs& args);
int run_peers(const cli::CliArgs& args);
int run_map(const cli::CliArgs& args);
int run_terms(const cli::CliArgs& args);
int run_update(const cli::CliArgs& args);
int run_login(const cli::CliArgs& args);
int run_logout(const cli::CliArgs& args);

}  // namespace commands
