#pragma once
// Where a new session starts and what CurrentDir answers: the home directory and the
// tilde form of paths. Both read the environment only and may be called from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace server {

// The text trimmed of Unicode white space; "~" and a leading "~/" stand for the home
// directory (HOME when set, even empty, else USERPROFILE). Without either variable, and
// for every other text (~user/x, a/~), the trimmed text.
std::string expand_tilde(std::string_view text);

// The requested directory, tilde-expanded, when it names a directory (links followed);
// otherwise the home directory, or none without one.
std::optional<std::string> resolve_cwd(const std::optional<std::string>& requested);

}  // namespace server
