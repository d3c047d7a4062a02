/*
 * Hands out a descriptor's bytes one line at a time, keeping whatever a read brought in beyond the
 * line feed for the following call. A last line without a line feed comes back as it is, and the
 * call after it tries the descriptor again.
 */
#include "node/line_input.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "proto/io_error.h"

namespace line_input {

std::expected<std::optional<std::string>, std::string> LineReader::read_line() {
  std::size_t scanned = 0;
  for (;;) {
    if (auto nl = buffered_.find('\n', scanned); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl + 1);
      buffered_.erase(0, nl + 1);
      return line;
    }
    // Everything buffered so far holds no line feed, so the next search starts at the newly
    // appended bytes.
    scanned = buffered_.size();
    if (at_end_) break;
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error::os_text(errno));
    }
    if (n == 0) {
      // A terminal's end of input (^D) ends only this read; the next prompt reads again.
      at_end_ = true;
      continue;
    }
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
  at_end_ = false;
  if (buffered_.empty()) return std::nullopt;
  return std::exchange(buffered_, {});
}

LineReader& stdin_lines() {
  static LineReader reader(STDIN_FILENO);
  return reader;
}

}  // namespace line_input
