#include "p2p/rawpk.h"

#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <atomic>
#include <cstring>

namespace rawpk {

namespace {

constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "%DISABLE_TLS13_COMPAT_MODE";

constexpr std::array<uint8_t, 12> kSpkiPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::array<uint8_t, 16> kPkcs8Prefix = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                  0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

// The peer-key check the verify callback calls: GnuTLS gives that callback the session only.
// Endpoints bind from several threads at once, so it is set and read atomically.
std::atomic<PeerKeyCheck> g_check{nullptr};

int verify(gnutls_session_t s) {
  unsigned n = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(s, &n);
  if (!peers || n == 0) return GNUTLS_E_NO_CERTIFICATE_FOUND;
  gnutls_pubkey_t pk;
  if (gnutls_pubkey_init(&pk) < 0) return GNUTLS_E_CERTIFICATE_ERROR;
  int rc = gnutls_pubkey_import(pk, &peers[0], GNUTLS_X509_FMT_DER);
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{};
  if (rc >= 0) rc = gnutls_pubkey_export_ecc_raw2(pk, &curve, &x, nullptr, 0);
  gnutls_pubkey_deinit(pk);
  if (rc < 0) return GNUTLS_E_CERTIFICATE_ERROR;
  bool ok = curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32;
  EndpointId id;
  if (ok) std::memcpy(id.bytes.data(), x.data, 32);
  gnutls_free(x.data);
  if (!ok) return GNUTLS_E_CERTIFICATE_ERROR;
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  const PeerKeyCheck check = g_check.load(std::memory_order_acquire);
  if (!ref || !check || !check(ref->user_data, id)) return GNUTLS_E_CERTIFICATE_ERROR;
  return 0;
}

}  // namespace

std::expected<gnutls_certificate_credentials_t, std::string> make_credential(const SecretKey& key, PeerKeyCheck check) {
  g_check.store(check, std::memory_order_release);
  auto pub = key.public_key();
  std::array<uint8_t, 44> spki;
  std::memcpy(spki.data(), kSpkiPrefix.data(), kSpkiPrefix.size());
  std::memcpy(spki.data() + kSpkiPrefix.size(), pub.bytes.data(), 32);
  std::array<uint8_t, 48> pkcs8;
  std::memcpy(pkcs8.data(), kPkcs8Prefix.data(), kPkcs8Prefix.size());
  std::memcpy(pkcs8.data() + kPkcs8Prefix.size(), key.seed.data(), 32);
  gnutls_certificate_credentials_t cred = nullptr;
  int rc = gnutls_certificate_allocate_credentials(&cred);
  if (rc < 0) return std::unexpected(std::string("TLS credentials: ") + gnutls_strerror(rc));
  gnutls_datum_t spki_d{spki.data(), static_cast<unsigned>(spki.size())};
  gnutls_datum_t key_d{pkcs8.data(), static_cast<unsigned>(pkcs8.size())};
  rc = gnutls_certificate_set_rawpk_key_mem(cred, &spki_d, &key_d, GNUTLS_X509_FMT_DER, nullptr, 0, nullptr, 0, 0);
  std::memset(pkcs8.data(), 0, pkcs8.size());
  if (rc < 0) {
    gnutls_certificate_free_credentials(cred);
    return std::unexpected(std::string("TLS raw public key: ") + gnutls_strerror(rc));
  }
  gnutls_certificate_set_verify_function(cred, verify);
  return cred;
}

std::expected<gnutls_certificate_credentials_t, std::string> make_keyless_credential(PeerKeyCheck check) {
  g_check.store(check, std::memory_order_release);
  gnutls_certificate_credentials_t cred = nullptr;
  int rc = gnutls_certificate_allocate_credentials(&cred);
  if (rc < 0) return std::unexpected(std::string("TLS credentials: ") + gnutls_strerror(rc));
  gnutls_certificate_set_verify_function(cred, verify);
  return cred;
}

std::expected<gnutls_session_t, std::string> make_session(gnutls_certificate_credentials_t cred, bool server,
                                                          void* conn_ref, const std::vector<std::string>& alpns) {
  gnutls_session_t s = nullptr;
  int rc = gnutls_init(&s, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rc < 0) return std::unexpected(std::string("TLS session: ") + gnutls_strerror(rc));
  auto fail = [&](const char* what) -> std::unexpected<std::string> {
    gnutls_deinit(s);
    return std::unexpected(std::string(what) + ": " + gnutls_strerror(rc));
  };
  if ((rc = gnutls_priority_set_direct(s, kPriority, nullptr)) < 0) return fail("TLS priority");
  if ((server ? ngtcp2_crypto_gnutls_configure_server_session(s) : ngtcp2_crypto_gnutls_configure_client_session(s)) != 0) {
    rc = GNUTLS_E_INTERNAL_ERROR;
    return fail("QUIC TLS configuration");
  }
  gnutls_session_set_ptr(s, conn_ref);
  if ((rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred)) < 0) return fail("TLS credentials");
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpns) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  }
  if (server) {
    rc = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                   GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
    if (rc < 0) return fail("TLS ALPN");
    gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  } else {
    rc = gnutls_alpn_set_protocols(s, protos.data(), 1, GNUTLS_ALPN_MANDATORY);
    if (rc < 0) return fail("TLS ALPN");
  }
  return s;
}

}  // namespace rawpk
