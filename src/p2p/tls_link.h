#pragma once
// A blocking TLS 1.3 link over TCP carrying relay frames (relay_wire.h), used by the
// endpoint's relay client. One thread may read while another writes.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "p2p/relay_url.h"
#include "p2p/relay_wire.h"

typedef struct gnutls_session_int* gnutls_session_t;

namespace tls_link {

struct Frame {
  relay_wire::FrameType type;
  std::vector<uint8_t> payload;
};

class TlsLink {
 public:
  // Dials the relay: TCP (close-on-exec) to the first of the host's addresses that connects,
  // tried 250 ms apart and side by side, TLS with the relay's certificate checked against
  // the system roots for its host name unless insecure, then the HTTP/1.1 upgrade.
  // The timeout bounds every step after the name's lookup (which the resolver's own time-outs
  // bound): a slow name server that does answer leaves the relay its whole time.
  static std::expected<std::unique_ptr<TlsLink>, std::string> dial(const RelayUrl& url, bool insecure,
                                                                   std::chrono::milliseconds timeout);
  ~TlsLink();
  TlsLink(const TlsLink&) = delete;
  TlsLink& operator=(const TlsLink&) = delete;

  // The 32-byte TLS exporter "EXPORTER-quarn-relay" of this link.
  std::array<uint8_t, 32> exporter() const;

  // Reads the next whole frame; blocks. Fails at EOF or on any error.
  std::expected<Frame, std::string> read_frame();
  // Reads the next frame's payload into `into` at offset headroom (reusing its storage;
  // the first headroom bytes are left for the caller); same contract as read_frame.
  std::expected<relay_wire::FrameType, std::string> read_frame_into(std::vector<uint8_t>& into,
                                                                    std::size_t headroom = 0);
  // True when a whole frame has arrived (read_frame will not block): decrypts what the
  // socket holds without waiting. Reader thread only.
  bool frame_ready();
  // Writes all bytes (one or more frames); blocks. Safe against a concurrent reader.
  std::expected<void, std::string> write_all(std::span<const uint8_t> bytes);
  // Wakes blocked readers and writers; later calls fail. Safe from any thread.
  void shutdown();
  // Makes the kernel give up on data the peer has not acknowledged for this long (a dead
  // peer then fails blocked writes instead of holding them for many minutes).
  void set_user_timeout(std::chrono::milliseconds t);
  // Reads that wait past `at` fail ("timed out"); time_point::max(): they wait as long as it
  // takes. Reader thread only.
  void set_deadline(std::chrono::steady_clock::time_point at) { deadline_ = at; }
  // When the dial's time runs out: what the caller still exchanges before the link is in
  // use fits in the same time. Constant after dial.
  std::chrono::steady_clock::time_point dial_deadline() const { return dial_deadline_; }
  // The peer's address as "ip:port".
  const std::string& peer_text() const { return peer_; }
  // Where to ask the relay for this host's outside IPv4 address (the endpoint's UDP socket
  // is IPv4): the relay's address when the link is IPv4, else the first IPv4 address its
  // name gave; the relay's (IPv6) address when it has none. Constant after dial.
  const sockaddr_storage& reflection_addr() const { return reflection_addr_; }

 private:
  TlsLink(int fd, gnutls_session_t s, std::string peer);
  void set_transport();  // GnuTLS reads and writes the socket through pull and push
  std::expected<void, std::string> fill(std::size_t need);  // REQUIRES: reader thread
  std::expected<void, std::string> read_http_head(std::string& head);

  const int fd_;
  gnutls_session_t session_;
  const std::string peer_;
  std::chrono::steady_clock::time_point dial_deadline_{};
  sockaddr_storage reflection_addr_{};
  // Reader's buffer; only the reading thread touches these.
  std::vector<uint8_t> rbuf_;
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  // Ciphertext read from the socket ahead of GnuTLS (which asks for each record's header
  // and body apart): one read takes many records. Reader thread only; released when a
  // quiet link has drained it.
  std::vector<uint8_t> raw_;
  std::size_t raw_pos_ = 0;
  std::size_t raw_end_ = 0;
  bool dont_wait_ = false;  // reader thread only: reads of the socket do not block (frame_ready)
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();  // reader only
  std::mutex write_mu_;  // serialises writers
  std::vector<uint8_t> wout_;  // guarded by write_mu_: records of a write, sent together

  static ssize_t pull(void* self, void* data, std::size_t len);
  static ssize_t push(void* self, const void* data, std::size_t len);
};

}  // namespace tls_link

using tls_link::TlsLink;
