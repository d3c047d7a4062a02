#pragma once
// Serve start-up: what `quarnd` without a command does before the daemon serves.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/identity.h"
#include "node/cli.h"
#include "p2p/relay_url.h"

// What a daemon that joins the overlay serves with; absent for a local-only daemon.
struct OverlaySettings {
  std::string relay;      // the relay text as chosen
  RelayUrl relay_url;     // the relay parsed for the peer-to-peer endpoint
  bool insecure_relay = false;
  identity::SecretKey signing_key;
  identity::PeerSet allowlist;
  std::uint32_t compression_level = 3;
  bool forward_allow_any = false;
  std::vector<std::string> forward_allow;
  bool allow_any_file_map = false;
  std::vector<std::string> file_map_allow;
  std::optional<std::string> pair_account;
};

namespace serve {

// The idle time-to-live of automation sessions: the window in milliseconds when enabled
// (saturating), else 0 (never reaped).
std::uint64_t idle_ttl_ms(bool enabled, std::uint64_t window_minutes);

// The relay a serving daemon uses; none serves the local socket only.
std::optional<std::string> choose_relay(const cli::ServeArgs& args, const std::optional<std::string>& configured);

// Prepares logging, the configuration and the overlay settings, then serves on the
// calling thread. Ends the process: status 1 for a start-up failure (printed as
// "quarnd: {}"), else 0 once the serve routine returns.
[[noreturn]] void start(const cli::ServeArgs& args);

}  // namespace serve
