#include "core/outbound.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/lanes.h"
#include "support/paced_stream.h"

namespace {

using namespace std::chrono_literals;

// A frame of `n` wire bytes.
FrameRef frame_of(std::size_t n, Tag tag = Tag::PtyOutput) {
  return frame::make(tag, std::vector<std::uint8_t>(n - 5, 'x'));
}

// The tags of every frame the writer takes, batch by batch.
std::vector<std::vector<Tag>> drain_batches(outbound::Receiver& rx, stream::ByteWriter* paced = nullptr) {
  std::vector<std::vector<Tag>> out;
  for (;;) {
    outbound::Batch batch;
    if (!rx.take(batch, 32, paced)) break;
    out.emplace_back();
    for (const auto& f : batch.frames) out.back().push_back(f->tag);
    batch.frames.clear();
    rx.done(batch);
  }
  return out;
}

using support::PacedStream;

struct BoundCase {
  const char* name;
  std::size_t frames, bytes;           // the queue's bounds
  std::vector<std::size_t> sizes;      // wire sizes offered in turn
  std::vector<outbound::SendResult> want;
};

TEST(OutboundTest, FullByFramesOrByBytes) {
  using R = outbound::SendResult;
  const BoundCase cases[] = {
      {"frames", 2, 1000, {10, 10, 10}, {R::Sent, R::Sent, R::Full}},
      {"bytes", 100, 100, {60, 40, 6}, {R::Sent, R::Sent, R::Full}},
      {"a frame past the bytes", 100, 100, {60, 41, 40}, {R::Sent, R::Full, R::Sent}},
      {"a large frame into an empty queue", 100, 100, {500, 5}, {R::Sent, R::Full}},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = outbound::make(c.frames, c.bytes);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(tx.try_send(frame_of(c.sizes[i])), c.want[i]) << c.name << " #" << i;
    }
  }
}

TEST(OutboundTest, BytesCountUntilTheWriterHasWrittenThem) {
  auto [tx, rx] = outbound::make(100, 100);
  ASSERT_EQ(tx.try_send(frame_of(60)), outbound::SendResult::Sent);
  outbound::Batch batch;
  ASSERT_TRUE(rx.take(batch, 32));
  EXPECT_EQ(batch.bytes, 60u);
  EXPECT_EQ(tx.try_send(frame_of(60)), outbound::SendResult::Full) << "taken, not yet written";
  rx.done(batch);
  EXPECT_EQ(tx.try_send(frame_of(60)), outbound::SendResult::Sent);
}

TEST(OutboundTest, RoomComesBackAsEachFrameOfABatchIsWritten) {
  auto [tx, rx] = outbound::make(100, 100);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(tx.try_send(frame_of(30)), outbound::SendResult::Sent);
  outbound::Batch batch;
  ASSERT_TRUE(rx.take(batch, 32));
  ASSERT_EQ(batch.frames.size(), 3u);
  const std::weak_ptr<const Frame> first = batch.frames[0];
  auto waiting = std::async(std::launch::async, [tx = tx] { return tx.send(frame_of(40)); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "90 of 100 bytes are taken";

  rx.written(batch, 1);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the first frame's room stayed taken";
  EXPECT_EQ(waiting.get(), outbound::SendResult::Sent);
  EXPECT_TRUE(first.expired()) << "the batch still holds a written frame";
  EXPECT_EQ(batch.bytes, 60u);
  EXPECT_EQ(tx.try_send(frame_of(6)), outbound::SendResult::Full) << "the unwritten frames still count";

  rx.written(batch, 1);
  batch.frames.clear();
  rx.done(batch);
  ASSERT_TRUE(rx.recv());
  // Every byte given back exactly once: an empty queue takes a frame of the whole bound.
  EXPECT_EQ(tx.try_send(frame_of(100)), outbound::SendResult::Sent);
}

TEST(OutboundTest, AClaimedFramesUnsentRestIsGivenBackOnceWritten) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  constexpr std::size_t kBound = 4u << 20;
  auto [tx, rx] = outbound::make(100, kBound, sv[0]);
  outbound::Claim claim;
  ASSERT_EQ(tx.offer(frame_of(1u << 20), claim), outbound::SendResult::Sent);
  ASSERT_TRUE(claim);
  claim.write();  // the socket takes only the start of a mebibyte at once
  ASSERT_EQ(tx.try_send(frame_of(1000)), outbound::SendResult::Sent);
  outbound::Batch batch;
  ASSERT_TRUE(rx.take(batch, 32));
  ASSERT_EQ(batch.frames.size(), 2u);
  ASSERT_GT(batch.first_sent, 0u);
  ASSERT_EQ(batch.bytes, (1u << 20) - batch.first_sent + 1000);

  rx.written(batch, 1);
  EXPECT_EQ(batch.bytes, 1000u);
  EXPECT_EQ(tx.try_send(frame_of(kBound - 1000)), outbound::SendResult::Sent);
  EXPECT_EQ(tx.try_send(frame_of(6)), outbound::SendResult::Full);
  batch.frames.clear();
  rx.done(batch);
  // Only the second frame's bytes were still counted: exactly 1000 are free again.
  EXPECT_EQ(tx.try_send(frame_of(1000)), outbound::SendResult::Sent);
  EXPECT_EQ(tx.try_send(frame_of(6)), outbound::SendResult::Full);
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(OutboundTest, SendWaitsForRoomAndEndsWhenTheWriterGoes) {
  auto [tx, rx] = outbound::make(1, 1000);
  ASSERT_EQ(tx.try_send(frame_of(10)), outbound::SendResult::Sent);
  EXPECT_FALSE(tx.wait_for_room(std::chrono::steady_clock::now() + 10ms));
  std::atomic<bool> sent{false};
  std::thread replier([&, tx = tx] {
    EXPECT_EQ(tx.send(frame_of(10)), outbound::SendResult::Sent);  // once there is room
    sent = true;
    EXPECT_EQ(tx.send(frame_of(10)), outbound::SendResult::Closed);  // the queue stays full
  });
  ASSERT_TRUE(rx.recv());
  // The waiting reply fills the queue again.
  while (tx.wait_for_room(std::chrono::steady_clock::now())) std::this_thread::sleep_for(1ms);
  rx.close();
  replier.join();
  EXPECT_TRUE(sent);
  EXPECT_FALSE(tx.wait_for_room());
}

TEST(OutboundTest, ReceiverDrainsThenSeesEverySenderGone) {
  auto [tx, rx] = outbound::make();
  ASSERT_EQ(tx.try_send(frame_of(8)), outbound::SendResult::Sent);
  { auto gone = std::move(tx); }
  outbound::Batch batch;
  EXPECT_TRUE(rx.take(batch, 32));
  EXPECT_EQ(batch.frames.size(), 1u);
  rx.done(batch);
  EXPECT_FALSE(rx.take(batch, 32));
}

TEST(OutboundTest, RepliesAndOutputPassQueuedChunksWhileJobRepliesKeepTheirOrder) {
  auto [tx, rx] = outbound::make(100, 1u << 20);
  {
    outbound::JobReplies job(tx.id());
    ASSERT_EQ(tx.send_bulk(frame_of(1000, Tag::PullFileReply)), outbound::SendResult::Sent);
    ASSERT_EQ(tx.send_bulk(frame_of(1000, Tag::PullFileReply)), outbound::SendResult::Sent);
    ASSERT_EQ(tx.send(frame_of(50, Tag::StatPathReply)), outbound::SendResult::Sent);
  }
  ASSERT_EQ(tx.send(frame_of(50, Tag::ListReply)), outbound::SendResult::Sent);
  ASSERT_EQ(tx.try_send(frame_of(20, Tag::PtyOutput)), outbound::SendResult::Sent);
  { auto gone = std::move(tx); }
  // One chunk per batch: what comes later may pass the next one.
  const std::vector<std::vector<Tag>> want = {
      {Tag::ListReply, Tag::PtyOutput, Tag::PullFileReply}, {Tag::PullFileReply}, {Tag::StatPathReply}};
  EXPECT_EQ(drain_batches(rx), want);
}

TEST(OutboundTest, ChunksTakeAtMostHalfTheQueue) {
  auto [tx, rx] = outbound::make(100, 1000);
  ASSERT_EQ(tx.send_bulk(frame_of(300, Tag::PullFileReply)), outbound::SendResult::Sent);
  auto waiting = std::async(std::launch::async, [tx = tx] { return tx.send_bulk(frame_of(300, Tag::PullFileReply)); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "two chunks would pass half the bytes";
  EXPECT_TRUE(tx.wait_for_room(std::chrono::steady_clock::now(), 600)) << "replies still find room";
  ASSERT_EQ(tx.try_send(frame_of(600, Tag::ListReply)), outbound::SendResult::Sent);
  outbound::Batch batch;
  ASSERT_TRUE(rx.take(batch, 32));
  ASSERT_EQ(batch.frames.size(), 2u);
  EXPECT_EQ(batch.frames[1]->tag, Tag::PullFileReply);
  batch.frames.clear();
  rx.done(batch);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the chunk never found its room";
  EXPECT_EQ(waiting.get(), outbound::SendResult::Sent);
}

TEST(OutboundTest, APacedWriterTakesAChunkOnlyOnceItsStreamHasSentEnough) {
  auto [tx, rx] = outbound::make();
  PacedStream stream;
  stream.hold(lanes::kBulkUnsent);
  ASSERT_EQ(tx.send_bulk(frame_of(1000, Tag::PullFileReply)), outbound::SendResult::Sent);
  ASSERT_EQ(tx.send_bulk(frame_of(1000, Tag::PullFileReply)), outbound::SendResult::Sent);
  ASSERT_EQ(tx.try_send(frame_of(20, Tag::PtyOutput)), outbound::SendResult::Sent);
  outbound::Batch batch;
  ASSERT_TRUE(rx.take(batch, 32, &stream));
  ASSERT_EQ(batch.frames.size(), 1u) << "the stream holds too much for a chunk";
  EXPECT_EQ(batch.frames[0]->tag, Tag::PtyOutput);
  batch.frames.clear();
  rx.done(batch);

  // One batch taken on another thread, as the connection's writer would: its tags.
  auto take_one = [&rx, &stream] {
    return std::async(std::launch::async, [&rx, &stream] {
      outbound::Batch b;
      EXPECT_TRUE(rx.take(b, 32, &stream));
      std::vector<Tag> tags;
      for (const auto& f : b.frames) tags.push_back(f->tag);
      b.frames.clear();
      rx.done(b);
      return tags;
    });
  };
  auto next = take_one();
  EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout) << "a chunk went into a full stream";
  ASSERT_EQ(tx.try_send(frame_of(20, Tag::ListReply)), outbound::SendResult::Sent);
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready) << "a reply waited for the stream";
  EXPECT_EQ(next.get(), std::vector<Tag>{Tag::ListReply});
  const int asked = stream.asked();

  next = take_one();
  EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(stream.asked(), asked) << "the stream was asked again before it answered";
  stream.sent();
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready) << "the stream's word never reached the writer";
  EXPECT_EQ(next.get(), std::vector<Tag>{Tag::PullFileReply}) << "one chunk per look at the stream";
  { auto gone = std::move(tx); }
  EXPECT_EQ(drain_batches(rx, &stream), std::vector<std::vector<Tag>>{{Tag::PullFileReply}});
}

// A frame of `n` wire bytes filled with `mark`, and the marks of frames taken in turn.
FrameRef marked(std::size_t n, char mark, Tag tag = Tag::PtyOutput) {
  return frame::make(tag, std::vector<std::uint8_t>(n - 5, static_cast<std::uint8_t>(mark)));
}
std::string take_marks(outbound::Receiver& rx, stream::ByteWriter* paced = nullptr) {
  std::string marks;
  outbound::Batch batch;
  if (!rx.take(batch, 32, paced)) return marks;
  for (const auto& f : batch.frames) marks += static_cast<char>(f->payload.front());
  batch.frames.clear();
  rx.done(batch);
  return marks;
}

const std::array<std::uint8_t, 16> kFloodId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::array<std::uint8_t, 16> kQuietId = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

TEST(OutboundTest, ASessionsOutputPastABurstIsPassedByAnothersWhileItsOwnFramesKeepTheirOrder) {
  auto [tx, rx] = outbound::make(100, 1u << 20);
  const auto flood = outbound::session_key(kFloodId), quiet = outbound::session_key(kQuietId);
  ASSERT_NE(flood, quiet);
  outbound::Claim none;
  for (char m : std::string("1234")) ASSERT_EQ(tx.offer_output(marked(40000, m), flood, none), outbound::SendResult::Sent);
  ASSERT_EQ(tx.offer_output(marked(20, 'q'), quiet, none), outbound::SendResult::Sent);
  ASSERT_EQ(tx.try_send(marked(60, 'E', Tag::Exited), flood), outbound::SendResult::Sent);
  {
    outbound::SessionReplies about(tx.id(), flood);
    ASSERT_EQ(tx.send(marked(60, 'A', Tag::Ack)), outbound::SendResult::Sent);
  }
  ASSERT_EQ(tx.send(marked(60, 'L', Tag::ListReply)), outbound::SendResult::Sent);
  { auto gone = std::move(tx); }
  // Past 64 KiB waiting, "3" and "4" are bulk: the quiet session's output and the
  // unrelated reply pass them; the flood's event and answer stay behind them.
  std::vector<std::string> batches;
  while (true) {
    auto marks = take_marks(rx);
    if (marks.empty()) break;
    batches.push_back(marks);
  }
  EXPECT_EQ(batches, (std::vector<std::string>{"12qL3", "4", "EA"}));
}

TEST(OutboundTest, AnAnswerAboutSeveralSessionsComesAfterTheOutputOfEachQueuedBeforeIt) {
  auto [tx, rx] = outbound::make(100, 1u << 20);
  const auto flood = outbound::session_key(kFloodId), quiet = outbound::session_key(kQuietId);
  outbound::Claim none;
  for (char m : std::string("1234")) ASSERT_EQ(tx.offer_output(marked(40000, m), flood, none), outbound::SendResult::Sent);
  ASSERT_EQ(tx.offer_output(marked(20, 'q'), quiet, none), outbound::SendResult::Sent);
  {
    outbound::SessionReplies about(tx.id(), std::vector<std::uint64_t>{flood, quiet});
    ASSERT_EQ(tx.send(marked(60, 'A', Tag::Ack)), outbound::SendResult::Sent);
  }
  ASSERT_EQ(tx.send(marked(60, 'L', Tag::ListReply)), outbound::SendResult::Sent);
  { auto gone = std::move(tx); }
  // "3" and "4" are held back: the unrelated reply passes them, the answer does not.
  std::string order;
  for (auto marks = take_marks(rx); !marks.empty(); marks = take_marks(rx)) order += marks;
  EXPECT_EQ(order, "12qL34A");
}

TEST(OutboundTest, AFloodLeavesAReserveForAnotherSessionsOutput) {
  struct Case {
    const char* bound;
    std::size_t frames, bytes;  // the queue's bounds
    std::size_t chunk;          // the flood's frames, in wire bytes
    std::size_t flooded;        // taken before the flood is refused
    std::size_t quiet;          // of three frames of the quiet session after it
  };
  // A sixty-fourth of each bound is kept: 2 of 128 frames, 10000 of 640000 bytes.
  const Case cases[] = {
      {"frames", 128, 1u << 30, 1000, 126, 2},
      {"bytes", 1000, 640000, 10000, 63, 3},
  };
  const auto flood = outbound::session_key(kFloodId), quiet = outbound::session_key(kQuietId);
  for (const Case& c : cases) {
    auto [tx, rx] = outbound::make(c.frames, c.bytes);
    outbound::Claim none;
    std::size_t flooded = 0;
    while (tx.offer_output(marked(c.chunk, 'f'), flood, none) == outbound::SendResult::Sent) ++flooded;
    EXPECT_EQ(flooded, c.flooded) << c.bound << ": refused sooner or later than a reserve short of the bound";
    std::size_t taken = 0;
    for (int i = 0; i < 3; ++i) taken += tx.offer_output(marked(20, 'q'), quiet, none) == outbound::SendResult::Sent;
    EXPECT_EQ(taken, c.quiet) << c.bound << ": the quiet session's output";
    EXPECT_EQ(tx.offer_output(marked(c.chunk, 'f'), flood, none), outbound::SendResult::Full) << c.bound;
  }
}

TEST(OutboundTest, OutputHandedToAPacedStreamCountsUntilTheStreamHasSentIt) {
  auto [tx, rx] = outbound::make();
  PacedStream stream;
  const auto flood = outbound::session_key(kFloodId), quiet = outbound::session_key(kQuietId);
  outbound::Claim none;
  // Each taken at once: nothing waits in the queue, but the stream has not sent it.
  for (char m : std::string("12")) {
    ASSERT_EQ(tx.offer_output(marked(40000, m), flood, none), outbound::SendResult::Sent);
    ASSERT_EQ(take_marks(rx, &stream), std::string(1, m));
    stream.hold(lanes::kBulkUnsent);
  }
  ASSERT_EQ(tx.offer_output(marked(40000, '3'), flood, none), outbound::SendResult::Sent);
  ASSERT_EQ(tx.offer_output(marked(20, 'q'), quiet, none), outbound::SendResult::Sent);
  EXPECT_EQ(take_marks(rx, &stream), "q") << "the flood went into a stream that holds much";
  auto next = std::async(std::launch::async, [&rx, &stream] { return take_marks(rx, &stream); });
  EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout);
  stream.sent();
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready) << "the stream's word never reached the writer";
  EXPECT_EQ(next.get(), "3");
  // Sent: the flood's next output is small again, and goes as any.
  ASSERT_EQ(tx.offer_output(marked(20, '4'), flood, none), outbound::SendResult::Sent);
  ASSERT_EQ(tx.try_send(marked(20, 'L', Tag::ListReply)), outbound::SendResult::Sent);
  EXPECT_EQ(take_marks(rx, &stream), "4L");
}

TEST(OutboundTest, OutputHeldBackForAPacedStreamIsRefusedNoSoonerThanBefore) {
  for (const bool paced : {false, true}) {
    SCOPED_TRACE(paced ? "paced" : "unpaced");
    auto [tx, rx] = outbound::make(4, 1u << 20);
    PacedStream stream;
    stream.hold(lanes::kBulkUnsent);
    ASSERT_EQ(tx.try_send(marked(20, 'h', Tag::HelloOk)), outbound::SendResult::Sent);
    ASSERT_EQ(take_marks(rx, paced ? &stream : nullptr), "h");
    const auto flood = outbound::session_key(kFloodId);
    outbound::Claim none;
    // Two frames make the session's output bulk; eight more, twice the frame bound, are
    // still far less than the stream would have held.
    std::size_t sent = 0;
    for (char m : std::string("123456789A")) sent += tx.offer_output(marked(40000, m), flood, none) == outbound::SendResult::Sent;
    EXPECT_EQ(sent, paced ? 10u : 4u) << "what the stream would have held counts against the queue";
    EXPECT_EQ(tx.try_send(marked(20, 'L', Tag::ListReply)),
              paced ? outbound::SendResult::Sent : outbound::SendResult::Full);
  }
}

// A client that reads none of a flood holds the queue's bounds plus what the stream would
// have held, whatever the size of the flood's frames: small ones are exempt by the thousand,
// a terminal's 4 KiB reads only as many as fill that much.
TEST(OutboundTest, HeldBackOutputIsExemptUpToWhatTheStreamWouldHaveHeldWhateverItsFrames) {
  constexpr std::size_t kHeld = lanes::Backlog::kHeld;
  struct Case {
    std::size_t chunk;                // the flood's frames, in wire bytes
    std::size_t least_exempt;         // frames taken past the frame bound, at least
  };
  const Case cases[] = {{512, kHeld / 512}, {4096 + 21, kHeld / (4096 + 21)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk);
    auto [tx, rx] = outbound::make(outbound::CAPACITY, outbound::BYTE_CAPACITY);
    PacedStream stream;
    stream.hold(lanes::kBulkUnsent);
    ASSERT_EQ(tx.try_send(marked(20, 'h', Tag::HelloOk)), outbound::SendResult::Sent);
    ASSERT_EQ(take_marks(rx, &stream), "h");
    const auto flood = outbound::session_key(kFloodId);
    outbound::Claim none;
    std::size_t taken = 0;
    while (tx.offer_output(marked(c.chunk, 'f'), flood, none) == outbound::SendResult::Sent) ++taken;
    EXPECT_GE(taken, outbound::CAPACITY - lanes::Backlog::reserve(outbound::CAPACITY) + c.least_exempt)
        << "refused sooner than the stream would have held";
    EXPECT_LE(taken * c.chunk, outbound::CAPACITY * c.chunk + kHeld + c.chunk)
        << taken << " frames held for a client that reads none";
  }
}

}  // namespace
