// System-call loops shared by the file operations.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "hub/server/fs.h"
#include "hub/server/fs_internal.h"
#include "proto/io_error.h"

namespace fs {

std::expected<void, Cause> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error::os_text(errno));
    }
    if (n == 0) return std::unexpected(std::string(kWriteZero));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::size_t, Cause> read_full(int fd, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error::os_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::expected<Fd, int> open_for_read(const std::string& path) {
  // Left non-blocking: a file of data stays readable as ever, while a regular file that
  // is a kernel stream (the kernel log, a trace pipe) fails its read once drained rather
  // than waiting for good, with the job and its connection behind it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  // A FIFO, socket or device has no contents to read as a file: its reads could wait for
  // good or never end.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::unexpected(EINVAL);
  return fd;
}

std::expected<Fd, int> open_for_write(const std::string& path, int flags, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags, mode));
  if (fd.get() < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  // A FIFO whose reader never reads, or a device, could keep a write waiting for good.
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return std::unexpected(errno);
  return fd;
}

namespace {

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::expected<void, Cause> create_dir_all(const std::string& path, mode_t mode) {
  if (path.find('\0') != std::string::npos) return std::unexpected(std::string(kNulInPath));
  // The directories still to make, path first and each missing parent after it: walked up
  // to one that exists or is made, then made on the way down, in a loop rather than by
  // recursion, as a path may hold thousands of components. Parents get mode 0777.
  std::vector<std::string_view> missing{path};
  for (;;) {
    const std::string dir(missing.back());
    if (dir.empty()) break;
    if (::mkdir(dir.c_str(), missing.size() == 1 ? mode : 0777) == 0) break;
    const int err = errno;
    if (is_dir(dir)) break;
    auto parent = err == ENOENT ? parent_text(missing.back()) : std::nullopt;
    if (!parent || parent->size() >= missing.back().size()) return std::unexpected(io_error::os_text(err));
    missing.push_back(*parent);
  }
  missing.pop_back();
  // Each once more, now that its parent is there.
  while (!missing.empty()) {
    const std::string dir(missing.back());
    if (::mkdir(dir.c_str(), missing.size() == 1 ? mode : 0777) != 0) {
      const int err = errno;
      if (!is_dir(dir)) return std::unexpected(io_error::os_text(err));
    }
    missing.pop_back();
  }
  return {};
}

}  // namespace fs
