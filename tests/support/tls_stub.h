#pragma once
// TLS for the loopback HTTP stub: a fresh self-signed certificate for 127.0.0.1, written as
// PEM to a file that a client under test trusts in place of the system's roots. Needs
// GnuTLS and libsodium linked into the test.
//
//   support::HttpStub stub(std::make_unique<support::TlsTransport>(dir / "ca.pem"));

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/http_stub.h"

namespace support {

class TlsTransport : public Transport {
 public:
  // Makes the certificate and writes it to ca_file.
  explicit TlsTransport(const std::filesystem::path& ca_file) {
    gnutls_certificate_allocate_credentials(&cred_);
    gnutls_x509_privkey_t key;
    gnutls_x509_crt_t crt;
    gnutls_x509_privkey_init(&key);
    gnutls_x509_crt_init(&crt);
    int rc = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    if (rc >= 0) {
      const time_t now = ::time(nullptr);
      unsigned char serial[8];
      randombytes_buf(serial, sizeof serial);
      serial[0] &= 0x7f;
      in_addr loopback{};
      ::inet_pton(AF_INET, "127.0.0.1", &loopback);
      gnutls_x509_crt_set_version(crt, 3);
      gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
      gnutls_x509_crt_set_activation_time(crt, now - 3600);
      gnutls_x509_crt_set_expiration_time(crt, now + 24 * 3600);
      gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "127.0.0.1", 9);
      gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, &loopback, sizeof loopback, GNUTLS_FSAN_APPEND);
      gnutls_x509_crt_set_basic_constraints(crt, 1, -1);  // its own root
      gnutls_x509_crt_set_key(crt, key);
      gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN);
      gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0);
      rc = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
    }
    gnutls_datum_t pem{};
    if (rc >= 0) rc = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &pem);
    if (rc >= 0) {
      std::ofstream(ca_file, std::ios::binary).write(reinterpret_cast<const char*>(pem.data), pem.size);
      gnutls_free(pem.data);
      rc = gnutls_certificate_set_x509_key(cred_, &crt, 1, key);
    }
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
    if (rc < 0) std::abort();
  }
  ~TlsTransport() override { gnutls_certificate_free_credentials(cred_); }

  std::string scheme() const override { return "https"; }

  bool open(int fd) override {
    timeval limit{5, 0};  // a client that never finishes its handshake must not hold the stub
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    gnutls_init(&session_, GNUTLS_SERVER);
    gnutls_set_default_priority(session_);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_);
    gnutls_transport_set_int(session_, fd);
    int rc;
    do {
      rc = gnutls_handshake(session_);
    } while (rc == GNUTLS_E_INTERRUPTED || rc == GNUTLS_E_WARNING_ALERT_RECEIVED);
    if (rc < 0) {
      close();
      return false;
    }
    return true;
  }
  bool pending() override { return gnutls_record_check_pending(session_) > 0; }
  ssize_t recv(char* buf, std::size_t n) override {
    ssize_t got;
    do {
      got = gnutls_record_recv(session_, buf, n);
    } while (got == GNUTLS_E_INTERRUPTED);
    return got < 0 ? -1 : got;
  }
  ssize_t send(const char* buf, std::size_t n) override {
    ssize_t sent;
    do {
      sent = gnutls_record_send(session_, buf, n);
    } while (sent == GNUTLS_E_INTERRUPTED);
    return sent < 0 ? -1 : sent;
  }
  void close() override {
    if (session_ == nullptr) return;
    gnutls_bye(session_, GNUTLS_SHUT_WR);
    gnutls_deinit(session_);
    session_ = nullptr;
  }

 private:
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_session_t session_ = nullptr;  // the connection being served
};

}  // namespace support
