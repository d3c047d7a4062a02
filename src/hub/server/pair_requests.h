#pragma once
// The pairing requests of the control protocol. BeginPair opens the node's pairing window,
// hands the requester its token and keeps the serving thread until the window closes;
// PairNode runs the client side of the handshake against another node's token. Both
// block the connection's serving thread; replies and events still flow through its
// outbound queue.

#include <chrono>

#include "hub/server/shared.h"
#include "proto/frame.h"

namespace pair_requests {

// How often BeginPair looks at the armed window's deadline.
inline constexpr auto POLL_INTERVAL = std::chrono::milliseconds(200);

// Without a pair state (a bare dispatch) arming fails as on a daemon without a relay.
void handle_begin_pair(const Frame& request, const ConnContext& ctx, PairState* pair);
void handle_pair_node(const Frame& request, const ConnContext& ctx);

}  // namespace pair_requests
