// The presence heartbeat of a serving daemon (module account).

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "build_info.h"
#include "core/console.h"
#include "core/host.h"
#include "core/logging.h"
#include "core/start_clock.h"
#include "core/store.h"
#include "core/thread.h"
#include "hub/server/lifecycle.h"
#include "node/account.h"
#include "node/service_config.h"

namespace account {
namespace {

constexpr std::string_view kTarget = "quarnd::account";
constexpr std::string_view kThreadName = "quarnd-heartbeat";
constexpr std::uint64_t kMinSecs = 210;
// The remainder runs from 0 to 180, so the waits spread evenly around the 300 s fallback, from 210
// to 390 s.
constexpr std::uint64_t kSpreadSecs = 181;
constexpr std::chrono::seconds kFallbackInterval{300};

// Whole seconds since the process started; none when they do not fit 32 bits.
std::optional<std::uint32_t> uptime_secs() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(start_clock::uptime()).count();
  // Must precede the cast below, where -1 would turn into a huge unsigned number and give none
  // instead of 0.
  if (secs < 0) return 0;
  if (static_cast<std::uint64_t>(secs) > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(secs);
}

// Drops the credential after a revocation, unless quarnd.json meanwhile holds another
// token: a sign-in that finished while the request was out must not be undone.
std::expected<void, std::string> drop_revoked(const std::string& sent) {
  bool dropped = false;
  auto saved = ServiceConfig::edit([&](ServiceConfig& c) -> std::expected<bool, std::string> {
    // A cleared token differs from the sent one too, so after a logout during the request nothing
    // changes and no revocation message appears.
    if (c.token != sent) return false;
    c.token.reset();
    c.account_email.reset();
    dropped = true;
    return true;
  });
  if (!saved) return std::unexpected(saved.error());
  if (!dropped) return {};
  console::print(stderr,
             "quarnd: this node was revoked from its account - credential dropped (run `quarnd login` to "
             "re-register)\n");
  return {};
}

}  // namespace

HeartbeatOutcome heartbeat_outcome(const std::expected<cp::CpResponse, std::string>& result) {
  // Tested left to right, because an error result must not be dereferenced. A network failure or
  // another status counts as no change, so an outage does not sign the node out.
  if (!result || result->status != 401 || !result->body.is_object()) return HeartbeatOutcome::NoChange;
  auto it = result->body.find("error");
  if (it == result->body.end() || !it->is_string() || it->get_ref<const std::string&>() != "revoked") {
    return HeartbeatOutcome::NoChange;
  }
  return HeartbeatOutcome::Revoked;
}

std::expected<void, std::string> send_heartbeat() {
  // The record is read afresh for each heartbeat, so a login or logout made while the daemon runs
  // takes effect at the next tick.
  auto cfg = ServiceConfig::load();
  if (!cfg) return std::unexpected(cfg.error());
  if (!cfg->token) return {};
  auto root = store::quarn_root();
  if (!root) return std::unexpected(root.error());
  const auto key_path = *root / "quarnd.key";
  struct stat st;
  if (::stat(key_path.c_str(), &st) != 0) return {};  // the heartbeat never creates the key
  auto key = identity::load_or_create_key(key_path);
  if (!key) return std::unexpected(key.error());

  std::optional<cp::LiveCounts> counts;
  if (auto live = lifecycle::live_counts()) counts = cp::LiveCounts{live->first, live->second};
  // Kept so that drop_revoked can compare the stored token with exactly the one this request
  // carried.
  const std::string token = *cfg->token;
  auto reply = cp::heartbeat(identity::endpoint_text(key->public_key()), build_info::RELEASE_VERSION,
                             host::platform_name(), arch, counts, uptime_secs(), token);
  // A request that got no reply also ends in success here; the errors returned concern the record,
  // the root, the key or the save after a revocation.
  if (heartbeat_outcome(reply) == HeartbeatOutcome::Revoked) return drop_revoked(token);
  return {};
}

std::chrono::seconds heartbeat_interval(std::optional<std::uint64_t> r) {
  if (!r) return kFallbackInterval;
  // For example r = 1000 leaves 95 (1000 - 5 * 181), which gives 305 s.
  return std::chrono::seconds(kMinSecs + *r % kSpreadSecs);
}

std::chrono::seconds draw_heartbeat_interval() {
  std::uint64_t r = 0;
  if (::getentropy(&r, sizeof r) != 0) return heartbeat_interval(std::nullopt);
  return heartbeat_interval(r);
}

// The wait comes first, so the first heartbeat goes out one interval after the start. The mutex
// guards no data; the condition variable merely needs one. A stop request wakes the wait at once,
// since the token is passed to it.
void run_heartbeat(const std::function<std::chrono::milliseconds()>& next_interval, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    {
      // The wait resumes after spurious wake-ups until the interval is over.
      std::unique_lock lock(mu);
      (void)wake.wait_for(lock, stop, next_interval(), [] { return false; });
    }
    // A stop during the wait returns without a last heartbeat.
    if (stop.stop_requested()) return;
    // A failure leaves the loop running, and the next tick simply tries again.
    if (auto r = send_heartbeat(); !r) logging::debug(kTarget, fmt::format("heartbeat: {}", r.error()));
  }
}

void heartbeat_loop() {
  run_heartbeat([] { return std::chrono::milliseconds(draw_heartbeat_interval()); }, std::stop_token{});
  // A default stop token never stops; this is not reached.
  std::abort();
}

void spawn_heartbeat() {
  // Any other value, such as "false", "00" or an empty one, still starts the thread.
  if (const char* v = std::getenv("QUARN_HEARTBEAT"); v != nullptr && std::string_view(v) == "0") return;
  auto t = thread::spawn(std::string(kThreadName), [] { heartbeat_loop(); });
  if (t) t->detach();
}

}  // namespace account
