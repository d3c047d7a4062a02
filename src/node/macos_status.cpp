// The status report: which binary the installed agent runs, how long it has run, and
// launchctl's own view of it.

#include <charconv>
#include <string>

#include <fmt/format.h>

#include "core/console.h"
#include "core/store.h"
#include "node/macos.h"
#include "node/service_platform.h"
#include "proto/utf8.h"

namespace macos {
namespace {

void status_note(std::string_view line) { console::print(stderr, "{}\n", line); }

// The program path of the installed property list; none when it cannot be read.
std::optional<std::filesystem::path> installed_program() {
  // Reads the file on disk and does not ask launchd, so an agent that is installed but not loaded
  // still has its program reported. A missing home directory, an unreadable file and a list
  // without a program all end as none, which print_version() shows as not installed.
  auto path = plist_path(SERVICE_LABEL);
  if (!path) return std::nullopt;
  auto text = store::read_file(*path);
  if (!text) return std::nullopt;
  auto program = read_plist_program(*text);
  if (!program) return std::nullopt;
  return std::filesystem::path(*program);
}

}  // namespace

// Goes through the output line by line, and the first line with the quoted key decides: if its
// value is malformed the result is none, and later lines are not tried.
std::optional<std::uint32_t> parse_list_pid(std::string_view output) {
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // With both quotes in the search text, a longer key that merely ends or begins with PID does
    // not match.
    if (line.find("\"PID\"") == std::string_view::npos) continue;
    // `"PID" = 1234;`: the part between the first "=" and the next one (or the end).
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(eq + 1);
    value = value.substr(0, value.find('='));
    value = utf8::trim(value);
    while (value.ends_with(';')) value.remove_suffix(1);
    value = utf8::trim(value);
    // std::from_chars accepts no leading plus sign, so one is dropped here; a second one makes the
    // parse fail.
    if (value.starts_with('+')) value.remove_prefix(1);
    std::uint32_t pid = 0;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), pid);
    // The number must fill the whole value and fit 32 bits: " 1234;" has been cut down to "1234"
    // and passes, while "12ab" stops early and 4294967296 is out of range.
    if (value.empty() || ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
    return pid;
  }
  return std::nullopt;
}

// Every unit is taken from the remainder of the next larger one: 90061 gives "1d 1h 1m 1s", 3605
// gives "1h 5s" and 0 gives "0s".
std::string format_uptime(std::uint64_t s) {
  std::string out;
  if (s >= 86400) out += fmt::format("{}d ", s / 86400);
  if ((s % 86400) / 3600 >= 1) out += fmt::format("{}h ", (s % 86400) / 3600);
  if ((s % 3600) / 60 >= 1) out += fmt::format("{}m ", (s % 3600) / 60);
  out += fmt::format("{}s", s % 60);
  return out;
}

void print_version(const std::optional<std::filesystem::path>& program) {
  if (!program) {
    status_note("quarnd: service binary:  (not installed)");
    return;
  }
  // Runs the program file as it is now, so after the file has been replaced this can differ from
  // the version of a daemon that has not restarted yet.
  auto out = capture_stdout(program->native(), {"--version"});
  const std::string_view version = out ? utf8::trim(*out) : std::string_view();
  if (!version.empty()) status_note(fmt::format("quarnd: service version: {}", version));
  else status_note("quarnd: service version: (unknown - binary missing or unreadable)");
  status_note(fmt::format("quarnd: service binary:  {}", program->native()));
}

void print_uptime(std::optional<std::uint32_t> pid) {
  if (!pid) {
    status_note("quarnd: uptime:          (not running)");
    return;
  }
  // The process may have exited since launchctl reported its id, so a failed lookup is printed as
  // a line of its own and is not an error.
  auto secs = service_platform::process_run_secs(*pid);
  if (!secs) {
    status_note(fmt::format("quarnd: uptime:          (pid {} not found)", *pid));
    return;
  }
  status_note(fmt::format("quarnd: uptime:          {} (pid {})", format_uptime(*secs), *pid));
}

Status status() {
  print_version(installed_program());
  std::optional<std::uint32_t> pid;
  // When launchctl exits with a failure, as for an agent that is not loaded, the id stays empty
  // and the uptime line says not running. The list command then runs a second time with inherited
  // streams to show its own output, and only a failure to start it makes status() fail.
  if (auto out = capture_stdout("launchctl", {"list", std::string(SERVICE_LABEL)})) pid = parse_list_pid(*out);
  print_uptime(pid);
  return run_inherit("launchctl", {"list", std::string(SERVICE_LABEL)});
}

}  // namespace macos
