// The send budget of a connection: streams whose peer reads nothing hold a bounded amount of
// the sender's memory together, while one stream alone still fills its whole buffer, and
// writers over the budget wait for room instead of losing bytes.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "p2p/p2p_support.h"

namespace send_budget_test {
namespace {

using namespace std::chrono_literals;
using p2p_support::World;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kPerStream = 6 * kMiB;  // each answer: more than one stream's send buffer

// The answering side: writes kPerStream bytes on every stream the peer opens, a pattern
// seeded by the byte the peer asked with (streams may arrive in any order), counting what
// its writes have taken so far.
class Answerer {
 public:
  Answerer(Connection c, std::size_t streams) : written_(streams) {
    for (std::size_t i = 0; i < streams; ++i) {
      auto s = c.accept_bi();
      if (!s) {
        ADD_FAILURE() << "accept: " << s.error();
        return;
      }
      threads_.emplace_back([this, i, st = std::make_shared<BiStream>(std::move(*s))] {
        uint8_t ask = 0;
        auto asked = st->recv.read_some(std::span(&ask, 1));
        if (!asked || *asked != 1) {
          ADD_FAILURE() << "no ask on stream " << i;
          return;
        }
        const auto data = p2p_support::pattern(kPerStream, ask);
        std::size_t at = 0;
        while (at < data.size()) {
          auto n = st->send.write_some(std::span(data).subspan(at, std::min<std::size_t>(256 * 1024, data.size() - at)));
          if (!n) return;
          at += *n;
          written_[i] += *n;
        }
        (void)st->send.finish();
      });
    }
  }
  ~Answerer() {
    for (auto& t : threads_) t.join();
  }
  // Whether every writer has handed over something and all of them `n` bytes (within 30 s).
  bool reach(std::size_t n) const {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      std::size_t sum = 0;
      bool each = true;
      for (const auto& w : written_) {
        sum += w.load();
        each = each && w.load() > 0;
      }
      if (each && sum >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // What the writers have handed over in all, once that stops growing (at most 30 s).
  std::size_t settled() const {
    std::size_t last = SIZE_MAX;
    auto still_since = std::chrono::steady_clock::now();
    const auto end = still_since + 30s;
    while (std::chrono::steady_clock::now() < end) {
      std::size_t sum = 0;
      for (const auto& w : written_) sum += w.load();
      if (sum != last) {
        last = sum;
        still_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - still_since > 2s) {
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    return last;
  }

 private:
  std::vector<std::atomic<std::size_t>> written_;
  std::vector<std::thread> threads_;
};

TEST(SendBudgetTest, StreamsNobodyReadsShareTheConnectionsBudgetAndLoseNothing) {
  const uint64_t window = transport::transport_config().stream_receive_window;
  struct Row {
    std::size_t streams;
    std::size_t at_least;  // bytes the writers hand over in all while the peer reads nothing
    std::size_t at_most;   // the peer's windows, the budget and a chunk per stream past it
  } rows[] = {
      // One stream fills its whole buffer, and the peer's window beyond it.
      {1, 4 * kMiB + window, 4 * kMiB + window + kMiB},
      // 48 streams: the peer's windows and the connection's budget, not 48 buffers.
      {48, 16 * kMiB, 48 * window + 16 * kMiB + 48 * 64 * 1024},
  };
  for (const auto& row : rows) {
    World w;
    auto a = w.endpoint();
    auto b = w.endpoint();
    auto [asker, answering] = w.pair(a, b);
    std::vector<BiStream> asked;
    for (std::size_t i = 0; i < row.streams; ++i) {
      auto s = asker.open_bi();
      ASSERT_TRUE(s) << s.error();
      const auto ask = static_cast<uint8_t>(i);
      ASSERT_TRUE(s->send.write_all(std::span(&ask, 1)));
      asked.push_back(std::move(*s));
    }
    std::optional<Answerer> answerer(std::in_place, answering, row.streams);
    // Every stream writes (one with nothing unacknowledged always may), and no more than
    // the windows and the budget take.
    EXPECT_TRUE(answerer->reach(row.at_least)) << row.streams << " stream(s)";
    EXPECT_LE(answerer->settled(), row.at_most) << row.streams << " stream(s)";

    // Reading now brings every byte, in order: writers over the budget waited for it.
    std::vector<std::thread> readers;
    std::vector<int> intact(row.streams, 0);
    for (std::size_t i = 0; i < row.streams; ++i) {
      readers.emplace_back([&, i] {
        intact[i] = p2p_support::read_all(asked[i].recv) == p2p_support::pattern(kPerStream, static_cast<uint32_t>(i));
      });
    }
    const bool done = p2p_support::finishes_within(120s, {asker, answering}, [&] {
      for (auto& t : readers) t.join();
    });
    EXPECT_TRUE(done) << row.streams << " stream(s): reading did not end";
    for (std::size_t i = 0; i < row.streams; ++i) EXPECT_TRUE(intact[i]) << "stream " << i << " of " << row.streams;
    answerer.reset();
  }
}

}  // namespace
}  // namespace send_budget_test
