#pragma once
// The platform edge of the node core: file flushing, host facts and the process table.
// One implementation per platform (host_linux.cpp); nothing else tests the platform.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string_view>

#include "proto/messages.h"

namespace host {

// The build platform's name in reports and release selection ("linux", "macos").
std::string_view platform_name();

// Caps the allocator's per-thread memory pools for a daemon of many mostly idle threads,
// where a pool per thread costs more memory than contention would cost time.
void limit_allocator_pools();

// Lets each allocator pool keep a few MiB freed at its top instead of handing them back at
// once: QUIC buffers under loss grow and shrink by megabytes every few round trips, and each
// hand-back costs a system call and a TLB shootdown, then page faults to grow again.
// Blocks below kHeapBlockLimit (frames of a file transfer, codec buffers) come from the
// pools and go back to them, rather than each being mapped and unmapped by itself.
inline constexpr std::size_t kHeapBlockLimit = std::size_t{1} << 20;
void retain_freed_heap();

// Takes this program's relocation table out of its resident memory once the loader has
// applied it: only start-up reads it, and in a statically linked program it is hundreds of
// KiB. Its pages are read-only and never written, so a later read finds the same bytes from
// the file. Returns the bytes given up (0 when there is none to give up).
std::size_t release_relocation_table();

// Flushes fd's data to stable storage; 0 or an errno value.
int full_fsync(int fd);

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is closed, before
// anything else opens a descriptor: the next file, socket or terminal opened would take its
// place and receive what is written to that stream. An errno value when /dev/null cannot be
// opened.
std::expected<void, int> fill_standard_streams();

// Stops the interval timers (an alarm among them) a parent left set: they are kept across
// exec, and their signals would end the process when they fire.
void cancel_interval_timers();

// Marks every descriptor from `first` up close-on-exec, for a re-exec that must hand over
// nothing else: libraries open some without the flag (libcurl's internal socket pairs live
// for the length of each exchange).
void close_on_exec_from(int first);

// Raises the soft descriptor limit to the hard limit, remembering the one the process
// started with: every terminal session holds a few descriptors, and the usual soft limit
// of 1,024 would refuse sessions, and every new connection with them, at a few hundred.
void raise_descriptor_limit();
// The soft descriptor limit the process started with, when raise_descriptor_limit raised it.
std::optional<rlim_t> started_descriptor_limit();
// Puts the started soft limit back, for a re-exec: the new image raises it again.
void restore_descriptor_limit();

// The effective user id of the process at the other end of a connected Unix socket; an
// errno value when the system cannot tell.
std::expected<uid_t, int> socket_peer_uid(int fd);

// Makes the file that binding the Unix socket `fd` creates the owner's alone (0600 at most,
// less the umask), before the bind: set by path after it, a name in a directory another user
// can write may have been swapped for a link to one of the owner's files. An errno value on
// failure.
std::expected<void, int> make_socket_file_private(int fd);

// Every SystemInfo field except uptime_secs (left 0). Slow: callers cache it.
SystemInfo gather_facts();

// The kernel's boot time in whole seconds since the Unix epoch, when it can be read.
std::optional<std::int64_t> boot_time_secs();

struct ProcessUsage {
  float cpu = 0;              // percent of one core since the previous refresh
  std::uint64_t memory = 0;   // resident bytes
  std::uint32_t parent = 0;   // 0: none
};

// Measures every process of the machine. Keeps each process's previous CPU time, so
// usage is computed between two refreshes (the first refresh of a process reads 0).
class ProcessTable {
 public:
  ProcessTable() = default;
  ProcessTable(const ProcessTable&) = delete;
  ProcessTable& operator=(const ProcessTable&) = delete;

  // Re-reads every process; exited processes are dropped.
  void refresh();
  const std::map<std::uint32_t, ProcessUsage>& processes() const { return usage_; }

 private:
  std::map<std::uint32_t, ProcessUsage> usage_;
  std::map<std::uint32_t, std::uint64_t> prev_ticks_;  // CPU ticks at the previous refresh
  std::chrono::steady_clock::time_point prev_at_{};
};

}  // namespace host
