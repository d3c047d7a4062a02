/*
 * Works out where the daemon keeps its files and its socket from environment variables, and
 * gathers host facts from the kernel.
 */
#include "hub/server/interim.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

namespace interim {

std::expected<std::filesystem::path, std::string> quarn_root() {
  const char* dir = std::getenv("QUARN_CONFIG_DIR");
  if (dir && *dir) return std::filesystem::path(dir);
  const char* home = std::getenv("HOME");
  if (!home) return std::unexpected(std::string("HOME is not set"));
  return std::filesystem::path(home) / ".quarn";
}

std::expected<std::filesystem::path, std::string> socket_path() {
  const char* sock = std::getenv("QUARN_SOCKET");
  if (sock && *sock) return std::filesystem::path(sock);
  auto root = quarn_root();
  // Reached only without QUARN_SOCKET, so a socket given there needs no HOME.
  if (!root) return std::unexpected(root.error());
  return *root / "daemon.sock";
}

SystemInfo system_info() {
  SystemInfo s;
  s.platform = "linux";
  struct utsname u {};
  if (::uname(&u) == 0) {
    s.arch = u.machine;
    s.kernel_version = u.release;
  }
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure, which the cast alone would turn into 4294967295 cores.
  s.logical_cores = cpus > 0 ? static_cast<std::uint32_t>(cpus) : 0;
  struct sysinfo si {};
  if (::sysinfo(&si) == 0) {
    // totalram counts units of mem_unit bytes: 4194304 units of 4096 make 17179869184 bytes.
    s.total_memory_bytes = static_cast<std::uint64_t>(si.totalram) * si.mem_unit;
    s.uptime_secs = si.uptime > 0 ? static_cast<std::uint64_t>(si.uptime) : 0;
  }
  return s;
}

}  // namespace interim
