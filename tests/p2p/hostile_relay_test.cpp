// An endpoint facing a relay that misbehaves: one that stalls a registration at any step or
// refuses it with texts of its own, ones that flood it with datagrams from ever new keys,
// PEER_GONE reports or outsized PINGs, and one in the middle of a live connection that
// forges, replays and hands over packets under keys of its choosing.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "p2p/endpoint.h"
#include "p2p/p2p_support.h"
#include "p2p/relay_client.h"
#include "p2p/relay_wire.h"
#include "p2p/stub_relay_listener.h"

namespace {

using namespace std::chrono_literals;
using relay_wire::FrameType;
using Clock = std::chrono::steady_clock;

// One accepted link of the hostile relay, read and written in plain blocking calls.
class StubLink {
 public:
  StubLink(int fd, gnutls_certificate_credentials_t cred) : fd_(fd), cred_(cred) {}
  ~StubLink() {
    if (session_) gnutls_deinit(session_);
  }
  int fd() const { return fd_; }
  bool tls() {
    // GnuTLS sends without MSG_NOSIGNAL by default: a dialer that gave up would kill the test
    // binary with SIGPIPE while the script still writes to it.
    gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NO_SIGNAL);
    gnutls_set_default_priority(session_);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_);
    gnutls_transport_set_int(session_, fd_);
    int rc;
    do {
      rc = gnutls_handshake(session_);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    return rc >= 0;
  }
  bool read_exact(uint8_t* p, std::size_t n) { return support::tls_read_exact(session_, p, n); }
  // The client's upgrade request, through its blank line.
  bool read_head() {
    std::string head;
    uint8_t c;
    while (!head.ends_with("\r\n\r\n")) {
      if (!read_exact(&c, 1)) return false;
      head.push_back(static_cast<char>(c));
    }
    return true;
  }
  bool read_frame(FrameType& type, std::vector<uint8_t>& payload) {
    uint8_t h[4];
    if (!read_exact(h, 4)) return false;
    type = static_cast<FrameType>(h[0]);
    payload.resize(relay_wire::header_len(h));
    return read_exact(payload.data(), payload.size());
  }
  bool send(std::span<const uint8_t> bytes) { return support::tls_send_all(session_, bytes); }
  bool send(std::string_view text) { return send({reinterpret_cast<const uint8_t*>(text.data()), text.size()}); }
  // Upgrade, HELLO, AUTH (not checked), AUTH_OK.
  bool register_client() {
    std::array<uint8_t, 32> challenge{};
    FrameType type;
    std::vector<uint8_t> auth;
    return tls() && read_head() && send(relay_wire::kUpgradeAnswer) &&
           send(relay_wire::frame(FrameType::Hello, {challenge})) && read_frame(type, auth) &&
           send(relay_wire::frame(FrameType::AuthOk, {}));
  }

 private:
  int fd_;
  gnutls_certificate_credentials_t cred_;
  gnutls_session_t session_ = nullptr;
};

// A loopback "relay" that runs `script` on every link it accepts, each on its own thread.
// stop() cuts every link, which wakes a client still blocked on one.
class HostileRelay {
 public:
  explicit HostileRelay(std::function<void(StubLink&, const std::atomic<bool>& stop)> script)
      : script_(std::move(script)), listener_([this](int fd) {
          std::lock_guard lock(mu_);
          if (stop_) return false;
          fds_.push_back(fd);
          links_.emplace_back([this, fd] {
            StubLink link(fd, listener_.credentials());
            script_(link, stop_);
          });
          return true;
        }) {}
  ~HostileRelay() { stop(); }
  const RelayUrl& url() const { return listener_.url(); }
  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      stop_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    listener_.stop();
    for (auto& t : links_) t.join();
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::function<void(StubLink&, const std::atomic<bool>&)> script_;
  std::mutex mu_;
  std::atomic<bool> stop_{false};
  std::vector<int> fds_;  // guarded by mu_
  std::vector<std::thread> links_;  // guarded by mu_
  // Last: its accept loop uses the members above.
  support::StubRelayListener listener_;
};

void wait_for_stop(const std::atomic<bool>& stop) {
  while (!stop) std::this_thread::sleep_for(10ms);
}

// A relay that stops answering at any step of a registration (or answers a byte at a time
// too slowly to ever finish) fails the dial at its time limit: it never holds the
// endpoint's relay thread.
TEST(HostileRelayTest, RegistrationStalledAtAnyStepFailsInTime) {
  struct Case {
    const char* name;
    std::function<void(StubLink&, const std::atomic<bool>&)> script;
    const char* error;  // part of the dial's error
  };
  const std::vector<Case> cases = {
      {"TLS server hello trickled",
       [](StubLink& l, const std::atomic<bool>& stop) {
         // A handshake record of 16 KiB, one byte every 100 ms.
         const uint8_t head[] = {0x16, 0x03, 0x03, 0x40, 0x00};
         if (::send(l.fd(), head, sizeof head, MSG_NOSIGNAL) != sizeof head) return;
         const uint8_t zero = 0;
         while (!stop && ::send(l.fd(), &zero, 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(100ms);
       },
       "timed out"},
      {"upgrade never answered",
       [](StubLink& l, const std::atomic<bool>& stop) {
         if (l.tls() && l.read_head()) wait_for_stop(stop);
       },
       "relay upgrade: timed out"},
      {"upgrade answered a byte at a time",
       [](StubLink& l, const std::atomic<bool>& stop) {
         if (!l.tls() || !l.read_head()) return;
         while (!stop && l.send("H")) std::this_thread::sleep_for(100ms);
       },
       "relay upgrade: timed out"},
      {"no HELLO",
       [](StubLink& l, const std::atomic<bool>& stop) {
         if (l.tls() && l.read_head() && l.send(relay_wire::kUpgradeAnswer)) wait_for_stop(stop);
       },
       "relay hello: timed out"},
      {"no answer to AUTH",
       [](StubLink& l, const std::atomic<bool>& stop) {
         std::array<uint8_t, 32> challenge{};
         FrameType type;
         std::vector<uint8_t> auth;
         if (l.tls() && l.read_head() && l.send(relay_wire::kUpgradeAnswer) &&
             l.send(relay_wire::frame(FrameType::Hello, {challenge})) && l.read_frame(type, auth)) {
           wait_for_stop(stop);
         }
       },
       "relay auth: timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostileRelay relay(c.script);
    // The dial's error text ("" when it registered).
    auto dial = std::async(std::launch::async, [&] {
      auto r = relay_client::dial_and_register(relay.url(), true, SecretKey::generate(), 1s);
      return r ? std::string() : r.error();
    });
    // Far past the limit: a dial that has not failed by then would wait forever.
    const bool ended = dial.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the dial outlived its time limit";
    relay.stop();  // wakes a dial still waiting
    const std::string error = dial.get();
    if (ended) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

// What a relay says when it refuses (an AUTH_FAIL reason, the status line of an upgrade it
// turns down) reaches the dial's error, which the endpoint logs at every redial: it is cut
// short and its control characters are shown escaped, so a relay can neither write
// kilobytes into the node's log each time nor make up lines of its own there.
TEST(HostileRelayTest, RefusalTextsAreShownShortAndEscaped) {
  const std::string forged_line = "\n2026-01-01T00:00:00Z INFO quarnd: forged\x1b[2J";
  std::string flood;
  while (flood.size() < relay_wire::kMaxPayload - forged_line.size()) flood += forged_line;
  struct Case {
    const char* name;
    bool at_upgrade;     // refused at the upgrade, else at AUTH
    std::string text;    // the relay's reason or status line
    std::string error;   // the whole error of the dial
  };
  const std::string shown_head = "\\x0a2026-01-01T00:00:00Z INFO quarnd: forged\\x1b[2J";
  const std::vector<Case> cases = {
      {"short reason", false, "relay full", "relay auth failed: relay full"},
      {"status line", true, "HTTP/1.1 403 Forbidden", "relay upgrade refused: HTTP/1.1 403 Forbidden"},
      {"reason with a line of its own", false, forged_line, "relay auth failed: " + shown_head},
      {"status line with a line of its own", true, "HTTP/1.1 200 OK" + forged_line,
       "relay upgrade refused: HTTP/1.1 200 OK" + shown_head},
      {"reason of 64 KiB", false, flood, ""},
      {"status line of 8 KiB", true, "HTTP/1.1 200 OK" + flood.substr(0, 7000), ""},
      {"reason not UTF-8", false, "bad \xff\xfe byte", "relay auth failed: bad \xef\xbf\xbd\xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostileRelay relay([&](StubLink& l, const std::atomic<bool>&) {
      if (!l.tls() || !l.read_head()) return;
      if (c.at_upgrade) {
        l.send(c.text + "\r\n\r\n");
        return;
      }
      std::array<uint8_t, 32> challenge{};
      FrameType type;
      std::vector<uint8_t> auth;
      if (l.send(relay_wire::kUpgradeAnswer) && l.send(relay_wire::frame(FrameType::Hello, {challenge})) &&
          l.read_frame(type, auth)) {
        l.send(relay_wire::frame(FrameType::AuthFail, {{reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()}}));
      }
    });
    auto r = relay_client::dial_and_register(relay.url(), true, SecretKey::generate(), 10s);
    relay.stop();
    ASSERT_FALSE(r.has_value());
    const std::string& error = r.error();
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_LT(error.size(), 1024u) << error.substr(0, 200);
      EXPECT_EQ(error.find('\n'), std::string::npos);
      EXPECT_EQ(error.find('\x1b'), std::string::npos);
      EXPECT_TRUE(error.ends_with("\xe2\x80\xa6")) << error.substr(0, 200);  // "…": there was more
    }
  }
}

// A relay that registers the endpoint and drops the link at once is redialed after ever
// longer waits, not at the shortest each time; a link that stayed up a while restarts them.
TEST(HostileRelayTest, LinksDroppedAtOnceAreRedialedAfterGrowingWaits) {
  constexpr std::size_t kKept = 5;  // the link of this dial stays up
  std::mutex mu;
  std::vector<Clock::time_point> dials;  // guarded by mu
  Clock::time_point kept_dropped;       // guarded by mu
  HostileRelay relay([&](StubLink& l, const std::atomic<bool>& stop) {
    std::size_t n;
    {
      std::lock_guard lock(mu);
      n = dials.size();
      dials.push_back(Clock::now());
    }
    if (!l.register_client()) return;
    if (n == kKept) {
      // Longer than any wait between dials.
      for (auto until = Clock::now() + 6s; !stop && Clock::now() < until;) std::this_thread::sleep_for(10ms);
      std::lock_guard lock(mu);
      kept_dropped = Clock::now();
    }
    ::shutdown(l.fd(), SHUT_RDWR);
  });
  auto link = std::make_shared<RelayLink>(relay.url(), true, SecretKey::generate(), relay_client::Callbacks{});
  link->start();
  auto deadline = Clock::now() + 60s;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (dials.size() > kKept + 1 || Clock::now() >= deadline) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  link->close();
  relay.stop();
  ASSERT_GT(dials.size(), kKept + 1);
  // Waits of 100, 200, 400, 800 and 1,600 ms at the least between the first five drops.
  EXPECT_GE(dials[kKept] - dials[0], 3100ms);
  // After the link that stayed, the first wait again, shorter than the last before it.
  EXPECT_LT(dials[kKept + 1] - kept_dropped, dials[kKept] - dials[kKept - 1]);
}

long rss_kb() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A home relay that registers the endpoint, then on go sends it `count` frames made by
// frame_for(i), then a short-header packet for a connection the endpoint does not know
// until the endpoint answers it with a stateless reset (a SEND): by then the endpoint has
// taken everything before. Reports the endpoint's growth in resident memory meanwhile.
long grown_by_flood(int count, const std::function<std::vector<uint8_t>(int)>& frame_for) {
  std::atomic<bool> go{false};
  std::atomic<bool> answered{false};
  HostileRelay relay([&](StubLink& l, const std::atomic<bool>& stop) {
    if (!l.register_client()) return;
    while (!go && !stop) std::this_thread::sleep_for(10ms);
    std::vector<uint8_t> batch;
    for (int i = 0; i < count && !stop; ++i) {
      auto f = frame_for(i);
      batch.insert(batch.end(), f.begin(), f.end());
      if (batch.size() >= 64 * 1024 || i + 1 == count) {
        if (!l.send(batch)) return;
        batch.clear();
      }
    }
    std::thread asker([&] {
      std::vector<uint8_t> pkt(100);
      std::array<uint8_t, 32> from{};
      from.fill(0xab);
      while (!stop && !answered) {
        randombytes_buf(pkt.data(), pkt.size());
        pkt[0] = 0x40;
        if (!l.send(relay_wire::frame(FrameType::Recv, {from, pkt}))) return;
        std::this_thread::sleep_for(50ms);
      }
    });
    FrameType type;
    std::vector<uint8_t> payload;
    while (l.read_frame(type, payload)) {
      if (type == FrameType::Send) {
        answered = true;
        break;
      }
    }
    asker.join();
    wait_for_stop(stop);
  });
  auto rt = Runtime::create("quarn-test-rt", 2);
  EXPECT_TRUE(rt.has_value());
  if (!rt) return -1;
  EndpointConfig cfg;
  cfg.secret = SecretKey::generate();
  cfg.home_relay = relay.url();
  cfg.insecure_relay = true;
  auto ep = Endpoint::bind(*rt, cfg);
  EXPECT_TRUE(ep.has_value());
  if (!ep) return -1;
  EXPECT_TRUE(ep->wait_online(10s));
  long peak = 0;
  const long before = rss_kb();
  go = true;
  auto deadline = Clock::now() + 120s;
  while (!answered && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    peak = std::max(peak, rss_kb() - before);
  }
  EXPECT_TRUE(answered);
  ep->close();
  relay.stop();
  return peak;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // slower, and freed memory stays in the sanitizer's quarantine
#else
constexpr bool kSanitized = false;
#endif

// Datagrams from ever new keys (garbage, as a hostile relay or anyone registering keys by
// the million could send): the endpoint keeps nothing per key it saw.
TEST(HostileRelayTest, DatagramsFromEverNewKeysLeaveNothingBehind) {
  const uint8_t garbage = 0;
  const long grown = grown_by_flood(kSanitized ? 200'000 : 4'000'000, [&](int i) {
    std::array<uint8_t, 32> src{};
    std::memcpy(src.data(), &i, sizeof i);
    return relay_wire::frame(FrameType::Recv, {src, {&garbage, 1}});
  });
  // Keeping each key would take well over 100 MiB.
  if (!kSanitized) {
    EXPECT_LT(grown, 64 * 1024) << "kB grown";
  }
}

// PEER_GONE reports faster than the endpoint's strand takes them do not pile up.
TEST(HostileRelayTest, PeerGoneFloodDoesNotPileUp) {
  const long grown = grown_by_flood(kSanitized ? 1'000'000 : 20'000'000, [](int i) {
    std::array<uint8_t, 32> dst{};
    std::memcpy(dst.data(), &i, sizeof i);
    return relay_wire::frame(FrameType::PeerGone, {dst});
  });
  if (!kSanitized) {
    EXPECT_LT(grown, 24 * 1024) << "kB grown";
  }
}

// A relay that sends PINGs far larger than their 8 bytes and reads nothing: the endpoint
// does not pile up answers as large.
TEST(HostileRelayTest, OversizedPingsAreNotEchoed) {
  constexpr int kPings = 4000;
  std::atomic<bool> go{false};
  std::atomic<bool> sent{false};
  HostileRelay relay([&](StubLink& l, const std::atomic<bool>& stop) {
    if (!l.register_client()) return;
    while (!go && !stop) std::this_thread::sleep_for(10ms);
    std::vector<uint8_t> data(relay_wire::kMaxPayload, 0x5a);
    auto ping = relay_wire::frame(FrameType::Ping, {data});
    for (int i = 0; i < kPings && !stop; ++i) {
      if (!l.send(ping)) return;
    }
    sent = true;
    wait_for_stop(stop);
  });
  relay_client::Callbacks cb;
  std::atomic<bool> up{false};
  cb.on_state = [&](bool registered, const sockaddr_storage&) { up = registered; };
  auto link = std::make_shared<RelayLink>(relay.url(), true, SecretKey::generate(), cb);
  link->start();
  auto deadline = Clock::now() + 10s;
  while (!up && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(up);
  const long before = rss_kb();
  go = true;
  deadline = Clock::now() + 60s;
  while (!sent && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(sent);
  std::this_thread::sleep_for(200ms);  // the last of them read
  const long grown = rss_kb() - before;
  relay.stop();
  link->close();
  // Echoing each would queue hundreds of MiB behind a relay that does not read.
  if (!kSanitized) {
    EXPECT_LT(grown, 64 * 1024) << "kB grown";
  }
}


// A relay in the middle that carries two endpoints' traffic faithfully (each link under
// the key its AUTH names, unchecked), keeps a copy of every datagram it carried, keeps back
// what the test asks, and sends any datagram the test makes up under any sender key.
class MiddleRelay {
 public:
  MiddleRelay() : relay_([this](StubLink& l, const std::atomic<bool>& stop) { serve(l, stop); }) {}
  const RelayUrl& url() const { return relay_.url(); }
  void stop() { relay_.stop(); }

  // Sends `to` a RECV from `from`; false when `to` has no link.
  bool inject(const EndpointId& to, const EndpointId& from, std::span<const uint8_t> datagram) {
    auto hop = find(to);
    return hop && hop->send(relay_wire::frame(FrameType::Recv, {from.bytes, datagram}));
  }
  // Keeps back the short-header datagrams `from` sends from now on, until taken.
  void hold(const EndpointId& from) {
    std::lock_guard lock(mu_);
    held_from_ = from;
  }
  // Once something was kept back (or at the limit), a little more time to keep more; then
  // stops holding and gives what was kept back.
  std::vector<std::vector<uint8_t>> take_held(std::chrono::milliseconds limit) {
    for (auto end = Clock::now() + limit; Clock::now() < end;) {
      {
        std::lock_guard lock(mu_);
        if (!held_.empty()) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(mu_);
    held_from_.reset();
    return std::exchange(held_, {});
  }
  // Copies of the datagrams carried so far from `from` to `to`, oldest first.
  std::vector<std::vector<uint8_t>> carried(const EndpointId& from, const EndpointId& to) {
    std::lock_guard lock(mu_);
    std::vector<std::vector<uint8_t>> out;
    for (const auto& c : carried_) {
      if (c.from == from && c.to == to) out.push_back(c.bytes);
    }
    return out;
  }

 private:
  struct Hop {
    explicit Hop(StubLink& l) : link(l) {}
    bool send(std::span<const uint8_t> frame) {
      std::lock_guard lock(mu);
      return !gone && link.send(frame);
    }
    StubLink& link;
    std::mutex mu;      // serialises sends
    bool gone = false;  // guarded by mu: the link's script has ended
  };
  struct Carried {
    EndpointId from, to;
    std::vector<uint8_t> bytes;
  };

  std::shared_ptr<Hop> find(const EndpointId& key) {
    std::lock_guard lock(mu_);
    auto it = hops_.find(key.to_hex());
    return it == hops_.end() ? nullptr : it->second;
  }

  void serve(StubLink& l, const std::atomic<bool>&) {
    std::array<uint8_t, 32> challenge{};
    FrameType type;
    std::vector<uint8_t> payload;
    if (!l.tls() || !l.read_head() || !l.send(relay_wire::kUpgradeAnswer) ||
        !l.send(relay_wire::frame(FrameType::Hello, {challenge})) || !l.read_frame(type, payload)) {
      return;
    }
    auto auth = relay_wire::parse_auth(payload);
    if (type != FrameType::Auth || !auth) return;
    EndpointId me;
    std::memcpy(me.bytes.data(), auth->key.data(), 32);
    auto hop = std::make_shared<Hop>(l);
    {
      std::lock_guard lock(mu_);
      hops_[me.to_hex()] = hop;
    }
    if (hop->send(relay_wire::frame(FrameType::AuthOk, {}))) {
      while (l.read_frame(type, payload)) {
        if (type == FrameType::Ping && payload.size() == 8) {
          if (!hop->send(relay_wire::frame(FrameType::Pong, {payload}))) break;
          continue;
        }
        auto routed = relay_wire::parse_routed(payload);
        if (type != FrameType::Send || !routed) continue;
        EndpointId dst;
        std::memcpy(dst.bytes.data(), routed->key.data(), 32);
        {
          std::lock_guard lock(mu_);
          carried_.push_back({me, dst, {routed->datagram.begin(), routed->datagram.end()}});
          if (held_from_ && *held_from_ == me && !(routed->datagram[0] & 0x80)) {
            held_.emplace_back(routed->datagram.begin(), routed->datagram.end());
            continue;
          }
        }
        inject(dst, me, routed->datagram);
      }
    }
    std::lock_guard hop_lock(hop->mu);
    hop->gone = true;
  }

  std::mutex mu_;
  std::optional<EndpointId> held_from_;               // guarded by mu_
  std::vector<std::vector<uint8_t>> held_;            // guarded by mu_
  std::map<std::string, std::shared_ptr<Hop>> hops_;  // guarded by mu_: by key, in hex
  std::vector<Carried> carried_;                      // guarded by mu_
  // Last: its links use the members above.
  HostileRelay relay_;
};

// Two endpoints homed on a MiddleRelay, connected through it.
struct MiddleWorld {
  explicit MiddleWorld(bool relay_only, std::function<void(EndpointConfig&)> tweak = {}) {
    auto r = Runtime::create("quarn-test-rt", 2);
    EXPECT_TRUE(r.has_value());
    rt = *r;
    for (auto* e : {&a, &b}) {
      EndpointConfig cfg;
      cfg.secret = SecretKey::generate();
      cfg.home_relay = relay.url();
      cfg.insecure_relay = true;
      if (tweak) tweak(cfg);
      auto bound = Endpoint::bind(rt, std::move(cfg));
      EXPECT_TRUE(bound.has_value());
      if (!bound) return;
      EXPECT_TRUE(bound->wait_online(10s));
      bound->test_block_udp(relay_only);
      *e = std::move(*bound);
    }
  }
  ~MiddleWorld() {
    for (auto* e : {&a, &b}) {
      if (*e) (*e)->close();
    }
    relay.stop();
  }
  // a dials b through the relay and `bytes` are echoed over the new connection: its two
  // ends (the dialer's first), or nothing when it could not be made.
  std::optional<std::pair<Connection, Connection>> connected(std::size_t bytes) {
    auto dialed = a->connect(b->id(), relay.url());
    EXPECT_TRUE(dialed.has_value()) << (dialed ? std::string() : dialed.error().text);
    auto in = b->accept();
    EXPECT_TRUE(in && in->has_value());
    if (!dialed || !in || !in->has_value()) return std::nullopt;
    p2p_support::echo(*dialed, **in, p2p_support::pattern(bytes, 1));
    return std::pair{*dialed, **in};
  }
  MiddleRelay relay;
  std::shared_ptr<Runtime> rt;
  std::optional<Endpoint> a, b;
};

// A short-header datagram for connection id `dcid` (16 bytes at its offset 1) of n random
// bytes: to a receiver without the keys, as good as a stateless reset for that id.
std::vector<uint8_t> short_header(std::span<const uint8_t> dcid, std::size_t n) {
  std::vector<uint8_t> d(n);
  randombytes_buf(d.data(), d.size());
  d[0] = static_cast<uint8_t>(0x40 | (d[0] & 0x3f));
  std::copy(dcid.begin(), dcid.end(), d.begin() + 1);
  return d;
}


// A relay in the middle of a live connection makes up what it likes under either end's key:
// garbage and stateless resets for the connection's ids, resets for ids nobody uses, and
// every datagram the other end sent, again, under its key and under a stranger's. None of it
// ends the connection or stops it carrying data: its keys and reset tokens never cross the
// relay.
TEST(HostileRelayTest, ForgeriesInTheMiddleLeaveALiveConnectionUp) {
  MiddleWorld w(true);
  ASSERT_TRUE(w.a && w.b);
  auto ends = w.connected(300'000);
  ASSERT_TRUE(ends);
  const auto& [ca, cb] = *ends;
  const EndpointId stranger = SecretKey::generate().public_key();
  std::size_t forged = 0;
  for (const auto& [from, to] : {std::pair{w.a->id(), w.b->id()}, std::pair{w.b->id(), w.a->id()}}) {
    const auto sent = w.relay.carried(from, to);
    std::set<std::vector<uint8_t>> ids;
    for (const auto& d : sent) {
      if (d.size() > 17 && !(d[0] & 0x80)) ids.emplace(d.begin() + 1, d.begin() + 17);
    }
    ASSERT_FALSE(ids.empty());
    std::vector<std::vector<uint8_t>> fakes;
    for (const auto& id : ids) {
      for (std::size_t n = 21; n < 1300; n += 7) fakes.push_back(short_header(id, n));
    }
    std::array<uint8_t, 16> unknown{};
    for (std::size_t n = 21; n < 1300; n += 7) {
      randombytes_buf(unknown.data(), unknown.size());
      fakes.push_back(short_header(unknown, n));
    }
    for (const auto& f : fakes) {
      ASSERT_TRUE(w.relay.inject(to, from, f));
      ++forged;
    }
    for (const auto& key : {from, stranger}) {
      for (const auto& d : sent) {
        ASSERT_TRUE(w.relay.inject(to, key, d));
        ++forged;
      }
    }
  }
  std::this_thread::sleep_for(500ms);  // the last of them taken
  EXPECT_FALSE(ca.close_reason().has_value()) << ca.close_reason()->text();
  EXPECT_FALSE(cb.close_reason().has_value()) << cb.close_reason()->text();
  const bool carried = p2p_support::finishes_within(
      20s, {ca, cb}, [&] { p2p_support::echo(ca, cb, p2p_support::pattern(300'000, 2)); });
  EXPECT_TRUE(carried) << "the connection stalled after " << forged << " forged datagrams";
}


// A relay in the middle keeps back the newest packets of a live connection's dialer and
// hands them over another way, as if the dialer had moved: through the relay under a
// stranger's key, or by UDP from an address of its own to the acceptor's socket (the relay
// knows its address). The acceptor drops them (only the key proven in the handshake speaks
// through the relay, and by UDP only an address that proved itself with a probe), and the
// dialer's resent packets carry on. ngtcp2 took such a packet as the peer moving to a new
// path, and the peer's next packet on its own path as a move back, where it asserted on
// path MTU discovery being off: the relay could abort the node's process.
TEST(HostileRelayTest, PacketsHandedOverAnotherWayDoNotMoveTheConnection) {
  const EndpointId stranger = SecretKey::generate().public_key();
  struct Socket {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~Socket() {
      if (fd >= 0) ::close(fd);
    }
  } udp;
  ASSERT_GE(udp.fd, 0);
  struct Case {
    const char* name;
    std::function<void(MiddleWorld&, std::span<const uint8_t>)> hand_over;
  };
  const std::vector<Case> cases = {
      {"through the relay under another key",
       [&](MiddleWorld& w, std::span<const uint8_t> d) { EXPECT_TRUE(w.relay.inject(w.b->id(), stranger, d)); }},
      {"by UDP from another address",
       [&](MiddleWorld& w, std::span<const uint8_t> d) {
         sockaddr_in to{};
         to.sin_family = AF_INET;
         to.sin_port = htons(w.b->udp_port());
         to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         EXPECT_EQ(::sendto(udp.fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                   static_cast<ssize_t>(d.size()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The acceptor's socket takes datagrams; the dialer's does not, so no direct path forms.
    MiddleWorld w(false);
    ASSERT_TRUE(w.a && w.b);
    w.a->test_block_udp(true);
    auto ends = w.connected(100'000);
    ASSERT_TRUE(ends);
    const auto& [ca, cb] = *ends;
    for (uint32_t round = 0; round < 10; ++round) {
      SCOPED_TRACE(round);
      w.relay.hold(w.a->id());
      auto carried = std::async(std::launch::async, [&] {
        return p2p_support::finishes_within(
            20s, {ca, cb}, [&] { p2p_support::echo(ca, cb, p2p_support::pattern(100'000, round)); });
      });
      // The dialer's first packets of the echo reach the relay and go no further.
      const auto held = w.relay.take_held(10s);
      EXPECT_FALSE(held.empty());
      for (const auto& d : held) c.hand_over(w, d);
      ASSERT_TRUE(carried.get()) << "the connection stalled";
    }
    EXPECT_FALSE(ca.close_reason().has_value()) << ca.close_reason()->text();
    EXPECT_FALSE(cb.close_reason().has_value()) << cb.close_reason()->text();
  }
}

// A dialer whose direct path has gone quiet towards it takes its peer's packets from the
// relay as the sign that the peer sends there now, and moves back to the relay. Only packets
// that decrypt count: a relay in the middle that makes up packets for the connection's ids,
// or alters the peer's, cannot move the connection off its direct path.
TEST(HostileRelayTest, MadeUpPacketsDoNotMoveADialerOffItsDirectPath) {
  // Nothing from the acceptor needs an answer while the dialer is deaf, until it writes.
  MiddleWorld w(false, [](EndpointConfig& c) { c.transport.keep_alive = 40s; });
  ASSERT_TRUE(w.a && w.b);
  auto ends = w.connected(1'000);
  ASSERT_TRUE(ends);
  const auto& [ca, cb] = *ends;
  using connection::PathInfo;
  ASSERT_TRUE(p2p_support::wait_kind(ca, PathInfo::Kind::Direct, 10s));
  p2p_support::echo(ca, cb, p2p_support::pattern(64 * 1024, 2));
  ASSERT_TRUE(p2p_support::wait_kind(cb, PathInfo::Kind::Direct, 10s));
  auto [st, in] = p2p_support::carried_stream(ca, cb);
  ASSERT_TRUE(st && in);
  uint8_t byte = 0;

  w.a->test_lose_udp(1);
  std::this_thread::sleep_for(1500ms);  // quiet long enough for a move
  std::size_t made_up = 0;
  for (const auto& d : w.relay.carried(w.b->id(), w.a->id())) {
    if (d.size() < 40 || (d[0] & 0x80)) continue;
    auto altered = d;
    altered.back() ^= 0x01;
    ASSERT_TRUE(w.relay.inject(w.a->id(), w.b->id(), altered));
    ASSERT_TRUE(w.relay.inject(w.a->id(), w.b->id(), short_header({d.data() + 1, 16}, d.size())));
    made_up += 2;
  }
  ASSERT_GT(made_up, 0u);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(p2p_support::selected_kind(ca), PathInfo::Kind::Direct) << "moved by " << made_up << " made-up packets";
  // The acceptor's own packets do move it, and arrive.
  ASSERT_TRUE(in->send.write_all(std::vector<uint8_t>{2}).has_value());
  auto r = st->recv.read_for({&byte, 1}, 10s);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(byte, 2);
  EXPECT_TRUE(p2p_support::wait_kind(ca, PathInfo::Kind::Relay, 10s));
  w.a->test_lose_udp(0);
}

}  // namespace
