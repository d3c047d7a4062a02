/*
 * Checks that a read on the bridge ends with the stream's own outcome or with a wake-up, and which
 * comes first when both are ready. SetUp connects two endpoints and hands the accepting side's
 * receiving half to the bridge together with wake_. The tests then send, finish, reset, close or
 * notify, and read() turns each outcome into text.
 */
#include "hub/worker/recv_bridge.h"

#include <thread>

#include <gtest/gtest.h>

#include "p2p/p2p_support.h"

namespace {

using namespace std::chrono_literals;

// One stream between two in-process endpoints; the bridge reads the accepting side.
class RecvBridgeTest : public ::testing::Test {
 public:
  // Tests call this again for a fresh stream. wake_ is not replaced, so a permit that no read has
  // used would carry over.
  void SetUp() override {
    auto a = world_.endpoint();
    auto b = world_.endpoint();
    auto [dialer, acceptor] = world_.pair(a, b);
    dialer_ = dialer;
    acceptor_ = acceptor;
    auto s = dialer_->open_bi();
    ASSERT_TRUE(s);
    out_.emplace(std::move(*s));
    send("k");  // a stream exists for the peer once its first byte arrives
    auto in = acceptor_->accept_bi();
    ASSERT_TRUE(in);
    std::uint8_t first;
    // Takes the opening "k" off the stream, so that the tests read only their own bytes.
    ASSERT_TRUE(in->recv.read_exact(std::span(&first, 1)));
    in_send_.emplace(std::move(in->send));
    bridge_.emplace(std::move(in->recv), wake_);
  }

  void send(std::string_view text) {
    ASSERT_TRUE(out_->send.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    ASSERT_TRUE(out_->send.flush());
  }
  // "data:..." / "fin" / "error:..." for the next read.
  std::string read() {
    std::array<std::uint8_t, 64> buf;
    auto n = bridge_->read_some(buf);
    if (!n) return "error:" + n.error().message;
    if (*n == 0) return "fin";
    return "data:" + std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  // Polls until the bytes have reached the accepting side.
  void settle() { std::this_thread::sleep_for(100ms); }

  p2p_support::World world_;
  std::optional<Connection> dialer_, acceptor_;
  std::optional<BiStream> out_;
  std::optional<SendStream> in_send_;
  std::shared_ptr<Notify> wake_ = std::make_shared<Notify>();
  std::optional<InterruptibleRecvBridge> bridge_;
};

TEST_F(RecvBridgeTest, PermitTable) {
  // Each row: what happens before the reads, then the outcome of each read in order.
  struct Row {
    const char* name;
    std::function<void(RecvBridgeTest&)> before;
    std::vector<std::string> reads;
  };
  const Row rows[] = {
      {"permit stored while nobody waits", [](RecvBridgeTest& t) { t.wake_->notify(); },
       {"error:conn-closed backstop fired"}},
      {"two notifies keep one permit",
       [](RecvBridgeTest& t) {
         t.wake_->notify();
         t.wake_->notify();
       },
       {"error:conn-closed backstop fired", "data:x"}},
      {"data already arrived wins over the permit",
       [](RecvBridgeTest& t) {
         t.send("ab");
         // Without the pause the read could find the permit before the bytes. Returning data
         // leaves the permit stored, so the next read reports it.
         t.settle();
         t.wake_->notify();
       },
       {"data:ab", "error:conn-closed backstop fired"}},
  };
  for (const auto& row : rows) {
    SetUp();
    row.before(*this);
    for (std::size_t i = 0; i < row.reads.size(); ++i) {
      // Sent only now, because the single permit is used up and the read would otherwise wait for
      // ever. It also shows that the stream still works after a wake-up.
      if (row.reads[i] == "data:x") send("x");
      EXPECT_EQ(read(), row.reads[i]) << row.name << " read " << i;
    }
  }
}

TEST_F(RecvBridgeTest, ANotifyWakesAWaitingRead) {
  std::thread waker([&] {
    // Gives read() time to start waiting; an earlier notify would be stored and end the read with
    // the same text.
    std::this_thread::sleep_for(100ms);
    wake_->notify();
  });
  EXPECT_EQ(read(), "error:conn-closed backstop fired");
  waker.join();
}

TEST_F(RecvBridgeTest, StreamOutcomesPassThrough) {
  send("z");
  ASSERT_TRUE(out_->send.finish());
  EXPECT_EQ(read(), "data:z");
  EXPECT_EQ(read(), "fin");

  SetUp();
  out_->send.reset(7);
  EXPECT_EQ(read(), "error:stream reset by peer: error 7");

  SetUp();
  // Unlike a reset, whose code appears in the message, a closed connection shows neither its code
  // nor its reason.
  dialer_->close(9, "bye");
  EXPECT_EQ(read(), "error:connection lost");
}

}  // namespace
