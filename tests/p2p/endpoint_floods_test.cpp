// The p2p layer in one process: the handshake budget, and floods of Initials and of
// datagrams against an endpoint.

#include "p2p/endpoint.h"

#include <arpa/inet.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include <asio/post.hpp>

#include "p2p/endpoint_internal.h"
#include "p2p/relay_client.h"
#include "p2p/relay_wire.h"

#include "endpoint_fixture.h"

namespace {

using namespace std::chrono_literals;

// A registered relay client flooding an endpoint with forged Initials under one key: the
// endpoint sets up only a few attempts a second for that key instead of one per packet,
// and a relayed connection of another peer keeps carrying data.
TEST_F(EndpointTest, AFloodOfForgedInitialsFromOneKeySetsUpFewAttempts) {
  auto victim = w.endpoint();
  auto peer = w.endpoint();
  victim.test_block_udp(true);
  peer.test_block_udp(true);
  auto [dialed, accepted] = w.pair(peer, victim);
  const auto before = victim.test_attempts_started();

  auto flooder = relay_client::dial_and_register(w.url, true, SecretKey::generate(), 5s);
  ASSERT_TRUE(flooder.has_value()) << flooder.error();
  // Long-header Initials (version 1) with a fresh 16-byte DCID each and noise for the rest.
  std::vector<uint8_t> pkt(1200);
  std::vector<uint8_t> batch;
  const auto start = std::chrono::steady_clock::now();
  constexpr int kBatches = 400;
  for (int b = 0; b < kBatches; ++b) {
    batch.clear();
    for (int i = 0; i < 50; ++i) {
      randombytes_buf(pkt.data(), pkt.size());
      const uint8_t head[] = {0xc3, 0, 0, 0, 1, 16};
      std::copy(std::begin(head), std::end(head), pkt.begin());
      pkt[22] = 8;  // SCID length
      pkt[31] = 0;  // token length
      const std::size_t rest = pkt.size() - 34;
      pkt[32] = static_cast<uint8_t>(0x40 | (rest >> 8));
      pkt[33] = static_cast<uint8_t>(rest);
      auto f = relay_wire::frame(relay_wire::FrameType::Send, {victim.id().bytes, pkt});
      batch.insert(batch.end(), f.begin(), f.end());
    }
    ASSERT_TRUE((*flooder)->write_all(batch));
  }
  // Another peer's connection still works while the endpoint works through the flood.
  p2p_support::echo(dialed, accepted, p2p_support::pattern(256 * 1024, 3));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  const uint64_t set_up = victim.test_attempts_started() - before;
  EXPECT_LE(set_up, (static_cast<uint64_t>(seconds) + 2) * p2p_internal::kAttemptsPerSourcePerSecond)
      << "of " << kBatches * 50 << " forged Initials in " << seconds << " s";
  (*flooder)->shutdown();
}

// Which attempt a new one displaces from a full handshake budget. Rows: the budget oldest
// first (w: a welcomed sender's attempt, s: a stranger's), keyed from 1, whether the newcomer
// is welcomed, and the key displaced (0: none, the newcomer is dropped).
TEST(HandshakeBudgetTest, StrangersAreDisplacedFirstAndNeverTakeAWelcomedPlace) {
  struct Row {
    const char* budget;
    bool welcomed;
    uint64_t displaced;
  };
  const Row rows[] = {
      {"ssss", false, 1},  // no lane in use: the oldest, as ever
      {"ssss", true, 1},
      {"wwsw", false, 3},  // the oldest stranger, past older welcomed ones
      {"wwsw", true, 3},
      {"swws", false, 1},
      {"wwww", true, 1},   // only welcomed ones wait: the oldest of them, for a welcomed newcomer
      {"wwww", false, 0},  // and none for a stranger
  };
  for (const auto& r : rows) {
    std::map<uint64_t, p2p_internal::PendingAttempt> pending;
    for (std::size_t i = 0; r.budget[i]; ++i) pending[i + 1] = {nullptr, r.budget[i] == 'w'};
    auto got = p2p_internal::handshake_to_displace(pending, r.welcomed);
    EXPECT_EQ(got.value_or(0), r.displaced) << r.budget << (r.welcomed ? " + welcomed" : " + stranger");
  }
}

// Holds both threads of a runtime made with two in handlers of their own, so that what
// comes in for its endpoints waits for them, until release() (or the end of its scope).
class HeldRuntime {
 public:
  explicit HeldRuntime(Runtime& rt) {
    // One at a time: a runtime wakes no second thread for work queued behind the first's.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (int i = 1; i <= 2; ++i) {
      asio::post(rt.io(), [held = held_, released = released_] {
        ++*held;
        released.wait();
      });
      while (*held_ < i && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    }
  }
  ~HeldRuntime() { release(); }
  HeldRuntime(const HeldRuntime&) = delete;
  HeldRuntime& operator=(const HeldRuntime&) = delete;
  bool held() const { return *held_ == 2; }
  void release() {
    if (!done_) release_.set_value();
    done_ = true;
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::shared_ptr<std::atomic<int>> held_ = std::make_shared<std::atomic<int>>(0);
  bool done_ = false;
};

// Replayed Initials that queue up while the target's runtime cannot run (a starved process)
// and then churn through the handshake budget all at once: each attempt a newer one
// displaces is freed then, not when the runtime gets round to the cancelled timers queued
// behind the rest of the flood or the relay batch in hand is done, so the connection objects
// alive at once stay at the budget rather than growing with the flood. The target welcomes
// every sender: strangers' Initials that waited this long would be dropped unset.
TEST_F(EndpointTest, AttemptsDisplacedWhileTheRuntimeIsBehindAreFreedAtOnce) {
  constexpr std::size_t kFlood = 1024;  // 40 keys, 26 each: under the per-source rate
  auto rt = Runtime::create("quarn-test-starved", 2);
  ASSERT_TRUE(rt.has_value()) << rt.error();
  EndpointConfig cfg;
  cfg.home_relay = w.url;
  cfg.insecure_relay = true;
  cfg.welcomed = [](const EndpointId&) { return true; };
  auto target = Endpoint::bind(*rt, cfg);
  ASSERT_TRUE(target.has_value()) << target.error();
  ASSERT_TRUE(target->wait_online(10s));
  target->test_block_udp(true);
  p2p_support::InitialFlood flood(w, kFlood, 40);

  // What the relay link reads waits for the runtime.
  HeldRuntime hold(**rt);
  ASSERT_TRUE(hold.held()) << "runtime threads held";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  const uint64_t before = target->test_attempts_started();
  flood.send(target->id(), kFlood);
  // Each waits as its sender's key and an Initial of at least 1200 bytes.
  constexpr std::size_t kFloodBytes = kFlood * (32 + 1200);
  while (target->test_relay_bytes_waiting() < kFloodBytes && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(target->test_relay_bytes_waiting(), kFloodBytes) << "the flood did not reach the target's relay link";
  hold.release();
  while (target->test_attempts_started() - before < kFlood && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(target->test_attempts_started() - before, kFlood) << "attempts set up";
  EXPECT_LE(target->test_conns_alive_peak(), p2p_internal::kMaxHandshakes + 8) << "connections alive at once";
  target->close();
}

// Strangers' Initials that waited long for a runtime that could not run (a starved process
// with a flood queued ahead) are dropped before anything is set up for them, relayed or by
// UDP, while a welcomed sender's dial queued behind them still starts and connects. Once the
// runtime keeps up, strangers' attempts start again either way.
TEST_F(EndpointTest, StrangersInitialsThatWaitedLongStartNothingWhileAWelcomedDialGetsIn) {
  constexpr std::size_t kRelayed = 256;  // from 40 keys: under the per-source rate
  constexpr std::size_t kDirect = 256;   // from 32 addresses
  constexpr uint32_t kAddrs = 32;
  const auto welcomed_key = SecretKey::generate();
  auto rt = Runtime::create("quarn-test-starved", 2);
  ASSERT_TRUE(rt.has_value()) << rt.error();
  EndpointConfig cfg;
  cfg.home_relay = w.url;
  cfg.insecure_relay = true;
  cfg.welcomed = [id = welcomed_key.public_key()](const EndpointId& sender) { return sender == id; };
  auto target = Endpoint::bind(*rt, cfg);
  ASSERT_TRUE(target.has_value()) << target.error();
  ASSERT_TRUE(target->wait_online(10s));
  p2p_support::InitialFlood flood(w, kRelayed + kDirect + 1, 40);
  const auto& initials = flood.initials();
  ASSERT_EQ(initials.size(), kRelayed + kDirect + 1);
  // On a runtime of its own, which is held once its Initial is out: it resends nothing.
  auto dialer_rt = Runtime::create("quarn-test-dialer", 2);
  ASSERT_TRUE(dialer_rt.has_value()) << dialer_rt.error();
  EndpointConfig dialer_cfg;
  dialer_cfg.secret = welcomed_key;
  dialer_cfg.home_relay = w.url;
  dialer_cfg.insecure_relay = true;
  auto dialer = Endpoint::bind(*dialer_rt, dialer_cfg);
  ASSERT_TRUE(dialer.has_value()) << dialer.error();
  ASSERT_TRUE(dialer->wait_online(10s));
  dialer->test_block_udp(true);
  struct Fds {
    std::vector<int> v;
    ~Fds() {
      for (int fd : v) ::close(fd);
    }
  } senders;
  auto& fds = senders.v;
  for (uint32_t i = 0; i <= kAddrs; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f020000u + i);  // 127.2.0.0 and on; the last one sends later
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      fds.push_back(fd);
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  ASSERT_EQ(fds.size(), kAddrs + 1) << "loopback senders";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(target->udp_port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto send_direct = [&](int fd, const std::vector<uint8_t>& pkt) {
    (void)::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };

  HeldRuntime hold(**rt);
  ASSERT_TRUE(hold.held()) << "runtime threads held";
  const uint64_t before = target->test_attempts_started();
  flood.send(target->id(), kRelayed);
  for (std::size_t i = 0; i < kDirect; ++i) send_direct(fds[i % kAddrs], initials[kRelayed + i]);
  auto dialed = std::make_shared<std::promise<std::expected<Connection, endpoint::ConnectError>>>();
  auto result = dialed->get_future();
  dialer->async_connect(target->id(), w.url, endpoint::kAlpn, [dialed](auto r) { dialed->set_value(std::move(r)); });
  // Each waits as its sender's key and an Initial of at least 1200 bytes; the dial's too.
  constexpr std::size_t kQueuedBytes = (kRelayed + 1) * (32 + 1200);
  for (auto end = std::chrono::steady_clock::now() + 30s;
       target->test_relay_bytes_waiting() < kQueuedBytes && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(target->test_relay_bytes_waiting(), kQueuedBytes) << "the flood and the dial did not reach the relay link";
  HeldRuntime hold_dialer(**dialer_rt);
  ASSERT_TRUE(hold_dialer.held()) << "dialer's runtime threads held";
  // What is queued now grows older than the runtime takes new attempts.
  std::this_thread::sleep_for(std::chrono::nanoseconds(p2p_internal::kStaleAttemptNs) + 500ms);
  hold.release();
  for (auto end = std::chrono::steady_clock::now() + 20s;
       target->test_relay_bytes_waiting() > 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(5ms);
  }
  // A pass of the target's strand: every batch the link had queued for it has been handled.
  (void)target->test_retired_ids();
  // Set up from the queued Initial, not from one the dialer resends later.
  EXPECT_EQ(target->test_attempts_started() - before, 1u) << "attempts set up from what was queued";
  hold_dialer.release();

  // Bounded by the dialer's handshake limit (15 s).
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "the dial did not end";
  auto conn = result.get();
  ASSERT_TRUE(conn.has_value()) << conn.error().text;
  // A stranger's new Initial by UDP, behind the old ones on the socket.
  send_direct(fds[kAddrs], initials[kRelayed + kDirect]);
  for (auto end = std::chrono::steady_clock::now() + 20s;
       target->test_attempts_started() - before < 2 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(target->test_attempts_started() - before, 2u) << "attempts set up: the welcomed dial's and the new Initial's";
  auto stranger = w.endpoint();
  stranger.test_block_udp(true);
  auto c = stranger.connect(target->id(), w.url, endpoint::kAlpn, 30s);
  EXPECT_TRUE(c.has_value()) << "a stranger's dial once the runtime keeps up: " << c.error().text;
  conn->close(0, "done");
  if (c) c->close(0, "done");
  dialer->close();
  target->close();
}

// Replayed Initials on the UDP socket from a thousand loopback addresses, faster than the
// endpoint sets attempts up, keep the socket full: a welcomed peer's dials through the relay
// still connect, as the strand takes the relay's packets between its reads of the socket.
TEST_F(EndpointTest, AUdpFloodFromManyAddressesLeavesTheRelayLaneOpen) {
  const auto welcomed_key = SecretKey::generate();
  auto victim = w.endpoint(SecretKey::generate(), {}, [&](EndpointConfig& c) {
    c.welcomed = [id = welcomed_key.public_key()](const EndpointId& sender) { return sender == id; };
  });
  p2p_support::InitialFlood flood(w, 512, 0);
  const auto& initials = flood.initials();
  ASSERT_FALSE(initials.empty());
  std::vector<int> fds;
  for (uint32_t i = 0; i < 1000; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f010000u + i);  // 127.1.0.0 and on
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      fds.push_back(fd);
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  ASSERT_EQ(fds.size(), 1000u) << "loopback senders";
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(victim.udp_port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (std::size_t k = 0; !stop;) {
      for (int fd : fds) {
        const auto& pkt = initials[k++ % initials.size()];
        (void)::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  // Reached: set up as attempts, or, on a machine too slow to keep up, dropped as stale.
  auto reached = [&] { return victim.test_attempts_started() + victim.test_stale_attempts(); };
  const uint64_t before = reached();
  for (auto end = std::chrono::steady_clock::now() + 20s;
       reached() - before < 1000 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(reached() - before, 1000u) << "the flood did not reach the endpoint";
  auto dialer = w.endpoint(welcomed_key);
  dialer.test_block_udp(true);
  for (int i = 0; i < 3; ++i) {
    // Bounded by the handshake limit (15 s).
    auto c = dialer.connect(victim.id(), w.url, endpoint::kAlpn, 30s);
    EXPECT_TRUE(c.has_value()) << "dial " << i << ": " << c.error().text;
    if (c) c->close(0, "done");
  }
  stop = true;
  sender.join();
  for (int fd : fds) ::close(fd);
}

// A welcomed sender's handshake, held up while strangers' replayed Initials fill the
// handshake budget and churn through all of it again, is not displaced: it completes once its
// replies pass, and its resent Initial starts no second attempt. A stranger's is displaced.
TEST_F(EndpointTest, AWelcomedHandshakeOutlastsAStrangersFloodThroughTheBudget) {
  const auto welcomed_key = SecretKey::generate();
  auto victim = w.endpoint(SecretKey::generate(), {}, [&](EndpointConfig& c) {
    c.welcomed = [id = welcomed_key.public_key()](const EndpointId& sender) { return sender == id; };
  });
  victim.test_block_udp(true);
  const uint64_t kFlood = 2 * p2p_internal::kMaxHandshakes;

  auto welcomed = p2p_support::dial_through_flood(w, victim, welcomed_key);
  ASSERT_TRUE(welcomed.result) << welcomed.result.error().text;
  EXPECT_EQ(welcomed.attempts, kFlood + 1);
  std::optional<endpoint::Incoming> in;
  do {
    in = victim.accept();  // past attempts of the flood that timed out meanwhile
  } while (in && !*in);
  ASSERT_TRUE(in) << "endpoint closed";
  EXPECT_EQ((**in).remote_id(), welcomed_key.public_key());

  auto stranger = p2p_support::dial_through_flood(w, victim, SecretKey::generate());
  EXPECT_FALSE(stranger.result.has_value() && stranger.attempts == kFlood + 1) << "a stranger's attempt outlasted the flood";
}

}  // namespace

// Strangers that finish real handshakes from fresh keys and are refused by the admission
// hook leave the handshake budget at once; while their closes are answered (three PTOs, far
// longer on a slow path) they are held to a cap, the oldest retired first, rather than piling
// up with the flood's rate. Each still learns why it was refused.
TEST_F(EndpointTest, RefusedStrangersClosingAreHeldToACap) {
  constexpr std::size_t kDialers = 8;
  constexpr std::size_t kDials = 3 * p2p_internal::kMaxRefusedClosing;
  auto target = w.endpoint(SecretKey::generate(), [](const EndpointId&) -> std::optional<endpoint::Refusal> {
    return endpoint::Refusal{403, "not in allowlist"};
  });
  target.test_block_udp(true);
  // Stands in for a slow path (or a flooder that delays its acknowledgements).
  target.test_hold_closing(120s);
  std::vector<Endpoint> dialers;
  for (std::size_t i = 0; i < kDialers; ++i) {
    dialers.push_back(w.endpoint());
    dialers.back().test_block_udp(true);
  }
  std::atomic<std::size_t> refused{0};
  std::vector<std::thread> threads;
  for (auto& d : dialers) {
    threads.emplace_back([&] {
      for (std::size_t i = 0; i < kDials / kDialers; ++i) {
        // Bounded by the handshake limit (15 s).
        auto c = d.connect(target.id(), w.url, endpoint::kAlpn, 30s);
        if (!c && c.error().close && c.error().close->code == 403 &&
            c.error().text.find("not in allowlist") != std::string::npos) {
          ++refused;
        } else {
          ADD_FAILURE() << "dial: " << (c ? std::string("admitted") : c.error().text);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused, kDials);
  // The cap, and the dials in their handshake beside it.
  EXPECT_LE(target.test_conns_alive_peak(), p2p_internal::kMaxRefusedClosing + 2 * kDialers)
      << "connections alive at once";
  target.close();
}
