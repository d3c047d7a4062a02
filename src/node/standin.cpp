#include "node/standin.h"

namespace standin {

std::expected<std::string, std::string> parse_relay_url(std::string_view text) {
  constexpr std::string_view scheme = "https://";
  if (!text.starts_with(scheme)) return std::unexpected(std::string("relay URL must start with https://"));
  std::string_view host = text.substr(scheme.size());
  if (host.ends_with('/')) host.remove_suffix(1);
  if (host.empty()) return std::unexpected(std::string("empty host"));
  return std::string(text);
}

}  // namespace standin
