// quarn-relay's server on loopback: registration, PING, certificates, address reflection;
// the relay process under non-reading receivers and at its descriptor limit.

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

#include "raw_link.h"

namespace {

using namespace std::chrono_literals;
using relay_wire::FrameType;

// Checks a relay from the outside, over real loopback sockets. The fixture gives each of its tests
// a fresh in-process server with a self-signed certificate and keeps the URL that server reports;
// a test then dials it raw through TlsLink, or through relay_client, which also registers a key.
// The load and descriptor-limit tests measure a whole process, so they run the QUARN_RELAY_BIN
// program instead, take its URL from the first line of its stdout and read its figures from /proc.
// The certificate test writes a key and certificate to disk and starts a server from those files.
class RelayServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_server::Config cfg;
    cfg.listen_host = "127.0.0.1";
    cfg.self_signed = true;
    auto s = relay_server::Server::start(cfg);
    // A fatal failure in SetUp keeps the test body from running, so the bodies may use relay_
    // without checking it.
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

// The same on an IPv6 address, written as in a URL.
TEST(RelayServerIpv6, BusyPortFailsWithTheAddressInBrackets) {
  relay_server::Config cfg;
  cfg.listen_host = "::1";
  cfg.self_signed = true;
  auto first = relay_server::Server::start(cfg);
  if (!first) GTEST_SKIP() << "no IPv6 loopback here: " << first.error();
  // The first server stays alive in `first` until the test ends, so its port is busy when the
  // second one starts.
  cfg.port = (*first)->port();
  auto s = relay_server::Server::start(cfg);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "bind tcp [::1]:" + std::to_string(cfg.port) + ": Address already in use (os error 98)");
}

TEST_F(RelayServerTest, ForgedAuthIsRefused) {
  // Only the public half is kept: the test claims an identity whose secret it does not have.
  auto victim = SecretKey::generate().public_key();
  auto link = TlsLink::dial(url_, true, 5s);
  ASSERT_TRUE(link.has_value()) << link.error();
  auto hello = (*link)->read_frame();
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->type, FrameType::Hello);
  // An arbitrary signature, with one byte set so that it is not all zeros.
  std::array<uint8_t, 64> sig{};
  sig[0] = 1;
  ASSERT_TRUE((*link)->write_all(relay_wire::frame(FrameType::Auth, {victim.bytes, sig})).has_value());
  auto answer = (*link)->read_frame();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->type, FrameType::AuthFail);
  EXPECT_EQ(std::string(answer->payload.begin(), answer->payload.end()), "bad signature");
  // The count is exact because the fixture's relay is new and has seen no other client.
  EXPECT_EQ(relay_->stats().auth_failures, 1u);

  // A signature made for another TLS link does not verify on this one either.
  auto key = SecretKey::generate();
  auto ok = relay_client::dial_and_register(url_, true, key, 5s);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  auto other = TlsLink::dial(url_, true, 5s);
  ASSERT_TRUE(other.has_value());
  auto h2 = (*other)->read_frame();
  ASSERT_TRUE(h2.has_value());
  // Everything fits this link except the exporter: the first 32 bytes of the payload come from its
  // own HELLO and the key is genuine, but the exporter value is that of the registered link `ok`.
  // The refusal therefore shows that the relay ties a signature to the TLS session it arrives on.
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
  // The second argument decides whether a self-signed certificate is accepted. The other tests
  // pass true for the same kind of relay, so the failure here comes from the certificate check.
  auto link = TlsLink::dial(url_, false, 5s);
  ASSERT_FALSE(link.has_value());
  EXPECT_NE(link.error().find("TLS handshake"), std::string::npos) << link.error();
}

TEST_F(RelayServerTest, AddressReflectionAnswersWithTheProbersAddress) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // The reflection service answers on UDP under the same port number as the relay's own port().
  to.sin_port = htons(relay_->port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A lost answer makes recv fail after two seconds instead of hanging the test.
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
  // The socket was never bound, so the kernel chose its port at the first send; asking after
  // sendto gives the port the relay saw. Only the port is used, since an unconnected socket
  // reports its local address as 0.0.0.0.
  getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
  EXPECT_EQ(std::string(buf, n), "quarn-reflect 127.0.0.1:" + std::to_string(ntohs(me.sin_port)));
  ::close(fd);
}

// A relay listening on "::" serves IPv4 probers too, through its IPv6 socket: each is told
// its address in its own family's form, the only form a node reads for its IPv4 socket.
TEST(RelayDualStackReflection, EachFamilyIsAnsweredInItsOwnForm) {
  relay_server::Config cfg;
  cfg.listen_host = "::";
  cfg.self_signed = true;
  auto relay = relay_server::Server::start(cfg);
  if (!relay) GTEST_SKIP() << "no IPv6 here: " << relay.error();
  struct Prober {
    int family;
    const char* to;
    const char* shown;  // the answer's address, before ":port"
  };
  for (const Prober& p : {Prober{AF_INET, "127.0.0.1", "127.0.0.1"}, Prober{AF_INET6, "::1", "[::1]"}}) {
    SCOPED_TRACE(p.to);
    // Zeroed so that the bytes not set below, such as the IPv4 padding or the IPv6 flow label and
    // scope, compare equal in the memcmp at the end.
    sockaddr_storage to{};
    socklen_t to_len = 0;
    if (p.family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&to);
      in->sin_family = AF_INET;
      in->sin_port = htons((*relay)->port());
      inet_pton(AF_INET, p.to, &in->sin_addr);
      to_len = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons((*relay)->port());
      inet_pton(AF_INET6, p.to, &in6->sin6_addr);
      to_len = sizeof(sockaddr_in6);
    }
    int fd = ::socket(p.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_GT(::sendto(fd, relay_wire::kReflectRequest.data(), relay_wire::kReflectRequest.size(), 0,
                       reinterpret_cast<sockaddr*>(&to), to_len),
              0);
    char buf[128];
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    sockaddr_storage me{};
    socklen_t me_len = sizeof me;
    getsockname(fd, reinterpret_cast<sockaddr*>(&me), &me_len);
    ::close(fd);
    // Checked after the close, so a missing answer does not leak the descriptor.
    ASSERT_GT(n, 0);
    const uint16_t port = ntohs(p.family == AF_INET ? reinterpret_cast<sockaddr_in&>(me).sin_port
                                                    : reinterpret_cast<sockaddr_in6&>(me).sin6_port);
    EXPECT_EQ(std::string(buf, n), "quarn-reflect " + std::string(p.shown) + ":" + std::to_string(port));
    // From the address the probe went to: the only one a node takes an answer from.
    EXPECT_EQ(from_len, to_len);
    EXPECT_EQ(std::memcmp(&from, &to, to_len), 0);
  }
}

#ifdef QUARN_RELAY_BIN
// CPU seconds used so far by process pid.
double cpu_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The program name, field 2, stands in parentheses and may itself contain spaces or ')'.
  // Searching for the last ')' and skipping it and the space after it lands on field 3, which is
  // why the count below starts at 3.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    // Fields 14 and 15 are user and system time in clock ticks. At 100 ticks per second, 20 and 10
    // give 0.3 seconds.
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A field of /proc/PID/status in kB ("VmHWM": the peak resident size).
long status_kb(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // rfind with position 0 is a prefix test, and stol skips the blanks and stops at the unit:
    // "VmHWM:   5120 kB" gives 5120.
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  // Also the result when the process is gone, as the file then cannot be opened.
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
  // Child does not stop its process when destroyed, so this guard does, including when an ASSERT
  // returns early. It is declared before the links, endpoints and threads and so runs after they
  // are gone.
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
        // Opener t takes receivers t, t+6, t+12 and so on, 50 each. No two threads write the same
        // element, so the vectors need no lock, and the jthreads join at the end of the block
        // before anything is read.
        for (std::size_t i = t; i < kReceivers; i += 6) {
          auto key = SecretKey::generate();
          // A small receive buffer: the kernel holds little for a receiver that never reads.
          auto l = RawLink::open("127.0.0.1", url->port, 16 * 1024);
          // A failed receiver leaves its slot null, which the check after the block turns into a
          // test failure.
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
  // ASSERT macros return void and cannot be used in a lambda that returns a value, so failure is
  // reported as nullopt and checked by the caller.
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
  // Declared after the check that both endpoints exist, so the destructor can dereference them.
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
  // The result has two layers, and both must hold a value before `**in` unwraps them.
  ASSERT_TRUE(in && in->has_value());
  Connection accepted = **in;

  // These two are declared before the flooders because the threads refer to them until they are
  // joined.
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
        // A failed write ends this flooder quietly; if too little was sent as a result, the check
        // of `flooded` against kFlood after the join shows it.
        if (!(*link)->write_all(f)) return;
        // Counts datagram bytes without the frame's own overhead, so the relay was sent somewhat
        // more than this figure.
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
  // The wait above also ends at its deadline, so this tells a full flood from a timeout.
  ASSERT_GE(flooded.load(), 400u * 1024 * 1024);
  auto st = dialed->open_bi();
  ASSERT_TRUE(st.has_value()) << st.error();
  std::size_t got = 0;
  uint64_t sum = 0;
  // Reads on its own thread while the main thread writes, as 32 MiB need not fit in the buffers
  // between them. `got` and `sum` can be plain variables because they are read only after the
  // join.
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
  // kTransfer is exactly 128 chunks of 256 KiB, so the loop sends that many bytes and no more.
  for (std::size_t sent = 0; sent < kTransfer; sent += chunk.size()) {
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      // The cast keeps the value modulo 256: position 0 gives 3, position 36 gives 255 and
      // position 37 gives 262 - 256 = 6.
      chunk[i] = static_cast<uint8_t>((sent + i) * 7 + 3);
      want_sum += chunk[i];
    }
    ASSERT_TRUE(st->send.write_all(chunk).has_value());
  }
  // Ends the stream so that the sink's read returns 0 and its loop stops; the join below waits for
  // that.
  ASSERT_TRUE(st->send.finish().has_value());
  sink.join();
  EXPECT_EQ(got, kTransfer);
  EXPECT_EQ(sum, want_sum);
  stop = true;
  for (auto& f : flooders) f.join();
  EXPECT_GE(flooded.load(), kFlood);
  // Read while the relay is still running, since its /proc entry goes away with it.
  long peak_kb = status_kb(relay.pid, "VmHWM");
  // Without this, the -1 for a missing field would pass the upper bound.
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
    // The copy on descriptor 1 does not inherit O_CLOEXEC and survives the exec, while both
    // original pipe ends close there and take up none of the relay's 32 descriptors.
    dup2(out[1], 1);
    // prlimit sets the limit and then executes the relay in the same process, so `pid` is the
    // relay's own for the CPU reading, the signal and waitpid.
    execl("/usr/bin/prlimit", "prlimit", "--nofile=32", QUARN_RELAY_BIN, "--listen", "127.0.0.1", "--port", "0",
          "--self-signed", "-q", nullptr);
    // Reached only if the exec fails. _exit leaves without running the test program's exit
    // handlers in the forked copy.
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
  // 60 connections are well past what 32 descriptors can hold. connect still succeeds for those
  // not accepted, because the kernel completes the TCP handshake for connections in the backlog.
  for (int i = 0; i < 60; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(url->port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    fds.push_back(fd);
  }
  // Gives the relay time to run into the limit, so that the measured second holds no start-up
  // work.
  std::this_thread::sleep_for(200ms);
  double before = cpu_of(pid);
  std::this_thread::sleep_for(1s);
  // A loop spinning on accept would use close to a full CPU second here.
  EXPECT_LT(cpu_of(pid) - before, 0.3) << "CPU seconds in one second at the limit";
  for (int fd : fds) ::close(fd);
  auto link = relay_client::dial_and_register(*url, true, SecretKey::generate(), 10s);
  EXPECT_TRUE(link.has_value()) << link.error();
  // Replacing the value with an error destroys the link before the relay is told to stop.
  link = std::unexpected(std::string("done"));
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // WIFEXITED is false for a process killed by a signal, so the relay must handle SIGTERM and exit
  // with 0 itself.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
#endif

// Writes a PEM key and a self-signed certificate for 127.0.0.1 into dir.
void write_cert(const std::string& dir) {
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_crt_init(&crt);
  // The curve is passed encoded in the bits argument, which selects SECP256R1 for the ECDSA key.
  gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  time_t now = time(nullptr);
  unsigned char serial[] = {1};
  gnutls_x509_crt_set_version(crt, 3);
  gnutls_x509_crt_set_serial(crt, serial, 1);
  // Starts a minute in the past, so the certificate is already valid when used; it lasts an hour
  // from now.
  gnutls_x509_crt_set_activation_time(crt, now - 60);
  gnutls_x509_crt_set_expiration_time(crt, now + 3600);
  gnutls_x509_crt_set_key(crt, key);
  // The certificate is passed as its own issuer, which makes it self-signed. Its fields and key
  // are set first because the signature covers them.
  gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  gnutls_datum_t out{};
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // server reads it.
  std::ofstream(dir + "/cert.pem") << std::string(reinterpret_cast<char*>(out.data), out.size);
  // The export allocated this buffer; it is freed before `out` is reused for the key.
  gnutls_free(out.data);
  gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &out);
  std::ofstream(dir + "/key.pem") << std::string(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
}

TEST(RelayServerCertTest, ServesTheGivenCertificateOrSaysWhyNot) {
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/quarn-relay-cert-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  write_cert(dir);
  relay_server::Config cfg;
  cfg.listen_host = "127.0.0.1";
  cfg.cert_file = dir + "/cert.pem";
  cfg.key_file = dir + "/key.pem";
  auto s = relay_server::Server::start(cfg);
  ASSERT_TRUE(s.has_value()) << s.error();
  // Certificate checking is off, as this certificate is self-signed too.
  auto link = relay_client::dial_and_register(*RelayUrl::parse((*s)->url()), true, SecretKey::generate(), 5s);
  EXPECT_TRUE(link.has_value()) << link.error();
  (*s)->stop();

  // The key file stays valid, so the missing certificate is the one thing wrong in this
  // configuration.
  cfg.cert_file = dir + "/missing.pem";
  auto bad = relay_server::Server::start(cfg);
  ASSERT_FALSE(bad.has_value());
  // Only the start of the message is compared; the reason after the colon is left open.
  EXPECT_EQ(bad.error().rfind("load certificate " + dir + "/missing.pem: ", 0), 0u) << bad.error();
  // Both files go first because rmdir removes only an empty directory.
  std::remove((dir + "/cert.pem").c_str());
  std::remove((dir + "/key.pem").c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
