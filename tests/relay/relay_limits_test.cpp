// quarn-relay's server on loopback under short limits: links in time and per source,
// registration slots, stalled receivers and held senders.

#include "relay/relay_server.h"
#include "relay/relay_link.h"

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

// The next frame on link within 5 s is a RECV from `from` carrying 100 bytes of tag.
::testing::AssertionResult recv_within(TlsLink& link, const EndpointId& from, uint8_t tag) {
  link.set_deadline(std::chrono::steady_clock::now() + 5s);
  for (;;) {
    auto f = link.read_frame();
    if (!f) return ::testing::AssertionFailure() << "datagram " << int(tag) << " not received: " << f.error();
    if (f->type != FrameType::Recv) continue;
    std::vector<uint8_t> src(f->payload.begin(), f->payload.begin() + 32);
    std::vector<uint8_t> d(f->payload.begin() + 32, f->payload.end());
    if (src != std::vector<uint8_t>(from.bytes.begin(), from.bytes.end()) || d != std::vector<uint8_t>(100, tag)) {
      return ::testing::AssertionFailure() << "datagram " << int(tag) << " came in as another";
    }
    return ::testing::AssertionSuccess();
  }
}

// A node holding two links of its key here (endpoints bound for two spellings of this
// relay): each peer is answered on the link that last sent to it, so both links' relayed
// connections go on; a peer neither spoke to reaches the newest.
TEST_F(RelayLimitsTest, EachPeerIsAnsweredOnTheLinkThatSpokeToItLast) {
  start([](relay_server::Config& cfg) { cfg.silence_limit = 20s; });
  auto node = SecretKey::generate();
  std::vector<std::unique_ptr<TlsLink>> mine;  // oldest first
  for (int i = 0; i < 2; ++i) {
    auto l = relay_client::dial_and_register(url_, true, node, 5s);
    ASSERT_TRUE(l.has_value()) << l.error();
    mine.push_back(std::move(*l));
  }
  std::vector<SecretKey> peer_keys;
  std::vector<std::unique_ptr<TlsLink>> peers;
  for (int i = 0; i < 3; ++i) {
    peer_keys.push_back(SecretKey::generate());
    auto l = relay_client::dial_and_register(url_, true, peer_keys.back(), 5s);
    ASSERT_TRUE(l.has_value()) << l.error();
    peers.push_back(std::move(*l));
  }
  uint8_t tag = 0;
  auto send = [&](TlsLink& from, const SecretKey& to) {
    std::vector<uint8_t> d(100, ++tag);
    return from.write_all(relay_wire::frame(FrameType::Send, {to.public_key().bytes, d})).has_value();
  };
  // The older link speaks to peer 0, the newer to peer 1 (each arrives from the node).
  ASSERT_TRUE(send(*mine[0], peer_keys[0]));
  ASSERT_TRUE(recv_within(*peers[0], node.public_key(), tag));
  ASSERT_TRUE(send(*mine[1], peer_keys[1]));
  ASSERT_TRUE(recv_within(*peers[1], node.public_key(), tag));

  struct Case {
    int peer;
    int sender_first;  // a link of the node that speaks to the peer first, or -1
    int answered_on;
  };
  const Case cases[] = {{0, -1, 0}, {1, -1, 1}, {2, -1, 1}, {0, 1, 1}, {0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "peer " << c.peer << " after link " << c.sender_first);
    if (c.sender_first >= 0) {
      ASSERT_TRUE(send(*mine[c.sender_first], peer_keys[c.peer]));
      ASSERT_TRUE(recv_within(*peers[c.peer], node.public_key(), tag));
    }
    ASSERT_TRUE(send(*peers[c.peer], node));
    EXPECT_TRUE(recv_within(*mine[c.answered_on], peer_keys[c.peer].public_key(), tag));
  }
  for (auto& l : mine) EXPECT_FALSE(l->frame_ready());
  // Older: peer 0; newer: peers 1 and 0. Once the newer leaves, nothing noted is kept and
  // every peer reaches the older.
  EXPECT_EQ(relay_->stats().noted_peers, 3u);
  mine[1]->shutdown();
  mine[1].reset();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (relay_->stats().links > 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(relay_->stats().links, 4u);
  EXPECT_EQ(relay_->stats().noted_peers, 0u);
  for (int p = 0; p < 3; ++p) {
    ASSERT_TRUE(send(*peers[p], node));
    EXPECT_TRUE(recv_within(*mine[0], peer_keys[p].public_key(), tag));
  }
}

// A link of a key with several links sending to ever more peers: what it notes stays
// within its share, and all of it goes with the link.
TEST_F(RelayLimitsTest, PeersNotedByALinkStayBoundedAndGoWithIt) {
  start([](relay_server::Config& cfg) {
    cfg.silence_limit = 60s;
    cfg.max_links_per_source = 2048;
  });
  auto node = SecretKey::generate();
  std::vector<std::unique_ptr<TlsLink>> mine;
  for (int i = 0; i < 2; ++i) {
    auto l = relay_client::dial_and_register(url_, true, node, 5s);
    ASSERT_TRUE(l.has_value()) << l.error();
    mine.push_back(std::move(*l));
  }
  // More peers than a link notes.
  constexpr std::size_t kPeers = relay_link::Link::kMaxRecentPeers + 76;
  std::vector<std::unique_ptr<TlsLink>> peers;
  std::vector<EndpointId> peer_ids;
  for (std::size_t i = 0; i < kPeers; ++i) {
    auto key = SecretKey::generate();
    auto l = relay_client::dial_and_register(url_, true, key, 5s);
    ASSERT_TRUE(l.has_value()) << i << ": " << l.error();
    peers.push_back(std::move(*l));
    peer_ids.push_back(key.public_key());
  }
  const uint64_t routed_before = relay_->stats().routed;
  std::vector<uint8_t> all;
  for (const auto& id : peer_ids) {
    auto f = relay_wire::frame(FrameType::Send, {id.bytes, std::vector<uint8_t>(40, 7)});
    all.insert(all.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(mine[0]->write_all(all).has_value());
  auto within_10s = [](auto done) {
    for (auto end = std::chrono::steady_clock::now() + 10s; !done(); std::this_thread::sleep_for(10ms)) {
      if (std::chrono::steady_clock::now() > end) return false;
    }
    return true;
  };
  ASSERT_TRUE(within_10s([&] { return relay_->stats().routed >= routed_before + kPeers; }));
  // The list started again past its bound: the last 76 are noted.
  EXPECT_EQ(relay_->stats().noted_peers, 76u);
  mine[0]->shutdown();
  mine[0].reset();
  ASSERT_TRUE(within_10s([&] { return relay_->stats().links == kPeers + 1; }));
  EXPECT_EQ(relay_->stats().noted_peers, 0u);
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

}  // namespace
