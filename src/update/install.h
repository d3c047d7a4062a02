#pragma once
// Putting one release in place of the running executable.

#include <expected>
#include <filesystem>
#include <string>

#include "update/manifest.h"
#include "update/net.h"

namespace install {

// Downloads the artifact (ARCHIVE_BYTE_CAP), verifies it, extracts "quarnd" and installs it
// over exe; the first failing step's text is returned and nothing is written before the
// archive has passed verify. exe is the running executable's path with links resolved, so
// the file itself is replaced and not a link to it. Returns exe.
std::expected<std::filesystem::path, std::string> install_release(const manifest::Artifact& artifact,
                                                                  const std::filesystem::path& exe,
                                                                  const net::Options& options = {});

}  // namespace install
