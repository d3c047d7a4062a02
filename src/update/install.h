#pragma once
// Putting one release in place of the running executable.

#include <expected>
#include <filesystem>
#include <string>

#include "update/manifest.h"
#include "update/net.h"

namespace install {

// The file to replace: the path the process was started from (kept by main, since the
// running image's own link points at a deleted file once it has been replaced), with
// symbolic links resolved so the file itself is replaced and not a link to it. A path that
// cannot be resolved is used as it is; an empty one fails with "resolving quarnd path: …".
std::expected<std::filesystem::path, std::string> resolve_exe(const std::filesystem::path& started_from);

// Downloads the artifact (ARCHIVE_BYTE_CAP), verifies it, extracts "quarnd" and installs it
// over exe; the first failing step's text is returned and nothing is written before the
// archive has passed verify. Returns exe.
std::expected<std::filesystem::path, std::string> install_release(const manifest::Artifact& artifact,
                                                                  const std::filesystem::path& exe,
                                                                  const net::Options& options = {});

}  // namespace install
