#pragma once
// The one 64-bit word a test shares with a daemon it preloads a clock library into: the
// test writes it into a file, the library maps the file once and reads the word.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

namespace shared_word {

// Writes `value` into the file at `path` (made when missing); false on any failure.
inline bool write(const std::filesystem::path& path, std::int64_t value) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::pwrite(fd, &value, sizeof value, 0) == static_cast<ssize_t>(sizeof value);
  ::close(fd);
  return ok;
}

// The word of the file named by the environment variable `var`, mapped for reading; none
// when the variable or the file is missing.
inline const std::atomic<std::int64_t>* map(const char* var) {
  const char* path = std::getenv(var);
  if (!path) return nullptr;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  void* p = ::mmap(nullptr, sizeof(std::int64_t), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<const std::atomic<std::int64_t>*>(p);
}

// The word's value, 0 without one.
inline std::int64_t read(const std::atomic<std::int64_t>* word) {
  return word ? word->load(std::memory_order_relaxed) : 0;
}

}  // namespace shared_word
