/*
 * Turns the manifest's text into plain structs and answers the updater's questions about them.
 * Parsing decodes into a private input type first, then moves the strings into the public one. The
 * updater then picks an artifact, derives its version and compares that with the running one;
 * these steps share no state.
 */
#include "update/manifest.h"

#include <algorithm>
#include <tuple>

#include "proto/record.h"
#include "proto/utf8.h"
#include "update/quarn_update.h"

// Specialized ahead of parse, because a template must be specialized before the first use that
// would instantiate it.
template <>
struct record::Def<manifest::Artifact> {
  using A = manifest::Artifact;
  static constexpr std::string_view name = "Artifact";
  // Equals the number of req fields, which stand first in the tuple; version and format follow
  // them.
  static constexpr std::size_t array_required = 7;
  static constexpr auto fields = std::tuple{
      record::req("product", &A::product), record::req("os", &A::os),           record::req("arch", &A::arch),
      record::req("filename", &A::filename), record::req("url", &A::url),       record::req("sha256", &A::sha256),
      record::req("size", &A::size),         record::opt("version", &A::version), record::opt("format", &A::format)};
};

namespace {

// The document as read: it and each artifact are JSON objects, never the array form the
// codec also reads (a seven-element array would otherwise pass for an artifact).
struct ManifestIn {
  std::optional<std::string> version;
  std::optional<std::string> pub_date;
  std::vector<record::ObjectOnly<manifest::Artifact>> artifacts;
};

}  // namespace

template <>
struct record::Def<ManifestIn> {
  using M = ManifestIn;
  static constexpr std::string_view name = "Manifest";
  static constexpr std::size_t array_required = 0;
  static constexpr auto fields = std::tuple{record::opt("version", &M::version), record::opt("pub_date", &M::pub_date),
                                            record::dflt("artifacts", &M::artifacts)};
};

namespace manifest {

std::expected<Manifest, std::string> Manifest::parse(std::string_view text) {
  auto m = record::decode<record::ObjectOnly<ManifestIn>>(text);
  if (!m) return std::unexpected(std::string(kInvalidPrefix) + m.error());
  Manifest out{std::move(m->value.version), std::move(m->value.pub_date), {}};
  out.artifacts.reserve(m->value.artifacts.size());
  // Unwraps each artifact in its original order, which matters because select_artifact takes the
  // first match.
  for (auto& a : m->value.artifacts) out.artifacts.push_back(std::move(a.value));
  return out;
}

std::optional<Artifact> select_artifact(const Manifest& m) {
  auto it = std::find_if(m.artifacts.begin(), m.artifacts.end(), [](const Artifact& a) {
    return a.product == quarn_update::kProduct && a.os == quarn_update::os_name() && a.arch == quarn_update::kArch;
  });
  if (it == m.artifacts.end()) return std::nullopt;
  return *it;
}

std::string candidate_version(const Manifest& m, const Artifact& a) {
  // With 1.3.0 on the artifact and 1.2.0 on the manifest, the result is 1.3.0. The final "0" is
  // not newer than any plain numeric version.
  if (a.version) return *a.version;
  if (m.version) return *m.version;
  return "0";
}

namespace {

// An optional "+" and one or more ASCII digits, without overflow.
std::optional<std::uint64_t> read_number(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    // Builds v * 10 + digit, so "42" goes 4, then 42. A number past 64 bits, from
    // 18446744073709551616 up, gives nullopt, and is_newer then compares that part as bytes.
    if (__builtin_mul_overflow(v, std::uint64_t{10}, &v) ||
        __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

// The parts are views into s, whose text must outlive them. Empty parts are kept: "1..2" gives
// "1", "" and "2", and an empty text gives one empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

bool is_newer(std::string_view candidate, std::string_view current) {
  const auto a = split_dots(utf8::trim(candidate));
  const auto b = split_dots(utf8::trim(current));
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::string_view x = i < a.size() ? a[i] : "0";
    const std::string_view y = i < b.size() ? b[i] : "0";
    const auto nx = read_number(x);
    const auto ny = read_number(y);
    // The first differing part decides: 1.10.0 beats 1.9.3 because 10 > 9, though as bytes "10"
    // sorts before "9". Equal values move on, so "01" ties with "1".
    if (nx && ny) {
      if (*nx != *ny) return *nx > *ny;
      continue;
    }
    // string_view compares bytes as unsigned chars; a prefix orders first.
    if (const int c = x.compare(y); c != 0) return c > 0;
  }
  // All parts tied, as with 1.2 and 1.2.0, so an equal release is not installed again.
  return false;
}

}  // namespace manifest
