/*
 * Takes one release from its URL to the target path, holding both the archive and the unpacked
 * executable in memory, so only the last step touches the disk.
 */
#include "update/install.h"

namespace install {

std::expected<std::filesystem::path, std::string> install_release(const manifest::Artifact& artifact,
                                                                  const std::filesystem::path& exe,
                                                                  const net::Options& options) {
  // The declared size sets the buffer reserve and the transfer time allowance, while the cap
  // bounds the body.
  auto archive = net::http_get(artifact.url, net::ARCHIVE_BYTE_CAP, options, artifact.size);
  if (!archive) return std::unexpected(std::move(archive.error()));
  if (auto ok = net::verify(artifact, *archive); !ok) return std::unexpected(std::move(ok.error()));
  auto executable = net::extract_tar_gz_entry(*archive, net::kEntryName);
  if (!executable) return std::unexpected(std::move(executable.error()));
  if (auto ok = net::install_binary(*executable, exe); !ok) return std::unexpected(std::move(ok.error()));
  return exe;
}

}  // namespace install
