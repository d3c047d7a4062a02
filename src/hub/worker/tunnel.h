#pragma once
// Tunnel streams (kinds 0x01 TCP, 0x02 Unix socket) of allowlisted peers. The dispatcher
// starts this serving thread; it claims a tunnel slot, reads the TunnelOpen frame, checks
// the target against the forward policy and pumps bytes.

#include <cstdint>
#include <memory>

#include "hub/forward.h"
#include "hub/worker/context.h"
#include "p2p/quic_stream.h"

namespace tunnel {

// Serving-thread body; kind is the stream's kind byte (0x01 or 0x02).
void serve_tunnel_stream(BiStream stream, ConnFacts facts, std::shared_ptr<const ForwardPolicy> policy,
                         std::uint8_t kind);

}  // namespace tunnel
