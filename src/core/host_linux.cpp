// Linux side of host.h: fsync, /proc, uname and /etc/os-release.
#include "core/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/store.h"
#include "proto/utf8.h"

namespace host {
namespace {

// Empty when unreadable: every caller treats a missing fact as absent.
std::string read_text(const char* path) { return store::read_file(path).value_or(std::string()); }

std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A system text cut at its first NUL; nothing when it is not valid UTF-8.
std::optional<std::string> system_text(const char* raw) {
  std::string s(raw);
  if (!utf8::valid(s)) return std::nullopt;
  return s;
}

// The lines of text without their '\n' (a last line without one included), as getline
// gives them. Parsed by hand: the stream classes would pull their locale machinery into a
// daemon that otherwise never runs it.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The blank-separated words of text.
std::vector<std::string> words(std::string_view text) {
  const auto ws = " \t\r\n\v\f";
  std::vector<std::string> out;
  for (auto b = text.find_first_not_of(ws); b != std::string_view::npos; b = text.find_first_not_of(ws, b)) {
    const auto e = text.find_first_of(ws, b);
    out.emplace_back(text.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    if (e == std::string_view::npos) break;
    b = e;
  }
  return out;
}

std::optional<std::string> non_empty(std::string_view s) {
  s = trim(s);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// KEY=value pairs of /etc/os-release, quotes removed.
std::optional<std::string> os_release(std::string_view key) {
  const std::string text = read_text("/etc/os-release");
  for (const std::string_view line : lines(text)) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || line.substr(0, eq) != key) continue;
    std::string_view v = trim(line.substr(eq + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    if (v.empty() || !utf8::valid(v)) return std::nullopt;
    return std::string(v);
  }
  return std::nullopt;
}

struct CpuInfo {
  std::vector<std::vector<std::pair<std::string, std::string>>> cpus;  // per processor: key, value
};

CpuInfo read_cpuinfo() {
  CpuInfo info;
  const std::string text = read_text("/proc/cpuinfo");
  for (const std::string_view line : lines(text)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    if (key == "processor") info.cpus.emplace_back();
    if (!info.cpus.empty()) info.cpus.back().emplace_back(std::move(key), std::move(value));
  }
  return info;
}

std::string_view field(const std::vector<std::pair<std::string, std::string>>& cpu, std::string_view key) {
  for (const auto& [k, v] : cpu) {
    if (k == key) return v;
  }
  return {};
}

}  // namespace

void limit_allocator_pools() {
  // glibc makes up to eight arenas per core, each touching its own pages; two serve a
  // daemon whose threads mostly sleep.
  ::mallopt(M_ARENA_MAX, 2);
}

void retain_freed_heap() {
  ::mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
  // Setting the trim threshold stops glibc from raising its mmap threshold as large blocks
  // are freed, which would leave it at 128 KiB: every 256 KiB chunk of a file transfer
  // would then be a mapping of its own, page-faulted in and unmapped (a TLB shootdown)
  // once per chunk on each hop.
  ::mallopt(M_MMAP_THRESHOLD, kHeapBlockLimit);
}

namespace {

struct Range {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

// dl_iterate_phdr lists the program first: its DT_RELA table, when that lies in a segment
// mapped without write access.
int program_relocations(dl_phdr_info* info, std::size_t, void* out) {
  const ElfW(Dyn)* dyn = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) {
      dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    }
  }
  if (dyn == nullptr) return 1;
  std::uintptr_t table = 0;
  std::uintptr_t size = 0;
  for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_RELA) table = d->d_un.d_ptr;
    if (d->d_tag == DT_RELASZ) size = d->d_un.d_val;
  }
  if (table == 0 || size == 0) return 1;
  // glibc rewrites the entry as an absolute address where the dynamic section is writable.
  if (table < info->dlpi_addr) table += info->dlpi_addr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
    const std::uintptr_t seg = info->dlpi_addr + ph.p_vaddr;
    if (table >= seg && table + size <= seg + ph.p_memsz) {
      *static_cast<Range*>(out) = {table, table + size};
    }
  }
  return 1;
}

}  // namespace

std::size_t release_relocation_table() {
  Range r;
  ::dl_iterate_phdr(program_relocations, &r);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Whole pages only; whatever shares the edge pages stays.
  const std::uintptr_t begin = (r.begin + page - 1) / page * page;
  const std::uintptr_t end = r.end / page * page;
  if (r.end == 0 || end <= begin) return 0;
  if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) != 0) return 0;
  return end - begin;
}

std::string_view platform_name() { return "linux"; }

int full_fsync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

namespace {

// The soft descriptor limit at start, once raise_descriptor_limit raised it; infinity before.
std::atomic<rlim_t> g_started_nofile{RLIM_INFINITY};

}  // namespace

void raise_descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
  const rlim_t started = r.rlim_cur;
  r.rlim_cur = r.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &r) == 0) g_started_nofile.store(started);
}

std::optional<rlim_t> started_descriptor_limit() {
  const rlim_t started = g_started_nofile.load();
  return started == RLIM_INFINITY ? std::nullopt : std::optional<rlim_t>(started);
}

void restore_descriptor_limit() {
  rlimit r{};
  const auto started = started_descriptor_limit();
  if (!started || ::getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  r.rlim_cur = std::min(*started, r.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &r);
}

std::expected<void, int> fill_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // Left open across exec: it is a standard stream. Every lower one is open, so the
    // lowest free descriptor is this one.
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) return std::unexpected(errno);
    if (null != fd) {
      ::close(null);
      return std::unexpected(EBADF);
    }
  }
  return {};
}

void cancel_interval_timers() {
  const itimerval off{};
  for (int which : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) ::setitimer(which, &off, nullptr);
}

void close_on_exec_from(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 lack the flag: mark the open ones one by one.
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return;
  const int own = ::dirfd(fds);
  while (const dirent* e = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd < first || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(fds);
}

std::expected<void, int> make_socket_file_private(int fd) {
  // Linux makes the socket's file with the socket's own mode, less the umask.
  if (::fchmod(fd, 0600) != 0) return std::unexpected(errno);
  return {};
}

std::expected<uid_t, int> socket_peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(errno);
  return cred.uid;
}

SystemInfo gather_facts() {
  SystemInfo s;
  s.platform = std::string(platform_name());
  struct utsname u {};
  const bool have_uname = ::uname(&u) == 0;

  s.arch = "x86_64";
  if (have_uname) {
    if (auto m = system_text(u.machine); m && !m->empty()) s.arch = *m;
  }
  s.os_name = "Linux";
  if (have_uname) {
    if (auto n = system_text(u.sysname)) {
      if (!n->empty()) s.os_name = *n;
    } else {
      s.os_name = std::nullopt;
    }
    if (auto r = system_text(u.release); r && !r->empty()) s.kernel_version = *r;
  }
  s.os_version = os_release("VERSION_ID");
  s.os_long = os_release("PRETTY_NAME");
  if (!s.os_long) s.os_long = "Linux";

  const CpuInfo info = read_cpuinfo();
  if (!info.cpus.empty()) {
    const auto& first = info.cpus.front();
    s.cpu_brand = non_empty(field(first, "model name"));
    s.cpu_vendor = non_empty(field(first, "vendor_id"));
    const std::string mhz(field(first, "cpu MHz"));
    std::uint64_t freq = mhz.empty() ? 0 : static_cast<std::uint64_t>(std::strtod(mhz.c_str(), nullptr));
    if (freq == 0) {
      const std::string khz(trim(read_text("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq")));
      if (!khz.empty()) freq = std::strtoull(khz.c_str(), nullptr, 10) / 1000;
    }
    if (freq != 0) s.cpu_frequency_mhz = freq;

    std::set<std::pair<std::string, std::string>> cores;
    for (const auto& cpu : info.cpus) {
      const auto core = field(cpu, "core id");
      if (!core.empty()) cores.emplace(std::string(field(cpu, "physical id")), std::string(core));
    }
    if (!cores.empty()) s.physical_cores = static_cast<std::uint32_t>(cores.size());
    s.logical_cores = static_cast<std::uint32_t>(std::min<std::size_t>(info.cpus.size(), UINT32_MAX));
  } else {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    s.logical_cores = n > 0 ? static_cast<std::uint32_t>(n) : 0;
  }

  struct sysinfo si {};
  if (::sysinfo(&si) == 0) s.total_memory_bytes = static_cast<std::uint64_t>(si.totalram) * si.mem_unit;
  s.uptime_secs = 0;
  return s;
}

std::optional<std::int64_t> boot_time_secs() {
  const std::string text = read_text("/proc/stat");
  for (const std::string_view line : lines(text)) {
    if (line.starts_with("btime ")) return std::strtoll(std::string(line.substr(6)).c_str(), nullptr, 10);
  }
  return std::nullopt;
}

void ProcessTable::refresh() {
  static const long ticks_per_sec = ::sysconf(_SC_CLK_TCK);
  static const long page_size = ::sysconf(_SC_PAGESIZE);
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(now - prev_at_).count();

  std::map<std::uint32_t, ProcessUsage> usage;
  std::map<std::uint32_t, std::uint64_t> ticks;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid == 0 || pid > UINT32_MAX) continue;
    const std::string stat = read_text(("/proc/" + std::string(e->d_name) + "/stat").c_str());
    // The command name may hold blanks and parentheses; the fields follow the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    const std::vector<std::string> f = words(std::string_view(stat).substr(close + 1));
    if (f.size() < 22) continue;  // exited between readdir and read
    const auto id = static_cast<std::uint32_t>(pid);
    const std::uint64_t t = std::strtoull(f[11].c_str(), nullptr, 10) + std::strtoull(f[12].c_str(), nullptr, 10);
    ProcessUsage u;
    u.parent = static_cast<std::uint32_t>(std::strtoul(f[1].c_str(), nullptr, 10));
    const long long rss = std::strtoll(f[21].c_str(), nullptr, 10);
    u.memory = rss > 0 ? static_cast<std::uint64_t>(rss) * static_cast<std::uint64_t>(page_size) : 0;
    if (auto prev = prev_ticks_.find(id); prev != prev_ticks_.end() && t >= prev->second && elapsed > 0) {
      u.cpu = static_cast<float>(static_cast<double>(t - prev->second) / static_cast<double>(ticks_per_sec) /
                                 elapsed * 100.0);
    }
    usage.emplace(id, u);
    ticks.emplace(id, t);
  }
  ::closedir(dir);
  usage_ = std::move(usage);
  prev_ticks_ = std::move(ticks);
  prev_at_ = now;
}

}  // namespace host
