/*
 * Tests the dispatcher's shared machinery: sending replies, running jobs and choosing a handler by
 * tag. Requests go in as frames with a connection context, and answers are read from the other end
 * of that context's reply queue. Jobs pass through a bounded queue to one worker thread, and a job
 * that cannot be queued runs on the caller's thread. Several tests rely on this by blocking,
 * filling or dropping one end of a queue before they submit. Counts of dropped frames are compared
 * as differences because the counter is shared by the whole process.
 */
#include "hub/server/dispatch.h"

#include <atomic>
#include <future>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "hub/perf.h"
#include "hub/server/lifecycle.h"
#include "proto/messages.h"

namespace {

using namespace std::chrono_literals;

class DispatchTest : public ::testing::Test {
 protected:
  // The caller picks the job queue: one with a live worker, one that is never drained, or one
  // whose receiver is gone.
  ConnContext context(channel::Sender<Job> jobs) {
    return ConnContext{reply, std::move(jobs), std::make_shared<const std::string>("epoch"), 1, std::nullopt};
  }
  // Waits up to five seconds, since the answer may come from the worker thread. After a failure it
  // returns an empty reply, so the caller's own checks fail as well instead of crashing.
  ErrorReply next_error() {
    auto f = rx.recv_until(std::chrono::steady_clock::now() + 5s);
    EXPECT_TRUE(f);
    if (!f) return {};
    EXPECT_EQ((*f)->tag, Tag::Error);
    auto e = record::decode<ErrorReply>((*f)->payload);
    EXPECT_TRUE(e);
    return e ? *e : ErrorReply{};
  }

  std::pair<outbound::Sender, outbound::Receiver> q = outbound::make();
  outbound::Sender& reply = q.first;
  outbound::Receiver& rx = q.second;
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  std::shared_ptr<ShutdownFlag> shutdown = std::make_shared<ShutdownFlag>();
  std::shared_ptr<NodePool> pool = std::make_shared<NodePool>();
};

TEST_F(DispatchTest, ReplyTooLargeForOneFrameIsAnsweredWithAnIoError) {
  // The text alone is as long as the largest body, so the JSON around it pushes the reply over the
  // limit. The replacement error keeps the request's id, 41, so that the client can still match
  // it.
  std::string big(wire::MAX_BODY, 'x');
  dispatch::send_reply(reply, Tag::Error, ErrorReply{41, "fs", big});
  ErrorReply e = next_error();
  EXPECT_EQ(e.id, 41u);
  EXPECT_EQ(e.code, "io");
  EXPECT_EQ(e.msg, "reply too large");
}

TEST_F(DispatchTest, FullQueueDelaysTheReplyAndAClosedOneDropsAndCountsIt) {
  auto [full, full_rx] = outbound::make(1);
  auto before = perf::dropped_total();
  dispatch::send_error(full, 1, "protocol", "x");
  // Needs a thread of its own: the queue has one place and frame 1 fills it, so this send waits
  // until the loop below receives. On the test's thread it would wait forever.
  std::thread replier([&full = full] { dispatch::send_error(full, 2, "protocol", "x"); });
  for (std::uint32_t id : {1u, 2u}) {
    auto f = full_rx.recv();
    ASSERT_TRUE(f);
    EXPECT_EQ(record::decode<ErrorReply>((*f)->payload)->id, id);
  }
  replier.join();
  EXPECT_EQ(perf::dropped_total(), before);
  { auto gone = std::move(full_rx); }
  // With the receiver destroyed the reply can never be delivered. The call must return instead of
  // waiting, and must count exactly one drop.
  dispatch::send_reply(full, Tag::Ack, Ack{3, true});
  EXPECT_EQ(perf::dropped_total(), before + 1);
}

TEST_F(DispatchTest, JobRunsInlineWhenTheQueueIsFullOrItsWorkerIsGone) {
  auto [jobs, jobs_rx] = channel::bounded<Job>(JOB_CAPACITY);
  ConnContext ctx = context(jobs);
  int queued = 0;
  // Fills every place while the receiver is alive but not reading, so the next job finds no room.
  for (std::size_t i = 0; i < JOB_CAPACITY; ++i) dispatch::submit(ctx, [&] { ++queued; });
  bool ran = false;
  dispatch::submit(ctx, [&] { ran = true; });
  EXPECT_TRUE(ran);
  // The filling jobs are still waiting, which shows that a job run inline overtakes those queued
  // before it.
  EXPECT_EQ(queued, 0);

  { auto gone = std::move(jobs_rx); }
  ran = false;
  dispatch::submit(ctx, [&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST_F(DispatchTest, JobsRunOnTheWorkerInSubmissionOrder) {
  ConnContext ctx = context(lifecycle::spawn_blocking_worker());
  std::vector<int> order;
  std::mutex mu;
  auto caller = std::this_thread::get_id();
  std::atomic<bool> off_thread{true};
  for (int i = 0; i < 50; ++i) {
    dispatch::submit(ctx, [&, i] {
      if (std::this_thread::get_id() == caller) off_thread = false;
      // A job that found the queue full would run on the calling thread, so the list is guarded
      // although there is normally one writer.
      std::lock_guard lock(mu);
      order.push_back(i);
    });
  }
  // Works as an end marker: jobs run in order, so once its reply arrives the 50 before it have
  // finished and their results can be read.
  dispatch::submit(ctx, [r = ctx.reply] { dispatch::send_error(r, 0, "done", "done"); });
  EXPECT_EQ(next_error().code, "done");
  EXPECT_TRUE(off_thread);
  std::vector<int> want(50);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(order, want);
}

TEST_F(DispatchTest, FileJobsWaitingBehindASlowOneHoldABoundedNumberOfBytes) {
  ConnContext ctx = context(lifecycle::spawn_blocking_worker());
  std::promise<void> release;
  // Occupies the worker until the promise is set, so that the file jobs behind it keep their bytes
  // reserved.
  dispatch::submit(ctx, [gate = release.get_future().share()] { gate.wait(); });
  // Large writes pile up behind the blocked job; the reader must stop once they hold the
  // connection's share instead of keeping every frame.
  constexpr std::size_t kFrame = 16u << 20;
  // Must be larger than the number that fits, or the reader would finish without ever having to
  // wait.
  constexpr int kFrames = 7;
  std::atomic<int> queued{0};
  std::thread reader([&] {
    for (int i = 0; i < kFrames; ++i) {
      dispatch::queue_fs_job(ctx, Frame{Tag::WriteFile, std::vector<std::uint8_t>(kFrame, 0xff)}, pool,
                             [](const Frame&, const ConnContext&, const std::shared_ptr<NodePool>&) {});
      // Counted after the call returns, so a frame still waiting for room is not included.
      ++queued;
    }
  });
  const int fit = static_cast<int>(JOB_BYTES_CAPACITY / kFrame);
  // Waits up to 30 seconds for the frames that fit. The further 300 ms give the reader time to
  // queue one too many, which the comparison would then show.
  for (int i = 0; i < 3000 && queued < fit; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(queued, fit);
  // Has to come before the join, as the reader is waiting for the blocked worker to free some
  // bytes.
  release.set_value();
  reader.join();
  EXPECT_EQ(queued, kFrames);
  // Every held byte comes back: one more frame past the whole share still goes through.
  dispatch::submit(ctx, [r = ctx.reply] { dispatch::send_error(r, 0, "done", "done"); }, JOB_BYTES_CAPACITY + 1);
  // A job larger than the whole share must neither be refused nor wait for room that can never
  // exist.
  EXPECT_EQ(next_error().code, "done");
}

struct Row {
  Tag tag;
  std::string_view body;
  // The id expected in the answer. It is 0 where the body does not decode, even if the text
  // contains one: the first Attach row has id 3 but lacks op. Unexpected tags also answer with 0,
  // while Stats returns the id if it can be read.
  std::uint32_t id;
  std::string_view code;
  std::string_view msg;
};

TEST_F(DispatchTest, TableAnswersReservedUnexpectedAndUndecodableRequests) {
  ConnContext ctx = context(lifecycle::spawn_blocking_worker());
  const Row rows[] = {
      {Tag::Stats, R"({"id":5,"op":"stats"})", 5, "unimplemented", "reserved for v2"},
      {Tag::Stats, "", 0, "unimplemented", "reserved for v2"},
      {Tag::PairHello, "{}", 0, "protocol", "unexpected tag"},
      {Tag::Hello, "{}", 0, "protocol", "unexpected tag"},
      {Tag::NodeStateChanged, "{}", 0, "protocol", "unexpected tag"},
      {Tag::ListDir, "not json", 0, "protocol", "bad ListDir"},
      {Tag::Attach, R"({"id":3,"uuid":"u","nodeId":"far"})", 0, "protocol", "bad Attach"},
      {Tag::Attach, R"({"id":3,"op":"a","uuid":"u","sinceOffset":0,"cols":80,"rows":24,"nodeId":"far"})", 3,
       "remote_dispatch", "remote feather is missing relay facts (relayUrl) on the frame"},
      {Tag::Resize, R"({"id":4,"op":"r","uuid":"u","cols":80,"rows":24,"nodeId":"far"})", 4, "remote_dispatch",
       "remote node not connected (open the feather to redial)"},
      {Tag::MapRemove, R"({"id":"m1"})", 0, "unsupported", "mappings unavailable on this daemon"},
      {Tag::ConnectNode, R"({"id":4,"nodeId":"far","relayUrl":"https://r"})", 4, "connect_node",
       "bad worker EndpointId: invalid base32"},
      {Tag::ConnectNode, R"({"id":4,"relayUrl":"https://r"})", 0, "protocol", "bad ConnectNode"},
      {Tag::DisconnectNode, R"({"id":4})", 0, "protocol", "bad DisconnectNode"},
  };
  for (const Row& r : rows) {
    Frame f{r.tag, std::vector<std::uint8_t>(r.body.begin(), r.body.end())};
    EXPECT_FALSE(dispatch::dispatch(f, ctx, registry, shutdown, pool, nullptr)) << tag::name(r.tag);
    ErrorReply e = next_error();
    EXPECT_EQ(e.id, r.id) << tag::name(r.tag) << " " << r.body;
    EXPECT_EQ(e.code, r.code) << tag::name(r.tag) << " " << r.body;
    EXPECT_EQ(e.msg, r.msg) << tag::name(r.tag) << " " << r.body;
  }
}

// Every request a control connection serves reaches a handler of its own: none of them is
// answered as an unexpected tag, which is what a frame no handler takes gets.
TEST_F(DispatchTest, EveryControlRequestHasItsOwnHandler) {
  auto [jobs, jobs_rx] = channel::bounded<Job>(JOB_CAPACITY);
  { auto gone = std::move(jobs_rx); }  // jobs run inline, so every synchronous answer is queued on return
  ConnContext ctx = context(jobs);
  auto answered_unexpected = [&](Tag t) {
    // One byte that is not JSON, so that handlers expecting a JSON request stop at decoding.
    Frame f{t, {'x'}};
    dispatch::dispatch(f, ctx, registry, shutdown, pool, nullptr);
    bool unexpected = false;
    // Empties the queue completely, so that no answer to this tag is mistaken for one to the next.
    while (auto out = rx.try_recv()) {
      if ((*out)->tag != Tag::Error) continue;
      auto e = record::decode<ErrorReply>((*out)->payload);
      unexpected |= e && e->msg == "unexpected tag";
    }
    return unexpected;
  };
  // Proves the probe itself first: Hello is not a control request, and if it were not detected the
  // checks in the loop would pass without meaning anything.
  ASSERT_TRUE(answered_unexpected(Tag::Hello));
  int requests = 0;
  for (int n = 1; n < 128; ++n) {
    auto known = tag::from_byte(static_cast<std::uint8_t>(n));
    if (!known || !tag::is_control_request(*known)) continue;
    const Tag t = *known;
    ++requests;
    if (t == Tag::Shutdown) continue;  // ends the process after its grace period
    EXPECT_FALSE(answered_unexpected(t)) << tag::name(t);
  }
  // Guards against a loop that skipped nearly all tags and therefore checked little.
  EXPECT_GT(requests, 30);
}

TEST_F(DispatchTest, InputHasNoReplyAndRoutedInputWithoutALinkIsCounted) {
  ConnContext ctx = context(lifecycle::spawn_blocking_worker());
  uuid::Uuid session{1, 2, 3};
  pool->bind_route(session, "far");
  // An Input body is the raw session id followed by the typed bytes, here a single x.
  std::vector<std::uint8_t> body(session.begin(), session.end());
  body.push_back('x');
  auto before = perf::dropped_total();
  EXPECT_FALSE(dispatch::dispatch(Frame{Tag::Input, body}, ctx, registry, shutdown, pool, nullptr));
  EXPECT_FALSE(dispatch::dispatch(Frame{Tag::Input, {1, 2}}, ctx, registry, shutdown, pool, nullptr));
  // One drop, for the routed frame that has no link to travel on. The two-byte frame is too short
  // to hold a session id and adds nothing to the count.
  EXPECT_EQ(perf::dropped_total(), before + 1);
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace
