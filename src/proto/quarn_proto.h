#pragma once
// Defaults of the protocol that a deployment may override.

#include <string>
#include <string_view>

namespace quarn_proto {

// The relay a node uses when nothing else names one.
inline constexpr std::string_view kDefaultRelayUrl = "https://relay.quarn.example";

// QUARN_RELAY_URL trimmed of white space when that leaves something and the value is
// valid UTF-8; otherwise kDefaultRelayUrl. Not parsed here.
std::string default_relay_url();

}  // namespace quarn_proto
