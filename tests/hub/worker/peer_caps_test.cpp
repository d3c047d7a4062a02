/*
 * Checks how streams are counted against a cap per peer and kind and against one for the whole
 * process, what a refused stream is sent, and when a slot is given back. take() acquires with an
 * in-memory writer in place of the stream, so the refusal bytes can be compared. The two counts
 * end at different moments: a peer's entry falls with release(), the live count when the
 * PeerThreadGuard goes.
 */
#include "hub/worker/peer_caps.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace {

using peer_caps::Caps;
using peer_caps::Limits;
using peer_caps::PeerThreadGuard;
using peer_caps::SlotKind;

// Serves only to tell peers apart, so the bytes need not form a real public key.
identity::EndpointId caps_key(std::uint8_t b) {
  identity::EndpointId k{};
  k.fill(b);
  return k;
}

class PeerCapsTest : public ::testing::Test {
 protected:
  // A slot for peer, or none; `sent` gets what the stream would have received.
  std::shared_ptr<peer_caps::PeerSlotInner> take(Caps& caps, std::uint8_t peer, SlotKind kind,
                                                 std::vector<std::uint8_t>* sent = nullptr) {
    stream::VectorWriter out;
    auto slot = caps.acquire(out, caps_key(peer), kind, "fp", 7);
    if (sent) *sent = out.bytes();
    EXPECT_TRUE(slot || !out.bytes().empty()) << "a refusal always signals";
    return slot;
  }
};

TEST_F(PeerCapsTest, PerPeerCapsRefuseWithTheirSignalAndKeepOtherKindsOpen) {
  struct Row {
    SlotKind kind;
    std::uint64_t cap;
    std::vector<std::uint8_t> refusal;
  } rows[] = {
      {SlotKind::Control, 8, {0x00, 0x00, 0x00, 0x01, 0xA5}},
      {SlotKind::Tunnel, 32, {0xFE}},
      {SlotKind::FileMap, 16, {0xFE}},
  };
  for (const auto& row : rows) {
    Caps caps;
    std::vector<std::shared_ptr<peer_caps::PeerSlotInner>> held;
    for (std::uint64_t i = 0; i < row.cap; ++i) held.push_back(take(caps, 1, row.kind));
    // The cap itself is still admitted: with 8 for Control the eighth stream gets a slot and the
    // ninth is refused.
    ASSERT_TRUE(held.back()) << peer_caps::label(row.kind);
    std::vector<std::uint8_t> sent;
    EXPECT_FALSE(take(caps, 1, row.kind, &sent)) << peer_caps::label(row.kind);
    EXPECT_EQ(sent, row.refusal) << peer_caps::label(row.kind);
    EXPECT_EQ(caps.live(), row.cap) << "a refusal leaves the process-wide count as it was";
    EXPECT_EQ(caps.counts(caps_key(1))->by_kind[static_cast<int>(row.kind)], row.cap);
    // Another peer, and another kind of the same peer, are not affected.
    EXPECT_TRUE(take(caps, 2, row.kind));
    const SlotKind other = row.kind == SlotKind::Control ? SlotKind::Tunnel : SlotKind::Control;
    EXPECT_TRUE(take(caps, 1, other));
  }
}

TEST_F(PeerCapsTest, ProcessWideCapRefusesAndTheFirstRefusedStreamLeavesNoEntry) {
  // Room for three streams in all. Peer 3 holds none and is under each of its own caps, so only
  // the total can refuse it.
  Caps caps(Limits{3, {8, 32, 16}});
  auto a = take(caps, 1, SlotKind::Control);
  auto b = take(caps, 1, SlotKind::Tunnel);
  auto c = take(caps, 2, SlotKind::FileMap);
  ASSERT_TRUE(a && b && c);
  struct Row {
    SlotKind kind;
    // The last byte differs from the per-peer refusal, A4 against A5 and FF against FE, so the two
    // caps can be told apart.
    std::vector<std::uint8_t> refusal;
  } rows[] = {{SlotKind::Control, {0x00, 0x00, 0x00, 0x01, 0xA4}}, {SlotKind::Tunnel, {0xFF}}, {SlotKind::FileMap, {0xFF}}};
  for (const auto& row : rows) {
    std::vector<std::uint8_t> sent;
    EXPECT_FALSE(take(caps, 3, row.kind, &sent));
    EXPECT_EQ(sent, row.refusal);
    EXPECT_EQ(caps.live(), 3u);
    EXPECT_FALSE(caps.counts(caps_key(3))) << "a peer refused on its first stream has no entry";
  }
}

TEST_F(PeerCapsTest, PeerRefusedAtItsCapKeepsTheEntryOfItsLiveStreams) {
  // One stream per kind, with ample room overall. Unlike a peer refused on its first stream, this
  // one has a live slot, and the refusal must not drop its entry.
  Caps caps(Limits{1024, {1, 1, 1}});
  auto a = take(caps, 1, SlotKind::Control);
  EXPECT_FALSE(take(caps, 1, SlotKind::Control));
  ASSERT_TRUE(caps.counts(caps_key(1)));
  EXPECT_EQ(caps.counts(caps_key(1))->total(), 1u);
}

TEST_F(PeerCapsTest, SharedTunnelCountCoversBothTunnelKinds) {
  // TCP and Unix-socket tunnels are both SlotKind::Tunnel: 20 + 12 fill the cap of 32.
  Caps caps;
  std::vector<std::shared_ptr<peer_caps::PeerSlotInner>> held;
  for (int i = 0; i < 32; ++i) held.push_back(take(caps, 1, SlotKind::Tunnel));
  std::vector<std::uint8_t> sent;
  EXPECT_FALSE(take(caps, 1, SlotKind::Tunnel, &sent));
  EXPECT_EQ(sent, std::vector<std::uint8_t>{0xFE});
}

TEST_F(PeerCapsTest, ReleaseHappensExactlyOnceAndTheGuardLowersTheLiveCount) {
  Caps caps;
  auto slot = take(caps, 1, SlotKind::Control);
  ASSERT_TRUE(slot);
  {
    PeerThreadGuard guard(slot, "fp");
    // True only for the call that gives the slot back, so the guard's later end cannot lower the
    // peer's count a second time.
    EXPECT_TRUE(slot->release()) << "the backstop came first";
    EXPECT_FALSE(slot->release());
    EXPECT_FALSE(caps.counts(caps_key(1))) << "the entry goes with its last slot";
    EXPECT_EQ(caps.live(), 1u) << "only the thread's own end lowers the process-wide count";
  }
  EXPECT_EQ(caps.live(), 0u);

  // The reverse order: the guard ends first and does both, releasing the slot and lowering the
  // live count.
  auto again = take(caps, 1, SlotKind::Tunnel);
  { PeerThreadGuard guard(again, "fp"); }
  EXPECT_FALSE(again->release()) << "the guard released it";
  EXPECT_FALSE(caps.counts(caps_key(1)));
  EXPECT_EQ(caps.live(), 0u);
}

}  // namespace
