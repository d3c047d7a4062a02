#pragma once
// quarn-relay's server: accepts TLS links, registers each endpoint by its signed AUTH, and
// routes SEND frames to the newest link of their destination as RECV frames. Each link has
// a bounded queue: when it is full, datagrams to that link are dropped (QUIC sees loss),
// so one slow link never blocks the others. Also answers UDP address-reflection probes on
// the same port number.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "p2p/endpoint_id.h"

namespace relay_server {

struct Config {
  std::string listen_host = "127.0.0.1";  // IPv4 or IPv6 address
  uint16_t port = 0;                      // 0: any free port (UDP takes the same number)
  std::string cert_file;                  // PEM; with key_file
  std::string key_file;
  bool self_signed = false;               // generate a certificate for listen_host instead
  std::size_t queue_frames = 2048;        // per-link send queue capacity
};

struct Stats {
  uint64_t links = 0;     // registered links now
  uint64_t dropped = 0;   // datagrams dropped at full queues
  uint64_t routed = 0;    // datagrams routed
  uint64_t auth_failures = 0;
};

class Server {
 public:
  // Binds TCP and UDP and starts the accept and reflection threads.
  static std::expected<std::unique_ptr<Server>, std::string> start(Config cfg);
  // Stops accepting, closes every link and joins the threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "https://{host}:{port}".
  std::string url() const;
  uint16_t port() const;
  Stats stats() const;
  void stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace relay_server
