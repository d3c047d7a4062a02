/*
 * Drives the attach and list handlers of the control code directly, with no socket or child
 * process. A test makes a session, feeds it output, puts it in the registry under one fixed id and
 * passes an Attach frame to the handler; the frames left in the client's queue are then decoded
 * and compared. The session's ring decides how much output can still be replayed. The last test
 * needs no session: it derives liveness from a hand-filled snapshot and a given clock value.
 */
#include "hub/server/control.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "harness.h"
#include "proto/messages.h"

namespace {

using namespace harness;

// A session with no child, fed through its own delivery path.
std::shared_ptr<Session> bare_session(std::uint64_t ring) {
  return std::make_shared<Session>(SessionInit{.kind = "term", .ring_capacity = ring});
}

// Delivers n bytes in steps of at most 4096, so 100 bytes make one step and 600 KiB make 150. With
// n at zero nothing is delivered.
void feed(Session& s, const uuid::Uuid& id, std::uint64_t n) {
  std::vector<std::uint8_t> chunk(4096, 'x');
  for (std::uint64_t done = 0; done < n;) {
    std::size_t step = std::min<std::uint64_t>(chunk.size(), n - done);
    s.deliver_output(id, std::span(chunk.data(), step));
    done += step;
  }
}

class ControlTest : public ::testing::Test {
 protected:
  // Replaces whatever session is stored under id_, which lets the table loop below attach to a
  // fresh session in each round.
  void add(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(registry_.sessions().mu);
    registry_.sessions().map[id_] = s;
  }
  Frame attach(std::int64_t since, bool read_only = true) {
    std::string body = fmt::format(R"({{"id":4,"op":"a","uuid":"{}","sinceOffset":{},"cols":80,"rows":24,"readOnly":{}}})",
                                   uuid::to_string(id_), since, read_only);
    return Frame{Tag::Attach, {body.begin(), body.end()}};
  }

  Registry registry_;
  uuid::Uuid id_ = id_of(3);
};

TEST_F(ControlTest, AttachOffsetsAndScrollback) {
  constexpr std::uint64_t KiB = 1024;
  struct Row {
    std::uint64_t ring, written;
    // An offset of -1 asks for the live end: the reply starts and ends at the 100 bytes written
    // and no scrollback follows. An offset past the end, such as 150 of 100, also starts at the
    // end but sets reset.
    std::int64_t since;
    std::uint64_t from, to;
    bool reset;
    // Counts the bytes asked for that the ring no longer holds. With 600 KiB written to a 512 KiB
    // ring the oldest kept byte is at 88 KiB, so a request from offset 10 loses 90112 - 10 = 90102
    // bytes and gets 512 KiB of scrollback.
    std::uint64_t dropped, scrollback;
  } rows[] = {
      {512 * KiB, 100, -1, 100, 100, false, 0, 0},
      {512 * KiB, 100, 0, 0, 100, false, 0, 100},
      {512 * KiB, 600 * KiB, 10, 88 * KiB, 600 * KiB, false, 88 * KiB - 10, 512 * KiB},
      {512 * KiB, 100, 150, 100, 100, true, 0, 0},
      {512 * KiB, 100, 100, 100, 100, false, 0, 0},
  };
  for (const Row& r : rows) {
    auto s = bare_session(r.ring);
    feed(*s, id_, r.written);
    add(s);
    Client c(7);
    control::handle_attach(attach(r.since), c.context(), registry_);
    auto a = c.of(Tag::Attached);
    ASSERT_EQ(a.size(), 1u);
    auto got = record::decode<Attached>(a[0]->payload);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->from_offset, r.from) << r.since;
    EXPECT_EQ(got->to_offset, r.to) << r.since;
    EXPECT_EQ(got->reset, r.reset) << r.since;
    EXPECT_EQ(got->dropped_bytes, r.dropped) << r.since;
    EXPECT_EQ(got->epoch, "ep");
    auto sb = c.of(Tag::Scrollback);
    EXPECT_EQ(sb.size(), r.scrollback ? 1u : 0u) << r.since;
    if (!sb.empty()) {
      // The payload carries 16 bytes besides the replayed output.
      EXPECT_EQ(sb[0]->payload.size(), 16 + r.scrollback);
    }
    EXPECT_TRUE(c.writers().empty()) << "read-only";
  }
}

TEST_F(ControlTest, ListWaitingOnASessionLeavesTheRegistryFree) {
  auto s = bare_session(64);
  add(s);
  std::promise<void> held, release;
  auto release_f = release.get_future().share();
  std::thread holder([&] {
    s->test_with_ring_held([&] {
      held.set_value();
      release_f.wait();
    });
  });
  // Continue once the holder thread is inside the ring's lock; otherwise the list could finish
  // before there is anything to wait on.
  held.get_future().wait();
  // The list waits on the held ring; a new connection's handshake needs only the registry.
  auto listed = std::async(std::launch::async, [&] { return control::collect_session_infos(registry_).size(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto counted = std::async(std::launch::async, [&] { return registry_.session_count(); });
  // The result is taken before the release, because afterwards the count would finish even if the
  // list had kept the registry locked. The five-second limit turns such a block into a failed
  // check instead of a hang.
  const bool free_registry = counted.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  release.set_value();
  holder.join();
  EXPECT_TRUE(free_registry);
  EXPECT_EQ(counted.get(), 1u);
  EXPECT_EQ(listed.get(), 1u);
}

TEST_F(ControlTest, AttachThatMayWriteTakesAnEmptySeatBeforeAttached) {
  auto s = bare_session(64);
  add(s);
  Client c(7);
  control::handle_attach(attach(0, false), c.context(), registry_);
  c.drain();
  auto w = c.of(Tag::WriterChanged);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(record::decode<WriterChanged>(w[0]->payload)->writer, 7u);
  EXPECT_TRUE(s->writer_is(7));
}

TEST_F(ControlTest, ScrollbackThatFindsNoRoomUndoesTheAttach) {
  auto s = bare_session(64);
  feed(*s, id_, 10);
  add(s);
  Client c(7, 1);  // room for Attached only
  auto start = std::chrono::steady_clock::now();
  control::handle_attach(attach(0), c.context(), registry_);
  // Attached fills the queue's one place, so the scrollback frame has to wait. The elapsed time
  // shows that the handler waited out its deadline before removing the sink, rather than giving up
  // at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, control::SCROLLBACK_DEADLINE);
  EXPECT_FALSE(s->has_sinks());
  EXPECT_EQ(c.of(Tag::Attached).size(), 1u);
}

TEST(SessionInfoTest, LivenessFromTheLastOutput) {
  struct Row {
    bool alive;
    // Zero in last_output_ms means no output so far. Age is then counted from started_ms, as in
    // 301000 - 1000 = 300000, which is possiblyStalled, and the reported time since output stays
    // empty. A session that is not alive is dead whatever its times are.
    std::uint64_t last_output_ms, started_ms, now;
    const char* liveness;
    std::optional<std::uint64_t> ago;
  } rows[] = {
      {true, 1000, 0, 4000, "active", 3000},
      {true, 1000, 0, 61000, "idle", 60000},
      {true, 1000, 0, 601000, "possiblyStalled", 600000},
      {true, 0, 1000, 1000, "idle", std::nullopt},
      {true, 0, 1000, 301000, "possiblyStalled", std::nullopt},
      {false, 1000, 0, 2000, "dead", 1000},
      {false, 0, 0, 2000, "dead", std::nullopt},
  };
  for (const Row& r : rows) {
    control::SessionSnapshot snap;
    snap.alive = r.alive;
    snap.last_output_ms = r.last_output_ms;
    snap.started_ms = r.started_ms;
    SessionInfo info = control::session_info(snap, std::nullopt, r.now);
    EXPECT_EQ(info.liveness, r.liveness) << r.now;
    EXPECT_EQ(info.last_output_ms_ago, r.ago) << r.now;
    EXPECT_FALSE(info.cpu.has_value());
    EXPECT_FALSE(info.memory_bytes.has_value());
    EXPECT_FALSE(info.node_id.has_value());
  }
}

}  // namespace
