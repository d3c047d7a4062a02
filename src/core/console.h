#pragma once
// Text for a person on the standard streams: the command line's output and the daemon's
// console lines. Nothing here throws or ends the process when a stream is gone (a closed
// terminal, a pipe whose reader exited, a full disk): the text is lost, and the stream keeps
// its error flag for the command line's exit status.

#include <cstdio>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace console {

// Writes text to stream (stdout or stderr) as it is; on the unbuffered stderr in one write,
// so lines of several threads do not interleave.
void print(std::FILE* stream, std::string_view text);

template <class... Args>
void print(std::FILE* stream, fmt::format_string<Args...> format, Args&&... args) {
  print(stream, std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

// Hands what stream holds to the system.
void flush(std::FILE* stream);

// Hands what stdout holds to the system. The command line's exit status: `status`, or 1
// with a line on stderr (the first failure's cause) when some of its output could not be
// written.
int finish(int status);

}  // namespace console
