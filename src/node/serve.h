#pragma once
// Serve start-up: what `quarnd` without a command does before the daemon serves.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hub/worker/overlay_settings.h"
#include "node/cli.h"

namespace serve {

// The idle time-to-live of automation sessions: the window in milliseconds when enabled
// (saturating), else 0 (never reaped).
std::uint64_t idle_ttl_ms(bool enabled, std::uint64_t window_minutes);

// The relay a serving daemon uses; none serves the local socket only.
std::optional<std::string> choose_relay(const cli::ServeArgs& args, const std::optional<std::string>& configured);

// Prepares logging, the configuration and the overlay settings, then serves on the
// calling thread. Ends the process: status 1 for a start-up failure (printed as
// "quarnd: {}"), else 0 once the serve routine returns.
[[noreturn]] void start(const cli::ServeArgs& args);

}  // namespace serve
