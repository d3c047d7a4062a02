// quarn-relay's server on loopback: registration, PING, certificates, address reflection.

#include "relay/relay_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "p2p/endpoint.h"
#include "p2p/endpoint_id.h"
#include "p2p/relay_client.h"
#include "p2p/relay_wire.h"
#include "p2p/tls_link.h"
#include "support/child_process.h"
#include "support/proc_counts.h"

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

// A relay with short limits, and the raw sockets the tests below hold against it.
class RelayLimitsTest : public ::testing::Test {
 protected:
  void start(std::function<void(relay_server::Config&)> tweak) {
    relay_server::Config cfg;
    cfg.listen_host = "127.0.0.1";
    cfg.self_signed = true;
    // Long enough for a real registration under the sanitizers on a loaded machine.
    cfg.registration_timeout = 5s;
    cfg.silence_limit = 500ms;
    if (tweak) tweak(cfg);
    auto s = relay_server::Server::start(cfg);
    ASSERT_TRUE(s.has_value()) << s.error();
    relay_ = std::move(*s);
    url_ = *RelayUrl::parse(relay_->url());
  }
  int tcp() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(relay_->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    fds_.push_back(fd);
    return fd;
  }
  // How long until the relay closes fd (reads give 0 or fail), at most `limit`.
  static std::chrono::milliseconds time_to_close(int fd, std::chrono::milliseconds limit) {
    auto t0 = std::chrono::steady_clock::now();
    char buf[4096];
    for (;;) {
      auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      if (left <= 0ms) return limit;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) > 0 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) break;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
  }
  std::unique_ptr<relay_server::Server> relay_;
  RelayUrl url_;
  std::vector<int> fds_;
};

TEST_F(RelayLimitsTest, UnregisteredLinksAreClosedInTime) {
  // Long enough for a TLS handshake under the sanitizers, short against the bounds below.
  start([](relay_server::Config& cfg) { cfg.registration_timeout = 1500ms; });
  // Silent TCP; a ClientHello trickled a byte at a time; a finished upgrade without AUTH.
  int idle = tcp();
  int trickle = tcp();
  std::atomic<bool> stop{false};
  std::jthread dribble([&] {
    const uint8_t hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < sizeof hello && !stop; ++i) {
      if (::send(trickle, &hello[i], 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  struct StopDribble {
    std::atomic<bool>& stop;
    ~StopDribble() { stop = true; }
  } stop_dribble{stop};  // declared after the thread: it stops before the join
  auto upgraded = TlsLink::dial(url_, true, 5s);
  ASSERT_TRUE(upgraded.has_value()) << upgraded.error();
  auto hello = (*upgraded)->read_frame();
  ASSERT_TRUE(hello.has_value()) << hello.error();

  EXPECT_LT(time_to_close(idle, 6s), 4s);
  EXPECT_LT(time_to_close(trickle, 6s), 4s);
  auto t0 = std::chrono::steady_clock::now();
  auto no_auth = (*upgraded)->read_frame();
  EXPECT_FALSE(no_auth.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  stop = true;
  dribble.join();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (relay_->stats().pending > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(relay_->stats().pending, 0u);
  EXPECT_GE(relay_->stats().timed_out, 3u);
}

TEST_F(RelayLimitsTest, PendingLinksAreBoundedPerSource) {
  start([](relay_server::Config& cfg) {
    cfg.max_pending_per_source = 3;
    cfg.registration_timeout = 3s;
  });
  for (int i = 0; i < 3; ++i) tcp();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (relay_->stats().pending < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(relay_->stats().pending, 3u);
  // The fourth is closed at once; the first three stay until their deadline.
  int extra = tcp();
  EXPECT_LT(time_to_close(extra, 2s), 1s);
  EXPECT_EQ(relay_->stats().refused_pending, 1u);
  EXPECT_EQ(relay_->stats().pending, 3u);
  // Once they are gone, registration works again.
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  deadline = std::chrono::steady_clock::now() + 5s;
  while (relay_->stats().pending > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  auto ok = relay_client::dial_and_register(url_, true, SecretKey::generate(), 5s);
  EXPECT_TRUE(ok.has_value()) << ok.error();
}

TEST_F(RelayLimitsTest, SilentRegisteredLinkIsDropped) {
  start({});
  auto link = relay_client::dial_and_register(url_, true, SecretKey::generate(), 5s);
  ASSERT_TRUE(link.has_value()) << link.error();
  auto t0 = std::chrono::steady_clock::now();
  auto f = (*link)->read_frame();  // nothing comes; the relay ends the link
  EXPECT_FALSE(f.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(relay_->stats().silent, 1u);
  // The link's thread unregisters it just after closing it.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (relay_->stats().links > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(relay_->stats().links, 0u);
}

// Reads frames from link on a thread until a RECV arrives or the link ends.
std::future<std::optional<std::vector<uint8_t>>> next_recv(TlsLink& link) {
  return std::async(std::launch::async, [&link]() -> std::optional<std::vector<uint8_t>> {
    for (;;) {
      auto f = link.read_frame();
      if (!f) return std::nullopt;
      if (f->type == FrameType::Recv) return std::vector<uint8_t>(f->payload.begin() + 32, f->payload.end());
    }
  });
}

TEST_F(RelayLimitsTest, OlderLinkOfAKeyServesWhenTheNewestLeaves) {
  start([](relay_server::Config& cfg) { cfg.silence_limit = 20s; });
  auto key = SecretKey::generate();
  auto older = relay_client::dial_and_register(url_, true, key, 5s);
  ASSERT_TRUE(older.has_value()) << older.error();
  auto newer = relay_client::dial_and_register(url_, true, key, 5s);
  ASSERT_TRUE(newer.has_value()) << newer.error();
  auto sender = relay_client::dial_and_register(url_, true, SecretKey::generate(), 5s);
  ASSERT_TRUE(sender.has_value()) << sender.error();
  auto send = [&](uint8_t tag) {
    std::vector<uint8_t> d(100, tag);
    ASSERT_TRUE((*sender)->write_all(relay_wire::frame(FrameType::Send, {key.public_key().bytes, d})).has_value());
  };
  auto at_newer = next_recv(**newer);
  send(1);
  ASSERT_EQ(at_newer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(at_newer.get(), std::vector<uint8_t>(100, 1));

  (*newer)->shutdown();
  newer->reset();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (relay_->stats().links > 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(relay_->stats().links, 2u);
  auto at_older = next_recv(**older);
  send(2);
  bool got = at_older.wait_for(5s) == std::future_status::ready;
  if (!got) (*older)->shutdown();
  ASSERT_TRUE(got);
  EXPECT_EQ(at_older.get(), std::vector<uint8_t>(100, 2));
}

// Threads of this process.
long thread_count() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

TEST_F(RelayLimitsTest, LinksShareTheRelaysFixedThreads) {
  start([](relay_server::Config& cfg) {
    cfg.threads = 2;
    cfg.silence_limit = 20s;
  });
  long before = thread_count();
  std::vector<std::unique_ptr<TlsLink>> links;
  for (int i = 0; i < 40; ++i) {
    auto l = relay_client::dial_and_register(url_, true, SecretKey::generate(), 5s);
    ASSERT_TRUE(l.has_value()) << l.error();
    links.push_back(std::move(*l));
  }
  EXPECT_EQ(relay_->stats().links, 40u);
  EXPECT_EQ(thread_count(), before);
}

// A receiver that stops reading loses what is sent to it once its queue holds 8 MiB (far
// fewer than the queue's frame count here), and the relay still serves everyone else.
TEST_F(RelayLimitsTest, StalledReceiverLosesDatagramsAndOthersAreServed) {
  start([](relay_server::Config& cfg) { cfg.silence_limit = 20s; });
  auto stalled_key = SecretKey::generate();
  auto stalled = relay_client::dial_and_register(url_, true, stalled_key, 5s);
  ASSERT_TRUE(stalled.has_value()) << stalled.error();
  auto reader_key = SecretKey::generate();
  auto reader = relay_client::dial_and_register(url_, true, reader_key, 5s);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  auto sender = relay_client::dial_and_register(url_, true, SecretKey::generate(), 5s);
  ASSERT_TRUE(sender.has_value()) << sender.error();

  // 1,500 frames of 60,000 bytes would fit the default 2,048-frame queue.
  std::vector<uint8_t> big(60'000, 7);
  auto frame = relay_wire::frame(FrameType::Send, {stalled_key.public_key().bytes, big});
  int sent = 0;
  for (; sent < 1500 && relay_->stats().dropped == 0; ++sent) {
    ASSERT_TRUE((*sender)->write_all(frame).has_value());
    if (sent % 50 == 49) std::this_thread::sleep_for(5ms);  // lets the relay route what it read
  }
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (relay_->stats().dropped == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_GT(relay_->stats().dropped, 0u) << sent << " frames sent";

  auto at_reader = next_recv(**reader);
  std::vector<uint8_t> d(100, 9);
  ASSERT_TRUE((*sender)->write_all(relay_wire::frame(FrameType::Send, {reader_key.public_key().bytes, d})).has_value());
  bool got = at_reader.wait_for(5s) == std::future_status::ready;
  if (!got) (*reader)->shutdown();
  ASSERT_TRUE(got);
  EXPECT_EQ(at_reader.get(), d);
}

// True once the relay has closed fd (when nothing it sent is left to read).
bool closed_by_relay(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Binds fd to a loopback source address and connects it to port on loopback.
bool connect_from(int fd, const char* source, uint16_t port) {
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

TEST_F(RelayLimitsTest, OneSourcePastItsCapLeavesRoomForAnother) {
  start([](relay_server::Config& cfg) {
    cfg.max_links_per_source = 3;
    cfg.max_links = 5;
    cfg.silence_limit = 20s;
  });
  struct Case {
    const char* source;
    FrameType type;
    std::string reason;
  };
  const Case cases[] = {
      {"127.0.0.1", FrameType::AuthOk, ""},
      {"127.0.0.1", FrameType::AuthOk, ""},
      {"127.0.0.1", FrameType::AuthOk, ""},
      {"127.0.0.1", FrameType::AuthFail, "too many links from this address"},
      {"127.0.0.1", FrameType::AuthFail, "too many links from this address"},
      {"127.0.0.2", FrameType::AuthOk, ""},
      {"127.0.0.2", FrameType::AuthOk, ""},
      {"127.0.0.3", FrameType::AuthFail, "relay full"},
  };
  std::vector<std::unique_ptr<RawLink>> held;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.reason);
    auto link = RawLink::open(c.source, relay_->port());
    ASSERT_TRUE(link);
    auto answer = link->register_key(SecretKey::generate());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->first, c.type);
    EXPECT_EQ(answer->second, c.reason);
    held.push_back(std::move(link));
  }
  auto stats = relay_->stats();
  EXPECT_EQ(stats.links, 5u);
  EXPECT_EQ(stats.refused_links, 3u);
  // The endpoint's own client reads the refusal as its error.
  auto refused = relay_client::dial_and_register(url_, true, SecretKey::generate(), 5s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "relay auth failed: too many links from this address");
  // A link that leaves gives its place back.
  held.erase(held.begin());
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (relay_->stats().links > 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  auto again = relay_client::dial_and_register(url_, true, SecretKey::generate(), 5s);
  EXPECT_TRUE(again.has_value()) << again.error();
}

// Links that begin a frame of the largest size and then trickle it in a byte at a time,
// each byte soon enough to never be silent, are dropped at the silence limit with the part
// of a frame they held; a link whose frames come in pieces stays.
TEST_F(RelayLimitsTest, FrameTrickledInIsDroppedWithWhatItHeld) {
  start([](relay_server::Config& cfg) { cfg.silence_limit = 1s; });
  constexpr int kTricklers = 8;
  std::vector<std::unique_ptr<RawLink>> tricklers;
  for (int i = 0; i < kTricklers; ++i) {
    auto l = RawLink::open("127.0.0.1", relay_->port());
    ASSERT_TRUE(l);
    auto answer = l->register_key(SecretKey::generate());
    ASSERT_TRUE(answer && answer->first == FrameType::AuthOk);
    // Far from whole: it would take over nine minutes to finish below.
    std::vector<uint8_t> part(relay_wire::kHeaderLen + 60'000, 7);
    relay_wire::put_header(part.data(), FrameType::Send, relay_wire::kMaxPayload);
    ASSERT_TRUE(l->send(part));
    tricklers.push_back(std::move(l));
  }
  auto steady = RawLink::open("127.0.0.1", relay_->port());
  ASSERT_TRUE(steady);
  auto answer = steady->register_key(SecretKey::generate());
  ASSERT_TRUE(answer && answer->first == FrameType::AuthOk);
  ASSERT_EQ(relay_->stats().links, kTricklers + 1u);

  const uint8_t byte = 7;
  uint64_t pings = 0;
  auto ping = [&] {
    ++pings;
    std::array<uint8_t, 8> data{};
    std::memcpy(data.data(), &pings, sizeof pings);
    return relay_wire::frame(FrameType::Ping, {data});
  };
  // Far past the limit: a trickler still there then is kept for good.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  int ended = 0;
  while (ended < kTricklers && std::chrono::steady_clock::now() < deadline) {
    ended = 0;
    for (auto& l : tricklers) {
      if (l->ended()) {
        ++ended;
      } else {
        l->send({&byte, 1});
      }
    }
    // A PING in two records, the second after a pause.
    auto f = ping();
    ASSERT_TRUE(steady->send(std::span(f).first(relay_wire::kHeaderLen)));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(steady->send(std::span(f).subspan(relay_wire::kHeaderLen)));
  }
  EXPECT_EQ(ended, kTricklers);
  EXPECT_EQ(relay_->stats().silent, static_cast<uint64_t>(kTricklers));
  EXPECT_EQ(relay_->stats().links, 1u);
  // The steady link is served still: its last PING is answered.
  auto last = ping();
  ASSERT_TRUE(steady->send(last));
  std::optional<std::pair<FrameType, std::string>> f;
  do {
    f = steady->frame();
  } while (f && !(f->first == FrameType::Pong && f->second.size() == 8 &&
                  std::memcmp(f->second.data(), last.data() + relay_wire::kHeaderLen, 8) == 0));
  EXPECT_TRUE(f.has_value()) << "no PONG to the last PING";
}

// A plain TCP connection to port from a chosen loopback address, or -1.
int tcp_from(const char* source, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!connect_from(fd, source, port)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Two addresses fill every registration slot with idle connections: an address holding
// none (or fewer by two) still gets one, the oldest connection of an address holding the
// most giving it up, while the crowding addresses cannot take slots back from it.
TEST_F(RelayLimitsTest, AddressesCrowdingTheRegistrationSlotsGiveWayToOthers) {
  start([](relay_server::Config& cfg) {
    cfg.max_pending = 8;
    cfg.max_pending_per_source = 4;
    cfg.registration_timeout = 60s;  // only giving way closes the crowd below
  });
  std::vector<int> crowd;
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    for (int i = 0; i < 4; ++i) {
      crowd.push_back(tcp_from(source, relay_->port()));
      fds_.push_back(crowd.back());
      ASSERT_GE(crowd.back(), 0);
    }
  }
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (relay_->stats().pending < 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(relay_->stats().pending, 8u);
  // Waits until n of the crowd are closed (or a while has passed); which ones.
  auto closed_crowd = [&](std::size_t n) {
    std::vector<std::size_t> closed;
    for (auto until = std::chrono::steady_clock::now() + 5s;; std::this_thread::sleep_for(10ms)) {
      closed.clear();
      for (std::size_t i = 0; i < crowd.size(); ++i) {
        if (closed_by_relay(crowd[i])) closed.push_back(i);
      }
      if (closed.size() >= n || std::chrono::steady_clock::now() >= until) return closed;
    }
  };

  // An idle connection from a third address takes the slot of the first of one crowd.
  int quiet = tcp_from("127.0.0.4", relay_->port());
  fds_.push_back(quiet);
  ASSERT_GE(quiet, 0);
  auto closed = closed_crowd(1);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_TRUE(closed[0] == 0 || closed[0] == 4) << "not the oldest of its address: " << closed[0];
  EXPECT_FALSE(closed_by_relay(quiet));
  EXPECT_EQ(relay_->stats().pending, 8u);
  EXPECT_EQ(relay_->stats().refused_pending, 1u);

  // The crowd coming back is closed at once: it holds as many as anyone or one fewer.
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    int again = tcp_from(source, relay_->port());
    fds_.push_back(again);
    ASSERT_GE(again, 0);
    EXPECT_LT(time_to_close(again, 5s), 5s) << source;
  }
  EXPECT_EQ(relay_->stats().refused_pending, 3u);

  // A real registration from a fourth address goes through, the other crowd giving way.
  auto link = RawLink::open("127.0.0.5", relay_->port());
  ASSERT_TRUE(link) << "refused at accept";
  auto answer = link->register_key(SecretKey::generate());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->first, FrameType::AuthOk);
  closed = closed_crowd(2);
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_TRUE(closed[0] == 0 && closed[1] == 4) << closed[0] << " " << closed[1];
  EXPECT_FALSE(closed_by_relay(quiet));
  EXPECT_EQ(relay_->stats().links, 1u);
}

// A sender that fills a stalled receiver's queue is not read until the receiver drains
// it: what it sends meanwhile waits in its socket, and none of it is lost.
TEST_F(RelayLimitsTest, SourceWaitsForItsStalledDestinationAndLosesNothing) {
  constexpr uint32_t kFrames = 600;  // 36 MB: far more than the queue and the sockets hold
  start([](relay_server::Config& cfg) {
    cfg.silence_limit = 20s;
    cfg.queue_frames = 32;
    cfg.hold_limit = std::chrono::hours(1);  // only the receiver draining frees the sender
  });
  auto receiver_key = SecretKey::generate();
  // A small receive buffer: the queue, not the kernel, holds what the receiver does not read.
  auto receiver = RawLink::open("127.0.0.1", relay_->port(), 16 * 1024);
  ASSERT_TRUE(receiver && receiver->register_key(receiver_key));
  auto sender = relay_client::dial_and_register(url_, true, SecretKey::generate(), 5s);
  ASSERT_TRUE(sender.has_value()) << sender.error();

  std::atomic<uint32_t> written{0};
  std::jthread writer([&] {
    std::vector<uint8_t> d(60'000, 5);
    for (uint32_t i = 0; i < kFrames; ++i) {
      std::memcpy(d.data(), &i, sizeof i);
      if (!(*sender)->write_all(relay_wire::frame(FrameType::Send, {receiver_key.public_key().bytes, d}))) return;
      ++written;
    }
  });
  struct Unblock {
    TlsLink& l;
    ~Unblock() { l.shutdown(); }
  } unblock{**sender};
  // The receiver's queue reaches its bound (beside what its socket holds).
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (relay_->stats().held == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_GE(relay_->stats().held, 1u);

  // Reads time out after 10 s of nothing.
  uint32_t next = 0;
  while (next < kFrames) {
    auto f = receiver->frame();
    if (!f) break;
    if (f->first != FrameType::Recv) continue;
    uint32_t seq;
    std::memcpy(&seq, f->second.data() + 32, sizeof seq);
    if (seq != next) break;
    ++next;
  }
  EXPECT_EQ(next, kFrames) << "frames received in order";
  EXPECT_EQ(relay_->stats().dropped, 0u);
  if (next == kFrames) writer.join();  // everything it wrote has arrived
  EXPECT_EQ(written.load(), kFrames);
}

// Senders held by a stalled receiver leave, or the receiver leaves first: every link ends
// and the relay keeps no queued byte, descriptor or thread of theirs.
TEST_F(RelayLimitsTest, HeldSendersAndTheirStalledReceiverLeaveNothingBehind) {
  struct Case {
    const char* name;
    bool receiver_first;
    std::chrono::milliseconds hold_limit;  // a long one: only the receiver's end frees the senders
  };
  const Case cases[] = {
      {"senders leave first", false, relay_server::Config{}.hold_limit},
      {"receiver leaves first", true, std::chrono::hours(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_.reset();
    const long fds_before = support::open_fds(::getpid());
    const long threads_before = thread_count();
    start([&](relay_server::Config& cfg) {
      cfg.silence_limit = 20s;
      cfg.queue_frames = 32;
      cfg.hold_limit = c.hold_limit;
    });
    auto receiver_key = SecretKey::generate();
    auto receiver = relay_client::dial_and_register(url_, true, receiver_key, 5s);
    ASSERT_TRUE(receiver.has_value()) << receiver.error();
    std::vector<std::unique_ptr<TlsLink>> senders;
    for (int i = 0; i < 4; ++i) {
      auto l = relay_client::dial_and_register(url_, true, SecretKey::generate(), 5s);
      ASSERT_TRUE(l.has_value()) << l.error();
      senders.push_back(std::move(*l));
    }
    std::vector<std::jthread> floods;
    for (auto& l : senders) {
      floods.emplace_back([&l, key = receiver_key.public_key()] {
        std::vector<uint8_t> d(60'000, 3);
        auto f = relay_wire::frame(FrameType::Send, {key.bytes, d});
        while (l->write_all(f)) {
        }
      });
    }
    struct Unblock {
      std::vector<std::unique_ptr<TlsLink>>& links;
      ~Unblock() {
        for (auto& l : links) l->shutdown();
      }
    } unblock{senders};  // before the floods are joined, however the case ends
    auto leave = [&](std::unique_ptr<TlsLink>& l) {
      l->shutdown();
      l.reset();
    };
    auto wait_links = [&](uint64_t n) {
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (relay_->stats().links != n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      return relay_->stats().links;
    };
    // Each sender fills the queue or meets it full.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (relay_->stats().held < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_GE(relay_->stats().held, 4u);
    if (c.receiver_first) {
      leave(*receiver);
      EXPECT_EQ(wait_links(4), 4u);
    }
    for (auto& l : senders) l->shutdown();
    floods.clear();
    senders.clear();
    EXPECT_EQ(wait_links(c.receiver_first ? 0 : 1), c.receiver_first ? 0u : 1u);
    if (!c.receiver_first) {
      EXPECT_GT(relay_->stats().queued_bytes, 0u) << "the receiver's queue stays";
      leave(*receiver);
      EXPECT_EQ(wait_links(0), 0u);
    }
    EXPECT_EQ(relay_->stats().queued_bytes, 0u);
    EXPECT_EQ(relay_->stats().pending, 0u);
    relay_.reset();
    EXPECT_EQ(support::open_fds(::getpid()), fds_before);
    EXPECT_EQ(thread_count(), threads_before);
  }
}

#ifdef QUARN_RELAY_BIN
// CPU seconds used so far by process pid.
double cpu_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A field of /proc/PID/status in kB ("VmHWM": the peak resident size).
long status_kb(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// 300 registered receivers that never read get far more than the relay may queue for them
// all; its memory stays bounded and a relayed QUIC transfer between two others still goes
// through whole.
TEST(RelayQueuesTest, NonReadingReceiversStayBoundedWhileATransferGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "resident sizes under the sanitizers' runtime say nothing of the relay's";
#endif
  constexpr std::size_t kReceivers = 300;
  constexpr std::size_t kFlood = 1100u * 1024 * 1024;  // past the 600 MB bound, with room to spare
  constexpr std::size_t kTransfer = 32u * 1024 * 1024;
  auto relay = support::Child::start({QUARN_RELAY_BIN, "--listen", "127.0.0.1", "--port", "0", "--self-signed", "-q"});
  auto url = RelayUrl::parse(relay.line());
  ASSERT_TRUE(url.has_value());
  struct StopRelay {
    support::Child& c;
    ~StopRelay() { c.stop(); }
  } stop_relay{relay};

  std::vector<std::unique_ptr<RawLink>> receivers(kReceivers);
  std::vector<EndpointId> keys(kReceivers);
  {
    std::vector<std::jthread> openers;
    for (std::size_t t = 0; t < 6; ++t) {
      openers.emplace_back([&, t] {
        for (std::size_t i = t; i < kReceivers; i += 6) {
          auto key = SecretKey::generate();
          // A small receive buffer: the kernel holds little for a receiver that never reads.
          auto l = RawLink::open("127.0.0.1", url->port, 16 * 1024);
          if (!l || !l->register_key(key)) continue;
          keys[i] = key.public_key();
          receivers[i] = std::move(l);
        }
      });
    }
  }
  for (const auto& r : receivers) ASSERT_TRUE(r);

  auto rt = Runtime::create("quarn-test-rt", 2);
  ASSERT_TRUE(rt.has_value()) << rt.error();
  auto endpoint = [&]() -> std::optional<Endpoint> {
    EndpointConfig cfg;
    cfg.secret = SecretKey::generate();
    cfg.home_relay = *url;
    cfg.insecure_relay = true;
    auto e = Endpoint::bind(*rt, cfg);
    if (!e || !e->wait_online(10s)) return std::nullopt;
    e->test_block_udp(true);  // the relay is the only path
    return *e;
  };
  auto a = endpoint();
  auto b = endpoint();
  ASSERT_TRUE(a && b);
  struct CloseEndpoints {
    std::optional<Endpoint>&a, &b;
    ~CloseEndpoints() {
      a->close();
      b->close();
    }
  } close_endpoints{a, b};
  auto dialed = a->connect(b->id(), *url);
  ASSERT_TRUE(dialed.has_value()) << dialed.error().text;
  auto in = b->accept();
  ASSERT_TRUE(in && in->has_value());
  Connection accepted = **in;

  std::atomic<std::size_t> flooded{0};
  std::atomic<bool> stop{false};
  std::vector<std::jthread> flooders;
  // Many flooders: once the queues are full, the relay reads each only a turn per hold.
  constexpr std::size_t kFlooders = 16;
  for (std::size_t t = 0; t < kFlooders; ++t) {
    flooders.emplace_back([&, t] {
      auto link = relay_client::dial_and_register(*url, true, SecretKey::generate(), 10s);
      if (!link) return;
      std::vector<uint8_t> datagram(60'000, static_cast<uint8_t>(t));
      // Until the transfer is over, and at least kFlood in all.
      for (std::size_t i = t; !stop || flooded < kFlood; i += kFlooders) {
        auto f = relay_wire::frame(FrameType::Send, {keys[i % kReceivers].bytes, datagram});
        if (!(*link)->write_all(f)) return;
        flooded += datagram.size();
      }
    });
  }

  struct StopFlood {
    std::atomic<bool>& stop;
    ~StopFlood() { stop = true; }
  } stop_flood{stop};  // after the threads: they stop before the join
  // The transfer starts once the receivers hold more than all queues may (a loaded machine
  // may take a while to send that much; the wait ends as soon as it has).
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (flooded < 400u * 1024 * 1024 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_GE(flooded.load(), 400u * 1024 * 1024);
  auto st = dialed->open_bi();
  ASSERT_TRUE(st.has_value()) << st.error();
  std::size_t got = 0;
  uint64_t sum = 0;
  std::thread sink([&] {
    auto s = accepted.accept_bi();
    if (!s) return;
    std::vector<uint8_t> buf(256 * 1024);
    for (;;) {
      auto n = s->recv.read_some(buf);
      if (!n || *n == 0) break;
      for (std::size_t i = 0; i < *n; ++i) sum += buf[i];
      got += *n;
    }
  });
  std::vector<uint8_t> chunk(256 * 1024);
  uint64_t want_sum = 0;
  for (std::size_t sent = 0; sent < kTransfer; sent += chunk.size()) {
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      chunk[i] = static_cast<uint8_t>((sent + i) * 7 + 3);
      want_sum += chunk[i];
    }
    ASSERT_TRUE(st->send.write_all(chunk).has_value());
  }
  ASSERT_TRUE(st->send.finish().has_value());
  sink.join();
  EXPECT_EQ(got, kTransfer);
  EXPECT_EQ(sum, want_sum);
  stop = true;
  for (auto& f : flooders) f.join();
  EXPECT_GE(flooded.load(), kFlood);
  long peak_kb = status_kb(relay.pid, "VmHWM");
  EXPECT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, 600 * 1000) << "peak resident kB";
}

// quarn-relay at its descriptor limit: connections wait in the backlog while it backs off
// (it does not spin on accept), and it serves again once descriptors are free.
TEST(RelayDescriptorLimitTest, BacksOffAtTheLimitAndServesAgain) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime in the relay needs the descriptors this test takes away";
#endif
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    execl("/usr/bin/prlimit", "prlimit", "--nofile=32", QUARN_RELAY_BIN, "--listen", "127.0.0.1", "--port", "0",
          "--self-signed", "-q", nullptr);
    _exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  auto url = RelayUrl::parse(line);
  ASSERT_TRUE(url.has_value()) << line;
  std::vector<int> fds;
  for (int i = 0; i < 60; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(url->port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  double before = cpu_of(pid);
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpu_of(pid) - before, 0.3) << "CPU seconds in one second at the limit";
  for (int fd : fds) ::close(fd);
  auto link = relay_client::dial_and_register(*url, true, SecretKey::generate(), 10s);
  EXPECT_TRUE(link.has_value()) << link.error();
  link = std::unexpected(std::string("done"));
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
#endif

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
