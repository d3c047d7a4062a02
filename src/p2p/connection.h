#pragma once
// A QUIC connection to a peer named by its Ed25519 key. Connection is a shared handle:
// copies are the same connection; the connection closes (code 0, empty reason) when its
// last handle and its last stream half are gone. Every member is safe from any thread;
// the blocking ones must not run on a runtime thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/endpoint_id.h"
#include "p2p/quic_stream.h"

namespace p2p_internal {
struct ConnHandle;
}

namespace connection {

// Why a connection ended.
struct CloseReason {
  enum class Kind {
    LocallyClosed,    // close(code, reason) here
    ClosedByPeer,     // the peer's application close
    TransportError,   // a QUIC or TLS error, either side (code is the transport code)
    TimedOut,         // idle or handshake timeout
    EndpointClosed,   // this endpoint was closed
    Unreachable,      // the dialed peer has no link to the relay (reason says so)
  };
  Kind kind = Kind::LocallyClosed;
  uint64_t code = 0;
  std::string reason;

  // "locally closed: {reason} (code {code})", "closed by peer: {reason} (code {code})",
  // "transport error: {reason} (code {code})", "timed out ({reason})", "endpoint closed",
  // and for Unreachable the reason alone. A reason that came from the peer is shown as
  // logging::shown shows it, cut to kShownReason bytes.
  static constexpr std::size_t kShownReason = 128;
  std::string text() const;
  bool operator==(const CloseReason&) const = default;
};

// One network path of a connection.
struct PathInfo {
  enum class Kind { Relay, Direct };
  uint32_t id = 0;
  Kind kind = Kind::Relay;
  std::string relay_url;  // Relay: the relay's URL text
  std::string ip;         // Direct: the peer's address text
  uint16_t port = 0;      // Direct
  std::optional<std::chrono::microseconds> rtt;
};

struct PathSnapshot {
  std::vector<PathInfo> paths;
  std::optional<uint32_t> selected;  // id of the path the connection sends on
};

// Most bytes open_bi writes with the opening (a fresh stream's send buffer).
inline constexpr std::size_t kMaxFirstBytes = 4 * 1024 * 1024;

class Connection {
 public:
  explicit Connection(std::shared_ptr<p2p_internal::ConnHandle> h) : h_(std::move(h)) {}

  // The peer's key, proven by the TLS handshake.
  EndpointId remote_id() const;
  // Unique among live connections of the process, stable for the connection's life.
  uint64_t stable_id() const;

  // Closes with an application code and reason, which the peer sees; every stream ends and
  // the close waiters fire. Later closes do nothing.
  void close(uint64_t code, std::string_view reason) const;
  // Absent while open.
  std::optional<CloseReason> close_reason() const;
  // Blocks until closed; any number of threads may wait.
  CloseReason closed() const;
  // Asynchronous face: handler runs once on the runtime when the connection has closed (at
  // once, posted, if it already has). Any number of handlers.
  void on_closed(std::function<void(const CloseReason&)> handler) const;

  // Next stream the peer opened, or the close reason's text once closed.
  std::expected<BiStream, std::string> accept_bi() const;
  // The handler of a stream that arrives while it waits runs on the connection's strand,
  // right after the packet that opened the stream was read: it must hand the stream on
  // without waiting.
  void async_accept_bi(std::function<void(std::expected<BiStream, std::string>)> handler) const;
  // Opens a stream, waiting for stream credit up to limit ("timed out" then).
  std::expected<BiStream, std::string> open_bi(std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  // The same with `first` (at most kMaxFirstBytes) already written on the stream: those
  // bytes leave with the stream's opening, with no trip of their own to the runtime.
  std::expected<BiStream, std::string> open_bi(std::chrono::milliseconds limit, std::span<const uint8_t> first) const;
  void async_open_bi(std::function<void(std::expected<BiStream, std::string>)> handler) const;

  // The last known paths; never blocks, still readable after close.
  PathSnapshot paths() const;
  // Bytes the peer may send before this side's connection receive window is full: the
  // configured window less stream data received and not yet read, discarded or abandoned.
  uint64_t receive_window() const;

  bool operator==(const Connection& o) const { return h_ == o.h_; }

 private:
  std::shared_ptr<p2p_internal::ConnHandle> h_;
};

}  // namespace connection

using connection::CloseReason;
using connection::Connection;
using connection::PathSnapshot;
