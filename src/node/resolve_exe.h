#pragma once
// The running executable's path, for the service installer and the updater.

#include <expected>
#include <filesystem>
#include <string>

namespace quarnd {

// The path main recorded at start with symbolic links and relative components resolved
// (unresolved when that fails), or "resolving quarnd path: {}".
std::expected<std::filesystem::path, std::string> resolve_exe();

}  // namespace quarnd
