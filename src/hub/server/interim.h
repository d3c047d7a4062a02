#pragma once
// Interim stand-ins for node-core services that land separately: the root and socket
// paths and the host facts. Each mirrors the signature of the piece it stands in for,
// so swapping is a change of namespace at the call sites.

#include <expected>
#include <filesystem>
#include <string>

#include "proto/messages.h"

namespace interim {

// QUARN_CONFIG_DIR when set and not empty, else $HOME/.quarn; "HOME is not set".
std::expected<std::filesystem::path, std::string> quarn_root();

// QUARN_SOCKET when set and not empty, else daemon.sock in the root.
std::expected<std::filesystem::path, std::string> socket_path();

// Facts about this host for HelloOk.
SystemInfo system_info();

}  // namespace interim
