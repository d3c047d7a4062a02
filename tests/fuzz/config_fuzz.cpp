// The node's own files, which another process or a hand edit may have left in any state:
// the first byte picks quarnd.json (what decodes must save and load back the same) or
// peers.json (the allowlist and the endpoint id texts it holds).

#include <cstdlib>
#include <string_view>

#include "core/identity.h"
#include "node/service_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      if (auto cfg = ServiceConfig::decode(text)) {
        auto again = ServiceConfig::decode(cfg->encode());
        if (!again || !(*again == *cfg)) std::abort();
      }
      break;
    case 1:
      if (auto peers = identity::parse_allowlist(text)) {
        for (const auto& id : *peers) {
          auto again = identity::parse_endpoint_id(identity::endpoint_text(id));
          if (!again || *again != id) std::abort();
        }
      }
      break;
    default:
      (void)identity::parse_endpoint_id(text);
      (void)identity::fingerprint(text);
      break;
  }
  return 0;
}
