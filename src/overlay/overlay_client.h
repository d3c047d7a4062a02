#pragma once
// The node's outgoing side of the overlay. One shared endpoint per (relay, insecure-relay
// flag) serves every dial of the process: the first caller for a pair starts the thread
// "quarn-overlay-client", which builds a runtime, binds the endpoint with the node's
// dialing key, waits until it is online and hands it back; later callers get the same
// endpoint. Dials of remote workers open one control stream (kind byte 0x00) on it.
//
// Every blocking call here runs on plain threads, never on a runtime thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "p2p/endpoint.h"
#include "proto/stream.h"

namespace overlay_client {

using namespace std::chrono_literals;

// The overlay thread's name and the one application protocol of every shared endpoint.
inline constexpr const char* kThreadName = "quarn-overlay-client";
inline constexpr std::string_view kAlpn = "quarn/term/0";
// The stream-kind byte of a control stream.
inline constexpr std::uint8_t kControlStream = 0x00;

inline constexpr const char* kBindTimedOut = "overlay client bind timed out";
inline constexpr const char* kOnlineTimedOut = "overlay online() timed out";
inline constexpr const char* kThreadExited = "overlay client thread exited before binding";
inline constexpr const char* kRemoteDialTimedOut = "remote dial timed out";
inline constexpr const char* kOpenStreamTimedOut = "open stream timed out";

// An endpoint and the runtime that drives it; immutable once built, shared by every caller
// for its (relay, flag) pair until it gives way at the relay cap (kMaxRelays).
struct SharedOverlay {
  Endpoint endpoint;
  std::shared_ptr<Runtime> runtime;
};
using SharedOverlayRef = std::shared_ptr<const SharedOverlay>;

// Time limits of a first bind. The caller's wait (handover) starts with the thread and
// covers runtime, bind and online wait; the thread's own online wait starts after bind.
struct BindLimits {
  std::chrono::milliseconds handover = 15s;
  std::chrono::milliseconds online = 15s;
};

// Pairs that may have a shared endpoint, or a bind under way, at once. Every request that
// names a node may name its relay, and each endpoint keeps threads and descriptors, so a
// new pair past these first releases every idle endpoint (none held but by the registry,
// no connection on it; its thread closes it and ends) and is refused only when none is
// idle (kTooManyRelays, {} the limit).
inline constexpr std::size_t kMaxRelays = 32;
inline constexpr std::string_view kTooManyRelays = "too many relays in use (at most {})";

// The pair's shared endpoint, binding it first when the pair has none. Callers for one
// pair wait for one outcome, a failure too; it leaves the pair empty, so a call that comes
// after it binds anew.
// The key only matters to the call that binds.
std::expected<SharedOverlayRef, std::string> shared_overlay(const RelayUrl& relay, const SecretKey& key, bool insecure,
                                                            BindLimits limits = {});

// Starts the detached overlay thread and waits for its hand-over: the endpoint, its error
// text, kBindTimedOut after limits.handover, kThreadExited, or "spawn overlay client
// thread: {}".
std::expected<SharedOverlay, std::string> build_shared_overlay(const RelayUrl& relay, const SecretKey& key,
                                                               bool insecure, BindLimits limits = {});

// Binds an endpoint on rt: the dialing key, ALPN kAlpn, relay as its only relay, the node's
// transport settings, any free UDP port; relay certificates unchecked when insecure; every
// connection dialed to it refused as the worker refuses a stranger (admission::kRefusedCode).
// Fails with the bind error's text, or closes the endpoint and fails with kOnlineTimedOut
// when it is not online within online_limit. Runs on the overlay thread.
std::expected<Endpoint, std::string> bind_overlay_endpoint(std::shared_ptr<Runtime> rt, const RelayUrl& relay,
                                                           const SecretKey& key, bool insecure,
                                                           std::chrono::milliseconds online_limit = 15s);

// Closes the endpoint, waiting at most limit; the outcome is ignored.
void close_endpoint(const Endpoint& endpoint, std::chrono::milliseconds limit = 3s);

// Closes every bound shared endpoint, one after another, at most 3 s each. The pairs keep
// their (closed) endpoints: only the way to process exit calls this.
void close_shared_overlays();

// A dial target: a remote worker's endpoint id and its relay, as texts known to parse.
struct RemoteDial {
  std::string worker;  // trimmed
  std::string relay;   // trimmed
  bool insecure = false;

  // Trims and checks both texts: "bad worker EndpointId: {}" (the relay is then not
  // looked at), "bad relay url: {}".
  static std::expected<RemoteDial, std::string> parse(std::string_view worker, std::string_view relay, bool insecure);
};

// Dropping it (or fire()) ends a dial's watch without touching its closed flag.
class WatchStop {
 public:
  WatchStop() = default;
  explicit WatchStop(std::shared_ptr<std::atomic<bool>> stopped) : stopped_(std::move(stopped)) {}
  WatchStop(WatchStop&&) noexcept = default;
  WatchStop& operator=(WatchStop&& o) noexcept;
  WatchStop(const WatchStop&) = delete;
  WatchStop& operator=(const WatchStop&) = delete;
  ~WatchStop() { fire(); }
  void fire();

 private:
  std::shared_ptr<std::atomic<bool>> stopped_;
};

// An open control stream to a remote worker; its kind byte is already written and flushed.
struct RemoteLink {
  Connection connection;
  std::unique_ptr<stream::ByteReader> reader;  // the stream's receive half
  std::unique_ptr<stream::ByteWriter> writer;  // the send half; dropping it sends FIN
  std::shared_ptr<Runtime> runtime;            // the shared overlay's runtime
  std::shared_ptr<std::atomic<bool>> closed;   // set once the connection has ended
  WatchStop watch_stop;
};

struct DialLimits {
  std::chrono::milliseconds connect = 15s;
  std::chrono::milliseconds open = 15s;
};

// Dials dial.worker through the node's shared endpoint for (dial.relay, dial.insecure)
// with the dialing key (quarn.key, read on every dial). Errors: the two parse texts, the
// key loader's text, the shared endpoint's text, or dial_control_stream's.
std::expected<RemoteLink, std::string> connect_remote(const RemoteDial& dial, DialLimits limits = {});

// Connects to worker through relay ("remote dial timed out", "connect failed (worker
// rejected key or unreachable): {}"), opens a stream ("open stream timed out",
// "open_bi: {}"), starts the connection's watch and writes the kind byte.
std::expected<RemoteLink, std::string> dial_control_stream(const SharedOverlay& overlay, const EndpointId& worker,
                                                           const RelayUrl& relay, DialLimits limits = {});

// Writes and flushes kControlStream ("write kind byte: {}", "flush kind byte: {}") and
// boxes the halves.
std::expected<std::pair<std::unique_ptr<stream::ByteReader>, std::unique_ptr<stream::ByteWriter>>, std::string>
write_kind_byte(BiStream stream);

// When the connection ends before stop fires: logs "dialer: conn closed" (debug, fields
// conn and peer) and sets closed. Runs on the connection's runtime; holds no handle of it.
void watch_dialed_connection(const Connection& connection, std::shared_ptr<std::atomic<bool>> stop, std::uint64_t conn,
                             std::string peer, std::shared_ptr<std::atomic<bool>> closed);

}  // namespace overlay_client

using overlay_client::RemoteLink;
using overlay_client::SharedOverlay;
