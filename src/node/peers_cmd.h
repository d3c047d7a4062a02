#pragma once
// `quarnd peers`: the allowlist peers.json with the live state the daemon reports, and
// removal of entries from the file (the daemon is never asked to forget them).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/identity.h"
#include "node/cli.h"
#include "proto/pair_messages.h"

// One line of the listing; also the key order of the JSON output.
struct PeerRow {
  std::string id;
  std::string id_short;
  bool authorized = false;
  std::string state;      // "online", "offline" or "unknown"
  std::string conn_type;  // "relay", "direct", "mixed" or "none"
  std::optional<std::uint64_t> rtt_ms;
  std::optional<std::string> ip;
  std::optional<std::uint16_t> port;
  std::optional<std::string> relay_url;
  bool operator==(const PeerRow&) const = default;
};

namespace peers_cmd {

// Prints results and failures itself; returns the exit status.
int run(const cli::PeersAction& action);

// Rows of the authorized set and the daemon's connections (none: the daemon could not
// be asked), ordered by id.
std::vector<PeerRow> build_rows(const identity::PeerSet& authorized,
                                const std::optional<std::vector<PeerStatus>>& live);

// The table with its header, one line per row.
std::string render_table(const std::vector<PeerRow>& rows);

// Rewrites peers.json with the keys, in the daemon's own format.
std::expected<void, std::string> write_peers(const std::filesystem::path& path, const identity::PeerSet& keys);

}  // namespace peers_cmd
