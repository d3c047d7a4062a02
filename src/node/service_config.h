#pragma once
// quarnd.json in the root: the node's only configuration file, and the import of a
// serving key placed in its nodeKey entry into quarnd.key.
//
// Read strictly (one object, known keys typed, unknown keys ignored, a repeated key
// fails); written in one canonical pretty form with mode 0600. Every process reads the
// file whole and replaces it whole; a change made on what was read (the command line's
// --init, login and logout, the daemon's key import and revocation) goes through edit,
// so that a save never writes back a record older than the file it replaces.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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
  // Loads the file as it stands, lets `change` change it and saves it when change says
  // so, all under the file's lock (quarnd.json.lock beside it, against other processes
  // too), so that two processes editing at once keep both changes. Nothing is saved when
  // load or change fails; their error is returned unchanged. The record as the file now
  // holds it.
  using Change = std::function<std::expected<bool, std::string>(ServiceConfig&)>;
  static std::expected<ServiceConfig, std::string> edit(const Change& change);

  struct NodeKey {
    identity::SecretKey key;
    bool changed;  // nodeKey was removed from the record; the caller saves
  };
  // The serving key of quarnd.key, importing nodeKey first when no key file exists.
  // Never saves.
  std::expected<NodeKey, std::string> resolve_node_key();
  // The save a change of resolve_node_key calls for: nodeKey leaves the file as it now
  // stands (edit), since the key file wins from here on.
  static std::expected<void, std::string> forget_node_key();

  // The file's text as decoded, before the range check; the error is the reader's.
  static std::expected<ServiceConfig, std::string> decode(std::string_view text);
  // The canonical text, ending in one line feed.
  std::string encode() const;
};
