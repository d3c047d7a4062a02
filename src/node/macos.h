#pragma once
// The per-user LaunchAgent: install, uninstall, status and restart, and the toolbox they
// share (command runners, launchd identifiers, the property list). launchd is reached
// only through the `launchctl`, `codesign` and `id` commands found on PATH, so the same
// code runs against stand-ins where launchd does not exist.
// Every message goes to stderr, one line each; a failure is one error text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace macos {

using Status = std::expected<void, std::string>;

inline constexpr std::string_view SERVICE_LABEL = "example.quarn.quarnd";
// The agent of an earlier release; only ever removed.
inline constexpr std::string_view LEGACY_SERVICE_LABEL = "example.quarn.agent.quarnd";

inline constexpr std::string_view RESTART_DISPATCHED_TEXT =
    "quarnd: restart dispatched in the background - this session will drop and the app will reconnect as the "
    "daemon recycles.";

// --- Agent commands (macos.cpp, macos_status.cpp) ---

// Removes the legacy agent, copies the executable to ~/.local/bin/quarnd when `copy`,
// writes the property list and (when `start`) loads, reloads or restarts the agent.
Status install(bool start, bool copy);
// Unloads and disables the agent and deletes its property list; the copy stays.
Status uninstall();
// Prints the installed version, binary and uptime, then `launchctl list`'s own output.
Status status();
// Restarts a loaded agent in the background, or enables and loads one that is not loaded.
Status restart();

// The service step of `--init`: install(true, copy); a failure is printed as the two
// "quarnd --init: service not installed" lines and never fails the caller.
void install_at_init(bool copy);

Status remove_legacy_agent();

struct Program {
  std::filesystem::path path;  // what the property list starts
  bool changed = false;        // a new copy was written
};
// The program path for the property list: the running executable, or with `copy` the
// installed copy, written only when it is not already this build.
std::expected<Program, std::string> install_binary_copy(bool copy);

// The "service version" and "service binary" lines for a program path read from the
// installed property list (none: not installed).
void print_version(const std::optional<std::filesystem::path>& program);
// The "uptime" line for the agent's process id (none: not running).
void print_uptime(std::optional<std::uint32_t> pid);

// "1d 1h 1m 1s": days, hours and minutes only when not zero, seconds always.
std::string format_uptime(std::uint64_t secs);
// The process id of `launchctl list LABEL` output: the number on the first line that
// holds "PID" in double quotes; none when there is no such line or no such number.
std::optional<std::uint32_t> parse_list_pid(std::string_view output);

// --- Command runners (macos_run.cpp) ---
// Each runs `program` (found through PATH) with `args`, inheriting the environment and
// working directory.

using Args = std::vector<std::string>;

// stdin null, output captured; success only on exit status 0, else "`prog args` failed: stderr".
Status run_checked(std::string_view program, const Args& args);
// All streams inherited; success whenever the child starts.
Status run_inherit(std::string_view program, const Args& args);
// stdin null, output captured and dropped; every outcome ignored.
void run_quiet(std::string_view program, const Args& args);
// Standard output as text when the child exits with status 0; none otherwise.
std::optional<std::string> capture_stdout(std::string_view program, const Args& args);
// True exactly when the child starts and exits with status 0.
bool command_succeeds(std::string_view program, const Args& args);
// Starts the child in a new session with null streams and never waits for it.
Status spawn_detached(std::string_view program, const Args& args);

// --- Identifiers, paths and the property list (macos_plist.cpp) ---

// The user id as `id -u` prints it (digits only), asked anew at each call.
std::expected<std::string, std::string> current_uid();
// "gui/{uid}".
std::expected<std::string, std::string> gui_domain();
// "gui/{uid}/{SERVICE_LABEL}".
std::expected<std::string, std::string> service_target();
// HOME when set (else USERPROFILE); must not be empty.
std::expected<std::filesystem::path, std::string> home_dir();
// ~/Library/LaunchAgents/{label}.plist
std::expected<std::filesystem::path, std::string> plist_path(std::string_view label);
// The path as text; fails for a path that is not valid UTF-8.
std::expected<std::string, std::string> plist_path_str(const std::filesystem::path& path);
// The agent's property list: runs `program` alone at load, kept alive, with HOME set and
// both standard streams appended to `log`.
std::string render_plist(const std::filesystem::path& program, const std::filesystem::path& home,
                         const std::filesystem::path& log);
// "&", "<" and ">" as entities; quotes stay.
std::string xml_escape(std::string_view text);
// The first string of ProgramArguments in a property list's text, unescaped.
std::optional<std::string> read_plist_program(std::string_view text);

}  // namespace macos
