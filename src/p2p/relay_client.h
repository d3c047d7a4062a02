#pragma once
// The endpoint's link to one relay: dials it (TLS + upgrade), registers with a signed AUTH
// bound to the TLS link, carries SEND/RECV frames, and redials with back-off when the link
// drops. Internal to the p2p layer; tests use it as a raw relay client too.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "p2p/endpoint_id.h"
#include "p2p/relay_url.h"
#include "p2p/tls_link.h"

namespace relay_client {

struct Datagram {
  EndpointId peer;
  std::vector<uint8_t> bytes;  // the datagram starts at offset skip
  std::size_t skip = 0;
  std::span<const uint8_t> data() const { return {bytes.data() + skip, bytes.size() - skip}; }
};

// Called on the link's own threads; they must not block.
struct Callbacks {
  // registered: the link is up; relay: where the relay reflects UDP addresses (its IPv4
  // address when it has one, TlsLink::reflection_addr).
  std::function<void(bool registered, const sockaddr_storage& relay)> on_state;
  std::function<void(std::vector<Datagram> batch)> on_recv;
  std::function<void(const EndpointId& dst)> on_peer_gone;
};

// How the link notices a dead relay (a NAT mapping gone, a relay that vanished without a
// word): it pings when nothing has gone either way for ping_idle, and gives the link up
// (then redials) when nothing has come in for dead_after. A stop of the process (or of the
// machine) as long as half of dead_after starts that count again, with a ping at once: the
// relay's frames of that time may not have been read yet.
struct Liveness {
  std::chrono::milliseconds ping_idle{5'000};
  std::chrono::milliseconds dead_after{15'000};
};

// Dials url and registers key on the returned link (HELLO, AUTH, AUTH_OK), or fails with
// the step's text ("relay auth failed: {reason}" when the relay refuses, the reason as
// relay_wire::shown_text shows it). The timeout bounds the whole exchange after the name's
// lookup.
std::expected<std::unique_ptr<TlsLink>, std::string> dial_and_register(const RelayUrl& url, bool insecure,
                                                                       const SecretKey& key,
                                                                       std::chrono::milliseconds timeout);

class RelayLink : public std::enable_shared_from_this<RelayLink> {
 public:
  static constexpr std::size_t kQueueCapacity = 8192;  // frames waiting for the TLS writer

  // The callbacks live as long as the link. Nothing runs before start(). Held by shared_ptr.
  RelayLink(RelayUrl url, bool insecure, SecretKey key, Callbacks cb, Liveness live = {});
  // Starts the link's thread, which dials at once. False when the thread cannot start:
  // nothing runs, and a later call may try again. True also once the link is closed.
  bool start();
  // REQUIRES: close() was called.
  ~RelayLink();
  RelayLink(const RelayLink&) = delete;
  RelayLink& operator=(const RelayLink&) = delete;

  // Queues SEND(dst ‖ datagram): frame is the whole frame, made by make_send. Never blocks;
  // false (and counted) when the queue is full or the link is closed.
  bool send(std::vector<uint8_t> frame);
  // Queues several such frames in order, waking the writer once; those past a full queue
  // are dropped and counted. Leaves frames empty.
  void send_all(std::vector<std::vector<uint8_t>>& frames);
  // A SEND frame with room for the datagram at offset kSendHeader.
  static constexpr std::size_t kSendHeader = 4 + 32;
  static void fill_send_header(std::vector<uint8_t>& frame, const EndpointId& dst);

  // Flushes what is queued (at most about 1 s) and closes the link. Waits at most about
  // 2 s for its thread, which otherwise ends on its own (a dial under way ends at its time
  // limit); the thread holds the link until then. Idempotent.
  void close();

  // Takes back the buffer of a received datagram for a later frame. Any thread.
  void recycle(std::vector<uint8_t>&& buf);

  const RelayUrl& url() const { return url_; }
  bool registered() const { return registered_.load(); }
  uint64_t dropped() const { return dropped_.load(); }
  // Sessions given up for silence.
  uint64_t silent_drops() const { return silent_drops_.load(); }

 private:
  void run();  // the supervisor thread
  void run_session(TlsLink& link);
  void writer(TlsLink& link);

  const RelayUrl url_;
  const bool insecure_;
  const SecretKey key_;
  const Callbacks cb_;
  const Liveness live_;
  std::atomic<uint64_t> last_rx_ns_{0};  // the session's reader: when the last frame came in
  std::atomic<bool> registered_{false};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> silent_drops_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;  // guarded by mu_; at most kQueueCapacity
  bool closing_ = false;                    // guarded by mu_
  bool session_up_ = false;                 // guarded by mu_: a registered link is writable
  TlsLink* current_ = nullptr;              // guarded by mu_: the session's link, to shut down
  bool ended_ = false;                      // guarded by mu_: the thread is done
  std::thread thread_;
  static constexpr std::size_t kSpareBuffers = 64;
  std::mutex spare_mu_;
  std::vector<std::vector<uint8_t>> spare_;  // guarded by spare_mu_; at most kSpareBuffers
};

}  // namespace relay_client

using relay_client::RelayLink;
