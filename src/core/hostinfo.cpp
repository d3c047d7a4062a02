#include "core/hostinfo.h"

#include <chrono>
#include <mutex>

#include "core/host.h"

namespace hostinfo {
namespace {

std::once_flag once;
SystemInfo cached;  // written once under `once`, read-only afterwards

// The one-time survey behind the cache.
void host_info_init() { cached = host::gather_facts(); }

}  // namespace

SystemInfo system_info() {
  std::call_once(once, host_info_init);
  SystemInfo info = cached;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::int64_t boot = host::boot_time_secs().value_or(0);
  info.uptime_secs = now > boot ? static_cast<std::uint64_t>(now - boot) : 0;
  return info;
}

}  // namespace hostinfo
