// quarn-relay's server on loopback: registration, PING, certificates, address reflection.

#include "relay/relay_server.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include "p2p/endpoint_id.h"
#include "p2p/relay_client.h"
#include "p2p/relay_wire.h"
#include "p2p/tls_link.h"

namespace {

using namespace std::chrono_literals;
using relay_wire::FrameType;

class RelayServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_server::Config cfg;
    cfg.listen_host = "127.0.0.1";
    cfg.self_signed = true;
    auto s = relay_server::Server::start(cfg);
    ASSERT_TRUE(s.has_value()) << s.error();
    relay_ = std::move(*s);
    url_ = *RelayUrl::parse(relay_->url());
  }
  std::unique_ptr<relay_server::Server> relay_;
  RelayUrl url_;
};

TEST_F(RelayServerTest, BusyPortFailsWithItsText) {
  relay_server::Config cfg;
  cfg.listen_host = "127.0.0.1";
  cfg.port = relay_->port();
  cfg.self_signed = true;
  auto s = relay_server::Server::start(cfg);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "bind tcp 127.0.0.1:" + std::to_string(relay_->port()) + ": Address already in use (os error 98)");
}

TEST_F(RelayServerTest, ForgedAuthIsRefused) {
  auto victim = SecretKey::generate().public_key();
  auto link = TlsLink::dial(url_, true, 5s);
  ASSERT_TRUE(link.has_value()) << link.error();
  auto hello = (*link)->read_frame();
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->type, FrameType::Hello);
  std::array<uint8_t, 64> sig{};
  sig[0] = 1;
  ASSERT_TRUE((*link)->write_all(relay_wire::frame(FrameType::Auth, {victim.bytes, sig})).has_value());
  auto answer = (*link)->read_frame();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->type, FrameType::AuthFail);
  EXPECT_EQ(std::string(answer->payload.begin(), answer->payload.end()), "bad signature");
  EXPECT_EQ(relay_->stats().auth_failures, 1u);

  // A signature made for another TLS link does not verify on this one either.
  auto key = SecretKey::generate();
  auto ok = relay_client::dial_and_register(url_, true, key, 5s);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  auto other = TlsLink::dial(url_, true, 5s);
  ASSERT_TRUE(other.has_value());
  auto h2 = (*other)->read_frame();
  ASSERT_TRUE(h2.has_value());
  auto msg = relay_wire::auth_message(std::span<const uint8_t, 32>(h2->payload.data(), 32), (*ok)->exporter());
  auto replayed = endpoint_id::sign(key, msg);
  auto pub = key.public_key();
  ASSERT_TRUE((*other)->write_all(relay_wire::frame(FrameType::Auth, {pub.bytes, replayed})).has_value());
  auto a2 = (*other)->read_frame();
  ASSERT_TRUE(a2.has_value());
  EXPECT_EQ(a2->type, FrameType::AuthFail);
}

TEST_F(RelayServerTest, PingIsAnsweredWithPong) {
  auto key = SecretKey::generate();
  auto link = relay_client::dial_and_register(url_, true, key, 5s);
  ASSERT_TRUE(link.has_value()) << link.error();
  // PING is answered with PONG carrying the same bytes.
  std::array<uint8_t, 8> data{1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE((*link)->write_all(relay_wire::frame(FrameType::Ping, {data})).has_value());
  auto pong = (*link)->read_frame();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->type, FrameType::Pong);
  EXPECT_EQ(pong->payload, std::vector<uint8_t>(data.begin(), data.end()));
}

TEST_F(RelayServerTest, SecureRelayCheckRefusesSelfSignedCertificate) {
  auto link = TlsLink::dial(url_, false, 5s);
  ASSERT_FALSE(link.has_value());
  EXPECT_NE(link.error().find("TLS handshake"), std::string::npos) << link.error();
}

TEST_F(RelayServerTest, AddressReflectionAnswersWithTheProbersAddress) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(relay_->port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_GT(::sendto(fd, relay_wire::kReflectRequest.data(), relay_wire::kReflectRequest.size(), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof to),
            0);
  char buf[128];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  sockaddr_in me{};
  socklen_t len = sizeof me;
  getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
  EXPECT_EQ(std::string(buf, n), "quarn-reflect 127.0.0.1:" + std::to_string(ntohs(me.sin_port)));
  ::close(fd);
}

// Writes a PEM key and a self-signed certificate for 127.0.0.1 into dir.
void write_cert(const std::string& dir) {
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_crt_init(&crt);
  gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  time_t now = time(nullptr);
  unsigned char serial[] = {1};
  gnutls_x509_crt_set_version(crt, 3);
  gnutls_x509_crt_set_serial(crt, serial, 1);
  gnutls_x509_crt_set_activation_time(crt, now - 60);
  gnutls_x509_crt_set_expiration_time(crt, now + 3600);
  gnutls_x509_crt_set_key(crt, key);
  gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  gnutls_datum_t out{};
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out);
  std::ofstream(dir + "/cert.pem") << std::string(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &out);
  std::ofstream(dir + "/key.pem") << std::string(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
}

TEST(RelayServerCertTest, ServesTheGivenCertificateOrSaysWhyNot) {
  char tmpl[] = "/tmp/quarn-relay-cert-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  write_cert(dir);
  relay_server::Config cfg;
  cfg.listen_host = "127.0.0.1";
  cfg.cert_file = dir + "/cert.pem";
  cfg.key_file = dir + "/key.pem";
  auto s = relay_server::Server::start(cfg);
  ASSERT_TRUE(s.has_value()) << s.error();
  auto link = relay_client::dial_and_register(*RelayUrl::parse((*s)->url()), true, SecretKey::generate(), 5s);
  EXPECT_TRUE(link.has_value()) << link.error();
  (*s)->stop();

  cfg.cert_file = dir + "/missing.pem";
  auto bad = relay_server::Server::start(cfg);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().rfind("load certificate " + dir + "/missing.pem: ", 0), 0u) << bad.error();
  std::remove((dir + "/cert.pem").c_str());
  std::remove((dir + "/key.pem").c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
