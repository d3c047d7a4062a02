#pragma once
// Lines of standard input for the prompts of a command. Every prompt of the process reads
// through one buffer, so input typed or piped ahead of a prompt waits for the next one
// instead of being lost with a reader that is thrown away.

#include <expected>
#include <optional>
#include <string>

namespace line_input {

class LineReader {
 public:
  // Reads fd, which the reader neither owns nor closes.
  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The bytes up to and including the next line feed, or up to the end of input; none at
  // the end of input before any byte. A read failure is the system's text.
  std::expected<std::optional<std::string>, std::string> read_line();

 private:
  const int fd_;
  std::string buffered_;  // read but not yet handed out
  bool at_end_ = false;
};

// The process's one reader of standard input; used only from the command's own thread.
LineReader& stdin_lines();

}  // namespace line_input
