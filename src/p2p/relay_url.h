#pragma once
// Relay URLs: "https://host[:port][/]". The host is a name, an IPv4 address or a bracketed
// IPv6 address; the port defaults to 443.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace relay_url {

struct RelayUrl {
  std::string host;  // without brackets
  uint16_t port = 443;

  // Parses a relay URL; the error text says what is wrong.
  static std::expected<RelayUrl, std::string> parse(std::string_view text);
  // "https://host[:port]", the port shown only when it is not 443.
  std::string to_string() const;

  bool operator==(const RelayUrl&) const = default;
};

}  // namespace relay_url

using relay_url::RelayUrl;
