#pragma once
// The network paths of one overlay connection as the peer-to-peer endpoint last knew
// them: what the peer listing reports.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct PeerPath {
  enum class Kind : std::uint8_t { Relay, Direct };
  std::uint32_t id = 0;
  Kind kind = Kind::Relay;
  std::string relay_url;  // Relay: the relay's URL as the endpoint formats it
  std::string ip;         // Direct: the peer's address, IPv6 without brackets
  std::uint16_t port = 0; // Direct
  std::optional<std::chrono::microseconds> rtt;
};

struct PeerPaths {
  std::vector<PeerPath> paths;
  std::optional<std::uint32_t> selected;  // id of the path the connection sends on
};
