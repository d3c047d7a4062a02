#pragma once
// The node's Ed25519 identities (quarnd.key serves, quarn.key dials), endpoint ids and the
// allowlist file peers.json.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace identity {

// An Ed25519 public key; its text form is 64 lowercase hexadecimal characters.
using EndpointId = std::array<std::uint8_t, 32>;
using PeerSet = std::set<EndpointId>;

// A 32-byte secret seed and the public key derived from it. Never logged or printed.
class SecretKey {
 public:
  using Seed = std::array<std::uint8_t, 32>;
  explicit SecretKey(const Seed& seed);
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  const Seed& seed() const { return seed_; }
  const EndpointId& public_key() const { return public_; }

 private:
  Seed seed_;
  EndpointId public_;
};

// Reads the 32 raw seed bytes at path, or creates them (mode 0600) when the file is missing.
// Other read failures give the bare system text; another size gives "{path}: expected 32 key bytes".
// A creation's temporary that a killed process left beside path goes first.
std::expected<SecretKey, std::string> load_or_create_key(const std::filesystem::path& path);

// quarn.key in the root, moved over from a legacy device.key when only that exists.
std::expected<SecretKey, std::string> load_or_create_quarn_key();

// Loads primary; when it is absent and legacy exists, legacy is renamed to it first.
std::expected<SecretKey, std::string> load_or_create_with_migration(const std::filesystem::path& primary,
                                                                    const std::filesystem::path& legacy);

// peers.json in the root.
std::expected<std::filesystem::path, std::string> peers_path();

// The allowlist in the file; a missing file is the empty set.
std::expected<PeerSet, std::string> load_allowlist(const std::filesystem::path& path);
// The same, telling a missing file (none) from an empty one.
std::expected<std::optional<PeerSet>, std::string> read_allowlist(const std::filesystem::path& path);

// One JSON array of endpoint-id texts (each trimmed); repeats collapse.
std::expected<PeerSet, std::string> parse_allowlist(std::string_view text);

// 64 lowercase hex digits, or unpadded base32 (any case) of 32 bytes; either way a valid
// Ed25519 point.
std::expected<EndpointId, std::string> parse_endpoint_id(std::string_view text);

// The 64-digit text form.
std::string endpoint_text(const EndpointId& id);

// Short display: the first 8 and last 8 characters of the text form around "…"; a text
// shorter than 18 bytes is shown whole.
std::string fingerprint(std::string_view text);
std::string fingerprint(const EndpointId& id);

}  // namespace identity
