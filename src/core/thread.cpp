/*
 * Starts threads that name themselves before their body runs: spawn moves name and body into the
 * new thread, where run_guarded turns an escaping exception into a log line.
 */
#include "core/thread.h"

#include <pthread.h>

#include <exception>
#include <system_error>

#include "core/logging.h"
#include "proto/io_error.h"

namespace thread {

constexpr std::size_t kMaxNameBytes = 15;

std::string cut_name(std::string_view name) {
  // Fourteen ASCII bytes and a two-byte character make 16: n starts at 15, on the continuation
  // byte, and steps back to 14.
  std::size_t n = std::min(name.size(), kMaxNameBytes);
  // Do not split a UTF-8 sequence.
  while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return std::string(name.substr(0, n));
}

void set_current_name(std::string_view name) {
  std::string cut = cut_name(name);
  // Linux rejects an overlong name with an error instead of shortening it, so the cut comes first.
  pthread_setname_np(pthread_self(), cut.c_str());
}

void run_guarded(std::string_view name, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    logging::error("quarn_core::thread", "thread failed", {{"thread", name}, {"error", e.what()}});
  } catch (...) {
    logging::error("quarn_core::thread", "thread failed with an unknown exception", {{"thread", name}});
  }
}

std::expected<std::thread, std::string> spawn(std::string name, std::function<void()> body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)] {
      if (!name.empty()) set_current_name(name);
      run_guarded(name, body);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(io_error::os_text(e.code().value()));
  }
}

}  // namespace thread
