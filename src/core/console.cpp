#include "core/console.h"

#include <atomic>
#include <cerrno>

#include "proto/io_error.h"

namespace console {
namespace {

std::atomic<int> stdout_failure{0};  // errno of the first failed write to stdout; 0: none

void check(std::FILE* stream, bool failed) {
  if (!failed || stream != stdout) return;
  int none = 0;
  stdout_failure.compare_exchange_strong(none, errno != 0 ? errno : EIO);
}

}  // namespace

void print(std::FILE* stream, std::string_view text) {
  // A buffered stream may fail here for bytes written earlier: errno is that write's.
  errno = 0;
  check(stream, std::fwrite(text.data(), 1, text.size(), stream) != text.size());
}

void flush(std::FILE* stream) {
  errno = 0;
  check(stream, std::fflush(stream) != 0);
}

int finish(int status) {
  flush(stdout);
  const int err = stdout_failure.load();
  if (err == 0 && !std::ferror(stdout)) return status;
  std::fprintf(stderr, "quarnd: write output: %s\n", io_error::os_text(err != 0 ? err : EIO).c_str());
  return status == 0 ? 1 : status;
}

}  // namespace console
