#pragma once
// Serve start-up: what `quarnd` without a command does before the daemon serves.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/identity.h"
#include "node/cli.h"

// What a daemon that joins the overlay serves with; absent for a local-only daemon.
struct OverlaySettings {
  std::string relay;      // the relay text as chosen
  std::string relay_url;  // the relay parsed as the endpoint's relay URL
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

// Prepares logging, the configuration and the overlay settings, then serves on the
// calling thread. Returns the exit status: 1 for a start-up failure (printed as
// "quarnd: {}"), else the serve routine's.
int start(const cli::ServeArgs& args);

}  // namespace serve
