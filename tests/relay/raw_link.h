#pragma once
// The relay tests' raw links: relay links made by hand from chosen loopback addresses.

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "p2p/endpoint_id.h"
#include "p2p/relay_wire.h"
#include "p2p/tls_link.h"

namespace {

using relay_wire::FrameType;

// True once the relay has closed fd (when nothing it sent is left to read).
inline bool closed_by_relay(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Binds fd to a loopback source address and connects it to port on loopback.
inline bool connect_from(int fd, const char* source, uint16_t port) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
         ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

// A relay link made by hand from a chosen loopback source address, with a receive buffer
// of the test's choosing; it reads only when told to.
class RawLink {
 public:
  static std::unique_ptr<RawLink> open(const char* source, uint16_t port, int rcvbuf = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
      // Small segments keep the relay's send buffer toward this link small too (the kernel
      // sizes it by segments in flight), so what the relay holds shows in its own memory.
      int mss = 1000;
      setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
    }
    std::unique_ptr<RawLink> l(new RawLink(fd));
    if (!connect_from(fd, source, port)) return nullptr;
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    gnutls_certificate_allocate_credentials(&l->cred_);
    gnutls_init(&l->s_, GNUTLS_CLIENT);
    gnutls_priority_set_direct(l->s_, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
    gnutls_credentials_set(l->s_, GNUTLS_CRD_CERTIFICATE, l->cred_);
    gnutls_transport_set_int(l->s_, fd);
    int rc;
    do {
      rc = gnutls_handshake(l->s_);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    if (rc < 0) return nullptr;
    auto req = relay_wire::upgrade_request("127.0.0.1");
    if (!l->send({reinterpret_cast<const uint8_t*>(req.data()), req.size()})) return nullptr;
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (gnutls_record_recv(l->s_, &c, 1) != 1) return nullptr;
      head += c;
    }
    return l;
  }
  ~RawLink() {
    if (s_) gnutls_deinit(s_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
    ::close(fd_);
  }

  // HELLO, AUTH signed by key; the relay's answer: its type and payload as text.
  std::optional<std::pair<FrameType, std::string>> register_key(const SecretKey& key) {
    auto hello = frame();
    if (!hello || hello->first != FrameType::Hello || hello->second.size() != 32) return std::nullopt;
    std::array<uint8_t, 32> challenge;
    std::memcpy(challenge.data(), hello->second.data(), 32);
    std::array<uint8_t, 32> exporter{};
    gnutls_prf_rfc5705(s_, relay_wire::kExporterLabel.size(), relay_wire::kExporterLabel.data(), 0, nullptr,
                       exporter.size(), reinterpret_cast<char*>(exporter.data()));
    auto sig = endpoint_id::sign(key, relay_wire::auth_message(challenge, exporter));
    if (!send(relay_wire::frame(FrameType::Auth, {key.public_key().bytes, sig}))) return std::nullopt;
    return frame();
  }
  // The next frame: its type and payload as text.
  std::optional<std::pair<FrameType, std::string>> frame() {
    uint8_t h[relay_wire::kHeaderLen];
    if (!read_exact(h, sizeof h)) return std::nullopt;
    std::string payload(relay_wire::header_len(h), '\0');
    if (!read_exact(reinterpret_cast<uint8_t*>(payload.data()), payload.size())) return std::nullopt;
    return std::pair{static_cast<FrameType>(h[0]), payload};
  }
  // True once the relay has closed the link and everything it sent has been read.
  bool ended() const { return closed_by_relay(fd_); }
  bool send(std::span<const uint8_t> bytes) {
    for (std::size_t off = 0; off < bytes.size();) {
      ssize_t n = gnutls_record_send(s_, bytes.data() + off, bytes.size() - off);
      if (n < 0 && gnutls_error_is_fatal(static_cast<int>(n)) != 0) return false;
      if (n > 0) off += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  explicit RawLink(int fd) : fd_(fd) {}
  bool read_exact(uint8_t* p, std::size_t n) {
    for (std::size_t got = 0; got < n;) {
      ssize_t r = gnutls_record_recv(s_, p + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  const int fd_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_session_t s_ = nullptr;
};

}  // namespace
