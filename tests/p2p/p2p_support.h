#pragma once
// A small world for p2p tests: one runtime, an in-process relay on loopback, endpoints.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "p2p/endpoint.h"
#include "p2p/tls_link.h"
#include "relay/relay_server.h"
#include "support/child_process.h"

namespace p2p_support {

using namespace std::chrono_literals;

struct World {
  World();
  ~World();

  // Binds an endpoint whose home is the relay and waits until it is online.
  Endpoint endpoint(SecretKey key = SecretKey::generate(), endpoint::AdmissionHook hook = {},
                    std::function<void(EndpointConfig&)> tweak = {});
  // Connects a to b through the relay; b accepts. Fails the test on error.
  std::pair<Connection, Connection> pair(const Endpoint& a, const Endpoint& b);

  std::shared_ptr<Runtime> rt;
  std::unique_ptr<relay_server::Server> relay;
  RelayUrl url;
  std::vector<Endpoint> endpoints;
};

// Reads until FIN; fails the test on error.
std::vector<uint8_t> read_all(RecvStream& r);
// Deterministic pseudo-random bytes.
std::vector<uint8_t> pattern(std::size_t n, uint32_t seed);
// Sends `data` on a new stream from dialer, which acceptor echoes back; fails the test
// unless the same bytes return.
void echo(const Connection& dialer, const Connection& acceptor, const std::vector<uint8_t>& data);
// The kind of the connection's selected path; none before one is selected.
std::optional<connection::PathInfo::Kind> selected_kind(const Connection& c);
// Waits up to `limit` for the selected path to be of `kind`.
bool wait_kind(const Connection& c, connection::PathInfo::Kind kind, std::chrono::milliseconds limit);
// A stream the dialer opened and the acceptor took, one byte carried through it: both ends
// hold it open. Both empty (the test failed) when it could not be set up.
std::pair<std::optional<BiStream>, std::optional<BiStream>> carried_stream(const Connection& dialer,
                                                                           const Connection& acceptor);
// Runs `body` on a thread of its own. When it has not ended within `limit`, closes `conns`,
// which ends every call blocked on them, and returns false once `body` has ended.
bool finishes_within(std::chrono::milliseconds limit, const std::vector<Connection>& conns, std::function<void()> body);

// A TCP forwarder on loopback standing in for a NAT in front of a relay link: freeze()
// makes every connection forwarded so far go silent in both directions without a FIN or
// RST (a flushed NAT mapping); connections made later pass again.
class FreezingProxy {
 public:
  explicit FreezingProxy(uint16_t to_port);
  ~FreezingProxy();
  FreezingProxy(const FreezingProxy&) = delete;
  FreezingProxy& operator=(const FreezingProxy&) = delete;
  uint16_t port() const { return port_; }
  void freeze();
  // While held, bytes of every connection from the relay towards its client wait (in the
  // kernel's buffers) and pass in order once released; the other way they keep moving.
  void hold_replies(bool held) { hold_replies_ = held; }
  // Connections forwarded so far.
  std::size_t connections();

 private:
  void pump(int a, int b, uint64_t generation);
  const uint16_t to_port_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> frozen_below_{0};  // connections of an older generation are frozen
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> hold_replies_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;  // guarded by mu_
};

// Real client Initials replayed to a target through the world's relay from keys of their
// own: each starts an attempt at the target that gets its answer and never goes on.
class InitialFlood {
 public:
  // Captures `initials` first Initials of dials made through the relay and registers `keys`
  // senders. Fails the test when it cannot.
  InitialFlood(const World& w, std::size_t initials, std::size_t keys);
  ~InitialFlood();
  InitialFlood(const InitialFlood&) = delete;
  InitialFlood& operator=(const InitialFlood&) = delete;
  // Sends the next n captured Initials to target, each from the next sender in turn.
  void send(const EndpointId& target, std::size_t n);
  // The captured Initials.
  const std::vector<std::vector<uint8_t>>& initials() const { return initials_; }

 private:
  std::vector<std::vector<uint8_t>> initials_;
  std::vector<std::unique_ptr<TlsLink>> senders_;
  std::vector<std::thread> drains_;  // read what the relay sends each sender back
  std::size_t next_ = 0;
};

// A dial from a new endpoint of `key` to `target` whose handshake is held up: its relay link
// passes a FreezingProxy that holds the replies while strangers' replayed Initials (40 keys,
// at most 8 attempts of one) first fill target's handshake budget and then churn through all
// of it again. The dial's outcome once the replies have passed, and the attempts target set
// up from the flood's start (the dial's Initial, resent meanwhile, reaches the attempt it
// started while that stands, and starts another once it is gone).
struct FloodedDial {
  std::expected<Connection, endpoint::ConnectError> result;
  uint64_t attempts = 0;
};
FloodedDial dial_through_flood(World& w, const Endpoint& target, const SecretKey& key);

// A program run as a child process whose stdout is read line by line.
using Child = support::Child;

}  // namespace p2p_support
