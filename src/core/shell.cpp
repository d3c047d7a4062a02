/*
 * Picks the user's shell and sorts a shell path into a family by its last name. The choice falls
 * from the SHELL variable to the password entry to a fixed path, so the result is never empty;
 * whether that file exists or runs is not checked here.
 */
#include "core/shell.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "proto/utf8.h"

namespace shell {

constexpr std::string_view kFallback = "/bin/sh";

namespace {

std::string password_shell() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // ERANGE means the entry did not fit: the buffer doubles and the lookup repeats, until a buffer
  // above 1 MiB has failed too.
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) {
    if (buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr || found->pw_shell == nullptr) return {};
  // pw_shell points into buf, which ends with this function, hence the copy.
  std::string sh(found->pw_shell);
  if (!utf8::valid(sh)) return {};
  return sh;
}

// The last ordinary name of the path; empty when there is none ("/", "x/..").
std::string_view last_name(std::string_view path) {
  while (!path.empty()) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == ".") {  // "a/." names a
      // "/bin/sh/." becomes "/bin/sh/" here; the next round strips the slash and yields "sh".
      path.remove_suffix(name.size());
      continue;
    }
    if (name == "..") return {};
    return name;
  }
  return {};
}

}  // namespace

std::string resolve_shell() {
  if (const char* env = std::getenv("SHELL"); env != nullptr && *env != '\0' && utf8::valid(env)) return env;
  if (std::string sh = password_shell(); !sh.empty()) return sh;
  return std::string(kFallback);
}

Family shell_family(std::string_view path) {
  std::string name(last_name(path));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name == "pwsh" || name == "pwsh.exe" || name == "powershell" || name == "powershell.exe") {
    return Family::PowerShell;
  }
  if (name == "cmd" || name == "cmd.exe") return Family::Cmd;
  // Any other name, an empty one included, counts as Posix.
  return Family::Posix;
}

}  // namespace shell
