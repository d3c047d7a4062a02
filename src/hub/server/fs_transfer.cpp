// Chunked pulls and pushes: each chunk is a request of its own, the daemon keeps no
// transfer state and no file open between chunks.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "hub/server/fs.h"
#include "hub/server/fs_internal.h"
#include "proto/io_error.h"
#include "proto/wire.h"

namespace fs {
namespace {

std::unexpected<Failure> fail(std::string_view context, std::string_view cause) {
  return std::unexpected(Failure{std::string(kFs), fmt::format("{}: {}", context, cause)});
}

// Offsets of 2^63 and more are no valid file position.
std::expected<void, Cause> seek_to(int fd, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(io_error::os_text(EINVAL));
  }
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(io_error::os_text(errno));
  return {};
}

}  // namespace

Result<std::vector<std::uint8_t>> pull_file(const PullFile& req) {
  if (req.path.find('\0') != std::string::npos) return fail("cannot open file", kNulInPath);
  auto opened = open_for_read(req.path);
  if (!opened) return fail("cannot open file", io_error::os_text(opened.error()));
  Fd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("cannot stat file", io_error::os_text(errno));
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (auto s = seek_to(fd.get(), req.offset); !s) return fail("cannot seek file", s.error());
  std::size_t want = std::min<std::size_t>(req.len, wire::MAX_CHUNK);
  // The data is read in after the header's room: the reply needs no copy of it.
  std::vector<std::uint8_t> body(wire::PULL_HEADER_BYTES + want);
  auto n = read_full(fd.get(), std::span(body).subspan(wire::PULL_HEADER_BYTES));
  if (!n) return fail("cannot read file", n.error());
  // A short read met the end; a full one ends the file when it reaches the size noted.
  std::uint64_t reached = req.offset > std::numeric_limits<std::uint64_t>::max() - *n
                              ? std::numeric_limits<std::uint64_t>::max()
                              : req.offset + *n;
  bool eof = *n < want || reached >= size;
  if (*n < want) {
    // A short chunk does not hold a full chunk's room while it waits in a queue.
    body.resize(wire::PULL_HEADER_BYTES + *n);
    body.shrink_to_fit();
  }
  fsops::set_pull_header(body, req.id, eof);
  return body;
}

Result<IdReply> push_file(const fsops::PushChunk& chunk) {
  if (chunk.data.size() > wire::MAX_CHUNK) {
    return std::unexpected(Failure{std::string(kProtocol), std::string(kChunkTooLarge)});
  }
  if (chunk.path.find('\0') != std::string::npos) return fail("cannot open file", kNulInPath);
  // The first chunk starts the file anew; later ones write into the file it made.
  auto opened = open_for_write(chunk.path, chunk.offset == 0 ? O_CREAT | O_TRUNC : 0, 0666);
  if (!opened) return fail("cannot open file", io_error::os_text(opened.error()));
  Fd fd = std::move(*opened);
  if (chunk.offset != 0) {
    if (auto s = seek_to(fd.get(), chunk.offset); !s) return fail("cannot seek file", s.error());
  }
  if (auto w = write_all(fd.get(), chunk.data); !w) return fail("cannot write file", w.error());
  return IdReply{chunk.id};
}

}  // namespace fs
