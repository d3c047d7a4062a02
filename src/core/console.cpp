#include "core/console.h"

#include <cerrno>

#include "proto/io_error.h"

namespace console {

void print(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

int finish(int status) {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int err = errno;
  if (flushed && !std::ferror(stdout)) return status;
  // An earlier write may have failed without a cause kept for this one.
  std::fprintf(stderr, "quarnd: write output: %s\n", err != 0 ? io_error::os_text(err).c_str() : "failed");
  return status == 0 ? 1 : status;
}

}  // namespace console
