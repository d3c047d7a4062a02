#include "hub/server/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

class RegistryConn : public PeerConnHandle {
 public:
  explicit RegistryConn(std::uint64_t n) : n_(n) {}
  std::uint64_t conn_number() const override { return n_; }

 private:
  std::uint64_t n_;
};

class RegistryTest : public ::testing::Test {
 protected:
  // The key becomes the first byte of an otherwise zero uuid, so different keys give different
  // sessions. emplace leaves an existing entry in place, so a repeated key would add nothing.
  void add_session(std::uint8_t key, std::optional<std::string> wing, bool alive) {
    auto s = std::make_shared<Session>(SessionInit{.wing_id = std::move(wing)});
    s->set_alive(alive);
    uuid::Uuid id{};
    id[0] = key;
    std::lock_guard lock(r.sessions().mu);
    r.sessions().map.emplace(id, s);
  }
  // Returns the numbers of the connections that this registration pushed out, not of those that
  // remain.
  std::vector<std::uint64_t> register_conn(const PeerId& peer, std::uint64_t n) {
    std::vector<std::uint64_t> out;
    for (const auto& c : r.register_peer_conn(peer, std::make_shared<RegistryConn>(n))) out.push_back(c->conn_number());
    return out;
  }
  std::vector<std::uint64_t> conns(const PeerId& peer) {
    std::vector<std::uint64_t> out;
    for (const auto& c : r.peer_conns(peer)) out.push_back(c->conn_number());
    return out;
  }

  Registry r;
  PeerId a{1};
  PeerId b{2};
};

TEST_F(RegistryTest, LiveCountsSkipDeadSessionsAndCountDistinctWings) {
  add_session(1, "w1", true);
  add_session(2, "w1", true);
  add_session(3, std::nullopt, true);
  add_session(4, "w2", false);
  // Three sessions are alive. "w1" counts once, the session without a wing adds none, and "w2"
  // belongs to a dead one.
  EXPECT_EQ(r.live_counts(), std::make_pair(3u, 1u));
  // The total includes the dead session that live_counts skips.
  EXPECT_EQ(r.session_count(), 4u);
}

TEST_F(RegistryTest, FindSessionFindsEndedSessionsUntilRemoved) {
  add_session(7, std::nullopt, false);
  uuid::Uuid id{};
  id[0] = 7;
  EXPECT_NE(r.find_session(id), nullptr);
  id[0] = 8;
  EXPECT_EQ(r.find_session(id), nullptr);
}

TEST_F(RegistryTest, FourthConnectionEvictsTheOldestOfThatPeerOnly) {
  for (std::uint64_t n = 1; n <= 3; ++n) EXPECT_TRUE(register_conn(a, n).empty());
  EXPECT_EQ(register_conn(a, 4), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(register_conn(a, 5), (std::vector<std::uint64_t>{2}));
  // Peer a is at its limit of three, yet b's first connection evicts nothing: the limit applies to
  // each peer by itself.
  EXPECT_TRUE(register_conn(b, 6).empty());
  EXPECT_EQ(conns(a), (std::vector<std::uint64_t>{3, 4, 5}));
}

TEST_F(RegistryTest, UnregisterKeepsOrderAndIgnoresEvictedAndUnknownConnections) {
  for (std::uint64_t n = 1; n <= 4; ++n) register_conn(a, n);
  r.unregister_peer_conn(a, 1);  // already evicted
  r.unregister_peer_conn(b, 3);  // another peer
  r.unregister_peer_conn(a, 3);
  // Registering 4 evicted 1, leaving 2, 3 and 4; only the last of the three calls removes
  // anything.
  EXPECT_EQ(conns(a), (std::vector<std::uint64_t>{2, 4}));
  r.unregister_peer_conn(a, 2);
  r.unregister_peer_conn(a, 4);
  EXPECT_TRUE(conns(a).empty());
  // A peer whose list has emptied can register again.
  EXPECT_TRUE(register_conn(a, 9).empty());
}

// A child starting outside the lock is a live session once in: a re-exec's count waits for
// it, and holds new starts back meanwhile.
TEST_F(RegistryTest, HoldWaitsForAStartUnderWayHoldingNewOnesAndCountsIt) {
  uuid::Uuid starting{};
  starting[0] = 5;
  {
    std::lock_guard lock(r.sessions().mu);
    r.sessions().starting.insert(starting);
  }
  // The largest value stands for "not returned yet", as no count here comes near it.
  std::atomic<std::uint32_t> counted{~0u};
  std::thread hold([&] { counted = r.hold_sessions(false); });
  bool counting = false;
  // The deadline turns a count that never begins into a failed check instead of an endless loop.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!counting && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(r.sessions().mu);
    counting = r.sessions().counting == 1;
  }
  // EXPECT lets the test go on to the join; returning with `hold` still joinable would terminate
  // the process.
  EXPECT_TRUE(counting) << "new starts were not held back while the count waited";
  // Nothing shows that the count waits but its absence for a while.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(counted.load(), ~0u);

  // The session enters the map before its uuid leaves `starting`. In the other order the count
  // could wake between the two steps, find neither and return 0.
  add_session(5, std::nullopt, true);
  {
    std::lock_guard lock(r.sessions().mu);
    r.sessions().starting.erase(starting);
  }
  // The waiting count needs this wake-up to look at `starting` again after the erase.
  r.sessions().started.notify_all();
  hold.join();
  EXPECT_EQ(counted.load(), 1u);
  // Locked only after the join: hold_sessions works on the same state, and joining with the mutex
  // held could deadlock.
  std::lock_guard lock(r.sessions().mu);
  EXPECT_FALSE(r.sessions().held) << "a count with a live session holds nothing back unless asked to";
  EXPECT_EQ(r.sessions().counting, 0u);
}

}  // namespace
