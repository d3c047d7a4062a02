// Streams whose peer stops reading while a writer waits on a full send buffer, on a relayed
// path long enough that the whole buffer is in flight, with loss just before the stop; and
// streams ended on this side while another thread waits on the same half.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/endpoint.h"
#include "p2p/p2p_support.h"
#include "p2p/relay_wire.h"
#include "p2p/stub_relay_listener.h"

namespace {

using namespace std::chrono_literals;
using relay_wire::FrameType;
using Clock = std::chrono::steady_clock;
using Key = std::array<uint8_t, 32>;

// A loopback relay whose links deliver every datagram `delay` after it came in (a long
// path), and which the test steers: datagrams toward one key can be dropped, and those
// toward another held back and then delivered together.
class PathRelay {
 public:
  explicit PathRelay(std::chrono::milliseconds delay)
      : delay_(delay), listener_([this](int fd) {
          std::lock_guard lock(mu_);
          if (stop_) return false;
          auto link = std::make_shared<Link>();
          link->fd = fd;
          links_.push_back(link);
          threads_.emplace_back([this, link] { serve(link); });
          return true;
        }) {}
  ~PathRelay() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      for (auto& l : links_) ::shutdown(l->fd, SHUT_RDWR);
      cv_.notify_all();
    }
    listener_.stop();
    for (auto& t : threads_) t.join();
    for (auto& l : links_) {
      if (l->session) gnutls_deinit(l->session);
      ::close(l->fd);
    }
  }
  const RelayUrl& url() const { return listener_.url(); }

  // Datagrams toward `dst` are dropped while set.
  void drop_toward(std::optional<EndpointId> dst) {
    std::lock_guard lock(mu_);
    drop_ = dst ? std::optional<Key>(dst->bytes) : std::nullopt;
  }
  // Datagrams toward `dst` are held back from now on.
  void hold_toward(const EndpointId& dst) {
    std::lock_guard lock(mu_);
    hold_ = dst.bytes;
  }
  // Everything held back goes out at once, in the order it came.
  void release() {
    std::lock_guard lock(mu_);
    if (!hold_) return;
    if (auto it = by_key_.find(*hold_); it != by_key_.end()) {
      for (auto& f : held_) it->second->out.push_back({Clock::now(), std::move(f)});
    }
    held_.clear();
    hold_.reset();
    cv_.notify_all();
  }

 private:
  struct Out {
    Clock::time_point due;
    std::vector<uint8_t> frame;
  };
  struct Link {
    int fd = -1;
    gnutls_session_t session = nullptr;
    std::deque<Out> out;  // guarded by the relay's mu_
    bool ended = false;   // guarded by the relay's mu_
  };

  static bool read_frame(gnutls_session_t s, FrameType& type, std::vector<uint8_t>& payload) {
    uint8_t h[4];
    if (!support::tls_read_exact(s, h, 4)) return false;
    type = static_cast<FrameType>(h[0]);
    payload.resize(relay_wire::header_len(h));
    return support::tls_read_exact(s, payload.data(), payload.size());
  }

  // Upgrade, HELLO, AUTH (its key taken on trust), AUTH_OK; then routes the link's frames.
  void serve(const std::shared_ptr<Link>& link) {
    gnutls_session_t s;
    // Sends fail with EPIPE, not SIGPIPE: the destructor shuts links down while a batch may
    // still be going out.
    gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NO_SIGNAL);
    gnutls_set_default_priority(s);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, listener_.credentials());
    gnutls_transport_set_int(s, link->fd);
    {
      std::lock_guard lock(mu_);
      link->session = s;
    }
    int rc;
    do {
      rc = gnutls_handshake(s);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    if (rc < 0) return;
    std::string head;
    uint8_t c;
    while (!head.ends_with("\r\n\r\n")) {
      if (!support::tls_read_exact(s, &c, 1)) return;
      head.push_back(static_cast<char>(c));
    }
    std::array<uint8_t, 32> challenge{};
    FrameType type;
    std::vector<uint8_t> payload;
    const std::string_view answer = relay_wire::kUpgradeAnswer;
    if (!support::tls_send_all(s, {reinterpret_cast<const uint8_t*>(answer.data()), answer.size()}) ||
        !support::tls_send_all(s, relay_wire::frame(FrameType::Hello, {challenge})) || !read_frame(s, type, payload) ||
        type != FrameType::Auth || payload.size() < 32) {
      return;
    }
    Key key;
    std::memcpy(key.data(), payload.data(), 32);
    if (!support::tls_send_all(s, relay_wire::frame(FrameType::AuthOk, {}))) return;
    std::thread writer([this, link, s] { write_loop(link, s); });
    {
      std::lock_guard lock(mu_);
      by_key_[key] = link;
    }
    while (read_frame(s, type, payload)) {
      if (type == FrameType::Ping) {
        std::lock_guard lock(mu_);
        link->out.push_back({Clock::now(), relay_wire::frame(FrameType::Pong, {payload})});
        cv_.notify_all();
        continue;
      }
      if (type != FrameType::Send || payload.size() <= 32) continue;
      Key dst;
      std::memcpy(dst.data(), payload.data(), 32);
      std::span<const uint8_t> datagram(payload.data() + 32, payload.size() - 32);
      auto f = relay_wire::frame(FrameType::Recv, {key, datagram});
      std::lock_guard lock(mu_);
      if (drop_ == dst) continue;
      if (hold_ == dst) {
        held_.push_back(std::move(f));
        continue;
      }
      auto it = by_key_.find(dst);
      if (it == by_key_.end()) continue;
      it->second->out.push_back({Clock::now() + delay_, std::move(f)});
      cv_.notify_all();
    }
    {
      std::lock_guard lock(mu_);
      link->ended = true;
      cv_.notify_all();
    }
    writer.join();
  }

  // Sends what is due, all of it in one go.
  void write_loop(const std::shared_ptr<Link>& link, gnutls_session_t s) {
    std::vector<uint8_t> batch;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        for (;;) {
          if (stop_ || link->ended) return;
          if (!link->out.empty() && link->out.front().due <= Clock::now()) break;
          if (link->out.empty()) {
            cv_.wait(lock);
          } else {
            cv_.wait_until(lock, link->out.front().due);
          }
        }
        batch.clear();
        const auto now = Clock::now();
        while (!link->out.empty() && link->out.front().due <= now) {
          auto& f = link->out.front().frame;
          batch.insert(batch.end(), f.begin(), f.end());
          link->out.pop_front();
        }
      }
      if (!support::tls_send_all(s, batch)) return;
    }
  }

  const std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;                              // guarded by mu_
  std::vector<std::shared_ptr<Link>> links_;       // guarded by mu_
  std::vector<std::thread> threads_;               // guarded by mu_
  std::map<Key, std::shared_ptr<Link>> by_key_;    // guarded by mu_
  std::optional<Key> drop_;                        // guarded by mu_
  std::optional<Key> hold_;                        // guarded by mu_
  std::vector<std::vector<uint8_t>> held_;         // guarded by mu_
  // Last: its accept loop uses the members above.
  support::StubRelayListener listener_;
};

// A writer waits on a full send buffer that ngtcp2 has wholly sent, on a 200 ms relayed
// path. Some of it is lost; the peer's acknowledgements that show the loss come together
// with its STOP_SENDING, so ngtcp2 drops the retransmissions it had just queued and the
// buffer never empties. The writer still hears of the stop, while the peer keeps its own
// sending half open (which alone would never end the stream). Two rounds on one
// connection: the congestion window can be below the buffer at the moment of the loss,
// and then the stop reaches the writer another way.
TEST(StreamStopTest, WriterOnAFullBufferHearsOfAStopThatFollowsLoss) {
  constexpr auto kDelay = 100ms;  // each way
  p2p_support::World w;
  PathRelay relay(kDelay);
  auto on_relay = [&](EndpointConfig& c) {
    c.home_relay = relay.url();
    // The send buffer, not the receive window, limits the writer from the start.
    c.transport.stream_receive_window = 16 * 1024 * 1024;
  };
  auto a = w.endpoint(SecretKey::generate(), {}, on_relay);
  auto b = w.endpoint(SecretKey::generate(), {}, on_relay);
  a.test_block_udp(true);
  b.test_block_udp(true);
  auto ca = a.connect(b.id(), relay.url());
  ASSERT_TRUE(ca.has_value()) << ca.error().text;
  auto incoming = b.accept();
  ASSERT_TRUE(incoming && incoming->has_value());
  const Connection cb = **incoming;

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto s = ca->open_bi();
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->send.write_all(std::vector<uint8_t>{1}).has_value());
    auto in = cb.accept_bi();
    ASSERT_TRUE(in.has_value());

    std::optional<IoError> failure;
    std::thread writer([&] {
      // Each write waits for this much room, which acknowledgements up to the lost bytes
      // cannot give.
      std::vector<uint8_t> chunk(256 * 1024, 0x5a);
      for (;;) {
        auto r = s->send.write_some(chunk);
        if (!r) {
          failure = r.error();
          return;
        }
      }
    });
    // Long enough for the congestion window to open past the send buffer.
    std::vector<uint8_t> buf(256 * 1024);
    const auto warm = Clock::now() + (round == 0 ? 3s : 1s);
    while (Clock::now() < warm) {
      if (!in->recv.read_some(buf)) break;
    }

    // Loss toward b; b's answers from before the loss still reach a, which fills its
    // buffer again up to the lost bytes and sends it all. b's answers after it are held.
    const auto t0 = Clock::now();
    relay.drop_toward(b.id());
    std::this_thread::sleep_for(50ms);
    relay.drop_toward(std::nullopt);
    std::this_thread::sleep_until(t0 + kDelay + 40ms);
    relay.hold_toward(a.id());
    while (Clock::now() < t0 + 3 * kDelay + 40ms) (void)in->recv.read_for(buf, 5ms);
    { auto stopped = std::move(in->recv); }  // STOP_SENDING(0); b's send half stays open
    std::this_thread::sleep_until(t0 + 3 * kDelay + 50ms);
    // a gets the acknowledgements showing the loss and the stop in one go.
    relay.release();

    const bool in_time = p2p_support::finishes_within(10s, {*ca, cb}, [&] { writer.join(); });
    EXPECT_TRUE(in_time) << "the writer waited for good";
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, io_error::Kind::BrokenPipe);
    EXPECT_EQ(failure->message, "stopped by peer");
    if (!in_time) break;  // the connection is gone
  }
}

// What a wait on one half ended with.
std::string ended_with(const io_error::Result<std::size_t>& r) {
  if (r) return "ok";
  return (r.error().kind == io_error::Kind::BrokenPipe ? "broken pipe: " : "other: ") + r.error().message;
}

// Writes until a write fails; what it failed with.
std::string write_until_failure(SendStream& send) {
  std::vector<uint8_t> chunk(64 * 1024, 0x5a);
  for (;;) {
    auto r = send.write_some(chunk);
    if (!r) return ended_with(r);
  }
}

// The same through the asynchronous face.
std::string async_write_until_failure(SendStream& send) {
  std::vector<uint8_t> chunk(64 * 1024, 0x5a);
  for (;;) {
    std::promise<io_error::Result<std::size_t>> done;
    send.async_write(chunk, [&done](io_error::Result<std::size_t> r) { done.set_value(std::move(r)); });
    auto r = done.get_future().get();
    if (!r) return ended_with(r);
  }
}

// One way a thread waits on a half, and the call on this side that must end that wait.
struct LocalEnd {
  const char* name;
  std::function<std::string(BiStream&)> wait;
  std::function<void(BiStream&)> end;
  const char* outcome;
  // Done on the test's thread before the wait starts, so the call cannot come before it.
  std::function<bool(BiStream&)> prepare = nullptr;
};

// The peer never hears of the stop or reset (everything toward it is dropped), so only
// the call itself can wake the waiting thread; the peer alone would end the wait only at
// its idle timeout.
TEST(StreamStopTest, AStopOrResetHereWakesTheThreadWaitingOnThatHalf) {
  const std::vector<LocalEnd> ends = {
      {"read_some, stop",
       [](BiStream& s) {
         uint8_t buf[64];
         return ended_with(s.recv.read_some(buf));
       },
       [](BiStream& s) { s.recv.stop(3); }, "broken pipe: closed stream"},
      {"read_for, stop",
       [](BiStream& s) {
         uint8_t buf[64];
         return ended_with(s.recv.read_for(buf, 60s));
       },
       [](BiStream& s) { s.recv.stop(3); }, "broken pipe: closed stream"},
      {"read_or, stop",
       [](BiStream& s) {
         uint8_t buf[64];
         Notify never;
         return ended_with(s.recv.read_or(buf, never));
       },
       [](BiStream& s) { s.recv.stop(3); }, "broken pipe: closed stream"},
      {"async_read, stop",
       [](BiStream& s) {
         auto buf = std::make_shared<std::array<uint8_t, 64>>();
         std::promise<io_error::Result<std::size_t>> done;
         s.recv.async_read(*buf, [&done, buf](io_error::Result<std::size_t> r) { done.set_value(std::move(r)); });
         return ended_with(done.get_future().get());
       },
       [](BiStream& s) { s.recv.stop(3); }, "broken pipe: closed stream"},
      {"write_some on a full buffer, reset", [](BiStream& s) { return write_until_failure(s.send); },
       [](BiStream& s) { s.send.reset(3); }, "broken pipe: closed stream"},
      {"async_write on a full buffer, reset", [](BiStream& s) { return async_write_until_failure(s.send); },
       [](BiStream& s) { s.send.reset(3); }, "broken pipe: closed stream"},
      {"write_some on a full buffer, finish", [](BiStream& s) { return write_until_failure(s.send); },
       [](BiStream& s) { (void)s.send.finish(); }, "broken pipe: closed stream"},
      {"wait_acked, reset",
       [](BiStream& s) -> std::string { return s.send.wait_acked(60s) ? "acked" : "not acked"; },
       [](BiStream& s) { s.send.reset(3); }, "not acked",
       [](BiStream& s) { return s.send.write_all(std::vector<uint8_t>{1}).has_value() && s.send.finish().has_value(); }},
  };
  p2p_support::World w;
  PathRelay relay(0ms);
  auto on_relay = [&](EndpointConfig& c) { c.home_relay = relay.url(); };
  for (const auto& row : ends) {
    SCOPED_TRACE(row.name);
    auto a = w.endpoint(SecretKey::generate(), {}, on_relay);
    auto b = w.endpoint(SecretKey::generate(), {}, on_relay);
    a.test_block_udp(true);
    b.test_block_udp(true);
    auto ca = a.connect(b.id(), relay.url());
    ASSERT_TRUE(ca.has_value()) << ca.error().text;
    auto incoming = b.accept();
    ASSERT_TRUE(incoming && incoming->has_value());
    const Connection cb = **incoming;
    auto s = ca->open_bi();
    ASSERT_TRUE(s.has_value());
    relay.drop_toward(b.id());

    if (row.prepare) {
      ASSERT_TRUE(row.prepare(*s));
    }
    std::string outcome;
    std::thread waiter([&] { outcome = row.wait(*s); });
    // Time to get into the wait (a write fills the 4 MiB buffer first); one that has not
    // yet waited when the call comes fails at once all the same.
    std::this_thread::sleep_for(200ms);
    row.end(*s);
    const bool in_time = p2p_support::finishes_within(10s, {*ca, cb}, [&] { waiter.join(); });
    EXPECT_TRUE(in_time) << "the waiting thread was not woken";
    EXPECT_EQ(outcome, row.outcome);
  }
}

}  // namespace
