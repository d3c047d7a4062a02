#include "hub/mcp.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

uuid::Uuid id_of(std::uint8_t n) {
  uuid::Uuid u{};
  u[15] = n;
  return u;
}

class McpPollStoreTest : public ::testing::Test {
 protected:
  McpPollStoreTest() : store_([this] { return now_; }) {}

  void Push(std::uint8_t id, std::uint64_t gen, std::size_t n, std::uint64_t offset) {
    std::vector<std::uint8_t> chunk(n, 'x');
    store_.push(id_of(id), gen, chunk, offset);
  }
  PollView Read(std::uint8_t id) {
    auto v = store_.read(id_of(id));
    EXPECT_TRUE(v.has_value());
    return v.value_or(PollView{});
  }

  McpPollStore::Clock::time_point now_ = McpPollStore::Clock::time_point(std::chrono::hours(1));
  McpPollStore store_;
};

TEST_F(McpPollStoreTest, FrameLimitEvictsTheOldestAndCountsIt) {
  store_.begin_generation(id_of(1), 1);
  for (std::size_t i = 0; i < McpPollStore::MAX_FRAMES; ++i) Push(1, 1, 1 + i % 3, (i + 1) * 10);
  EXPECT_EQ(Read(1).evicted_bytes, 0u);
  Push(1, 1, 7, 99999);
  PollView v = Read(1);
  ASSERT_EQ(v.frames.size(), McpPollStore::MAX_FRAMES);
  EXPECT_EQ(v.evicted_bytes, 1u);  // the first frame held one byte
  EXPECT_EQ(v.frames.back().evicted_before, 1u);
  EXPECT_EQ(v.frames.back().offset, 99999u);
  EXPECT_EQ(v.frames.front().offset, 20u);
}

TEST_F(McpPollStoreTest, ByteLimitBoundsASessionFedLargeFrames) {
  // A linked node's output frames may each be as large as a frame goes.
  store_.begin_generation(id_of(1), 1);
  const std::size_t big = McpPollStore::MAX_BYTES / 4 + 1;
  std::uint64_t offset = 0;
  for (int i = 0; i < 16; ++i) {
    offset += big;
    Push(1, 1, big, offset);
  }
  PollView v = Read(1);
  ASSERT_EQ(v.frames.size(), 3u);
  std::uint64_t held = 0;
  for (const auto& f : v.frames) held += f.data.size();
  EXPECT_LE(held, McpPollStore::MAX_BYTES);
  // Everything not held is counted, and the oldest frame starts where the eviction ends.
  EXPECT_EQ(v.evicted_bytes + held, offset);
  EXPECT_EQ(v.frames.front().offset - v.frames.front().data.size(), v.evicted_bytes);
  EXPECT_EQ(v.frames.back().evicted_before, v.evicted_bytes);

  // A chunk larger than the limit keeps its newest bytes and still ends at its offset.
  std::vector<std::uint8_t> huge(McpPollStore::MAX_BYTES + 10, 'x');
  huge[10] = 'b';
  huge.back() = 'z';
  offset += huge.size();
  store_.push(id_of(1), 1, huge, offset);
  v = Read(1);
  ASSERT_EQ(v.frames.size(), 1u);
  ASSERT_EQ(v.frames[0].data.size(), McpPollStore::MAX_BYTES);
  EXPECT_EQ(v.frames[0].data.front(), 'b');
  EXPECT_EQ(v.frames[0].data.back(), 'z');
  EXPECT_EQ(v.frames[0].offset, offset);
  EXPECT_EQ(v.evicted_bytes, offset - McpPollStore::MAX_BYTES);
  EXPECT_EQ(v.frames[0].evicted_before, v.evicted_bytes);
  EXPECT_EQ(v.bytes_pushed, offset);
}

TEST_F(McpPollStoreTest, GenerationsOrderTheContent) {
  store_.begin_generation(id_of(1), 5);
  Push(1, 5, 3, 3);
  Push(1, 4, 9, 9);  // an older session under the same uuid: ignored, not counted
  PollView v = Read(1);
  EXPECT_EQ(v.frames.size(), 1u);
  EXPECT_EQ(v.dropped, 0u);
  EXPECT_EQ(v.bytes_pushed, 3u);
  Push(1, 6, 2, 2);  // a newer one wipes it
  v = Read(1);
  EXPECT_EQ(v.generation, 6u);
  ASSERT_EQ(v.frames.size(), 1u);
  EXPECT_EQ(v.frames[0].data.size(), 2u);
}

TEST_F(McpPollStoreTest, PushIntoABusyStoreIsCountedNotStored) {
  store_.begin_generation(id_of(1), 1);
  {
    std::shared_lock reader(store_.lock_for_test());  // another reader: push may not write
    std::thread([&] { Push(1, 1, 5, 5); }).join();
  }
  EXPECT_EQ(store_.dropped_total(), 5u);
  PollView v = Read(1);
  EXPECT_TRUE(v.frames.empty());
  EXPECT_EQ(v.dropped, 5u);
}

TEST_F(McpPollStoreTest, AddDroppedNeverCreatesABuffer) {
  store_.add_dropped(id_of(2), 1, 10);
  EXPECT_FALSE(store_.read(id_of(2)).has_value());
  store_.begin_generation(id_of(2), 1);
  store_.add_dropped(id_of(2), 1, 10);
  store_.add_dropped(id_of(2), 0, 10);
  EXPECT_EQ(Read(2).dropped, 10u);
}

TEST_F(McpPollStoreTest, RetiringTwiceKeepsTheFirstTimeAndCode) {
  store_.begin_generation(id_of(1), 1);
  store_.retire_session(id_of(1), 1, 3, ExitInfo{1, 2, 100});
  now_ += std::chrono::seconds(10);
  store_.retire_session(id_of(1), 1, 9, ExitInfo{1, 3, 50});
  PollView v = Read(1);
  EXPECT_EQ(v.exit_code, 3);
  EXPECT_EQ(v.exit_info, (ExitInfo{1, 2, 100}));
  store_.retire_session(id_of(1), 1, 9, ExitInfo{1, 4, 200});
  EXPECT_EQ(Read(1).exit_info, (ExitInfo{1, 4, 200}));
}

TEST_F(McpPollStoreTest, KeepsTheSixtyFourNewestRetiredBuffers) {
  for (std::uint8_t i = 0; i < 70; ++i) {
    store_.begin_generation(id_of(i), 1);
    store_.retire_session(id_of(i), 1, 0, {});
    now_ += std::chrono::milliseconds(1);
  }
  for (std::uint8_t i = 0; i < 70; ++i) EXPECT_EQ(store_.read(id_of(i)).has_value(), i >= 6) << int(i);
}

TEST_F(McpPollStoreTest, BufferRetiredFiveMinutesAgoGoesAtTheNextRetirement) {
  store_.begin_generation(id_of(1), 1);
  store_.retire_session(id_of(1), 1, 0, {});
  store_.begin_generation(id_of(3), 1);  // never retired: stays
  now_ += McpPollStore::RETIRED_TTL;
  EXPECT_TRUE(store_.read(id_of(1)).has_value());
  store_.retire_session(id_of(2), 1, 0, {});
  EXPECT_FALSE(store_.read(id_of(1)).has_value());
  EXPECT_TRUE(store_.read(id_of(2)).has_value());
  EXPECT_TRUE(store_.read(id_of(3)).has_value());
}

TEST_F(McpPollStoreTest, NewerGenerationRevivesARetiredBuffer) {
  store_.begin_generation(id_of(1), 1);
  store_.retire_session(id_of(1), 1, 2, {});
  store_.begin_generation(id_of(1), 2);
  PollView v = Read(1);
  EXPECT_FALSE(v.retired);
  EXPECT_FALSE(v.exit_code.has_value());
}

// A session that begins owns its uuid's buffer whatever its number; only a live one under
// the same number keeps what it has.
TEST_F(McpPollStoreTest, ASessionThatBeginsOwnsTheBuffer) {
  store_.begin_generation(id_of(1), 7);
  Push(1, 7, 3, 3);
  store_.begin_generation(id_of(1), 7);  // the same session joined again
  EXPECT_EQ(Read(1).frames.size(), 1u);
  store_.retire_session(id_of(1), 7, 0, {});
  store_.begin_generation(id_of(1), 7);  // a new session under a number already used
  PollView v = Read(1);
  EXPECT_TRUE(v.frames.empty());
  EXPECT_FALSE(v.retired);
  Push(1, 7, 2, 2);
  store_.begin_generation(id_of(1), 2);  // numbered by another counter, lower
  Push(1, 2, 4, 4);
  v = Read(1);
  EXPECT_EQ(v.generation, 2u);
  ASSERT_EQ(v.frames.size(), 1u);
  EXPECT_EQ(v.frames[0].data.size(), 4u);
}

}  // namespace
