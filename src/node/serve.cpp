/*
 * Takes the daemon from parsed arguments to its serve routine and then ends the process. start
 * owns the log guard and calls prepare_and_serve, which sets up file logging, starts the
 * background work, loads the configuration and picks a relay. Without a relay it serves at once
 * with no overlay settings; with one it first gathers the key, allowlist and policies into
 * OverlaySettings. Problems on the way become a printed line and status 1, which start passes to
 * _exit.
 */
#include "node/serve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "core/console.h"
#include "core/identity.h"
#include "core/logging.h"
#include "core/store.h"
#include "hub/server/lifecycle.h"
#include "hub/server/reaper.h"
#include "node/account.h"
#include "node/service_config.h"
#include "node/updater.h"
#include "proto/quarn_proto.h"
#include "proto/utf8.h"

namespace serve {
namespace {

constexpr std::string_view kTarget = "quarnd";

int startup_failed(std::string_view text) {
  console::print(stderr, "quarnd: {}\n", text);
  return 1;
}

// Calling this without settings is how the daemon is started with no overlay.
int run_lifecycle(std::optional<OverlaySettings> settings = std::nullopt) {
  if (auto r = lifecycle::serve(std::move(settings)); !r) return startup_failed(r.error());
  return 0;
}

// The events that say what an overlay daemon will enforce.
void log_policies(const OverlaySettings& s) {
  logging::info(kTarget,
                fmt::format("worker identity {} (relay {})", identity::fingerprint(s.signing_key.public_key()), s.relay));
  if (!s.allowlist.empty()) {
    logging::info(kTarget, fmt::format("authorized peer(s) loaded: {}", s.allowlist.size()));
  } else {
    logging::info(kTarget, "empty allowlist - rejecting every dial until paired. Run `quarnd pair` to pair an app.");
  }
  if (s.pair_account) logging::info(kTarget, "same-account pair policy active (honest-user check)");
  // The allow-any flag is tested before the list, so a configured list is not mentioned while the
  // flag overrides it. The file-map policy below follows the same order.
  if (s.forward_allow_any) {
    logging::info(kTarget,
                  "forward policy = ALLOW-ANY (opt-in: all tunnel targets permitted; unset forwardAllowAny to deny by "
                  "default)");
  } else if (s.forward_allow.empty()) {
    logging::info(kTarget, "forward policy = RESTRICTED, empty forwardAllow - denying ALL tunnel forwarding");
  } else {
    logging::info(kTarget,
                  fmt::format("forward policy = RESTRICTED, {} allowlisted forward target(s)", s.forward_allow.size()));
  }
  if (s.allow_any_file_map) {
    logging::info(kTarget,
                  "file-map policy = ALLOW-ANY (opt-in: any read-only file served; unset allowAnyFileMap to deny by "
                  "default)");
  } else if (s.file_map_allow.empty()) {
    logging::info(kTarget, "file-map policy = RESTRICTED, empty fileMapAllow - denying ALL file mapping");
  } else {
    logging::info(kTarget,
                  fmt::format("file-map policy = RESTRICTED, {} allowlisted file path(s)", s.file_map_allow.size()));
  }
  logging::info(kTarget,
                fmt::format("overlay compression = zstd MANDATORY (hub level {}, range 1-22)", s.compression_level));
}

}  // namespace

// A window of 30 minutes gives 1,800,000. A product that does not fit in 64 bits becomes the
// largest value instead of wrapping to a short time. An enabled window of 0 gives 0, the same
// value as disabled.
std::uint64_t idle_ttl_ms(bool enabled, std::uint64_t window_minutes) {
  if (!enabled) return 0;
  std::uint64_t ms;
  if (__builtin_mul_overflow(window_minutes, std::uint64_t{60'000}, &ms)) return std::numeric_limits<std::uint64_t>::max();
  return ms;
}

// The first match wins: no_relay, then the argument, then the configured relay, then the built-in
// default. The result is therefore empty only when no_relay is set, even if a relay is also given.
std::optional<std::string> choose_relay(const cli::ServeArgs& args, const std::optional<std::string>& configured) {
  if (args.no_relay) return std::nullopt;
  if (args.relay) return *args.relay;
  if (configured) return *configured;
  return quarn_proto::default_relay_url();
}

namespace {

// Everything up to and including the serve routine; log_guard keeps the file log.
int prepare_and_serve(const cli::ServeArgs& args, std::unique_ptr<logging::Guard>& log_guard) {
  if (auto root = store::quarn_root()) {
    // Private from the start, as the serve routine makes it; a failure shows later.
    std::filesystem::path partial;
    // Creates the path one component at a time, as mkdir makes a single level. For /a/b it tries
    // "/", "/a" and "/a/b"; directories that exist are left with their mode, since mkdir then just
    // fails.
    for (const auto& part : *root) {
      partial /= part;
      ::mkdir(partial.c_str(), 0700);
    }
    log_guard = logging::init_file_logging(*root, "quarnd", logging::kFileDirectives);
  }
  // File logging is set up before this point so that this event and those of the background work
  // can reach the log.
  logging::info(kTarget, "application start");
  updater::start_background();
  account::spawn_heartbeat();

  auto cfg = ServiceConfig::load();
  if (!cfg) return startup_failed(cfg.error());
  const auto relay = choose_relay(args, cfg->relay);
  const bool insecure_relay = args.insecure_relay || cfg->insecure_relay;
  // Stored before either call to the serve routine, so the configured window is in place when
  // serving begins.
  reaper::IDLE_TTL_MS.store(idle_ttl_ms(cfg->idle_ttl.enabled, cfg->idle_ttl.window_minutes));

  // Local-only serving leaves here, so an unusable key, relay URL or allowlist cannot stop it.
  if (!relay) return run_lifecycle();

  auto key = cfg->resolve_node_key();
  if (!key) return startup_failed(key.error());
  if (key->changed) {
    if (auto saved = ServiceConfig::forget_node_key(); !saved) return startup_failed(saved.error());
  }
  std::optional<std::string> pair_account;
  // The account is passed on only while a token is present; without one the same-account policy
  // stays off.
  if (cfg->token) pair_account = cfg->account_email;

  auto relay_url = RelayUrl::parse(*relay);
  if (!relay_url) return startup_failed(fmt::format("invalid relay url {}: {}", *relay, relay_url.error()));

  auto peers = identity::peers_path();
  if (!peers) return startup_failed(peers.error());
  auto allowlist = identity::load_allowlist(*peers);
  if (!allowlist) return startup_failed(allowlist.error());
  // Keys typed on the command line go into both sets: the allowlist decides together with the
  // stored peers, while run_only keeps them distinguishable from those.
  identity::PeerSet run_only;
  for (const auto& typed : args.authorized_keys) {
    auto id = identity::parse_endpoint_id(utf8::trim(typed));
    if (!id) return startup_failed(fmt::format("invalid --authorized-key {}: {}", typed, id.error()));
    allowlist->insert(*id);  // for this run only; never written to peers.json
    run_only.insert(*id);
  }

  // Initialized by position, so the order must match the members of OverlaySettings. The key, both
  // sets and the account are moved from and must not be used afterwards.
  OverlaySettings settings{*relay,
                           *relay_url,
                           insecure_relay,
                           std::move(key->key),
                           std::move(*allowlist),
                           std::move(run_only),
                           cfg->compression_level,
                           cfg->forward_allow_any,
                           cfg->forward_allow,
                           cfg->allow_any_file_map,
                           cfg->file_map_allow,
                           std::move(pair_account)};
  // Must come before the next line, which moves the settings away.
  log_policies(settings);
  return run_lifecycle(std::move(settings));
}

}  // namespace

// The guard lives here rather than in prepare_and_serve so that the file log outlasts the serve
// routine and failed start-ups alike.
void start(const cli::ServeArgs& args) {
  std::unique_ptr<logging::Guard> log_guard;
  const int status = prepare_and_serve(args, log_guard);
  // Connection, sweep and exit threads may still run: flush and end without running
  // static destructors under them.
  log_guard.reset();
  // _exit neither flushes stdio buffers nor runs destructors, so the guard's reset and this flush
  // both have to happen first.
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace serve
