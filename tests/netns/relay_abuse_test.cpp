// quarn-relay and an endpoint against hostile clients on other hosts: unauthenticated
// links that idle or trickle are closed in time and bounded per source while real
// endpoints keep coming online, a flood of Initials through the relay leaves the target
// small and dialable, and replayed real Initials from many keys do not keep an allowed
// peer out, even of a target short of CPU. Needs root; skips without.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "netns/netns_support.h"
#include "p2p/endpoint_id.h"
#include "p2p/relay_wire.h"
#include "proto/codec.h"

namespace {

using namespace std::chrono_literals;
using netns::ms_since;
using netns::NetTest;
using netns::Proc;
using Clock = std::chrono::steady_clock;

// Runs f on a thread that has entered namespace ns (sockets it makes stay there); false
// when the namespace could not be entered.
bool in_namespace(const std::string& ns, const std::function<void()>& f) {
  bool entered = false;
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (entered) f();
  });
  t.join();
  return entered;
}

// A TCP connection to the relay, or -1.
int tcp_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, netns::Net::kRelayIp, &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client TLS 1.3 session on fd that checks nothing (the relay's certificate is
// self-signed); null when the handshake fails.
struct Tls {
  gnutls_session_t s = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  ~Tls() {
    if (s) gnutls_deinit(s);
    if (cred) gnutls_certificate_free_credentials(cred);
  }
  bool handshake(int fd) {
    gnutls_certificate_allocate_credentials(&cred);
    gnutls_init(&s, GNUTLS_CLIENT);
    gnutls_priority_set_direct(s, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
    gnutls_transport_set_int(s, fd);
    gnutls_handshake_set_timeout(s, 5000);
    int rc;
    do {
      rc = gnutls_handshake(s);
    } while (rc < 0 && !gnutls_error_is_fatal(rc));
    return rc == 0;
  }
  bool send(std::string_view text) {
    return gnutls_record_send(s, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
};

// For each fd, the ms from start until the relay ended it (EOF or reset; bytes such as a
// TLS alert are skipped), or -1 when it was still open at limit.
std::vector<long> close_times(const std::vector<int>& fds, Clock::time_point start, std::chrono::milliseconds limit) {
  std::vector<long> at(fds.size(), -1);
  const auto end = start + limit;
  for (;;) {
    std::vector<pollfd> p;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (at[i] >= 0) continue;
      p.push_back({fds[i], POLLIN, 0});
      which.push_back(i);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (p.empty() || left <= 0) return at;
    if (::poll(p.data(), p.size(), static_cast<int>(left)) <= 0) continue;
    for (std::size_t k = 0; k < p.size(); ++k) {
      if (!p[k].revents) continue;
      char buf[4096];
      ssize_t n = ::recv(p[k].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) at[which[k]] = ms_since(start);
    }
  }
}

// A thread that runs f(stop) until the test is done with it; stopped and joined on every
// path out of the test.
class Background {
 public:
  explicit Background(std::function<void(const std::atomic<bool>&)> f) : t_([this, f = std::move(f)] { f(stop_); }) {}
  ~Background() { stop(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  void stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// Sockets closed on every path out of the test.
struct Fds {
  std::vector<int> v;
  ~Fds() {
    for (int fd : v) {
      if (fd >= 0) ::close(fd);
    }
  }
};

class RelayAbuseTest : public NetTest {
 protected:
  // The relay, a target on host "t" that admits only `dialer`, a flooder's host "f" and the
  // dialer's host "d", `delay` away from the rest.
  void start_allowed_target(std::chrono::milliseconds delay = 0ms) {
    ASSERT_TRUE(net.host("t"));
    ASSERT_TRUE(net.host("f"));
    ASSERT_TRUE(delay > 0ms ? net.delayed_host("d", delay) : net.host("d"));
    ASSERT_TRUE(start_relay());
    target = listener("t", id, {"--allow", dialer.public_key().to_hex()}, true);
    ASSERT_FALSE(id.empty());
  }

  const SecretKey dialer = SecretKey::generate();
  const std::string dialer_hex = codec::hex_encode(dialer.seed);
  std::string id;  // the target's
  Proc target;
};

// What an allowed peer's dials came to: how many connected, and a line for each.
struct DialRun {
  int connected = 0;
  std::string shown;
};

// The allowed peer (key seed `key_hex`, on host "d") dials `id` through the relay, one dial
// after another: `count` of them, or fewer once two have failed (the flood then holds the
// door).
DialRun dial_in_turn(netns::Net& net, const std::string& url, const std::string& key_hex, const std::string& id,
                     int count) {
  DialRun run;
  for (int tried = 0; tried < count && tried - run.connected < 2; ++tried) {
    Proc d = net.run("d", {QUARN_P2P_PROBE_BIN, "dial", "--relay", url, "--insecure", "--key", key_hex, "--peer", id,
                           "--close", "0", "done"});
    if (!d.line_starting("online ", 30s)) {
      run.shown += "\n  the dialer did not come online";
      continue;
    }
    auto start = Clock::now();
    // The dialer gives up after its 15 s handshake limit.
    auto l = d.line(30s);
    const bool ok = l && l->rfind("connected ", 0) == 0;
    run.connected += ok ? 1 : 0;
    run.shown += "\n  " + (ok ? "connected after " + std::to_string(ms_since(start)) + " ms" : (l ? *l : "no output"));
  }
  return run;
}

#if defined(__SANITIZE_ADDRESS__)
// Sanitized programs are several times slower, and freed memory stays in the sanitizer's
// quarantine.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Four kinds of unauthenticated link from one host, all closed by the relay's 5 s bound
// from accept: silent TCP, a ClientHello trickled a byte every 300 ms, TLS with half an
// upgrade request, a whole upgrade without AUTH. A second host opening 80 silent links has
// all beyond its 64 closed at once. An endpoint on a third host comes online meanwhile
// and is dialed.
TEST_F(RelayAbuseTest, UnauthenticatedClientsAreClosedInTimeAndBoundedPerSource) {
  ASSERT_TRUE(net.host("c"));
  ASSERT_TRUE(net.host("e"));
  ASSERT_TRUE(net.host("d"));
  ASSERT_TRUE(start_relay());
  const uint16_t port = relay_port();
  const std::string host = netns::Net::kRelayIp;

  Fds fds;
  int idle = -1, trickle = -1, half = -1, no_auth = -1;
  Tls half_tls, no_auth_tls;
  bool tls_ok = false;
  auto start = Clock::now();
  ASSERT_TRUE(in_namespace(net.ns("c"), [&] {
    idle = tcp_to(port);
    trickle = tcp_to(port);
    half = tcp_to(port);
    no_auth = tcp_to(port);
    fds.v = {idle, trickle, half, no_auth};
    start = Clock::now();
    if (half < 0 || no_auth < 0) return;
    auto req = relay_wire::upgrade_request(host);
    tls_ok = half_tls.handshake(half) && half_tls.send(req.substr(0, req.size() / 2)) &&
             no_auth_tls.handshake(no_auth) && no_auth_tls.send(req);
  }));
  ASSERT_GE(idle, 0);
  ASSERT_GE(trickle, 0);
  ASSERT_TRUE(tls_ok);
  Background dribble([&](const std::atomic<bool>& stop) {
    const uint8_t hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03, 1, 2, 3, 4, 5, 6, 7,
                             8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29};
    for (std::size_t i = 0; i < sizeof hello && !stop; ++i) {
      if (::send(trickle, &hello[i], 1, MSG_NOSIGNAL) != 1) return;
      for (int k = 0; k < 30 && !stop; ++k) std::this_thread::sleep_for(10ms);
    }
  });

  Fds crowd;
  ASSERT_TRUE(in_namespace(net.ns("e"), [&] {
    for (int i = 0; i < 80; ++i) crowd.v.push_back(tcp_to(port));
  }));
  auto crowd_closed = close_times(crowd.v, Clock::now(), 1500ms);
  int refused = 0;
  for (long t : crowd_closed) refused += t >= 0 ? 1 : 0;
  EXPECT_EQ(refused, 16) << "links closed at once beyond 64 pending from one source";

  std::string id;
  auto t0 = Clock::now();
  Proc d = listener("d", id);
  ASSERT_FALSE(id.empty());
  EXPECT_LT(ms_since(t0), 3000) << "ms until an endpoint came online beside the pending links";
  EXPECT_TRUE(echoed(dial("d", id)));

  auto at = close_times({idle, trickle, half, no_auth}, start, 9s);
  dribble.stop();
  const char* names[] = {"silent TCP", "trickled ClientHello", "half an upgrade", "no AUTH"};
  for (std::size_t i = 0; i < at.size(); ++i) {
    EXPECT_GE(at[i], 0) << names[i] << ": still open after 9 s";
    EXPECT_LT(at[i], 6500) << names[i];
    std::fprintf(stderr, "%s closed after %ld ms\n", names[i], at[i]);
  }
}

// A registered key on another host floods an endpoint with Initial-shaped datagrams
// through the relay (40,000 at 20,000 a second; a quarter of that sanitized): a real dial
// from a third host succeeds during the flood, and the target's memory stays bounded.
TEST_F(RelayAbuseTest, InitialFloodLeavesTheTargetSmallAndDialable) {
  ASSERT_TRUE(net.host("t"));
  ASSERT_TRUE(net.host("f"));
  ASSERT_TRUE(net.host("d"));
  ASSERT_TRUE(start_relay());
  std::string id;
  Proc target = listener("t", id);
  ASSERT_FALSE(id.empty());
  long rss_before = target.rss_kb();
  ASSERT_GT(rss_before, 0);

  Proc flood = net.run("f", {QUARN_P2P_PROBE_BIN, "flood", "--relay", url, "--insecure", "--peer", id, "--count",
                             kSanitized ? "10000" : "40000", "--rate", kSanitized ? "5000" : "20000"});
  // The target reports every failed attempt on its output: read it to the end of the test,
  // or its accept loop would stall on a full pipe.
  std::atomic<long> accepted{0};
  std::atomic<long> refused{0};
  Background reader([&](const std::atomic<bool>& stop) {
    while (!stop) {
      auto l = target.line(100ms);
      if (!l) continue;
      if (l->rfind("refused ", 0) == 0) ++refused;
      if (l->rfind("accept ", 0) == 0) ++accepted;
    }
  });
  // The flood is under way (the target sets up only a few of its attempts a second).
  for (auto end = Clock::now() + 5s; refused < 20 && Clock::now() < end;) std::this_thread::sleep_for(10ms);
  ASSERT_GE(refused, 20) << "the flood did not reach the target";
  auto t0 = Clock::now();
  auto lines = dial("d", id);
  long took = ms_since(t0);
  EXPECT_TRUE(echoed(lines)) << (lines.empty() ? "no output" : lines.back());
  // Its Initial may meet a relay queue full of the flood and be resent (1 s, then 3 s on).
  EXPECT_LT(took, kSanitized ? 15000 : 8000) << "ms for a dial during the flood";
  auto flooded = flood.line_starting("flooded ", 20s);
  EXPECT_TRUE(flooded);
  long rss_after = target.rss_kb();
  if (!kSanitized) {
    EXPECT_LT(rss_after - rss_before, 64 * 1024) << "kB the target grew";
  }
  // And after it, a dial still works.
  EXPECT_TRUE(echoed(dial("d", id)));
  reader.stop();
  EXPECT_EQ(accepted, 2);
  std::fprintf(stderr, "dial during the flood: %ld ms; target %ld kB before, %ld kB after; %ld attempts refused\n",
               took, rss_before, rss_after, refused.load());
}

// CPU seconds (user and system) the process has used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close_paren + 2));
  std::string field;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i < 14 && rest >> field; ++i) {
  }
  long utime = 0, stime = 0;
  rest >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Real client Initials, captured and replayed through the relay from 16 fresh keys, make
// handshakes that never go on. An allowed peer dials ten times meanwhile: at least nine
// connect within 2 s, and the target stays below one core.
TEST_F(RelayAbuseTest, ReplayedInitialsDoNotKeepAnAllowedPeerOut) {
  ASSERT_NO_FATAL_FAILURE(start_allowed_target());
  // Its output is read to the end, or its accept loop would stall on a full pipe.
  Background reader([&](const std::atomic<bool>& stop) {
    while (!stop) (void)target.line(100ms);
  });

  // About 150 kB/s of Initials, far more than the handshake budget holds at once.
  Proc flood = net.run("f", {QUARN_P2P_PROBE_BIN, "flood", "--relay", url, "--insecure", "--peer", id, "--replay", "16",
                             "--count", "1000000", "--rate", "125"});
  auto captured = flood.line_starting("captured ", 30s);
  ASSERT_TRUE(captured) << "the flood tool captured no Initials";
  ASSERT_TRUE(flood.line_starting("flooding", 20s)) << "the flood did not start";
  const double cpu0 = cpu_seconds(target.pid());
  const auto t0 = Clock::now();

  std::vector<long> took;
  int fast = 0;
  for (int i = 0; i < 10; ++i) {
    Proc d = net.run("d", {QUARN_P2P_PROBE_BIN, "dial", "--relay", url, "--insecure", "--key", dialer_hex, "--peer", id,
                           "--close", "0", "done"});
    ASSERT_TRUE(d.line_starting("online ", 20s));
    auto start = Clock::now();
    auto l = d.line(20s);
    long ms = ms_since(start);
    EXPECT_TRUE(l && l->rfind("connected ", 0) == 0) << (l ? *l : "no output");
    took.push_back(ms);
    if (l && l->rfind("connected ", 0) == 0 && ms < 2000) ++fast;
    // A dial that failed, twice, means the flood holds the door: no need for ten.
    if (static_cast<int>(took.size()) - fast >= 2 && fast < 8) break;
  }
  const double cpu = (cpu_seconds(target.pid()) - cpu0) / (static_cast<double>(ms_since(t0)) / 1000.0);
  EXPECT_FALSE(flood.wait(0ms).has_value()) << "the flood ended early";
  std::string times;
  for (long t : took) times += " " + std::to_string(t);
  EXPECT_GE(fast, 9) << "dials within 2 s of ten; ms:" << times;
  EXPECT_LT(cpu, 1.0) << "cores the target used during the flood";
  reader.stop();
  std::fprintf(stderr, "%s; dials (ms):%s; target %.2f cores\n", captured->c_str(), times.c_str(), cpu);
}

// Replayed real Initials from 192 keys, more than the handshake budget holds, churn through
// it faster than a handshake from a host 200 ms from the relay ends: the allowed peer on that
// host still connects on each of its dials (its attempts wait where the flood cannot
// displace them), and the target stays below one core and small.
TEST_F(RelayAbuseTest, ReplayedInitialsFromMoreKeysThanTheBudgetDoNotKeepAnAllowedPeerOut) {
  ASSERT_NO_FATAL_FAILURE(start_allowed_target(200ms));
  Background reader([&](const std::atomic<bool>& stop) {
    while (!stop) (void)target.line(100ms);
  });
  const long rss_before = target.rss_kb();

  // 500 new attempts a second (under 3 a key): the budget turns over in a quarter second,
  // while the dialer's handshake takes a 400 ms round trip and more.
  Proc flood = net.run("f", {QUARN_P2P_PROBE_BIN, "flood", "--relay", url, "--insecure", "--peer", id, "--replay", "192",
                             "--count", "10000000", "--rate", "500"});
  auto captured = flood.line_starting("captured ", 60s);
  ASSERT_TRUE(captured) << "the flood tool captured no Initials";
  ASSERT_TRUE(flood.line_starting("flooding", 30s)) << "the flood did not start";
  const double cpu0 = cpu_seconds(target.pid());
  const auto t0 = Clock::now();

  const DialRun dials = dial_in_turn(net, url, dialer_hex, id, 5);
  const double cpu = (cpu_seconds(target.pid()) - cpu0) / (static_cast<double>(ms_since(t0)) / 1000.0);
  const long rss_after = target.rss_kb();
  EXPECT_FALSE(flood.wait(0ms).has_value()) << "the flood ended early";
  EXPECT_EQ(dials.connected, 5) << "dials:" << dials.shown;
  EXPECT_LT(cpu, 1.0) << "cores the target used during the flood";
  if (!kSanitized) {
    // A full budget of real handshakes (TLS sessions, QUIC state, their first flights) held
    // all along and the relay's bytes waiting for the strand: some tens of MB, up to 150 on
    // a loaded host, where thousands of attempts kept would take gigabytes.
    EXPECT_LT(rss_after - rss_before, 256 * 1024) << "kB the target grew";
  }
  reader.stop();
  std::fprintf(stderr, "%s; dials:%s\ntarget %.2f cores, %ld kB before, %ld kB after\n", captured->c_str(), dials.shown.c_str(),
               cpu, rss_before, rss_after);
}

// Replayed real Initials from 192 keys while the target gets an eighth of the time (stopped
// for 70 ms of every 80, as a CPU quota throttles it): the strangers' Initials queue up faster
// than it sets attempts up, and the allowed peer still connects on each of its dials (the
// strangers' Initials that waited long are dropped before anything is set up for them).
TEST_F(RelayAbuseTest, ReplayedInitialsDoNotKeepAnAllowedPeerOutOfAStarvedTarget) {
  ASSERT_NO_FATAL_FAILURE(start_allowed_target());
  Background reader([&](const std::atomic<bool>& stop) {
    while (!stop) (void)target.line(100ms);
  });
  const pid_t starved = target.pid();
  Background throttle([starved](const std::atomic<bool>& stop) {
    while (!stop) {
      ::kill(starved, SIGSTOP);
      std::this_thread::sleep_for(70ms);
      ::kill(starved, SIGCONT);
      std::this_thread::sleep_for(10ms);
    }
  });

  Proc flood = net.run("f", {QUARN_P2P_PROBE_BIN, "flood", "--relay", url, "--insecure", "--peer", id, "--replay", "192",
                             "--count", "10000000", "--rate", "500"});
  auto captured = flood.line_starting("captured ", 60s);
  ASSERT_TRUE(captured) << "the flood tool captured no Initials";
  ASSERT_TRUE(flood.line_starting("flooding", 30s)) << "the flood did not start";

  const DialRun dials = dial_in_turn(net, url, dialer_hex, id, 3);
  // Both stopped before the target may be reaped: its pid is signalled, its output read.
  throttle.stop();
  reader.stop();
  EXPECT_FALSE(flood.wait(0ms).has_value()) << "the flood ended early";
  const auto ended = target.wait(0ms);
  EXPECT_FALSE(ended.has_value()) << "the target ended, status " << ended.value_or(0);
  EXPECT_EQ(dials.connected, 3) << "dials:" << dials.shown;
  std::fprintf(stderr, "%s; dials of the starved target:%s\n", captured->c_str(), dials.shown.c_str());
}

}  // namespace
