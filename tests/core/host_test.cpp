#include "core/host.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Mapping {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  std::string perms;
};

// The program's own read-only mappings and their resident KiB, from /proc/self/smaps.
struct ProgramMemory {
  std::vector<Mapping> read_only;
  std::uint64_t rss_kb = 0;
};

ProgramMemory program_memory() {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  ProgramMemory m;
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool ours = false;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string range, perms, offset, dev, inode, path;
    f >> range >> perms >> offset >> dev >> inode >> path;
    if (range.find('-') != std::string::npos && perms.size() == 4) {
      ours = path == exe;
      if (ours && perms == "r--p") {
        const auto dash = range.find('-');
        m.read_only.push_back({std::stoull(range.substr(0, dash), nullptr, 16),
                               std::stoull(range.substr(dash + 1), nullptr, 16), perms});
      }
    } else if (ours && line.rfind("Rss:", 0) == 0) {
      m.rss_kb += std::stoull(line.substr(4));
    }
  }
  return m;
}

// Reads whole pages, the sanitizer's red zones between constants included.
__attribute__((no_sanitize_address)) std::uint64_t checksum(const std::vector<Mapping>& maps) {
  std::uint64_t h = 1469598103934665603ull;
  for (const auto& m : maps) {
    for (auto p = reinterpret_cast<const unsigned char*>(m.begin); p < reinterpret_cast<const unsigned char*>(m.end);
         ++p) {
      h = (h ^ *p) * 1099511628211ull;
    }
  }
  return h;
}

TEST(HostTest, TheRelocationTableLeavesMemoryAndReadsBackTheSame) {
  (void)program_memory();  // the reading code itself resident first
  const ProgramMemory before = program_memory();
  ASSERT_FALSE(before.read_only.empty());
  const std::uint64_t sum = checksum(before.read_only);
  const std::uint64_t resident = program_memory().rss_kb;

  const std::size_t released = host::release_relocation_table();
  ASSERT_GT(released, 0u) << "a position-independent C++ program has a relocation table";
  const std::uint64_t after = program_memory().rss_kb;
  EXPECT_LE(after + released / 1024 / 2, resident) << "resident KiB " << resident << " -> " << after;

  // Nothing is lost: the pages read back from the file as they were, and what runs after
  // start (unwinding, loading a library) still works.
  EXPECT_EQ(checksum(program_memory().read_only), sum);
  EXPECT_THROW(throw std::runtime_error("unwinds"), std::runtime_error);
  void* lib = ::dlopen("libutil.so.1", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  ::dlclose(lib);
  EXPECT_EQ(host::release_relocation_table(), released);
}

// A block the size of a transfer's frame comes from the heap, not from a mapping of its
// own that costs page faults to fill and a TLB shootdown to give back, chunk after chunk.
TEST(HostTest, FrameSizedBlocksComeFromTheHeapOnceItKeepsFreedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the system's";
#else
  host::retain_freed_heap();
  for (const std::size_t size : {std::size_t{256 * 1024 + 5}, host::kHeapBlockLimit - 4096}) {
    const auto mapped = ::mallinfo2().hblks;
    void* block = std::malloc(size);
    ASSERT_NE(block, nullptr);
    static_cast<volatile char*>(block)[size - 1] = 1;
    const auto with_block = ::mallinfo2().hblks;
    std::free(block);
    EXPECT_EQ(with_block, mapped) << size << " bytes";
  }
#endif
}

}  // namespace

// Descriptors a library opened without close-on-exec are marked from `first` up, those
// below are left as they were. In a child, whose descriptors no later test shares.
TEST(HostTest, CloseOnExecFromMarksOnlyThoseFromFirstUp) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int below[2], above[2];
    if (::pipe(below) != 0 || ::pipe(above) != 0) ::_exit(2);
    const int first = std::min(above[0], above[1]);
    if (first <= std::max(below[0], below[1])) ::_exit(3);
    host::close_on_exec_from(first);
    for (int fd : below) {
      if (::fcntl(fd, F_GETFD) & FD_CLOEXEC) ::_exit(4);
    }
    for (int fd : above) {
      if (!(::fcntl(fd, F_GETFD) & FD_CLOEXEC)) ::_exit(5);
    }
    ::_exit(0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // 4: one below was marked; 5: one from `first` up was not.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
