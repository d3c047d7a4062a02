/*
 * Resolves the executable path recorded by process_args::keep, which must have run first;
 * otherwise the recorded path is empty and an error is returned.
 */
#include "node/resolve_exe.h"

#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "node/process_args.h"

namespace quarnd {

std::expected<std::filesystem::path, std::string> resolve_exe() {
  const std::filesystem::path& exe = process_args::exe_path();
  if (exe.empty()) return std::unexpected(fmt::format("resolving quarnd path: {}", "executable path unknown"));
  // realpath needs a caller's buffer of at least PATH_MAX bytes.
  char resolved[PATH_MAX];
  if (::realpath(exe.c_str(), resolved) == nullptr) return exe;
  return std::filesystem::path(resolved);
}

}  // namespace quarnd
