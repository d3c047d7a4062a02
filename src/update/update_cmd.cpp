/*
 * Carries one update from the manifest address to the exit status: fetch, choice of artifact,
 * version comparison, install, service restart. Each step uses the result of an earlier one, and
 * an early return leaves the later steps undone. All messages pass through fail or say, which
 * escape control characters.
 */
#include "update/update_cmd.h"

#include <cstdio>

#include <fmt/format.h>

#include "update/install.h"
#include "core/console.h"
#include "update/manifest.h"
#include "update/quarn_update.h"

namespace update_cmd {
namespace {

// Lines carry versions, names and errors a release server chose: never raw control characters.
int fail(std::string_view text) {
  console::print(stderr, "quarnd update: {}\n", quarn_update::printable(text));
  return 1;
}

void say(std::string_view text) { console::print(stderr, "quarnd update: {}\n", quarn_update::printable(text)); }

}  // namespace

int run(const Flags& flags, const Hooks& hooks) {
  const std::string_view current = quarn_update::current_version();
  auto url = quarn_update::checked_manifest_url();
  if (!url) return fail(url.error());
  auto m = net::fetch_manifest(*url, hooks.net);
  if (!m) return fail(m.error());
  const auto artifact = manifest::select_artifact(*m);
  if (!artifact) {
    // Having no artifact for this platform normally counts as up to date, with status 0. Under
    // force an install was demanded, so the same case fails.
    if (flags.force) {
      return fail(fmt::format("the manifest publishes no quarnd artifact for {}/{} (this binary: release {})",
                              quarn_update::os_name(), quarn_update::kArch, current));
    }
    say(fmt::format("up to date - release {}", current));
    return 0;
  }
  const std::string candidate = manifest::candidate_version(*m, *artifact);
  // Force skips the comparison, so an equal or older release is installed too.
  if (!flags.force && !manifest::is_newer(candidate, current)) {
    say(fmt::format("up to date - release {}", current));
    return 0;
  }
  say(fmt::format("release {} -> {} ({})", current, candidate, artifact->filename));
  // Comes after the announcement, so a check still names the release it found, and before the
  // executable is resolved.
  if (flags.check) {
    say("--check only - nothing installed");
    return 0;
  }

  auto exe = hooks.resolve_exe();
  if (!exe) return fail(exe.error());
  auto installed = install::install_release(*artifact, *exe, hooks.net);
  if (!installed) return fail(installed.error());
  say(fmt::format("installed release {} at {}", candidate, installed->string()));

  if (!flags.restart) {
    say("--no-restart - a running daemon keeps the old build until restarted");
    return 0;
  }
  auto restarted = hooks.restart_service();
  if (restarted) return 0;
  // The new binary is already in place here. A failed restart is therefore only a notice with
  // status 0, unless force makes it status 1; the install is not undone in either case.
  if (flags.force) {
    return fail(fmt::format(
        "binary reinstalled but service restart failed: {} - restart it yourself with `quarnd service restart`",
        restarted.error()));
  }
  say(fmt::format("service restart not dispatched: {}", restarted.error()));
  say("  restart your quarnd process to run the new build (`quarnd service restart` once installed).");
  return 0;
}

}  // namespace update_cmd
