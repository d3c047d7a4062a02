#pragma once
// The release manifest ("latest.json"): the latest release and its downloadable archives,
// one per product, operating system and processor; which archive is this build's, which
// version it stands for, and whether that version is newer than the running one.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace manifest {

inline constexpr std::string_view kInvalidPrefix = "invalid latest.json: ";

// One downloadable archive (a gzip-compressed tar); sha256 and size describe the archive.
struct Artifact {
  std::string product;
  std::string os;
  std::string arch;
  std::string filename;  // for messages only
  std::string url;
  std::string sha256;    // 64 hexadecimal digits, either case
  std::uint64_t size = 0;
  std::optional<std::string> version;  // overrides the manifest's version
  std::optional<std::string> format;   // kept, unused: always tar.gz
};

struct Manifest {
  std::optional<std::string> version;
  std::optional<std::string> pub_date;  // kept, unused
  std::vector<Artifact> artifacts;      // the publisher's order

  // One JSON object, white space around it allowed; unknown keys are ignored, a listed key
  // given twice, a missing required key or a wrong type fails the whole document with
  // "invalid latest.json: " and the reader's text with its position.
  static std::expected<Manifest, std::string> parse(std::string_view text);
};

// The first artifact for this build's product, system and processor (exact bytes).
std::optional<Artifact> select_artifact(const Manifest& m);

// The artifact's version, else the manifest's, else "0" (an empty text counts as given).
std::string candidate_version(const Manifest& m, const Artifact& a);

// Whether candidate orders strictly after current: both trimmed, split on ".", missing
// parts "0", parts compared as unsigned numbers when both read as one, else as bytes.
bool is_newer(std::string_view candidate, std::string_view current);

}  // namespace manifest
