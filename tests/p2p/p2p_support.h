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
#include <vector>

#include "p2p/endpoint.h"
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
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;  // guarded by mu_
};

// A program run as a child process whose stdout is read line by line.
using Child = support::Child;

}  // namespace p2p_support
