#pragma once
// The listening side of the tests' stand-in relays: self-signed TLS credentials, a
// loopback URL, and an accept loop that hands each link's socket to its owner; and the
// reads and writes their links share.

#include <gnutls/gnutls.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "p2p/relay_url.h"
#include "relay/relay_cert.h"
#include "relay/relay_server.h"
#include "support/ports.h"

namespace support {

class StubRelayListener {
 public:
  // `take` gets every socket accepted; when it declines one (its owner is stopping), the
  // socket is closed and the loop ends. Owners declare this after what `take` uses.
  explicit StubRelayListener(std::function<bool(int fd)> take) : take_(std::move(take)) {
    relay_server::Config cfg;
    cfg.listen_host = "127.0.0.1";
    cfg.self_signed = true;
    cred_ = *relay_cert::credentials(cfg);
    std::uint16_t port = 0;
    fd_ = listen_loopback(port, 16);
    url_ = *RelayUrl::parse("https://127.0.0.1:" + std::to_string(port));
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        if (!take_(fd)) {
          ::close(fd);
          return;
        }
      }
    });
  }
  ~StubRelayListener() {
    stop();
    gnutls_certificate_free_credentials(cred_);
  }
  StubRelayListener(const StubRelayListener&) = delete;
  StubRelayListener& operator=(const StubRelayListener&) = delete;

  // Ends the accept loop and closes the listener; once is enough.
  void stop() {
    if (!acceptor_.joinable()) return;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
  }
  gnutls_certificate_credentials_t credentials() const { return cred_; }
  const RelayUrl& url() const { return url_; }

 private:
  std::function<bool(int)> take_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  int fd_ = -1;
  RelayUrl url_;
  std::thread acceptor_;
};

// Reads exactly n bytes of a TLS session; false at its end or on an error.
inline bool tls_read_exact(gnutls_session_t s, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = gnutls_record_recv(s, p, n);
    if (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Sends all of bytes on a TLS session; false on an error.
inline bool tls_send_all(gnutls_session_t s, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = gnutls_record_send(s, bytes.data(), bytes.size());
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n < 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace support
