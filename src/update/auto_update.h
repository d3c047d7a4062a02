#pragma once
// The background updater of a serving daemon: once an hour it reads the release manifest,
// installs a newer release over the running executable and re-executes the daemon in
// place, at once when no session is alive, else once a day of waking time has passed since
// that version was first installed. Every message is one line on stderr.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/net.h"

namespace auto_update {

using Clock = std::chrono::steady_clock;  // does not advance while the machine sleeps

inline constexpr std::chrono::seconds kFirstCheck{30};
inline constexpr std::chrono::seconds kPause{3600};
inline constexpr std::chrono::seconds kMaxDeferral{86'400};
inline constexpr std::string_view kThreadName = "quarnd-auto-update";

// A release installed by this process image but not running yet.
struct StagedRelease {
  std::string version;
  Clock::time_point first_staged;
};

// What the updater needs of the daemon; tests replace each part.
struct Hooks {
  // Sessions whose process is alive, as the daemon's own control socket lists them.
  std::function<std::expected<std::uint32_t, std::string>()> live_sessions;
  // The live sessions counted again in one step with a hold on new ones, taken when the
  // count is 0 or `even_if_live`: no session starts between this count and the exec.
  std::function<std::expected<std::uint32_t, std::string>(bool even_if_live)> hold_sessions;
  // Lifts that hold, if any.
  std::function<void()> release_sessions;
  // The executable file to replace (links resolved).
  std::function<std::expected<std::filesystem::path, std::string>()> resolve_exe;
  // Replaces the process image; returns only when that failed, with the text to print.
  std::function<std::expected<void, std::string>()> reexec;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(std::chrono::seconds)> sleep;
  std::chrono::seconds first_check = kFirstCheck;
  std::chrono::seconds pause = kPause;
  net::Options net;
};

// How one check ended.
enum class Outcome { NothingNewer, Failed, Staged, Reexeced };

class Updater {
 public:
  explicit Updater(Hooks hooks) : hooks_(std::move(hooks)) {}
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // One check of the manifest, with its install and re-exec decision.
  Outcome check();
  // Waits first_check, then checks and pauses for ever.
  [[noreturn]] void loop();
  std::optional<StagedRelease> staged() const;

 private:
  // The deferral for candidate: the time since it was first staged, or 0 when the slot
  // held something else (it now holds candidate).
  std::chrono::seconds stage(const std::string& candidate);

  const Hooks hooks_;
  mutable std::mutex mu_;               // held only inside stage() and staged()
  std::optional<StagedRelease> slot_;   // guarded by mu_
};

// Serve start-up: prints "quarnd: auto-update disabled (QUARN_AUTO_UPDATE=0)" when the
// variable switches the updater off, else runs Updater::loop on a detached thread named
// kThreadName (a failure to start it is printed and serving goes on).
void start(Hooks hooks);

// Replaces the process image with exe, passing args (the original argv) with exe in
// place of args[0], the same environment and working directory. Returns only on failure:
// "re-exec: resolving quarnd path: …" for an empty exe, else "re-exec failed: …".
std::expected<void, std::string> reexec(const std::filesystem::path& exe, const std::vector<std::string>& args);

}  // namespace auto_update
