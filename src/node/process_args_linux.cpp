#include <sys/auxv.h>

#include <system_error>

#include "node/process_args.h"

namespace process_args {

// The path execve was given (not /proc/self/exe, which gains " (deleted)" once the file
// is replaced); relative to the directory the process started in.
std::filesystem::path current_exe() {
  const auto* fn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (fn == nullptr || *fn == '\0') return {};
  std::error_code ec;
  auto p = std::filesystem::absolute(fn, ec);
  return ec ? std::filesystem::path() : p;
}

}  // namespace process_args
