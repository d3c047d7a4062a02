#pragma once
// Where the node keeps its files, and the one routine that replaces a durable file.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/io_error.h"

namespace store {

// The root directory: QUARN_CONFIG_DIR when set and not empty, else $HOME/.quarn.
// Read afresh on every call; fails with "HOME is not set".
std::expected<std::filesystem::path, std::string> quarn_root();

// The control socket: QUARN_SOCKET when set and not empty, else daemon.sock in the root.
std::expected<std::filesystem::path, std::string> socket_path();

// Refuses a tree another local user could have prepared, as OpenSSH refuses its files:
// `root` (as named, before "node" is joined) and `node_dir` must be owned by the effective
// user and writable by neither group nor others, and so must each file read from node_dir
// (keys, allowlist, configuration, mappings). Paths that do not exist pass: what the daemon
// creates itself is private. The error names the path and what is wrong with it.
std::expected<void, std::string> check_root_trust(const std::filesystem::path& root,
                                                  const std::filesystem::path& node_dir);

// The check above for one existing path; a missing path passes.
std::expected<void, std::string> check_owned_private(const std::filesystem::path& path);

// Creates dir and its missing parents with mode 0700 whatever the umask (the node's files
// are nobody else's); existing directories are left as they are. The cause is the system's.
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir);

// The sibling a durable write goes through: the target with its extension replaced by
// "tmp" (quarnd.key and quarnd.json both give quarnd.tmp).
std::filesystem::path temp_path(const std::filesystem::path& target);

// Creates the parent directories (create_private_dirs), writes bytes to temp_path(target), sets mode when given
// (before any data), flushes to stable storage and renames over the target. On failure
// the target is untouched and the temporary is left as it stands. Writes through one
// temporary (targets that differ only in extension share it) are serialised within this
// process; writes in one directory wait for each other through a lock on it, also across
// processes.
std::expected<void, std::string> atomic_write_bytes(const std::filesystem::path& target,
                                                    std::span<const std::uint8_t> bytes,
                                                    std::optional<mode_t> mode = std::nullopt);
std::expected<void, std::string> atomic_write_bytes(const std::filesystem::path& target, std::string_view bytes,
                                                    std::optional<mode_t> mode = std::nullopt);

// Replaces target through a temporary file of its own, made exclusively beside it
// (".<name>.quarnd-XXXXXX") and locked while it exists, so neither another file of any name
// nor a concurrent replacement of a neighbour is touched. The same steps and texts as
// atomic_write_bytes; on failure the temporary is removed.
std::expected<void, std::string> atomic_write_unique(const std::filesystem::path& target,
                                                     std::span<const std::uint8_t> bytes, mode_t mode);
// The same with the content in pieces, written one after another: a large content
// received in pieces is not first copied into one buffer.
std::expected<void, std::string> atomic_write_unique(const std::filesystem::path& target,
                                                     std::span<const std::span<const std::uint8_t>> pieces, mode_t mode);

// Removes the temporaries of unique writes for target that a dead process left beside it:
// those whose lock no process holds. Anything else of any name stays. Returns what it removed.
std::vector<std::filesystem::path> sweep_unique_temps(const std::filesystem::path& target);

// Creates target with bytes only when it does not exist, through a temporary of its own
// linked into place, so a reader never sees it partly written and of two racing creators
// exactly one wins. True: created; false: target already existed (nothing written).
std::expected<bool, std::string> create_exclusive(const std::filesystem::path& target,
                                                  std::span<const std::uint8_t> bytes, mode_t mode);

// An exclusive advisory lock (flock) on a lock file of its own, created 0600 with its
// parents when missing. It excludes other holders in this process and in other processes
// alike, and is released when the object goes.
class FileLock {
 public:
  // Waits for the lock: "lock {path}: {cause}" when the file cannot be opened or locked.
  static std::expected<FileLock, std::string> acquire(const std::filesystem::path& path);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;  // owns the descriptor; -1 once moved from
};

// The whole file; a missing file fails with kind NotFound.
io_error::Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace store
