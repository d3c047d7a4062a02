#include "node/commands.h"

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "node/serve.h"

namespace commands {
namespace {

// A command whose code is not part of this build yet.
int unavailable(std::string_view word) {
  fmt::print(stderr, "quarnd {}: not available in this build\n", word);
  return 1;
}

}  // namespace

int run_serve(const cli::CliArgs& args) { return serve::start(std::get<cli::ServeArgs>(args.command)); }
int run_init(const cli::CliArgs&) { return unavailable("--init"); }
int run_service(const cli::CliArgs&) { return unavailable("service"); }
int run_pair(const cli::CliArgs&) { return unavailable("pair"); }
int run_peers(const cli::CliArgs&) { return unavailable("peers"); }
int run_map(const cli::CliArgs&) { return unavailable("map"); }
int run_terms(const cli::CliArgs&) { return unavailable("terms"); }
int run_update(const cli::CliArgs&) { return unavailable("update"); }
int run_login(const cli::CliArgs&) { return unavailable("login"); }
int run_logout(const cli::CliArgs&) { return unavailable("logout"); }

}  // namespace commands
