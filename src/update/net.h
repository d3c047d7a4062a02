#pragma once
// Fetching, checking, unpacking and installing a release: HTTP GETs with a byte cap, the
// manifest fetch, the archive's size and SHA-256 check, the executable's extraction from
// the gzip-compressed tar, and its atomic install. Blocking, stateless; every failure is
// one text for the caller to print.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "update/manifest.h"

namespace net {

inline constexpr std::uint64_t MANIFEST_BYTE_CAP = 1'048'576;
inline constexpr std::uint64_t ARCHIVE_BYTE_CAP = 1'073'741'824;
// The most the extracted executable may hold: far above any real build, far below what a
// small archive can expand to.
inline constexpr std::uint64_t EXTRACTED_BYTE_CAP = 268'435'456;
inline constexpr std::string_view kEntryName = "quarnd";
inline constexpr std::string_view kTempExtension = "update-tmp";

struct Options {
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds response_head{30'000};  // from the request to the end of the reply's head
  std::string ca_file;  // roots to trust instead of the system's (tests); empty: the system's
  // A body that brings fewer than body_floor bytes in a body_window fails.
  std::size_t body_floor = 1024;
  std::chrono::milliseconds body_window{30'000};
  // One GET may take base_total plus the time its body (the declared size, else the cap)
  // takes at min_rate bytes per second.
  std::chrono::milliseconds base_total{120'000};
  std::uint64_t min_rate = 64 * 1024;
};

// GET of one URL on a fresh connection; redirects followed (at most 10, never from https
// to http). `declared` is the size the body should have (0: unknown): that much is
// reserved before the request, and the exchange's time limit fits it. Fails with
// "GET {url}: {why}" ("http status: 404" for a failure status), "reading {url}: {why}"
// (a body that broke off, came too slowly or outlasted the limit), "response from {url}
// exceeds the {cap}-byte cap", or "GET {url}: cannot hold the response body: out of memory".
std::expected<std::string, std::string> http_get(const std::string& url, std::uint64_t cap,
                                                 const Options& options = {}, std::uint64_t declared = 0);

// http_get with MANIFEST_BYTE_CAP, a UTF-8 check ("{url}: body is not UTF-8: {why}"),
// then Manifest::parse.
std::expected<manifest::Manifest, std::string> fetch_manifest(const std::string& url, const Options& options = {});

// The body as UTF-8, or the decoder's description of its first invalid sequence.
std::expected<void, std::string> check_utf8(std::string_view bytes);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The bytes against the artifact's size (checked first; no digest on a mismatch) and
// its sha256 (without regard to case).
std::expected<void, std::string> verify(const manifest::Artifact& artifact, std::string_view bytes);

// The content of the first regular file (tar type '0' or NUL) whose last path component is
// `name`, read from a gzip-compressed tar as a stream. Links, directories and other types of
// that name are passed over. A file that grows past `cap` bytes stops the read with
// "extracting {path}: the file exceeds the {cap}-byte cap".
std::expected<std::string, std::string> extract_tar_gz_entry(std::string_view bytes, std::string_view name,
                                                             std::uint64_t cap = EXTRACTED_BYTE_CAP);

// Replaces target with the bytes as a 0755 executable: written to a fresh, uniquely named
// temporary beside it ("<stem>.update-tmp.XXXXXX") and renamed over it, so the target is
// either the old file or the new one. Missing parent directories are created. After a
// failure the target is untouched and the temporary removed. Temporaries of that form left
// by installs that were killed are removed first (this user's regular files only).
std::expected<void, std::string> install_binary(std::string_view bytes, const std::filesystem::path& target);

}  // namespace net
