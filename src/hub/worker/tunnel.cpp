#include "hub/worker/tunnel.h"

#include <fmt/format.h>

#include "core/logging.h"

namespace tunnel {

void serve_tunnel_stream(BiStream stream, ConnFacts facts, std::shared_ptr<const ForwardPolicy> policy,
                         std::uint8_t kind) {
  (void)facts;
  (void)policy;
  // Tunnels are not served by this daemon yet: the stream closes as one of unknown kind.
  logging::warn("quarn_hub::worker", fmt::format("unknown stream kind 0x{:02x}; closing stream", kind));
  BiStream closing = std::move(stream);
}

}  // namespace tunnel
