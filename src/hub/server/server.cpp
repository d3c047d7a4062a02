/*
 * Picks a session's working directory: the requested path, trimmed and tilde-expanded, if it is an
 * existing directory, else the home directory. Home is returned unchecked, and is absent only when
 * neither environment variable is set.
 */
#include "hub/server/server.h"

#include <sys/stat.h>

#include <cstdlib>

#include "core/logging.h"
#include "hub/server/fs_internal.h"
#include "proto/utf8.h"

namespace server {
namespace {

std::optional<std::string> home_dir() {
  if (const char* home = std::getenv("HOME")) return std::string(home);
  if (const char* profile = std::getenv("USERPROFILE")) return std::string(profile);
  return std::nullopt;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  // stat stops at a NUL byte and would test a shorter path than the string holds, so such strings
  // are refused first.
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string expand_tilde(std::string_view text) {
  std::string_view t = utf8::trim(text);
  auto home = home_dir();
  if (!home) return std::string(t);
  if (t == "~") return *home;
  if (t.starts_with("~/")) {
    std::string_view rest = t.substr(2);
    // An absolute rest replaces home: "~//tmp" gives "/tmp".
    if (rest.starts_with('/')) return std::string(rest);
    return fs::join(*home, rest);
  }
  // Forms such as "~name/x" pass through unexpanded.
  return std::string(t);
}

std::optional<std::string> resolve_cwd(const std::optional<std::string>& requested) {
  auto home = home_dir();
  if (requested && !utf8::trim(*requested).empty()) {
    std::string dir = expand_tilde(*requested);
    if (is_dir(dir)) return dir;
    logging::debug("quarn_hub::server", "requested cwd not usable on this worker; falling back to $HOME",
                   {{"requested", utf8::trim(*requested)}});
  }
  return home;
}

}  // namespace server
