#pragma once
// What a process holds, as /proc shows it: the end-to-end tests use these to show that
// nothing a connection or a subscription took is left behind.

#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace support {

// A field of /proc/PID/status ("Threads", "VmRSS") as a number; -1 when absent.
inline long status_field(pid_t pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stol(line.substr(key.size() + 1));
    }
  }
  return -1;
}

// Entries of /proc/PID/<what>: threads under "task", descriptors under "fd".
inline long proc_entries(pid_t pid, std::string_view what) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/{}", pid, what), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

inline long open_fds(pid_t pid) { return proc_entries(pid, "fd"); }

// The descriptor limit that leaves `pid` exactly `free` unused descriptor numbers below it.
inline rlim_t limit_leaving(pid_t pid, int free) {
  std::set<int> used;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    used.insert(std::stoi(it->path().filename().string()));
  }
  for (int fd = 0, unused = 0;; ++fd) {
    if (used.contains(fd)) continue;
    if (unused++ == free) return static_cast<rlim_t>(fd);
  }
}

// The names of a process's threads, sorted and joined by blanks: which thread a count
// gained is what a failure needs to say.
inline std::string thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "comm");
    std::string name;
    std::getline(in, name);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return fmt::format("{}", fmt::join(names, " "));
}

// The threads of a process whose name starts with `prefix`: how many, and how often they
// went to sleep of their own accord (voluntary context switches), which is how often they
// were woken.
struct ThreadWakes {
  long threads = 0, wakes = 0;
};
inline ThreadWakes thread_wakes(pid_t pid, std::string_view prefix) {
  ThreadWakes out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!name.starts_with(prefix)) continue;
    ++out.threads;
    std::ifstream status(it->path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) out.wakes += std::stol(line.substr(24));
    }
  }
  return out;
}

}  // namespace support
