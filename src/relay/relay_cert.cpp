#include "relay/relay_cert.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <sodium.h>

#include <ctime>

namespace relay_cert {

std::expected<gnutls_certificate_credentials_t, std::string> credentials(const relay_server::Config& cfg) {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_certificate_allocate_credentials(&cred);
  if (!cfg.self_signed) {
    int rc = gnutls_certificate_set_x509_key_file(cred, cfg.cert_file.c_str(), cfg.key_file.c_str(), GNUTLS_X509_FMT_PEM);
    if (rc < 0) {
      gnutls_certificate_free_credentials(cred);
      return std::unexpected("load certificate " + cfg.cert_file + ": " + gnutls_strerror(rc));
    }
    return cred;
  }
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_crt_init(&crt);
  int rc = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rc >= 0) {
    time_t now = time(nullptr);
    uint8_t serial[8];
    randombytes_buf(serial, sizeof serial);
    serial[0] &= 0x7f;
    gnutls_x509_crt_set_version(crt, 3);
    gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    gnutls_x509_crt_set_activation_time(crt, now - 3600);
    gnutls_x509_crt_set_expiration_time(crt, now + 365 * 24 * 3600);
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cfg.listen_host.data(),
                                  static_cast<unsigned>(cfg.listen_host.size()));
    in6_addr a6;
    in_addr a4;
    if (inet_pton(AF_INET, cfg.listen_host.c_str(), &a4) == 1) {
      gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, &a4, sizeof a4, GNUTLS_FSAN_APPEND);
    } else if (inet_pton(AF_INET6, cfg.listen_host.c_str(), &a6) == 1) {
      gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, &a6, sizeof a6, GNUTLS_FSAN_APPEND);
    } else {
      gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, cfg.listen_host.data(),
                                           static_cast<unsigned>(cfg.listen_host.size()), GNUTLS_FSAN_APPEND);
    }
    gnutls_x509_crt_set_key(crt, key);
    gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE);
    gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0);
    rc = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  }
  if (rc >= 0) rc = gnutls_certificate_set_x509_key(cred, &crt, 1, key);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  if (rc < 0) {
    gnutls_certificate_free_credentials(cred);
    return std::unexpected(std::string("self-signed certificate: ") + gnutls_strerror(rc));
  }
  return cred;
}

}  // namespace relay_cert
