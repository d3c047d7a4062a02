#pragma once
// GnuTLS with TLS 1.3 raw public keys (RFC 7250) for QUIC: the endpoint's credential and
// one session per connection. Internal to the p2p layer.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>

#include "p2p/endpoint_id.h"

namespace rawpk {

// Called from the TLS verify step with the peer's authenticated key; returning false fails
// the handshake with alert 42 (bad certificate). `user` is the session's conn_ref user data.
using PeerKeyCheck = bool (*)(void* user, const EndpointId& peer);

// A credential holding key's raw public key, whose verify step extracts the peer's Ed25519
// key and hands it to check. Freed with gnutls_certificate_free_credentials.
std::expected<gnutls_certificate_credentials_t, std::string> make_credential(const SecretKey& key, PeerKeyCheck check);

// A credential without a key of its own (tests: a dialer that presents no key).
std::expected<gnutls_certificate_credentials_t, std::string> make_keyless_credential(PeerKeyCheck check);

// A session for one QUIC connection: raw keys on both sides, TLS 1.3 and Ed25519 only, the
// ALPN list (server: mandatory, server's order; client: its first entry), the client's key
// required by the server. conn_ref must outlive the session.
std::expected<gnutls_session_t, std::string> make_session(gnutls_certificate_credentials_t cred, bool server,
                                                          void* conn_ref, const std::vector<std::string>& alpns);

}  // namespace rawpk
