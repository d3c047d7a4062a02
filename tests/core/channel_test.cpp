/*
 * Exercises both ends of the bounded channel: refusal when full or closed, waiting for room,
 * draining once the senders are gone, and receiving with a deadline. A second thread appears only
 * where one end must act while the other waits.
 */
#include "core/channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ChannelTest, TrySendReportsFullAtCapacityAndClosedWithoutReceiver) {
  auto [tx, rx] = channel::bounded<int>(2);
  EXPECT_EQ(tx.try_send(1), channel::SendResult::Sent);
  EXPECT_EQ(tx.try_send(2), channel::SendResult::Sent);
  EXPECT_EQ(tx.try_send(3), channel::SendResult::Full);
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(tx.try_send(3), channel::SendResult::Sent);
  {
    // The receiver moves into this scope and is destroyed at its end, which closes the channel for
    // tx.
    auto gone = std::move(rx);
  }
  EXPECT_EQ(tx.try_send(4), channel::SendResult::Closed);
}

TEST(ChannelTest, TryPushKeepsTheValueUnlessSentAndWaitForRoomWakesOnRecv) {
  auto [tx, rx] = channel::bounded<std::string>(1);
  std::string a = "first", b = "second";
  EXPECT_EQ(tx.try_push(a), channel::SendResult::Sent);
  EXPECT_EQ(tx.try_push(b), channel::SendResult::Full);
  EXPECT_EQ(b, "second") << "a refused value stays with the caller";
  const auto t0 = std::chrono::steady_clock::now();
  tx.wait_for_room(t0 + std::chrono::milliseconds(20));  // full: waits until the deadline
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
  std::thread consumer([&rx = rx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)rx.recv();
  });
  // The consumer's recv frees the single slot after about 20 ms. The 10 s deadline only bounds a
  // missed wakeup.
  tx.wait_for_room(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  EXPECT_EQ(tx.try_push(b), channel::SendResult::Sent);
  consumer.join();
}

TEST(ChannelTest, ReceiverDrainsThenSeesEverySenderGone) {
  auto [tx, rx] = channel::bounded<int>(8);
  // The thread holds its own copy of the sender. The receive loop ends only when that copy and the
  // original are both gone, so the original is dropped below.
  std::thread producer([tx = tx] {
    for (int i = 0; i < 5; ++i) {
      while (tx.try_send(i) == channel::SendResult::Full) std::this_thread::yield();
    }
  });
  { auto dropped = std::move(tx); }
  std::vector<int> got;
  while (auto v = rx.recv()) got.push_back(*v);
  producer.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(ChannelTest, RecvUntilReturnsNothingAtTheDeadline) {
  auto [tx, rx] = channel::bounded<int>(1);
  EXPECT_FALSE(rx.recv_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
  tx.try_send(7);
  // The deadline has already passed, yet a queued value is still delivered.
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now()), 7);
}

}  // namespace
