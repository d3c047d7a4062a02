#include "p2p/relay_url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>

namespace relay_url {

std::expected<RelayUrl, std::string> RelayUrl::parse(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  if (text.size() < kScheme.size() || text.substr(0, kScheme.size()) != kScheme) {
    return std::unexpected("relay url must start with https://");
  }
  std::string_view rest = text.substr(kScheme.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find('/') != std::string_view::npos || rest.find('?') != std::string_view::npos) {
    return std::unexpected("relay url must not have a path");
  }
  RelayUrl url;
  std::string_view port_text;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::unexpected("relay url has an unclosed [");
    url.host = std::string(rest.substr(1, close - 1));
    // Brackets hold an IPv6 address and nothing else: the text form brackets a host only
    // for its colons, so anything else would not read back the same.
    in6_addr a6;
    if (inet_pton(AF_INET6, url.host.c_str(), &a6) != 1) return std::unexpected("relay url has an invalid IPv6 host");
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected("relay url has junk after ]");
      port_text = after.substr(1);
      if (port_text.empty()) return std::unexpected("relay url has an empty port");
    }
  } else {
    auto colon = rest.find(':');
    url.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = rest.substr(colon + 1);
      if (port_text.empty()) return std::unexpected("relay url has an empty port");
    }
  }
  if (url.host.empty()) return std::unexpected("relay url has no host");
  for (char c : url.host) {
    if (c == ' ' || c == '@' || c == '#') return std::unexpected("relay url has an invalid host");
  }
  if (!port_text.empty()) {
    unsigned port = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || p != port_text.data() + port_text.size() || port == 0 || port > 65535) {
      return std::unexpected("relay url has an invalid port");
    }
    url.port = static_cast<uint16_t>(port);
  }
  return url;
}

std::string RelayUrl::to_string() const {
  std::string out = "https://";
  // Appended piece by piece: "[" + host, a literal before a temporary string, makes g++ 12
  // at -O3 warn wrongly (-Wrestrict in the inlined copy).
  bool v6 = host.find(':') != std::string::npos;
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  if (port != 443) {
    out += ':';
    out += std::to_string(port);
  }
  return out;
}

}  // namespace relay_url
