#pragma once
// The overlay worker: the node's own peer-to-peer endpoint. One thread, "quarn-overlay",
// runs sessions one after another (bind, publish the node's id, wait for the relay,
// accept connections one at a time) with a back-off between them until the daemon's
// shutdown flag is seen. Every accepted connection gets a watcher that unregisters it
// when it closes and a stream acceptor that hands each stream, by its kind byte, to a
// serving thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hub/worker/context.h"
#include "hub/worker/overlay_settings.h"
#include "hub/worker/peer_caps.h"
#include "p2p/endpoint.h"
#include "p2p/notify.h"
#include "p2p/quic_stream.h"

namespace worker {

// The worker's UDP port; QUARN_OVERLAY_PORT overrides it for tests (0: any free port).
inline constexpr std::uint16_t kOverlayPort = 19783;
inline constexpr const char* kOverlayPortVar = "QUARN_OVERLAY_PORT";

// Close of a connection evicted over PEER_CONN_CAP.
inline constexpr std::uint64_t kPeerConnCapCode = 0;
inline constexpr const char* kPeerConnCapReason = "peer-conn-cap";

// Stream kinds: the first byte of every stream a peer opens.
inline constexpr std::uint8_t kKindControl = 0x00;
inline constexpr std::uint8_t kKindTcpTunnel = 0x01;
inline constexpr std::uint8_t kKindUnixTunnel = 0x02;
inline constexpr std::uint8_t kKindFileMap = 0x03;

// Longest wait between sessions.
inline constexpr auto kMaxBackoff = std::chrono::seconds(30);

// Starts the detached "quarn-overlay" thread; ends the process with "spawn quarn-overlay
// thread: {}" when it cannot start.
void spawn_overlay(OverlaySettings settings, WorkerContext ctx);

// The port the endpoint binds: 19783 unless QUARN_OVERLAY_PORT says otherwise; none
// means any free port.
std::optional<std::uint16_t> overlay_port();

// The back-off after `current`: doubled, at most 30 s.
std::chrono::seconds next_backoff(std::chrono::seconds current);

// The outer loop with its parts injected (tests drive it without an endpoint).
struct LoopHooks {
  std::function<std::expected<void, std::string>()> run_session;
  std::function<void(std::chrono::seconds)> sleep;
};
// Runs sessions until the flag is seen set: 1 s, then doubling up to 30 s between failed
// sessions; a normal end logs the reconnect line and waits 1 s.
void accept_loop(const ShutdownFlag& shutdown, const LoopHooks& hooks);

// One session on `rt`: fails only when the endpoint cannot bind (with the bind error's
// text); ends normally once the endpoint is closed.
std::expected<void, std::string> run_overlay_session(const OverlaySettings& settings, const WorkerContext& ctx,
                                                     const std::shared_ptr<Runtime>& rt);

// Binds the session's endpoint (the bind error's text on failure) and records the node's
// own id in the pair state.
std::expected<Endpoint, std::string> bind_endpoint(const OverlaySettings& settings, const WorkerContext& ctx,
                                                   const std::shared_ptr<Runtime>& rt);

// The rest of a session on a bound endpoint: waits for the relay, logs the online line and
// accepts connections one at a time until the endpoint is closed, then closes it.
void serve_endpoint(const Endpoint& ep, const WorkerContext& ctx, const std::shared_ptr<Runtime>& rt);

// What one session does with an accepted connection: log, register (closing what the
// registry evicts), start its watcher and its stream acceptor.
void on_accepted(Connection conn, const WorkerContext& ctx, const std::shared_ptr<Runtime>& rt);

// A connection that only the open pairing window admitted lasts as long as that window,
// unless its key is the one the window pairs: when the window closes it is closed with 403
// "not in allowlist", at once when the window has closed already.
void hold_for_window(const Connection& conn, const PeerId& peer, const std::shared_ptr<PairState>& pair);

// Unregisters the connection and logs its close reason once it has closed; that line about
// a peer outside the allowlist comes a burst at a time (admission::logs_line).
void watch_connection(const Connection& conn, std::shared_ptr<Registry> registry, const PeerId& peer,
                      std::uint64_t conn_number, std::string fingerprint, bool allowlisted = true);

// Accepts the peer's streams one at a time, reads each kind byte and dispatches it.
void accept_streams(ConnFacts facts, WorkerContext ctx);

// Starts the serving thread of one stream, or closes it. Returns at once.
void dispatch_stream(std::uint8_t kind, BiStream stream, const ConnFacts& facts, const WorkerContext& ctx);

// The backstop of one admitted serving thread: once the connection has closed, releases
// the slot if the thread has not, and wakes a control thread's reader. The thread keeps
// the handle until it ends, which takes the backstop back from the connection.
[[nodiscard]] backstop::Handle reap_slot_on_close(const ConnFacts& facts,
                                                  std::shared_ptr<peer_caps::PeerSlotInner> slot,
                                                  std::shared_ptr<Notify> wake);

}  // namespace worker
