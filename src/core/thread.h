#pragma once
// Threads with the system's names. The body runs under a catch-all guard that logs
// what escapes it at error level, so no exception ends the process.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace thread {

// Names the calling thread; Linux keeps at most 15 bytes, so longer names are cut.
void set_current_name(std::string_view name);

// The name cut to what the platform keeps.
std::string cut_name(std::string_view name);

// Starts a named thread running body under the guard; an empty name leaves it unnamed.
// Fails with the system error's text when the thread cannot start.
std::expected<std::thread, std::string> spawn(std::string name, std::function<void()> body);

// Runs body, catching and logging anything it throws; used at the top of every thread.
void run_guarded(std::string_view name, const std::function<void()>& body);

}  // namespace thread
