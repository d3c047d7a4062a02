/*
 * Runs a parsed command and yields the exit status. Apart from login and logout, which take no
 * arguments, each function pulls its own alternative out of args.command with std::get, so it must
 * be called only for the command it belongs to; a different alternative throws
 * std::bad_variant_access. Service, pair, terms, login and logout pass their result through
 * outcome(), which prints a failure and maps it to 1. Init, peers, map and update return the
 * status of the function they call.
 */
#include "node/commands.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "node/account.h"
#include "core/console.h"
#include "node/init_cmd.h"
#include "node/macos.h"
#include "node/map_cmd.h"
#include "node/pair_cmd.h"
#include "node/peers_cmd.h"
#include "node/serve.h"
#include "node/terms.h"
#include "node/updater.h"

namespace commands {
namespace {

// Prints "quarnd {word}: {text}" for a failed command; the exit status.
int outcome(std::string_view word, const std::expected<void, std::string>& r) {
  if (r) return 0;
  console::print(stderr, "quarnd {}: {}\n", word, r.error());
  return 1;
}

}  // namespace

int run_serve(const cli::CliArgs& args) { serve::start(std::get<cli::ServeArgs>(args.command)); }
int run_init(const cli::CliArgs& args) { return init_cmd::run(std::get<cli::InitArgs>(args.command)); }
int run_service(const cli::CliArgs& args) {
  // One overload per ServiceAction alternative. An alternative added to the variant without an
  // overload here fails to compile at std::visit.
  struct {
    macos::Status operator()(const cli::ServiceInstall& a) const { return macos::install(a.start, a.copy); }
    macos::Status operator()(const cli::ServiceUninstall&) const { return macos::uninstall(); }
    macos::Status operator()(const cli::ServiceStatus&) const { return macos::status(); }
    macos::Status operator()(const cli::ServiceRestart&) const { return macos::restart(); }
  } action;
  return outcome("service", std::visit(action, std::get<cli::Service>(args.command).action));
}
int run_pair(const cli::CliArgs& args) {
  return outcome("pair", quarnd::run_pair(std::get<cli::Pair>(args.command).code));
}
int run_peers(const cli::CliArgs& args) { return peers_cmd::run(std::get<cli::Peers>(args.command).action); }
int run_map(const cli::CliArgs& args) { return map_cmd::run(std::get<cli::Map>(args.command).action); }
int run_terms(const cli::CliArgs& args) {
  return outcome("terms", quarnd::run_terms(std::get<cli::Terms>(args.command).json));
}
int run_update(const cli::CliArgs& args) { return updater::run_command(std::get<cli::UpdateArgs>(args.command)); }
int run_login(const cli::CliArgs&) { return outcome("login", account::login()); }
int run_logout(const cli::CliArgs&) { return outcome("logout", account::logout()); }

}  // namespace commands
