#pragma once
// What the files of the fs module share and tests reach; not for other callers.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/fd.h"

namespace fs {

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// The Unicode lower-case form of valid UTF-8 text (simple case mapping).
std::string lower(std::string_view text);

// base joined with name: a "/" between them unless base is empty or ends in "/".
std::string join(std::string_view base, std::string_view name);

// The path without its final component, by text alone: trailing "/" and "." components
// are ignored first; none for the root and the empty path; "" for a single relative name.
std::optional<std::string_view> parent_text(std::string_view path);

// The path without trailing "/" and "/." components, so that it names the final entry
// itself ("link/." gives "link"); the root, ".", ".." endings and the empty path stay.
std::string_view final_entry(std::string_view path);

// The final component when it is an ordinary name ("b" for /a/b and /a/b/); none for
// the root, ".", ".." and the empty path.
std::optional<std::string_view> file_name(std::string_view path);

// The first 8 ASCII letters and digits of ext, lower-cased; "png" when none.
std::string clean_ext(std::string_view ext);

using Fd = owned_fd::Fd;

// The cause texts of the helpers below: os_text of errno, or a fixed text.
using Cause = std::string;

// Writes every byte, repeating interrupted and short writes.
std::expected<void, Cause> write_all(int fd, std::span<const std::uint8_t> bytes);
// Reads until buf is full or end of file; the number of bytes read.
std::expected<std::size_t, Cause> read_full(int fd, std::span<std::uint8_t> buf);
// Opens path for reading without waiting for a FIFO's writer and without taking a
// controlling terminal; only a regular file or a directory is kept (reading a directory
// fails later, as the system says), anything else fails with EINVAL before any read.
// The descriptor is non-blocking: a read that would wait fails with EAGAIN.
std::expected<Fd, int> open_for_read(const std::string& path);
// Opens path for writing with `flags` added (O_CREAT and O_TRUNC take mode and act as
// usual) without waiting for a FIFO's reader and without taking a controlling terminal;
// only a regular file is kept, anything else fails with EINVAL before any write.
std::expected<Fd, int> open_for_write(const std::string& path, int flags, mode_t mode);
// Copies the data of in, size bytes as its metadata gave them, to the empty out, keeping
// holes: only the data segments are written, and the size is set at the end. A source that
// has shrunk since is copied as far as it now goes.
std::expected<void, Cause> copy_contents(int in, int out, off_t size);
// mkdir with missing parents (mode 0777 before the umask; `mode` for path itself); an
// existing directory is fine.
std::expected<void, Cause> create_dir_all(const std::string& path, mode_t mode = 0777);

}  // namespace fs
