#pragma once
// `quarnd update`: checks the release manifest, installs a newer build of this program over
// the running executable and asks the per-user service to restart. Runs in the foreground
// of a command-line process; every line goes to stderr.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "update/net.h"

namespace update_cmd {

struct Flags {
  bool check = false;    // report only; nothing is downloaded
  bool force = false;    // install even when not newer; a missing artifact or failed restart fails
  bool restart = true;   // restart the service after installing
};

// What the command needs of the rest of the program.
struct Hooks {
  std::function<std::expected<std::filesystem::path, std::string>()> resolve_exe;
  std::function<std::expected<void, std::string>()> restart_service;
  net::Options net;
};

// Runs the command; returns the exit status (0 or 1).
int run(const Flags& flags, const Hooks& hooks);

}  // namespace update_cmd
