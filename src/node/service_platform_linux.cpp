#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "node/service_platform.h"

namespace service_platform {
namespace {

constexpr std::string_view kNoLaunchctl =
    "launchctl not found on PATH - the per-user LaunchAgent needs macOS; run `quarnd` directly";

// PATH as the spawner reads it: unset means the C library's default search path.
std::string search_path() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/bin:/usr/bin";
}

}  // namespace

std::expected<void, std::string> check_launchd() {
  std::istringstream dirs(search_path());
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/launchctl";
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return {};
  }
  return std::unexpected(std::string(kNoLaunchctl));
}

std::optional<std::uint64_t> process_run_secs(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // Field 22 (start time in clock ticks after boot) counts from after the command name,
  // which ends at the last ')' and may itself hold spaces.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) start_ticks = std::strtoull(field.c_str(), nullptr, 10);
  }
  double up = 0;
  std::ifstream uptime("/proc/uptime");
  if (!(uptime >> up)) return std::nullopt;
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::nullopt;
  const double started = static_cast<double>(start_ticks) / static_cast<double>(hz);
  return up > started ? static_cast<std::uint64_t>(up - started) : 0;
}

}  // namespace service_platform
