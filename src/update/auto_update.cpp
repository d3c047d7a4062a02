#include "update/auto_update.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "core/console.h"
#include "core/host.h"
#include "core/logging.h"
#include "core/thread.h"
#include "proto/io_error.h"
#include "proto/utf8.h"
#include "update/install.h"
#include "update/manifest.h"
#include "update/quarn_update.h"

namespace auto_update {
namespace {

// Lines carry versions, names and errors a release server chose: never raw control characters.
void say(std::string_view text) { console::print(stderr, "quarnd: {}\n", quarn_update::printable(text)); }

Outcome failed(std::string_view text) {
  say(fmt::format("auto-update: {} (next check in 1h)", text));
  return Outcome::Failed;
}

}  // namespace

std::chrono::seconds Updater::stage(const std::string& candidate) {
  const auto now = hooks_.now();
  std::lock_guard lock(mu_);
  if (slot_ && slot_->version == candidate) {
    return std::max(std::chrono::seconds(0), std::chrono::duration_cast<std::chrono::seconds>(now - slot_->first_staged));
  }
  slot_ = StagedRelease{candidate, now};
  return std::chrono::seconds(0);
}

std::optional<StagedRelease> Updater::staged() const {
  std::lock_guard lock(mu_);
  return slot_;
}

Outcome Updater::check() {
  const std::string_view current = quarn_update::current_version();
  auto url = quarn_update::checked_manifest_url();
  if (!url) return failed(url.error());
  auto m = net::fetch_manifest(*url, hooks_.net);
  if (!m) return failed(m.error());
  const auto artifact = manifest::select_artifact(*m);
  const std::string candidate = artifact ? manifest::candidate_version(*m, *artifact) : std::string();
  if (!artifact || !manifest::is_newer(candidate, current)) {
    std::lock_guard lock(mu_);
    slot_.reset();
    return Outcome::NothingNewer;
  }

  auto live = hooks_.live_sessions();
  if (!live) return failed(live.error());
  auto exe = hooks_.resolve_exe();
  if (!exe) return failed(exe.error());
  // An earlier check may have installed this release already; installing again is safe
  // (the file is replaced atomically) and keeps the test simple.
  auto installed = install::install_release(*artifact, *exe, hooks_.net);
  if (!installed) return failed(installed.error());

  const auto deferred = stage(candidate);
  const bool overdue = deferred >= kMaxDeferral;
  std::uint32_t count = *live;
  // Lifts a hold when the check ends: the exec failed, or it did not come to one.
  struct Release {
    const Hooks& hooks;
    bool held = false;
    ~Release() {
      if (held) hooks.release_sessions();
    }
  } release{hooks_};
  if (count == 0 || overdue) {
    // The first count came before the download, and any count is stale once a Spawn can
    // follow it: this one holds new sessions back until the exec (or the end of the check).
    auto held = hooks_.hold_sessions(overdue);
    if (!held) return failed(held.error());
    count = *held;
    release.held = count == 0 || overdue;
  }
  if (count == 0) {
    say(fmt::format("auto-update: idle - re-exec into release {} (was {})", candidate, current));
  } else if (overdue) {
    say(fmt::format("auto-update: release {} deferred {}s (>= {}s max) with {} live session(s) - re-exec'ing anyway",
                    candidate, deferred.count(), kMaxDeferral.count(), count));
  } else {
    say(fmt::format("auto-update: release {} staged at {} - deferring restart ({} live session(s), deferred {}s)",
                    candidate, installed->string(), count, deferred.count()));
    return Outcome::Staged;
  }
  // The new image starts its own log; what this one queued goes out first.
  logging::flush();
  std::fflush(nullptr);
  if (auto r = hooks_.reexec(); !r) return failed(r.error());
  return Outcome::Reexeced;
}

void Updater::loop() {
  hooks_.sleep(hooks_.first_check);
  for (;;) {
    // The thread never ends on an error: one that escapes a check (a failed allocation,
    // say) is that check's failure.
    try {
      check();
    } catch (const std::exception& e) {
      failed(e.what());
    }
    hooks_.sleep(hooks_.pause);
  }
}

void start(Hooks hooks) {
  if (const char* v = std::getenv(quarn_update::kAutoUpdateVar); v != nullptr && utf8::valid(v)) {
    if (!quarn_update::auto_update_from(std::string_view(v))) {
      say(fmt::format("auto-update disabled ({}=0)", quarn_update::kAutoUpdateVar));
      return;
    }
  }
  if (!hooks.sleep) hooks.sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  auto t = thread::spawn(std::string(kThreadName), [hooks = std::move(hooks)]() mutable {
    Updater(std::move(hooks)).loop();
  });
  if (!t) {
    say(fmt::format("auto-update thread failed to start: {}", t.error()));
    return;
  }
  t->detach();
}

std::expected<void, std::string> reexec(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  if (exe.empty()) return std::unexpected(std::string("re-exec: resolving quarnd path: executable path unknown"));
  std::vector<std::string> owned;
  owned.push_back(exe.string());
  for (std::size_t i = 1; i < args.size(); ++i) owned.push_back(args[i]);
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new image gets the standard streams and nothing else of this one.
  host::close_on_exec_from(3);
  // And the descriptor limit it was started with, which the new image raises again.
  host::restore_descriptor_limit();
  ::execv(owned[0].c_str(), argv.data());
  host::raise_descriptor_limit();
  return std::unexpected(fmt::format("re-exec failed: {}", io_error::os_text(errno)));
}

}  // namespace auto_update
