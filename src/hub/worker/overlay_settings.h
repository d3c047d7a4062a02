#pragma once
// What a daemon that joins the overlay serves with: built by serve start-up, used by the
// serve routine (pair state, policies, hub level) and moved into the overlay worker.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/identity.h"
#include "p2p/relay_url.h"

struct OverlaySettings {
  std::string relay;      // the relay text as chosen
  RelayUrl relay_url;     // the relay parsed for the peer-to-peer endpoint
  bool insecure_relay = false;
  identity::SecretKey signing_key;
  identity::PeerSet allowlist;  // peers.json at start-up and the run-only keys
  identity::PeerSet run_only;   // the --authorized-key ones
  std::uint32_t compression_level = 3;
  bool forward_allow_any = false;
  std::vector<std::string> forward_allow;
  bool allow_any_file_map = false;
  std::vector<std::string> file_map_allow;
  std::optional<std::string> pair_account;
};
