// Connection-level receive credit: every byte a stream received goes back to the
// connection's window however the stream ends, so a connection carries any number of
// streams without running dry.

#include "p2p/quic_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "p2p/p2p_support.h"

namespace {

using namespace std::chrono_literals;
using p2p_support::World;

// Small windows on the receiving side, and streams smaller than one credit step (a
// quarter of the stream window): a stream ending that kept its bytes runs the connection
// dry within a batch.
constexpr uint64_t kSmallWindow = 256 * 1024;
constexpr uint64_t kSmallStreamWindow = 64 * 1024;
constexpr std::size_t kShort = 12'000;
constexpr int kBatch = static_cast<int>(4 * kSmallWindow / kShort);

// Counts events one thread waits for in order.
class Tally {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool wait_above(int i) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return n_ > i; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

class StreamCreditTest : public ::testing::Test {
 protected:
  // The receiving side's window settles back to `full` (credit goes back on the strand).
  static testing::AssertionResult window_returns(const Connection& c, uint64_t full) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (c.receive_window() != full && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    if (c.receive_window() == full) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "window " << c.receive_window() << " of " << full;
  }

  // Runs `body` on a thread and fails the test when it does not finish in time; the
  // connections are closed then, so nothing stays blocked.
  static void within(std::chrono::seconds limit, const std::vector<Connection>& conns, std::function<void()> body) {
    if (!p2p_support::finishes_within(limit, conns, std::move(body))) {
      ADD_FAILURE() << "streams stalled: the connection ran out of credit";
    }
  }

  World w;
};

// One way a stream's receive side ends, seen from the receiver.
struct Ending {
  const char* name;
  std::size_t size;  // bytes the sender writes
  enum class Send { Finish, FinishAcked, Reset } send;  // FinishAcked: the receiver acts once FIN is in
  std::function<void(BiStream&)> receive;
};

void read_to_end(BiStream& s) {
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    auto r = s.recv.read_some(buf);
    if (!r || *r == 0) return;
  }
}

void read_one(BiStream& s) {
  uint8_t one;
  ASSERT_TRUE(s.recv.read_some({&one, 1}).has_value());
}

TEST_F(StreamCreditTest, EveryWayAStreamEndsGivesItsBytesBack) {
  using Send = Ending::Send;
  const std::vector<Ending> endings = {
      {"read to FIN", kShort, Send::Finish, read_to_end},
      {"read exactly, half dropped before FIN is read", kShort, Send::Finish,
       [](BiStream& s) {
         std::vector<uint8_t> buf(kShort);
         ASSERT_TRUE(s.recv.read_exact(buf).has_value());
       }},
      {"read exactly after FIN came, half dropped", kShort, Send::FinishAcked,
       [](BiStream& s) {
         std::vector<uint8_t> buf(kShort);
         ASSERT_TRUE(s.recv.read_exact(buf).has_value());
       }},
      {"dropped unread after FIN", kShort, Send::FinishAcked, read_one},
      {"stopped after FIN with bytes unread", kShort, Send::FinishAcked,
       [](BiStream& s) {
         read_one(s);
         s.recv.stop(5);
       }},
      {"stopped while the sender writes", 4 * kSmallStreamWindow, Send::Finish,
       [](BiStream& s) {
         std::vector<uint8_t> buf(kShort);
         ASSERT_TRUE(s.recv.read_exact(buf).has_value());
         s.recv.stop(5);
       }},
      {"reset by the peer, read to the error", kShort, Send::Reset, read_to_end},
      {"reset by the peer, dropped unread", kShort, Send::Reset, read_one},
      {"send half dropped first, then the receive half", kShort, Send::Finish,
       [](BiStream& s) {
         { auto gone = std::move(s.send); }
         std::vector<uint8_t> buf(kShort / 2);
         ASSERT_TRUE(s.recv.read_exact(buf).has_value());
       }},
  };
  auto a = w.endpoint();
  auto b = w.endpoint(SecretKey::generate(), {}, [](EndpointConfig& c) {
    c.transport.connection_receive_window = kSmallWindow;
    c.transport.stream_receive_window = kSmallStreamWindow;
  });
  auto [ca, cb] = w.pair(a, b);
  ASSERT_EQ(cb.receive_window(), kSmallWindow);
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    auto data = p2p_support::pattern(e.size, 1);
    // The receiver takes streams one by one, in order: the sender keeps no more of them in
    // flight than half the window holds, or later streams' bytes would fill it while the
    // receiver waits for an earlier one's.
    const int lead = static_cast<int>(kSmallWindow / (2 * std::min<uint64_t>(e.size, kSmallStreamWindow)));
    Tally accepted, settled;
    within(30s, {ca, cb}, [&] {
      std::thread receiver([&] {
        for (int i = 0; i < kBatch; ++i) {
          auto in = cb.accept_bi();
          if (!in) return;
          accepted.add();
          if (e.send == Send::FinishAcked && !settled.wait_above(i)) return;
          e.receive(*in);
        }
      });
      for (int i = 0; i < kBatch; ++i) {
        if (i >= lead && !accepted.wait_above(i - lead)) break;
        auto s = ca.open_bi();
        if (!s) break;
        // A stopped stream refuses the rest: that is its ending, not a failure.
        (void)s->send.write_all(data);
        if (e.send == Send::Reset) {
          // Reset once bytes arrived (a stream reset before its first byte never reaches
          // accept), possibly before all did.
          (void)s->send.flush();
          accepted.wait_above(i);
          s->send.reset(9);
        } else {
          (void)s->send.finish();
        }
        if (e.send == Send::FinishAcked) {
          EXPECT_TRUE(s->send.wait_acked(10s));
          settled.add();
        }
      }
      receiver.join();
    });
    EXPECT_TRUE(window_returns(cb, kSmallWindow));
  }
  // And the connection still moves several windows' worth.
  p2p_support::echo(ca, cb, p2p_support::pattern(4 * kSmallWindow, 2));
  EXPECT_TRUE(window_returns(cb, kSmallWindow));
}

// Echoes `count` streams of `size` bytes from a to b with `lanes` streams at a time, or only
// sends them (answered by a bare FIN) when `echo` is false.
void run_batch(const Connection& ca, const Connection& cb, int count, std::size_t size, int lanes, bool echo) {
  auto data = p2p_support::pattern(size, static_cast<uint32_t>(size));
  std::atomic<int> next_out{0}, next_in{0}, failures{0};
  std::vector<std::thread> threads;
  for (int l = 0; l < lanes; ++l) {
    threads.emplace_back([&] {
      std::vector<uint8_t> buf(size);
      while (next_in.fetch_add(1) < count) {
        auto in = cb.accept_bi();
        if (!in) return;
        if (!in->recv.read_exact(buf)) ++failures;
        uint8_t end;
        auto fin = in->recv.read_some({&end, 1});
        if (!fin || *fin != 0) ++failures;
        if (echo && !in->send.write_all(buf)) ++failures;
        if (!in->send.finish()) ++failures;
      }
    });
    threads.emplace_back([&] {
      std::vector<uint8_t> back(size);
      while (next_out.fetch_add(1) < count) {
        auto s = ca.open_bi();
        if (!s) return;
        if (!s->send.write_all(data) || !s->send.finish()) ++failures;
        if (echo && (!s->recv.read_exact(back) || back != data)) ++failures;
        // The peer's FIN: one stream in flight per lane, as a reader that takes streams
        // one by one can only drain that many.
        uint8_t end;
        auto fin = s->recv.read_some({&end, 1});
        if (!fin || *fin != 0) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(StreamCreditTest, HundredThousandShortStreamsThroughOneConnection) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  auto [ca, cb] = w.pair(a, b);
  const uint64_t full = transport::transport_config().connection_receive_window;
  // 100,000 KB each way: more than the connection window, so credit kept back by any
  // stream would stop the batch.
  within(120s, {ca, cb}, [&] { run_batch(ca, cb, 100'000, 1024, 16, true); });
  EXPECT_TRUE(window_returns(ca, full));
  EXPECT_TRUE(window_returns(cb, full));
}

TEST_F(StreamCreditTest, ThreeThousandStreamsOfAMebibyteThroughOneConnection) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  auto [ca, cb] = w.pair(a, b);
  const uint64_t full = transport::transport_config().connection_receive_window;
  within(120s, {ca, cb}, [&] { run_batch(ca, cb, 3'000, 1024 * 1024, 8, false); });
  EXPECT_TRUE(window_returns(cb, full));
  within(60s, {ca, cb}, [&] { run_batch(ca, cb, 100, 1024 * 1024, 8, true); });
  EXPECT_TRUE(window_returns(ca, full));
  EXPECT_TRUE(window_returns(cb, full));
}

}  // namespace
