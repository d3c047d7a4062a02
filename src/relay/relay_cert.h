#pragma once
// quarn-relay's TLS credentials: the certificate and key it was given, or a throw-away
// self-signed certificate for its listen address.

#include <expected>
#include <string>

#include "relay/relay_server.h"

typedef struct gnutls_certificate_credentials_st* gnutls_certificate_credentials_t;

namespace relay_cert {

// Credentials for cfg (cert_file and key_file, or self_signed for listen_host); the caller
// frees them with gnutls_certificate_free_credentials.
std::expected<gnutls_certificate_credentials_t, std::string> credentials(const relay_server::Config& cfg);

}  // namespace relay_cert
