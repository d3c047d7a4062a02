#pragma once
// quarnd.json in the root: the node's only configuration file, and the import of a
// serving key placed in its nodeKey entry into quarnd.key.
//
// Read strictly (one object, known keys typed, unknown keys ignored, a repeated key
// fails); written in one canonical pretty form with mode 0600. No lock: every process
// reads the file whole and replaces it whole, the last save wins.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/identity.h"

struct IdleTtlConfig {
  bool enabled = false;
  std::uint64_t window_minutes = 30;
  bool operator==(const IdleTtlConfig&) const = default;
};

struct ServiceConfig {
  std::optional<std::string> relay;
  bool insecure_relay = false;
  std::optional<std::string> node_key;  // base64 of a 32-byte secret key; removed once imported
  std::optional<std::string> token;     // control-plane bearer token; never printed
  std::optional<std::string> account_email;
  bool forward_allow_any = false;
  std::vector<std::string> forward_allow;
  bool allow_any_file_map = false;
  std::vector<std::string> file_map_allow;
  std::uint32_t compression_level = 3;
  IdleTtlConfig idle_ttl;

  bool operator==(const ServiceConfig&) const = default;

  // <root>/quarnd.json; a missing file gives the defaults and creates nothing.
  static std::expected<ServiceConfig, std::string> load();
  // Replaces <root>/quarnd.json atomically (mode 0600); returns its path.
  std::expected<std::filesystem::path, std::string> save() const;

  struct NodeKey {
    identity::SecretKey key;
    bool changed;  // nodeKey was removed from the record; the caller saves
  };
  // The serving key of quarnd.key, importing nodeKey first when no key file exists.
  // Never saves.
  std::expected<NodeKey, std::string> resolve_node_key();

  // The file's text as decoded, before the range check; the error is the reader's.
  static std::expected<ServiceConfig, std::string> decode(std::string_view text);
  // The canonical text, ending in one line feed.
  std::string encode() const;
};
