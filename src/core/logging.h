#pragma once
// Leveled events with a target (the module path, "quarn_hub::server::lifecycle"), a message
// and named fields. One sink per process: the console of -v / -vv, or the daily files of a
// serving daemon, whichever is installed first.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace spdlog {
class logger;
}

namespace logging {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// The variable whose directives replace a caller's defaults, also when set to "".
inline constexpr const char* kFilterVar = "QUARN_LOG";
// Target prefix of the peer-to-peer layer.
inline constexpr std::string_view kP2pTarget = "quarn_p2p";
// Defaults of the daemon's file log and of the console at -v and at -vv and above.
inline constexpr std::string_view kFileDirectives = "info,quarnd=info,quarn_hub=info,quarn_p2p=warn";
inline constexpr std::string_view kConsoleDirectives1 = "info,quarnd=debug,quarn_hub=debug,quarn_p2p=debug";
inline constexpr std::string_view kConsoleDirectives2 = "info,quarnd=trace,quarn_hub=trace,quarn_p2p=debug";

// A named value of an event, rendered as name=value.
struct Field {
  template <class T>
  Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
  std::string_view name;
  std::string value;
};

// Which events pass: comma-separated directives, each a level or target=level. A target
// directive covers its path and everything under it; the most specific one decides; a bare
// level covers targets no directive names. Unparsable directives are skipped.
class Filter {
 public:
  bool enabled(Level level, std::string_view target) const;

 private:
  friend Filter build_env_filter(std::string_view text);
  bool any_ = false;  // some directive parsed
  std::optional<Level> default_;
  std::vector<std::pair<std::string, Level>> targets_;
};

// With no valid directive at all, only errors pass.
Filter build_env_filter(std::string_view text);

// The filter from kFilterVar when it is set, else from defaults.
Filter filter_from_env(std::string_view defaults);

// "target: message a=1 b=x": the text after the time stamp and level of a line.
std::string render(std::string_view target, std::string_view message, std::initializer_list<Field> fields);

// A text someone other than the owner chose (a peer's close reason, a field of a peer's
// reply) as a log line or an error shows it: the first `limit` bytes, ill-formed UTF-8
// replaced, control characters escaped ("\x0a", "\u{85}"), and "…" when there was more.
// It then writes neither lines of its own, nor escape sequences, nor megabytes.
std::string shown(std::string_view text, std::size_t limit);

// A filter in front of an spdlog logger; what the process-wide sink is made of.
class Pipeline {
 public:
  Pipeline(Filter filter, std::shared_ptr<spdlog::logger> logger);
  ~Pipeline();
  bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }
  void log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);

 private:
  const Filter filter_;
  const std::shared_ptr<spdlog::logger> logger_;
};

// Installs the process-wide sink unless one is installed already (then false).
bool install(std::shared_ptr<Pipeline> pipeline);

// Through the installed sink; nothing happens before one is installed.
bool enabled(Level level, std::string_view target);
void log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { log(Level::Trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { log(Level::Debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { log(Level::Info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { log(Level::Warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { log(Level::Error, t, m, f); }

// Keeps the file log's writer thread; dropping it writes what is queued and ends the thread.
class Guard {
 public:
  struct State;
  explicit Guard(std::unique_ptr<State> state);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  std::unique_ptr<State> state_;
};

// Daily files "<prefix>.YYYY-MM-DD.log" in dir (UTC dates, 7 kept), written by one background
// thread through a queue of 128,000 lines that drops lines rather than block. The filter is
// kFilterVar's when set, else default_directives. Nothing (after one line on stderr) when the
// directory or file cannot be made; with a sink already installed the file stays empty.
std::unique_ptr<Guard> init_file_logging(const std::filesystem::path& dir, std::string_view prefix,
                                         std::string_view default_directives);

// Waits, at most `limit`, until every line queued for the file log so far is written;
// threads that end the process with _exit call it first.
void flush(std::chrono::milliseconds limit = std::chrono::seconds(2));

// The console log of -v (1) and -vv (2 and above) on stderr; coloured unless NO_COLOR is set
// to a non-empty value. Does nothing at verbosity 0 or when a sink is installed already.
void init_console(std::uint8_t verbosity);

// Lets through at most `burst` lines of one kind per `period`. For lines an outsider can
// cause at will (a refused dial), so a flood of them cannot fill the disk.
class Throttle {
 public:
  Throttle(std::uint32_t burst, std::chrono::steady_clock::duration period) : burst_(burst), period_(period) {}
  // nullopt to drop this line; else how many were dropped since the last one let through.
  std::optional<std::uint64_t> admit(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  const std::uint32_t burst_;
  const std::chrono::steady_clock::duration period_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> window_;
  std::uint32_t in_window_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace logging
