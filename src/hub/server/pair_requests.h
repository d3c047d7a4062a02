#pragma once
// BeginPair: opens the node's pairing window, hands the requester its token and keeps the
// connection's serving thread until the window closes; replies and events still flow
// through its outbound queue. (PairNode, the other direction, is dispatch_nodes'.)

#include <chrono>

#include "hub/server/shared.h"
#include "proto/frame.h"

namespace pair_requests {

// How often BeginPair looks at the armed window's deadline.
inline constexpr auto POLL_INTERVAL = std::chrono::milliseconds(200);

// Without a pair state (a bare dispatch) arming fails as on a daemon without a relay.
void handle_begin_pair(const Frame& request, const ConnContext& ctx, PairState* pair);

}  // namespace pair_requests
