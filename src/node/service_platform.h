#pragma once
// The platform edge of the agent code: whether launchd can be reached at all, and how
// long a process has run. One implementation per platform (service_platform_linux.cpp).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace service_platform {

// Succeeds where the agent commands can work; on a system without launchd, only when a
// `launchctl` executable is on PATH (a stand-in), else the text telling the user so.
std::expected<void, std::string> check_launchd();

// Whole seconds `pid` has been running; none when there is no such process.
std::optional<std::uint64_t> process_run_secs(std::uint32_t pid);

}  // namespace service_platform
