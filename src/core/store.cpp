#include "core/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/host.h"

namespace store {
namespace fs = std::filesystem;
using Bytes = std::span<const std::uint8_t>;

constexpr std::string_view kHomeNotSet = "HOME is not set";
constexpr std::string_view kNulInName = "file name contained an unexpected NUL byte";
constexpr std::string_view kWriteZero = "failed to write whole buffer";
constexpr std::string_view kTempSwept = "temporary removed by a sweep before it was locked";
// What the node reads from its root and so must trust: node key (and its older names),
// configuration, allowlist, mappings.
constexpr std::string_view kTrustedFiles[] = {"quarnd.key", "quarn.key", "device.key",
                                              "quarnd.json", "peers.json", "mapping.json"};

namespace {

// Set and not empty.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string os_cause(int err) { return io_error::os_text(err); }

// Closes the descriptor on every path; a failed close changes nothing we could act on.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// The temporaries of atomic writes in progress in this process. Only writes through one
// temporary wait for each other: a save that takes seconds to flush (a slow or busy disk)
// holds up no write of an unrelated file.
std::mutex temps_mu;
std::condition_variable temps_cv;
std::set<fs::path> temps_in_use;  // guarded by temps_mu

// Holds one temporary for one write, waiting while another write of this process holds it.
class TempClaim {
 public:
  explicit TempClaim(const fs::path& tmp) {
    std::error_code ec;
    key_ = fs::absolute(tmp, ec).lexically_normal();
    if (ec) key_ = tmp.lexically_normal();
    std::unique_lock lock(temps_mu);
    temps_cv.wait(lock, [&] { return !temps_in_use.contains(key_); });
    temps_in_use.insert(key_);
  }
  ~TempClaim() {
    {
      std::lock_guard lock(temps_mu);
      temps_in_use.erase(key_);
    }
    temps_cv.notify_all();
  }
  TempClaim(const TempClaim&) = delete;
  TempClaim& operator=(const TempClaim&) = delete;

 private:
  fs::path key_;
};

}  // namespace

std::expected<fs::path, std::string> quarn_root() {
  if (auto dir = env_value("QUARN_CONFIG_DIR")) return fs::path(*dir);
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::unexpected(std::string(kHomeNotSet));
  return fs::path(home) / ".quarn";
}

std::expected<fs::path, std::string> socket_path() {
  if (auto sock = env_value("QUARN_SOCKET")) return fs::path(*sock);
  auto root = quarn_root();
  if (!root) return std::unexpected(root.error());
  return *root / "daemon.sock";
}

std::expected<void, std::string> check_owned_private(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Nothing there (or a file where a directory should be): nothing to read, and
    // whatever reads it next reports it.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return std::unexpected(fmt::format("refusing {}: {}", path.string(), os_cause(errno)));
  }
  const uid_t me = ::geteuid();
  if (st.st_uid != me) {
    return std::unexpected(fmt::format("refusing {}: owned by uid {}, not {}", path.string(), st.st_uid, me));
  }
  const unsigned mode = st.st_mode & 07777;
  if ((mode & S_IWOTH) != 0) {
    return std::unexpected(fmt::format("refusing {}: writable by others (mode {:04o})", path.string(), mode));
  }
  if ((mode & S_IWGRP) != 0) {
    return std::unexpected(fmt::format("refusing {}: writable by group (mode {:04o})", path.string(), mode));
  }
  return {};
}

std::expected<void, std::string> check_root_trust(const fs::path& root, const fs::path& node_dir) {
  // Outer first: a file's verdict means nothing while its directory is someone else's.
  if (root != node_dir) {
    if (auto ok = check_owned_private(root); !ok) return ok;
  }
  if (auto ok = check_owned_private(node_dir); !ok) return ok;
  for (std::string_view name : kTrustedFiles) {
    if (auto ok = check_owned_private(node_dir / name); !ok) return ok;
  }
  return {};
}

std::expected<void, std::string> create_private_dirs(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(os_cause(err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

fs::path temp_path(const fs::path& target) {
  fs::path tmp = target;
  tmp.replace_extension("tmp");
  return tmp;
}

std::expected<void, std::string> atomic_write_bytes(const fs::path& target, std::span<const std::uint8_t> bytes,
                                                    std::optional<mode_t> mode) {
  // Held across the file I/O on purpose: quarnd.key and quarnd.json share quarnd.tmp, and
  // two writes through one temporary would mix their bytes.
  const fs::path tmp = temp_path(target);
  TempClaim claim(tmp);

  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    if (auto made = create_private_dirs(parent); !made) {
      return std::unexpected(fmt::format("create {}: {}", parent.string(), made.error()));
    }
  }

  if (tmp.native().find('\0') != std::string::npos) {
    return std::unexpected(fmt::format("write {}: {}", tmp.string(), kNulInName));
  }
  // The mutex keeps this process's writes apart; the daemon and a command (or two daemons
  // starting at once) are kept apart by a lock on the directory, which unlike the
  // temporary is never renamed. Held until the rename is done. Without it (a directory
  // that cannot be opened, a file system without locks) the write goes ahead as before.
  const int dir_fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    while (::flock(dir_fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  FdCloser dir_closer{dir_fd};
  // Whatever a crash or someone else left at the temporary goes first: opening a FIFO
  // there would wait for a reader forever, and a symlink or a hard link would have the
  // bytes written into another file. A directory stays and fails the open below.
  if (struct stat st {}; ::lstat(tmp.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(tmp.c_str());
  // Created with the mode itself, so that not even for an instant is it wider.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode.value_or(0666));
  if (fd < 0) return std::unexpected(fmt::format("write {}: {}", tmp.string(), os_cause(errno)));
  FdCloser closer{fd};

  if (mode) {
    int rc;
    do rc = ::fchmod(fd, *mode);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(fmt::format("chmod {}: {}", tmp.string(), os_cause(errno)));
  }

  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("write {}: {}", tmp.string(), os_cause(errno)));
    }
    if (n == 0) return std::unexpected(fmt::format("write {}: {}", tmp.string(), kWriteZero));
    done += static_cast<std::size_t>(n);
  }

  if (int err = host::full_fsync(fd); err != 0) {
    return std::unexpected(fmt::format("fsync {}: {}", tmp.string(), os_cause(err)));
  }

  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return std::unexpected(fmt::format("rename to {}: {}", target.string(), os_cause(errno)));
  }
  return {};
}

std::expected<void, std::string> atomic_write_bytes(const fs::path& target, std::string_view bytes,
                                                    std::optional<mode_t> mode) {
  return atomic_write_bytes(
      target, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), mode);
}

namespace {

// How a fully written temporary becomes the target.
enum class Publish { Replace, Exclusive };

// ".<name>.quarnd-": the start of every temporary of a unique write for <name>; six
// characters of mkostemp follow.
std::string unique_prefix(const fs::path& target) { return "." + target.filename().native() + ".quarnd-"; }

// Whether `name` still names the file open at fd.
bool still_named(int fd, const char* name) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::lstat(name, &named) == 0 && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino;
}

// Locks a new temporary's open file for as long as it stays open. REQUIRES: fd was made
// at `name` by mkostemp. False when a sweep removed the name before the lock was taken. A
// file system without flock leaves the temporary unlocked: a sweep cannot lock it there.
bool hold_temp(int fd, const std::string& name) {
  int rc;
  do rc = ::flock(fd, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return true;
  return still_named(fd, name.c_str());
}

// Writes bytes to a temporary of its own beside target (".<name>.quarnd-XXXXXX", made with
// O_EXCL and locked while it is written), flushes it and publishes it: Replace renames over
// the target; Exclusive links it to the target, which fails with EEXIST when the target
// exists. The temporary never outlives the call unless the process dies in it. Returns
// false only for an Exclusive publish that found the target present.
std::expected<bool, std::string> write_unique(const fs::path& target, std::span<const Bytes> pieces, mode_t mode,
                                              Publish publish) {
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(fmt::format("create {}: {}", parent.string(), os_cause(ec.value())));
  }
  if (target.native().find('\0') != std::string::npos) {
    return std::unexpected(fmt::format("write {}: {}", target.string(), kNulInName));
  }
  const std::string pattern = (parent / (unique_prefix(target) + "XXXXXX")).native();
  std::string tmpl;
  int fd = -1;
  // A sweep takes a temporary it can lock; one made just before its lock was taken may be
  // gone already, and a fresh one is made.
  for (int tries = 0; fd < 0; ++tries) {
    tmpl = pattern;
    // mkostemp opens with O_EXCL and mode 0600.
    fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("write {}: {}", tmpl, os_cause(errno)));
    if (hold_temp(fd, tmpl)) break;
    ::close(fd);
    fd = -1;
    if (tries == 2) return std::unexpected(fmt::format("write {}: {}", tmpl, kTempSwept));
  }
  FdCloser closer{fd};
  auto fail = [&](std::string text) -> std::expected<bool, std::string> {
    ::unlink(tmpl.c_str());
    return std::unexpected(std::move(text));
  };

  int rc;
  do rc = ::fchmod(fd, mode);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(fmt::format("chmod {}: {}", tmpl, os_cause(errno)));

  for (const Bytes bytes : pieces) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(fmt::format("write {}: {}", tmpl, os_cause(errno)));
      }
      if (n == 0) return fail(fmt::format("write {}: {}", tmpl, kWriteZero));
      done += static_cast<std::size_t>(n);
    }
  }
  if (int err = host::full_fsync(fd); err != 0) return fail(fmt::format("fsync {}: {}", tmpl, os_cause(err)));
  if (publish == Publish::Replace) {
    if (::rename(tmpl.c_str(), target.c_str()) != 0) {
      return fail(fmt::format("rename to {}: {}", target.string(), os_cause(errno)));
    }
    return true;
  }
  // The link appears with the whole content or not at all; the temporary name goes either way.
  if (::link(tmpl.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    if (err == EEXIST) return false;
    return std::unexpected(fmt::format("link to {}: {}", target.string(), os_cause(err)));
  }
  ::unlink(tmpl.c_str());
  return true;
}

}  // namespace

std::expected<void, std::string> atomic_write_unique(const fs::path& target, std::span<const std::uint8_t> bytes,
                                                     mode_t mode) {
  return atomic_write_unique(target, std::span(&bytes, 1), mode);
}

std::expected<void, std::string> atomic_write_unique(const fs::path& target, std::span<const Bytes> pieces,
                                                     mode_t mode) {
  auto r = write_unique(target, pieces, mode, Publish::Replace);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::vector<fs::path> sweep_unique_temps(const fs::path& target) {
  const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::string prefix = unique_prefix(target);
  std::vector<fs::path> removed;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix) ||
        !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
      continue;
    }
    const fs::path path = parent / name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    FdCloser closer{fd};
    struct stat held {};
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) continue;
    // Its writer holds the lock until the temporary is published or removed, and the
    // kernel drops it when the writer dies: a temporary we can lock has no writer left,
    // whichever process or daemon made it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;
    if (!still_named(fd, path.c_str())) continue;
    if (::unlink(path.c_str()) == 0) removed.push_back(path);
  }
  return removed;
}

std::expected<bool, std::string> create_exclusive(const fs::path& target, std::span<const std::uint8_t> bytes,
                                                  mode_t mode) {
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    if (auto made = create_private_dirs(parent); !made) {
      return std::unexpected(fmt::format("create {}: {}", parent.string(), made.error()));
    }
  }
  return write_unique(target, std::span(&bytes, 1), mode, Publish::Exclusive);
}

std::expected<FileLock, std::string> FileLock::acquire(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    if (auto made = create_private_dirs(parent); !made) {
      return std::unexpected(fmt::format("create {}: {}", parent.string(), made.error()));
    }
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("lock {}: {}", path.string(), os_cause(errno)));
  FileLock lock(fd);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(fmt::format("lock {}: {}", path.string(), os_cause(errno)));
  }
  return lock;
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock::~FileLock() {
  // Closing the only descriptor of the open file releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

io_error::Result<std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error::from_errno(errno));
  FdCloser closer{fd};
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error::from_errno(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace store
