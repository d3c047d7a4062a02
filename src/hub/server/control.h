#pragma once
// Requests that act on the daemon as a whole: kill-all and shutdown.

#include <memory>

#include "hub/server/registry.h"
#include "hub/server/shared.h"
#include "proto/frame.h"

namespace control {

// How long the exit thread of Shutdown lets replies drain before the process ends.
inline constexpr auto SHUTDOWN_GRACE = std::chrono::milliseconds(150);

// Ends every local session of this node, then answers Ack {id, true}.
void kill_all_local(const Frame& request, const ConnContext& ctx, Registry& registry);

// Acks, ends local sessions (a second Ack {0}), raises the flag and starts the exit
// thread. Returns true: the connection stops.
bool handle_shutdown(const Frame& request, const ConnContext& ctx, Registry& registry, ShutdownFlag& shutdown);

// The exit thread's body: waits SHUTDOWN_GRACE, flushes the logs and ends the process with 0.
[[noreturn]] void shutdown_exit();

}  // namespace control
