#pragma once
// A peer-to-peer QUIC endpoint named by an Ed25519 key. Peers reach it through its home
// relay (quarn-relay) and authenticate each other by their keys (TLS 1.3 raw public keys).
// Once connected, both sides exchange their IPv4 addresses and probe them over the UDP
// socket; the dialer moves the connection to a direct path that answers and back to the
// relay when that path falls silent.
// Endpoint is a shared handle; the endpoint closes when its last handle is dropped. All
// QUIC work runs on the runtime given to bind(); blocking members must not be called on a
// runtime thread (Runtime::on_runtime_thread()).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/connection.h"
#include "p2p/endpoint_id.h"
#include "p2p/relay_url.h"
#include "p2p/runtime.h"
#include "p2p/transport.h"

namespace p2p_internal {
struct Core;
}

namespace endpoint {

inline constexpr const char* kAlpn = "quarn/term/0";

// A refusal by the admission hook: the dialer's connect fails with exactly this code and reason.
struct Refusal {
  uint64_t code = 0;
  std::string reason;
};
// Runs on the runtime after the TLS handshake of every incoming connection, before accept()
// sees it, with the authenticated peer id. Synchronous, no I/O. nullopt admits the peer.
using AdmissionHook = std::function<std::optional<Refusal>(const EndpointId& peer)>;
// Runs on the runtime for every new relayed attempt before anything is set up for it, with
// the sender key the relay vouches for. Synchronous, no I/O. True puts the attempt in the
// lane of welcomed handshakes, which strangers' attempts never displace from a full budget
// (a flood through the relay spreads over more keys than the budget holds). Order of
// admission only: the admission hook still judges the peer after the handshake.
using WelcomeHook = std::function<bool(const EndpointId& sender)>;

struct EndpointConfig {
  SecretKey secret;                           // the endpoint id is its public key
  std::vector<std::string> alpns{kAlpn};      // accepted application protocols
  std::optional<RelayUrl> home_relay;         // how peers reach this endpoint; none: never online
  bool insecure_relay = false;                // skip the relays' TLS certificate check (relays only)
  TransportSettings transport = transport::transport_config();
  AdmissionHook admission;                    // empty: admit every authenticated peer
  WelcomeHook welcomed;                       // empty: no sender is welcomed
  std::optional<uint16_t> udp_port;           // fixed UDP port on 0.0.0.0, or any free port
  bool test_omit_client_key = false;          // tests only: dial without presenting a key
  std::optional<SecretKey> test_tls_key;      // tests only: prove this key in TLS (an impostor)
};

// A failed connect: its text, and the peer's close when the peer closed the attempt (for
// instance the admission hook's refusal).
struct ConnectError {
  std::string text;
  std::optional<CloseReason> close;
};

// An incoming attempt that ended its handshake: the connection, or the failure's text
// (TLS or ALPN failure, timeout, refusal by the hook).
using Incoming = std::expected<Connection, std::string>;

class Endpoint {
 public:
  // Binds the UDP socket (close-on-exec; a port in use fails with its text, "bind udp
  // 0.0.0.0:{port}: {os error}") and starts dialing the home relay.
  static std::expected<Endpoint, std::string> bind(std::shared_ptr<Runtime> rt, EndpointConfig config);

  EndpointId id() const;
  uint16_t udp_port() const;

  // Online: the home relay link is up and registered.
  bool is_online() const;
  // Waits until online (no limit when nullopt); false at the limit or once closed.
  bool wait_online(std::optional<std::chrono::milliseconds> limit) const;
  // Asynchronous face: handler(true) runs on the runtime once online, (false) if closed first.
  void on_online(std::function<void(bool)> handler) const;

  // Next incoming attempt; nothing once the endpoint is closed.
  std::optional<Incoming> accept() const;
  void async_accept(std::function<void(std::optional<Incoming>)> handler) const;

  // Dials `peer` through `relay` with one ALPN. Returns once the handshake is confirmed; a
  // refusal by the peer fails at once with its close. "timed out" at the limit.
  std::expected<Connection, ConnectError> connect(const EndpointId& peer, const RelayUrl& relay,
                                                  std::string_view alpn = kAlpn,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  void async_connect(const EndpointId& peer, const RelayUrl& relay, std::string_view alpn,
                     std::function<void(std::expected<Connection, ConnectError>)> handler) const;

  // Closes every connection (code 0, "endpoint closed") and relay link, waiting at most
  // limit for the close to go out. Idempotent.
  void close(std::chrono::milliseconds limit = std::chrono::seconds(3)) const;
  void async_close(std::function<void()> handler) const;

  // Connection objects alive: open, in their handshake, closing, or held by a handle.
  std::size_t connections() const;
  // Datagrams dropped because a relay link's queue was full (all links).
  uint64_t relay_drops() const;
  // Tests only: lose every datagram of the direct UDP socket, both ways.
  void test_block_udp(bool blocked) const;
  // Tests only: lose every nth datagram this endpoint receives on its UDP socket (0: none).
  void test_lose_udp(unsigned every) const;
  // Tests only: lose every QUIC datagram this endpoint receives on its UDP socket whose size
  // `lose` picks (none when empty). Probes pass.
  void test_lose_udp_sized(std::function<bool(std::size_t)> lose) const;
  // Tests only: write passes and stream openings run by the thread that asked for them.
  uint64_t test_inline_passes() const;
  // Tests only: incoming connection attempts set up so far.
  uint64_t test_attempts_started() const;
  // Tests only: new attempts dropped unread because they waited too long to be handled.
  uint64_t test_stale_attempts() const;
  // Tests only: the most connection objects (open, closing, or not yet freed) alive at once
  // so far.
  std::size_t test_conns_alive_peak() const;
  // Tests only: bytes received on relay links that wait for the endpoint's runtime.
  std::size_t test_relay_bytes_waiting() const;
  // Tests only: the strand pauses this long after sending a connection's close packet.
  void test_hold_after_close_packet(std::chrono::milliseconds hold) const;
  // Tests only: a connection this endpoint closes answers its peer at least this long.
  void test_hold_closing(std::chrono::milliseconds at_least) const;
  // Tests only: ids of this endpoint's live connections that their peers have retired.
  std::vector<std::string> test_retired_ids() const;

  struct Handle;

 private:
  explicit Endpoint(std::shared_ptr<Handle> h) : h_(std::move(h)) {}
  std::shared_ptr<Handle> h_;
};

}  // namespace endpoint

using endpoint::Endpoint;
using endpoint::EndpointConfig;
