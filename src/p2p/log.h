#pragma once
// The p2p layer's logger: target "quarn_p2p", default level warn. Never given key material.

#include <memory>

#include <spdlog/logger.h>

namespace p2p_log {

// The layer's logger, made once.
spdlog::logger& get();

}  // namespace p2p_log
