#include "core/identity.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <sodium.h>

#include "core/store.h"
#include "proto/utf8.h"
#include "proto/codec.h"
#include "proto/record.h"

namespace identity {
namespace fs = std::filesystem;

constexpr std::string_view kBadHex = "invalid hex: expected 64 lowercase hexadecimal digits";
constexpr std::string_view kBadBase32 = "invalid base32";
constexpr std::string_view kBadPoint = "not a valid Ed25519 public key";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

namespace {

void sodium_ready() {
  // sodium_init is idempotent and thread-safe; without it the generator is unusable.
  if (sodium_init() < 0) std::abort();
}

bool has_metadata(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// RFC 4648 base32 without padding; trailing bits must be zero.
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  static constexpr std::size_t kValidTails[] = {0, 2, 4, 5, 7};
  bool tail_ok = false;
  for (std::size_t t : kValidTails) tail_ok |= text.size() % 8 == t;
  if (!tail_ok) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    std::uint32_t v;
    if (c >= 'A' && c <= 'Z') v = static_cast<std::uint32_t>(c - 'A');
    else if (c >= '2' && c <= '7') v = static_cast<std::uint32_t>(c - '2' + 26);
    else return std::nullopt;
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::nullopt;
  return out;
}

}  // namespace

SecretKey::SecretKey(const Seed& seed) : seed_(seed) {
  sodium_ready();
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> expanded;
  crypto_sign_seed_keypair(public_.data(), expanded.data(), seed_.data());
  sodium_memzero(expanded.data(), expanded.size());
}

SecretKey::~SecretKey() { sodium_memzero(seed_.data(), seed_.size()); }

std::expected<SecretKey, std::string> load_or_create_key(const fs::path& path) {
  // A process killed while it created the key leaves the temporary, a secret of its own,
  // for good: nothing else ever names it. One still being written is locked and stays.
  (void)store::sweep_unique_temps(path);
  auto bytes = store::read_file(path);
  if (!bytes) {
    if (bytes.error().kind != io_error::Kind::NotFound) return std::unexpected(bytes.error().message);
    sodium_ready();
    SecretKey::Seed seed;
    randombytes_buf(seed.data(), seed.size());
    SecretKey key(seed);
    sodium_memzero(seed.data(), seed.size());
    // Exclusive, so that of callers racing on the first load one key wins and every caller
    // uses it.
    auto created = store::create_exclusive(path, key.seed(), 0600);
    if (!created) return std::unexpected(created.error());
    if (*created) return key;
    bytes = store::read_file(path);
    if (!bytes) return std::unexpected(bytes.error().message);
  }
  if (bytes->size() != SecretKey::Seed{}.size()) {
    sodium_memzero(bytes->data(), bytes->size());
    return std::unexpected(fmt::format("{}: expected 32 key bytes", path.string()));
  }
  SecretKey::Seed seed;
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  sodium_memzero(bytes->data(), bytes->size());
  SecretKey key(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

std::expected<SecretKey, std::string> load_or_create_quarn_key() {
  auto root = store::quarn_root();
  if (!root) return std::unexpected(root.error());
  return load_or_create_with_migration(*root / "quarn.key", *root / "device.key");
}

std::expected<SecretKey, std::string> load_or_create_with_migration(const fs::path& primary,
                                                                    const fs::path& legacy) {
  if (!has_metadata(primary) && has_metadata(legacy)) {
    // A link never replaces a primary that appeared meanwhile; whoever linked first wins
    // and the others find it.
    if (::link(legacy.c_str(), primary.c_str()) != 0 && errno != EEXIST) {
      return std::unexpected(
          fmt::format("migrate {} -> {}: {}", legacy.string(), primary.string(), io_error::os_text(errno)));
    }
    ::unlink(legacy.c_str());
  }
  return load_or_create_key(primary);
}

std::expected<fs::path, std::string> peers_path() {
  auto root = store::quarn_root();
  if (!root) return std::unexpected(root.error());
  return *root / "peers.json";
}

std::expected<PeerSet, std::string> load_allowlist(const fs::path& path) {
  auto keys = read_allowlist(path);
  if (!keys) return std::unexpected(keys.error());
  return keys->value_or(PeerSet{});
}

std::expected<std::optional<PeerSet>, std::string> read_allowlist(const fs::path& path) {
  auto text = store::read_file(path);
  if (!text) {
    if (text.error().kind == io_error::Kind::NotFound) return std::nullopt;
    return std::unexpected(text.error().message);
  }
  if (!utf8::valid(*text)) return std::unexpected(std::string(kNotUtf8));
  return parse_allowlist(*text);
}

std::expected<PeerSet, std::string> parse_allowlist(std::string_view text) {
  auto entries = record::decode<std::vector<std::string>>(text);
  if (!entries) return std::unexpected(entries.error());
  PeerSet peers;
  for (const std::string& entry : *entries) {
    auto id = parse_endpoint_id(utf8::trim(entry));
    if (!id) return std::unexpected(fmt::format("invalid authorized peer {}: {}", entry, id.error()));
    peers.insert(*id);
  }
  return peers;
}

std::expected<EndpointId, std::string> parse_endpoint_id(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  if (text.size() == 64) {
    for (char c : text) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::unexpected(std::string(kBadHex));
    }
    bytes = *codec::hex_decode(text);
  } else {
    std::string upper(text);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    auto decoded = base32_decode(upper);
    if (!decoded) return std::unexpected(std::string(kBadBase32));
    if (decoded->size() != EndpointId{}.size()) {
      return std::unexpected(fmt::format("invalid length: expected 32 bytes, got {}", decoded->size()));
    }
    bytes = std::move(*decoded);
  }
  EndpointId id;
  std::copy(bytes.begin(), bytes.end(), id.begin());
  sodium_ready();
  // Stricter than plain decompression: small-order and non-canonical encodings are refused
  // too; no key made from a seed is either.
  if (crypto_core_ed25519_is_valid_point(id.data()) != 1) return std::unexpected(std::string(kBadPoint));
  return id;
}

std::string endpoint_text(const EndpointId& id) { return codec::hex_encode(id); }

std::string fingerprint(std::string_view text) {
  if (text.size() < 18) return std::string(text);
  return fmt::format("{}…{}", text.substr(0, 8), text.substr(text.size() - 8));
}

std::string fingerprint(const EndpointId& id) { return fingerprint(endpoint_text(id)); }

}  // namespace identity
