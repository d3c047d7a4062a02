#pragma once
// The daemon: start-up, the accept loop of the control socket, the idle sweep, and
// the loop that serves one control connection (handshake, dispatch, teardown).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "hub/node_pool/node_pool.h"
#include "hub/server/registry.h"
#include "hub/server/root_claim.h"
#include "hub/server/shared.h"
#include "hub/worker/overlay_settings.h"
#include "proto/messages.h"
#include "proto/stream.h"

namespace lifecycle {

// Rewrites QUARN_CONFIG_DIR so it names the node's root: QUARN_CONFIG_DIR, else
// $HOME/.quarn, with "node" joined unless it is already the last component. Changes
// nothing when neither variable is set. Idempotent.
void set_node_config_dir();

// Runs the daemon on the calling thread: root, pid lock, control socket, shared
// objects, idle sweep, with settings the overlay worker, then the accept loop.
// Returns when the accept loop ends after a Shutdown. Another daemon holding the lock
// is success: nothing is touched. Any other start-up failure is logged and returned.
std::expected<void, std::string> serve(std::optional<OverlaySettings> settings = std::nullopt);

// The next sink id (the first is 1); unique for the life of the process.
std::uint64_t next_sink_id();

// The daemon's answer to an accepted Hello.
HelloOk build_hello_ok(const Hello& hello, const Registry& registry, const std::string& epoch, std::uint64_t sink);

// A new job queue (JOB_CAPACITY jobs) whose worker thread already runs; the thread
// ends once every sender is gone and the queue is drained.
channel::Sender<Job> spawn_blocking_worker();

// Serves one control connection: Hello, HelloOk, then every request until the stream
// ends or Shutdown. `reader` may carry bytes already read ahead; `writer` belongs to
// the connection's writer thread from here on. Returns after teardown.
void handle_conn(std::unique_ptr<stream::ByteReader> reader, std::unique_ptr<stream::ByteWriter> writer,
                 std::shared_ptr<Registry> registry, std::shared_ptr<ShutdownFlag> shutdown, Epoch epoch,
                 std::shared_ptr<NodePool> pool, std::optional<PeerId> peer, std::shared_ptr<PairState> pair);

// As handle_conn for a stream whose Hello the overlay worker already answered under `sink`.
void serve_prehandshaked(std::uint64_t sink, std::unique_ptr<stream::ByteReader> reader,
                         std::unique_ptr<stream::ByteWriter> writer, std::shared_ptr<Registry> registry,
                         std::shared_ptr<ShutdownFlag> shutdown, Epoch epoch, std::shared_ptr<NodePool> pool,
                         PeerId peer, std::shared_ptr<PairState> pair);

// Makes `registry` the one live_counts reports on; keeps only a weak reference.
void publish_registry(const std::shared_ptr<Registry>& registry);

// (live sessions, distinct wing ids) of the published registry; none when no registry
// was published or it is gone.
std::optional<std::pair<std::uint32_t, std::uint32_t>> live_counts();

// For a re-exec of the process image, on the published registry: Registry::hold_sessions
// and release_sessions. Neither does anything, and the count is none, when no registry is
// published or it is gone.
std::optional<std::uint32_t> hold_sessions(bool even_if_live);
void release_sessions();

// Period of the idle sweep.
inline constexpr auto IDLE_SWEEP_PERIOD = std::chrono::seconds(30);

// How often the idle sweep looks whether the daemon's files are still its own and
// whether peers.json lost a key.
inline constexpr auto ROOT_CHECK_PERIOD = std::chrono::seconds(1);

// Starts the detached idle sweep; it owns the socket path and the claim on the root,
// which holds the locked pid file, so the lock lasts until the process exits.
// `inherited` are the children this process image did not start (reaper::reap_inherited).
std::expected<void, std::string> spawn_idle_gc(std::shared_ptr<Registry> registry,
                                               std::shared_ptr<ShutdownFlag> shutdown,
                                               std::filesystem::path socket_path,
                                               std::shared_ptr<root_claim::Claim> claim,
                                               std::shared_ptr<PairState> pair, std::vector<pid_t> inherited);

// The idle sweep's body: every check period, makes the daemon's files again where they
// went (until a Shutdown) and takes peers removed from peers.json out of the allowlist;
// every sweep period, ends the process after a Shutdown, else reaps.
[[noreturn]] void idle_gc_loop(std::shared_ptr<Registry> registry, std::shared_ptr<ShutdownFlag> shutdown,
                               std::filesystem::path socket_path, std::shared_ptr<root_claim::Claim> claim,
                               std::shared_ptr<PairState> pair, std::vector<pid_t> inherited);

}  // namespace lifecycle
