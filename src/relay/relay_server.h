#pragma once
// quarn-relay's server: accepts TLS links, registers each endpoint by its signed AUTH, and
// routes SEND frames to the newest live link of their destination as RECV frames (an older
// link of the same key takes over when the newest leaves). Each link has
// a bounded queue: when it is full, datagrams to that link are dropped (QUIC sees loss),
// so one slow link never blocks the others, and all queues together are bounded too (the
// longest lose their oldest datagrams first). A source that fills a queue is not read
// until it drains (or a short while has passed). Registered links are capped per source
// address and in total. Also answers UDP address-reflection probes on
// the same port number. A fixed pool of I/O threads serves every link (relay_link.h).

#include <chrono>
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
  std::size_t queue_frames = 2048;        // per-link send queue capacity (also at most 8 MiB)
  unsigned threads = 0;                   // I/O threads; 0: one per core, at most 4
  // From accept to AUTH_OK, whatever trickles in; a link still unregistered then is closed.
  std::chrono::milliseconds registration_timeout{5'000};
  // Links not yet registered, in total and per source address; more are closed at once,
  // but while the total is reached an address holding fewer takes the slot of the oldest
  // link of the one holding the most.
  std::size_t max_pending = 1024;
  std::size_t max_pending_per_source = 64;
  // Registered links, in total and per source address; a link past either is answered
  // AUTH_FAIL and closed. The total is lowered at start when the descriptor limit cannot
  // hold it beside the pending links.
  std::size_t max_links = 16384;
  std::size_t max_links_per_source = 512;
  // Bytes queued for all links together; past it the longest queues drop first.
  std::size_t max_queued_bytes = 256u * 1024 * 1024;
  // A registered link that sends nothing for this long, or takes this long over one frame, is
  // dropped (clients ping every few seconds when idle, so only dead links stay silent).
  std::chrono::milliseconds silence_limit{20'000};
  // A link held because its destination is backed up is read again after this long at the
  // latest, for one turn, even if the destination has not drained (relay_link.h).
  std::chrono::milliseconds hold_limit{10};
};

struct Stats {
  uint64_t links = 0;     // registered links now
  uint64_t dropped = 0;   // datagrams dropped at full queues
  uint64_t routed = 0;    // datagrams routed
  uint64_t auth_failures = 0;
  uint64_t pending = 0;         // accepted links not yet registered
  uint64_t refused_pending = 0; // links closed at accept for too many pending, or giving their slot up
  uint64_t timed_out = 0;       // links closed for not registering in time
  uint64_t silent = 0;          // registered links dropped for silence
  uint64_t refused_links = 0;   // AUTH answered AUTH_FAIL: too many links (source or total)
  uint64_t queued_bytes = 0;    // bytes queued for all links now
  uint64_t held = 0;            // times a source was held: a destination's queue backed up
  uint64_t noted_peers = 0;     // peers noted by links of keys with several links now
};

class Server {
 public:
  // Binds TCP and UDP and starts the I/O threads.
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
