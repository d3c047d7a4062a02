#include "hub/server/session.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "harness.h"
#include "hub/server/control.h"
#include "hub/server/reaper.h"

namespace {

using namespace harness;

// Whether the session's shell has become `name` (exec'd it): until then a signal finds a
// shell, which may ignore it.
bool shell_became(const Session& s, std::string_view name) {
  std::ifstream in(fmt::format("/proc/{}/comm", *s.shell_pid));
  std::string comm;
  return std::getline(in, comm) && comm == name;
}

class PtySessionTest : public SessionTest {};

TEST_F(PtySessionTest, ExitCodesOfTheChild) {
  struct Row {
    const char* cmd;
    std::int32_t code;
  };
  for (Row row : {Row{"exit 3", 3}, Row{"true", 0}, Row{"kill -9 $$", 128 + SIGKILL}}) {
    Client c(1);
    auto s = Start(1, sh_spawn(row.cmd), c);
    ASSERT_TRUE(eventually([&] { return c.exit_code().has_value(); })) << row.cmd;
    EXPECT_EQ(c.exit_code(), row.code) << row.cmd;
    EXPECT_FALSE(s->is_alive());
    // The exit step sends Exited, then removes the session.
    EXPECT_TRUE(eventually([&] { return registry_->session_count() == 0u; })) << "the exit step removes it";
  }
}

TEST_F(PtySessionTest, LargeOutputArrivesInChunksOfAtMost4096) {
  Client c(1);
  auto s = Start(1, sh_spawn("head -c 10000 /dev/zero | tr '\\0' a"), c);
  ASSERT_TRUE(eventually([&] { return c.exit_code().has_value(); }));
  auto frames = c.of(Tag::PtyOutput);
  EXPECT_GE(frames.size(), 3u);
  for (auto& f : frames) EXPECT_LE(f->payload.size(), 16u + 4096u);
  EXPECT_EQ(c.output(), std::string(10000, 'a'));
  EXPECT_EQ(s->total_written(), 10000u);
  EXPECT_EQ(s->output_bytes.load(), 10000u);
  EXPECT_GE(s->last_output_ms.load(), 1u);
}

TEST_F(PtySessionTest, ExitedFollowsTheLastOutput) {
  Client c(1);
  Start(1, sh_spawn("echo bye; exit 2"), c);
  ASSERT_TRUE(eventually([&] { return c.exit_code().has_value(); }));
  c.drain();
  auto all = c.of(Tag::Exited);
  ASSERT_EQ(all.size(), 1u);
  auto out = c.of(Tag::PtyOutput);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(c.output(), "bye\r\n");
}

TEST_F(PtySessionTest, InputFromTheQueueReachesTheTerminalInOrder) {
  Client c(1);
  auto s = Start(1, sh_spawn("stty -echo; cat"), c);
  auto input = s->input_queue();
  for (const char* line : {"one\n", "two\n"}) {
    std::string t(line);
    ASSERT_EQ(input.try_send({t.begin(), t.end()}), channel::SendResult::Sent);
  }
  EXPECT_TRUE(eventually([&] { return c.output().find("one\r\ntwo\r\n") != std::string::npos; })) << c.output();
  reaper::kill_escalate(*s);
}

TEST_F(PtySessionTest, InputForAProgramThatNeverReadsIsDroppedAfterOneStall) {
  Client c(1);
  auto s = Start(1, sh_spawn("stty raw -echo; echo ready; exec sleep 1000"), c);
  ASSERT_TRUE(eventually([&] { return c.output().find("ready") != std::string::npos; }));
  const std::vector<std::uint8_t> chunk(4096, 'x');
  std::optional<InputOffer> first_drop;
  auto t0 = std::chrono::steady_clock::now();
  // The terminal and the queue fill up; the first refusal comes after one stall.
  for (int i = 0; i < 200 && !first_drop; ++i) {
    if (auto r = s->offer_input(chunk, 100ms); r != InputOffer::Queued) first_drop = r;
  }
  ASSERT_EQ(first_drop, InputOffer::Dropped);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(s->offer_input(chunk, 100ms), InputOffer::Dropped);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 50ms) << "still stalled: no second wait";
  reaper::kill_escalate(*s);
}

TEST_F(PtySessionTest, LargeInputForAProgramThatNeverReadsStopsAtTheByteBudget) {
  Client c(1);
  auto s = Start(1, sh_spawn("stty raw -echo; echo ready; exec sleep 1000"), c);
  ASSERT_TRUE(eventually([&] { return c.output().find("ready") != std::string::npos; }));
  // Chunks as large as a frame allows: 64 of them on the queue would be a gigabyte.
  const std::vector<std::uint8_t> chunk(INPUT_QUEUE_BYTES / 2, 'x');
  std::uint64_t queued = 0;
  for (int i = 0; i < 16; ++i) {
    if (s->offer_input(chunk, 50ms) == InputOffer::Queued) queued += chunk.size();
  }
  EXPECT_LE(queued, INPUT_QUEUE_BYTES + chunk.size());
  reaper::kill_escalate(*s);
}

TEST_F(PtySessionTest, InputLeftForAProgramThatEndedWithoutReadingIsGivenUp) {
  Client c(1);
  auto s = Start(1, sh_spawn("stty raw -echo; echo ready; exec sleep 1000"), c);
  ASSERT_TRUE(eventually([&] { return c.output().find("ready") != std::string::npos; }));
  // More than the terminal holds: the input thread is still writing when the program ends.
  const std::vector<std::uint8_t> chunk(4096, 'x');
  for (int i = 0; i < 8; ++i) s->offer_input(chunk, 50ms);
  reaper::kill_escalate(*s);
  ASSERT_TRUE(eventually([&] { return c.exit_code().has_value(); }));
  std::weak_ptr<Session> weak = s;
  s.reset();
  // Nothing can take that input any more: the writer lets go and the session goes away.
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

TEST_F(PtySessionTest, KillHangsUpTheTerminalOfABackgroundJob) {
  Client c(1);
  // The shell leaves a job holding the terminal, then ignores TERM.
  auto s = Start(1, sh_spawn("trap '' TERM; sleep 777 & echo job=$!.; while :; do sleep 0.05; done"), c);
  ASSERT_TRUE(eventually([&] { return c.output().find(".") != std::string::npos; }));
  auto start = std::chrono::steady_clock::now();
  reaper::kill_escalate(*s);
  ASSERT_TRUE(eventually([&] { return c.exit_code().has_value(); }, 5s)) << "reported without the exit sweep";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(c.exit_code(), 128 + SIGKILL);
}

TEST_F(PtySessionTest, ShellIgnoringTermIsKilledAfterTheGrace) {
  Client c(1);
  auto s = Start(1, sh_spawn("trap '' TERM; echo ready; while :; do sleep 0.05; done"), c);
  ASSERT_TRUE(eventually([&] { return c.output().find("ready") != std::string::npos; }));
  auto start = std::chrono::steady_clock::now();
  reaper::kill_escalate(*s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, reaper::KILL_GRACE);
  EXPECT_LT(took, reaper::KILL_GRACE + 2s);
  ASSERT_TRUE(eventually([&] { return c.exit_code().has_value(); }));
  EXPECT_EQ(c.exit_code(), 128 + SIGKILL);
}

TEST_F(PtySessionTest, ChildEndingOnTermIsNotKilled) {
  Client c(1);
  auto s = Start(1, sh_spawn("echo ready; exec sleep 100"), c);
  ASSERT_TRUE(eventually([&] { return c.output().find("ready") != std::string::npos; }));
  ASSERT_TRUE(eventually([&] { return shell_became(*s, "sleep"); }));
  auto start = std::chrono::steady_clock::now();
  reaper::kill_escalate(*s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, reaper::KILL_GRACE);
  ASSERT_TRUE(eventually([&] { return c.exit_code().has_value(); }));
  EXPECT_EQ(c.exit_code(), 128 + SIGTERM);
}

TEST_F(PtySessionTest, ExitSweepReportsAChildWhoseTerminalStaysOpen) {
  Client c(1);
  std::weak_ptr<Session> weak = Start(1, sh_spawn("sleep 1 & exit 5"), c);
  ASSERT_TRUE(eventually([&] {
    auto s = weak.lock();
    auto polled = s ? s->try_wait_child() : std::expected<std::optional<std::int64_t>, std::string>{};
    return polled && polled->has_value();
  }));
  EXPECT_FALSE(c.exit_code().has_value()) << "the background job still holds the terminal";
  reaper::reap_exited(*registry_);
  EXPECT_EQ(c.exit_code(), 5);
  // The reader's later end of output sends nothing more; then the session goes away.
  ASSERT_TRUE(eventually([&] { return weak.expired(); }));
  EXPECT_EQ(c.of(Tag::Exited).size(), 1u);
}

// A job that outlives its shell and keeps the terminal (it ignores the hang-up of the
// shell's exit) keeps running, but the session's terminal, ring and place with the output
// reader go once the exit was reported.
TEST_F(PtySessionTest, ExitSweepLetsGoOfATerminalThatALeftoverJobKeeps) {
  Client c(1);
  std::weak_ptr<Session> weak = Start(1, sh_spawn("(trap '' HUP; exec sleep 1000) & echo job=$!.; exit 5"), c);
  ASSERT_TRUE(eventually([&] { return c.output().find(".") != std::string::npos; }));
  const std::string out = c.output();
  const auto at = out.find("job=");
  ASSERT_NE(at, std::string::npos) << out;
  const pid_t job = std::stoi(out.substr(at + 4));
  ASSERT_TRUE(eventually([&] {
    auto s = weak.lock();
    auto polled = s ? s->try_wait_child() : std::expected<std::optional<std::int64_t>, std::string>{};
    return polled && polled->has_value();
  }));
  reaper::reap_exited(*registry_);
  EXPECT_EQ(c.exit_code(), 5);
  EXPECT_TRUE(eventually([&] { return weak.expired(); }, 5s)) << "the session stays while its job runs";
  EXPECT_EQ(::kill(job, 0), 0) << "the job is left alone";
  ::kill(job, SIGKILL);
  EXPECT_EQ(c.of(Tag::Exited).size(), 1u);
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(PtySessionTest, IdleSessionsCostNoThreadOfTheirOwn) {
  constexpr int kSessions = 20;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::shared_ptr<Session>> sessions;
  // The shared reader starts with the first session.
  clients.push_back(std::make_unique<Client>(1));
  sessions.push_back(Start(1, sh_spawn("echo ready-1; exec sleep 100"), *clients[0]));
  ASSERT_TRUE(eventually([&] { return clients[0]->output().find("ready-1") != std::string::npos; }));
  const std::size_t before = thread_count();
  for (int i = 2; i <= kSessions; ++i) {
    clients.push_back(std::make_unique<Client>(static_cast<std::uint64_t>(i)));
    const auto n = static_cast<std::uint8_t>(i);
    sessions.push_back(Start(n, sh_spawn("echo ready-" + std::to_string(i) + "; exec sleep 100"), *clients.back()));
  }
  // Each client sees its own session's output and no other's.
  for (int i = 0; i < kSessions; ++i) {
    const std::string want = "ready-" + std::to_string(i + 1) + "\r\n";
    ASSERT_TRUE(eventually([&] { return clients[i]->output().find(want) != std::string::npos; })) << i;
    EXPECT_EQ(clients[i]->output(), want);
  }
  EXPECT_LE(thread_count(), before + 1) << "no reader thread per session";
  for (auto& s : sessions) reaper::kill_escalate(*s);
  for (int i = 0; i < kSessions; ++i) {
    ASSERT_TRUE(eventually([&] { return clients[i]->exit_code().has_value(); })) << i;
  }
}

TEST_F(PtySessionTest, RepeatedKillsOfOneSessionHoldOneThread) {
  Client c(1);
  auto s = Start(1, sh_spawn("trap '' TERM; echo ready; while :; do sleep 0.05; done"), c);
  ASSERT_TRUE(eventually([&] { return c.output().find("ready") != std::string::npos; }));
  const std::size_t before = thread_count();
  // The program ignores TERM, so every kill would wait out the whole grace period.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(reaper::spawn_kill_thread(s));
  EXPECT_LE(thread_count(), before + 1);
  ASSERT_TRUE(eventually([&] { return c.exit_code().has_value(); }));
  EXPECT_EQ(c.exit_code(), 128 + SIGKILL);
  // Once that kill is over, a later one starts again.
  ASSERT_TRUE(eventually([&] { return !s->killing.load(); }));
}

TEST_F(PtySessionTest, ChildThatLeftItsTerminalHoldsUpNoOtherSession) {
  Client a(1), b(2);
  // The output ends right after "gone", the child three seconds later; were its exit
  // awaited by the reader, the other session's output would wait as long.
  Start(1, sh_spawn("echo gone; exec sleep 3 </dev/null >/dev/null 2>&1"), a);
  ASSERT_TRUE(eventually([&] { return a.output().find("gone") != std::string::npos; }));
  auto start = std::chrono::steady_clock::now();
  Start(2, sh_spawn("echo hello; exit 4"), b);
  ASSERT_TRUE(eventually([&] { return b.exit_code().has_value(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(b.output(), "hello\r\n");
  EXPECT_EQ(b.exit_code(), 4);
  EXPECT_FALSE(a.exit_code().has_value()) << "its child still runs";
  ASSERT_TRUE(eventually([&] { return a.exit_code().has_value(); }, 10s));
  EXPECT_EQ(a.exit_code(), 0);
}

TEST_F(PtySessionTest, NewerSessionUnderTheSameUuidSurvivesTheOldExitStep) {
  Client c(1);
  auto old = Start(1, sh_spawn("exec sleep 100"), c);
  auto newer = spawn::spawn_pty_child(sh_spawn("exec sleep 100"));
  ASSERT_TRUE(newer);
  {
    std::lock_guard lock(registry_->sessions().mu);
    registry_->sessions().map[id_of(1)] = *newer;
  }
  const std::string text = uuid::to_string(id_of(1));
  ASSERT_TRUE(session::write_meta(text, session::SessionMeta{.uuid = text, .kind = "term"}));
  reaper::finish_session(*registry_, id_of(1), old, 0);
  EXPECT_EQ(registry_->find_session(id_of(1)), *newer);
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "sessions" / text / "meta.json")) << "the newer session's file stays";
  reaper::kill_escalate(*old);
}

// What a request sees when the session's program ended just after it found the session
// alive: the exit step has reported Exited to the clients attached then, and the session
// is still in the registry. Joining it would leave the client waiting for an Exited that
// already went out.
TEST_F(PtySessionTest, ASessionWhoseExitWentOutIsNotJoined) {
  Client first(1);
  auto ended = Start(1, sh_spawn("exec sleep 100"), first);
  ended->exited_sent = true;
  const std::string text = uuid::to_string(id_of(1));
  Client c(2);
  const ConnContext ctx = c.context();

  const std::string attach = fmt::format(
      R"({{"id":4,"op":"a","uuid":"{}","sinceOffset":0,"cols":80,"rows":24,"readOnly":false}})", text);
  control::handle_attach(Frame{Tag::Attach, {attach.begin(), attach.end()}}, ctx, *registry_);
  ASSERT_EQ(c.of(Tag::Error).size(), 1u);
  const auto& err = c.of(Tag::Error)[0]->payload;
  EXPECT_EQ(std::string(err.begin(), err.end()), R"({"id":4,"code":"nosession","msg":"unknown uuid"})");
  EXPECT_TRUE(c.of(Tag::Attached).empty());

  const std::string spawn = fmt::format(
      R"({{"id":5,"op":"s","uuid":"{}","kind":"term","cols":80,"rows":24,"shell":"/bin/sh","execCmd":"exec sleep 100"}})",
      text);
  spawn::handle_spawn(Frame{Tag::Spawn, {spawn.begin(), spawn.end()}}, ctx, registry_);
  auto spawned = c.of(Tag::Spawned);
  ASSERT_EQ(spawned.size(), 1u);
  auto reply = record::decode<Spawned>(spawned[0]->payload);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->reused) << "a new session starts instead";
  EXPECT_NE(reply->shell_pid, ended->shell_pid);
  auto fresh = registry_->find_session(id_of(1));
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, ended);
  reaper::kill_escalate(*ended);
  reaper::kill_escalate(*fresh);
  EXPECT_TRUE(eventually([&] { return c.exit_code().has_value(); })) << "the new session's end reaches its client";
}

TEST_F(PtySessionTest, IdleSweepKillsOnlyUnattachedAutomationSessions) {
  reaper::IDLE_TTL_MS = 1;
  Client c(1);
  auto cli = Start(1, sh_spawn("exec sleep 100", "cli"), c);
  auto ai = Start(2, sh_spawn("exec sleep 100", "ai"), c);
  ai->remove_sink(c.sink());
  auto none = Start(3, sh_spawn("exec sleep 100"), c);
  none->remove_sink(c.sink());
  std::this_thread::sleep_for(5ms);  // idle time must reach the 1 ms time-to-live
  reaper::reap_idle_automation_sessions(*registry_);
  reaper::reap_exited(*registry_);
  EXPECT_TRUE(cli->is_alive()) << "attached";

  reaper::IDLE_TTL_MS = 0;
  cli->remove_sink(c.sink());
  reaper::reap_idle_automation_sessions(*registry_);
  EXPECT_TRUE(cli->is_alive()) << "the sweep is off";

  reaper::IDLE_TTL_MS = 1;
  reaper::reap_idle_automation_sessions(*registry_);
  ASSERT_TRUE(eventually([&] { return !cli->is_alive(); }));
  EXPECT_TRUE(ai->is_alive());
  EXPECT_TRUE(none->is_alive());
  reaper::IDLE_TTL_MS = 0;
  reaper::kill_escalate(*ai);
  reaper::kill_escalate(*none);
}

TEST_F(PtySessionTest, DroppingTheLastReferenceKillsTheProcessGroup) {
  Client c(1);
  auto s = spawn::spawn_pty_child(sh_spawn("sleep 100 & exec sleep 100"));
  ASSERT_TRUE(s);
  pid_t pid = static_cast<pid_t>(*(*s)->shell_pid);
  s->reset();
  EXPECT_TRUE(eventually([&] { return ::kill(-pid, 0) != 0; })) << "no process of the group is left";
}

class SeatTest : public SessionTest {
 protected:
  void SetUp() override {
    auto made = spawn::spawn_pty_child(sh_spawn("exec sleep 100"));
    ASSERT_TRUE(made);
    s_ = *made;
    for (auto* c : {&a_, &b_}) ASSERT_TRUE(s_->attach_sink(c->sender(), c->sink()));
  }
  void TearDown() override {
    if (s_) reaper::kill_escalate(*s_);
  }
  std::shared_ptr<Session> s_;
  Client a_{1}, b_{2};
  uuid::Uuid id_ = id_of(9);
};

TEST_F(SeatTest, LocalConnectionNeverDisplacesTheHolder) {
  EXPECT_TRUE(s_->take_writer(id_, 1, std::nullopt));
  EXPECT_FALSE(s_->take_writer(id_, 2, std::nullopt));
  EXPECT_TRUE(s_->writer_is(1));
  using W = std::vector<std::optional<std::uint64_t>>;
  EXPECT_EQ(b_.writers(), (W{1, 1})) << "the holder is announced again";
}

TEST_F(SeatTest, SecondConnectionOfTheSamePeerTakesTheSeat) {
  SeatPeer p{};
  p[0] = 7;
  EXPECT_TRUE(s_->take_writer(id_, 1, p));
  EXPECT_TRUE(s_->take_writer(id_, 2, p));
  EXPECT_TRUE(s_->writer_is(2));
  SeatPeer other{};
  EXPECT_FALSE(s_->take_writer(id_, 3, other));
}

TEST_F(SeatTest, ReleaseByANonHolderAnnouncesNothing) {
  s_->set_writer(1, std::nullopt);
  EXPECT_FALSE(s_->release_writer(id_, 2));
  EXPECT_TRUE(a_.writers().empty());
  EXPECT_TRUE(s_->release_writer(id_, 1));
  using W = std::vector<std::optional<std::uint64_t>>;
  EXPECT_EQ(a_.writers(), (W{std::nullopt}));
}

TEST_F(SeatTest, SeizeAnnouncesOnlyAChange) {
  s_->seize_writer(id_, 1, std::nullopt);
  s_->seize_writer(id_, 1, std::nullopt);
  s_->seize_writer(id_, 2, std::nullopt);
  using W = std::vector<std::optional<std::uint64_t>>;
  EXPECT_EQ(a_.writers(), (W{1, 2}));
}

TEST_F(SeatTest, AttachingTwiceKeepsOneHandle) {
  EXPECT_TRUE(s_->attach_sink(a_.sender(), a_.sink()));
  s_->broadcast(Tag::PtyOutput, {1});
  EXPECT_EQ(a_.of(Tag::PtyOutput).size(), 1u);
}

TEST_F(SeatTest, FullQueueLosesTheAttachmentNotTheSeat) {
  Client slow(3, 1);
  ASSERT_TRUE(s_->attach_sink(slow.sender(), slow.sink()));
  s_->set_writer(3, std::nullopt);
  s_->broadcast(Tag::PtyOutput, {1});
  s_->broadcast(Tag::PtyOutput, {2});  // refused: the slow client is detached
  s_->broadcast(Tag::PtyOutput, {3});
  EXPECT_EQ(slow.of(Tag::PtyOutput).size(), 1u);
  EXPECT_EQ(a_.of(Tag::PtyOutput).size(), 3u);
  EXPECT_TRUE(s_->writer_is(3));
}

// A kill's exit step sends Exited while the terminal may still hold output its processes
// wrote as they died: read after that, it reaches no client, as Exited ends the session.
TEST_F(SeatTest, OutputReadAfterTheExitReachesNoClient) {
  const std::string before = "ok\r\n", after = "Killed\r\n";
  s_->deliver_output(id_, std::span(reinterpret_cast<const std::uint8_t*>(before.data()), before.size()));
  ASSERT_TRUE(s_->send_exited(id_, record::encode(Exited{0, "exited", uuid::to_string(id_), 137})));
  s_->deliver_output(id_, std::span(reinterpret_cast<const std::uint8_t*>(after.data()), after.size()));
  for (auto* c : {&a_, &b_}) {
    EXPECT_EQ(c->output(), before);
    ASSERT_FALSE(c->all().empty());
    EXPECT_EQ(c->all().back()->tag, Tag::Exited);
  }
  EXPECT_FALSE(s_->has_sinks());
}

TEST_F(SeatTest, AttachReplaysFromTheOffsetAndJoinsTheLiveStream) {
  Client late(5);
  std::string hello = "hello world";
  s_->deliver_output(id_, std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
  auto attached = s_->attach_with_replay(id_, 6, late.sender(), late.sink());
  ASSERT_TRUE(attached);
  const auto& snap = *attached;
  EXPECT_EQ(snap.replay.from_offset, 6u);
  EXPECT_EQ(snap.replay.to_offset, 11u);
  EXPECT_EQ(std::string(snap.scrollback.begin() + 16, snap.scrollback.end()), "world");
  EXPECT_TRUE(std::equal(id_.begin(), id_.end(), snap.scrollback.begin()));
  s_->deliver_output(id_, std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), 1));
  EXPECT_EQ(late.output(), "h");
}

// Attaches racing the output, with a ring small enough to evict blocks the attaches are
// still copying: for each one, its scrollback followed by the output that reached it live
// is exactly the stream from its fromOffset on, with nothing lost or repeated.
TEST(AttachOrderTest, ScrollbackThenLiveOutputIsTheStreamFromTheReplayOffset) {
  constexpr std::uint64_t kRing = 256 * 1024;
  auto s = std::make_shared<Session>(SessionInit{.kind = "term", .ring_capacity = kRing});
  const auto id = id_of(3);
  std::string stream(4 << 20, '\0');
  for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);

  struct Seen {
    std::unique_ptr<Client> client;
    Session::Snapshot snap;
  };
  constexpr int kAttachers = 4, kAttachesEach = 40;
  std::vector<std::vector<Seen>> seen(kAttachers);
  std::barrier start(kAttachers + 1);
  std::vector<std::thread> attachers;
  for (int t = 0; t < kAttachers; ++t) {
    attachers.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kAttachesEach; ++i) {
        // Room for every frame of the stream: a full queue would rightly detach the client.
        auto c = std::make_unique<Client>(1000 + t * kAttachesEach + i, stream.size());
        // Every fourth attach asks for no replay, the others for all that is held.
        auto snap = s->attach_with_replay(id, i % 4 == 3 ? -1 : 0, c->sender(), c->sink());
        ASSERT_TRUE(snap);
        seen[t].push_back(Seen{std::move(c), std::move(*snap)});
      }
    });
  }
  start.arrive_and_wait();
  for (std::size_t at = 0, n = 1; at < stream.size(); at += n, n = n % 9000 + 977) {
    n = std::min(n, stream.size() - at);
    s->deliver_output(id, std::span(reinterpret_cast<const std::uint8_t*>(stream.data() + at), n));
  }
  for (auto& a : attachers) a.join();

  for (auto& per : seen) {
    for (auto& v : per) {
      const auto& r = v.snap.replay;
      ASSERT_EQ(v.snap.scrollback.empty() ? 0 : v.snap.scrollback.size() - 16, r.size());
      std::string got = v.snap.scrollback.empty() ? "" : std::string(v.snap.scrollback.begin() + 16, v.snap.scrollback.end());
      got += v.client->output();
      ASSERT_LE(r.from_offset, stream.size());
      ASSERT_EQ(got.size(), stream.size() - r.from_offset) << "from " << r.from_offset << " to " << r.to_offset;
      ASSERT_TRUE(got == stream.substr(r.from_offset)) << "from " << r.from_offset << " to " << r.to_offset;
    }
  }
}

TEST_F(SeatTest, RacingSeatChangesAreAnnouncedInTheOrderTheyMadeThem) {
  // Rounds in which several connections take the seat at once. Many attached clients make
  // each announcement take a while, so changes made meanwhile wait to be announced; after
  // every round the clients' last word must still name the holder.
  constexpr int kWatchers = 300, kSeizers = 8, kRounds = 200;
  std::vector<std::unique_ptr<Client>> watchers;
  for (int i = 0; i < kWatchers; ++i) {
    watchers.push_back(std::make_unique<Client>(100 + i, 4096));
    ASSERT_TRUE(s_->attach_sink(watchers.back()->sender(), watchers.back()->sink()));
  }
  int wrong = 0;
  auto check = [&]() noexcept {
    std::optional<std::uint64_t> holder;
    for (int i = 0; i < kSeizers; ++i) {
      if (s_->writer_is(10 + i)) holder = 10 + i;
    }
    // Announcements go to all clients in one step, so two of them tell for all.
    for (auto* w : {watchers.front().get(), watchers.back().get()}) {
      auto seen = w->writers();
      if (seen.empty() || seen.back() != holder) ++wrong;
    }
  };
  std::barrier round_done(kSeizers, check);
  std::vector<std::thread> seizers;
  for (int i = 0; i < kSeizers; ++i) {
    seizers.emplace_back([&, sink = std::uint64_t(10 + i)] {
      for (int r = 0; r < kRounds; ++r) {
        if (r % 4 == 3) s_->release_writer(id_, sink);
        else s_->seize_writer(id_, sink, std::nullopt);
        round_done.arrive_and_wait();
      }
    });
  }
  for (auto& t : seizers) t.join();
  EXPECT_EQ(wrong, 0) << "times a client was left naming someone else than the holder";
}

// Two clients spawning one uuid at once: one starts the session, the other joins it, and
// what the joiner is told about the seat holds.
TEST_F(PtySessionTest, ClientsSpawningOneUuidAtOnceAreToldTheRealWriter) {
  int told = 0, wrong = 0;
  for (int round = 0; round < 600; ++round) {
    const uuid::Uuid id = uuid::new_v4();
    const std::string spawn = fmt::format(
        R"({{"id":5,"op":"s","uuid":"{}","kind":"term","cols":80,"rows":24,"shell":"/bin/sh","execCmd":"exec sleep 100"}})",
        uuid::to_string(id));
    const Frame f{Tag::Spawn, {spawn.begin(), spawn.end()}};
    Client a(1), b(2);
    const ConnContext ca = a.context();
    const ConnContext cb = b.context();
    // Both start together; the one that arrives first sleeps rather than spins, which on a
    // loaded machine would take the time the other needs to arrive.
    std::latch start(2);
    auto run = [&](const ConnContext& ctx) {
      start.arrive_and_wait();
      spawn::handle_spawn(f, ctx, registry_);
    };
    std::thread ta(run, std::cref(ca)), tb(run, std::cref(cb));
    ta.join();
    tb.join();
    auto s = registry_->find_session(id);
    ASSERT_TRUE(s);
    ASSERT_EQ(a.of(Tag::Spawned).size() + b.of(Tag::Spawned).size(), 2u);
    const std::uint64_t holder = s->writer_is(a.sink()) ? a.sink() : b.sink();
    EXPECT_TRUE(s->writer_is(holder)) << "one of them holds the seat";
    for (auto* c : {&a, &b}) {
      auto w = c->writers();
      if (w.empty()) continue;
      ++told;
      wrong += w.back() != holder;
    }
    reaper::signal_group_kill(*s);
  }
  EXPECT_GT(told, 0);
  EXPECT_EQ(wrong, 0) << "clients told of a writer that is not the holder";
  EXPECT_TRUE(eventually([&] { return registry_->session_count() == 0; }, 30s));
}

// The hold a re-exec takes: a Spawn of a new session waits until it is lifted; a count
// with live sessions holds nothing back unless asked to.
TEST_F(PtySessionTest, SpawnWaitsWhileNewSessionsAreHeldBack) {
  Client c(1);
  const ConnContext ctx = c.context();
  // Spawns a new session on its own thread, as a connection would.
  auto spawn_new = [&] {
    const std::string body = fmt::format(
        R"({{"id":5,"op":"s","uuid":"{}","kind":"term","cols":80,"rows":24,"shell":"/bin/sh","execCmd":"exec sleep 100"}})",
        uuid::to_string(uuid::new_v4()));
    return std::thread([&ctx, this, f = Frame{Tag::Spawn, {body.begin(), body.end()}}] {
      spawn::handle_spawn(f, ctx, registry_);
    });
  };
  auto spawned = [&] { return c.of(Tag::Spawned).size(); };

  EXPECT_EQ(registry_->hold_sessions(false), 0u);
  std::thread held = spawn_new();
  // Nothing shows that the Spawn waits but its absence for a while.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(spawned(), 0u);
  EXPECT_EQ(registry_->session_count(), 0u);
  registry_->release_sessions();
  held.join();
  ASSERT_EQ(spawned(), 1u);

  EXPECT_EQ(registry_->hold_sessions(false), 1u);
  std::thread free = spawn_new();
  EXPECT_TRUE(eventually([&] { return spawned() == 2u; })) << "a count of live sessions takes no hold";
  registry_->release_sessions();  // lets a wrongly held Spawn end, so the join returns
  free.join();

  EXPECT_EQ(registry_->hold_sessions(true), 2u);
  std::thread forced = spawn_new();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(spawned(), 2u) << "held with live sessions when asked to";
  registry_->release_sessions();
  forced.join();
  EXPECT_EQ(spawned(), 3u);

  for (const auto& [id, s] : reaper::snapshot(*registry_)) reaper::signal_group_kill(*s);
  EXPECT_TRUE(eventually([&] { return registry_->session_count() == 0; }));
}

// Two exit steps of one session at once, as its reader and a kill-all run them: the one
// that finds Exited claimed returns only once it is on the client's queue, since its
// caller answers right after.
TEST_F(PtySessionTest, AnExitStepReturnsOnlyOnceTheExitedIsOut) {
  int early = 0, not_one = 0;
  for (int round = 0; round < 300; ++round) {
    auto s = std::make_shared<Session>(SessionInit{.kind = "term", .ring_capacity = 1});
    Client c(1);
    ASSERT_TRUE(s->attach_sink(c.sender(), c.sink()));
    std::atomic<int> ready{0};
    auto step = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      reaper::finish_session(*registry_, id_of(1), s, 0);
    };
    std::thread other(step);
    step();
    early += c.of(Tag::Exited).empty();
    other.join();
    not_one += c.of(Tag::Exited).size() != 1;
  }
  EXPECT_EQ(early, 0) << "rounds where an exit step returned before the Exited went out";
  EXPECT_EQ(not_one, 0);
}

namespace kill_all_order {

// What a KillAll left on the client: the sessions whose Exited came before its Ack, and
// how many Exited came in all.
struct Seen {
  std::set<std::string> exited_before_ack;
  std::size_t exited_total = 0;
  bool acked = false;
};

Seen read_in_order(Client& c, std::uint32_t ack_id) {
  Seen seen;
  for (auto& f : c.all()) {
    if (f->tag == Tag::Ack && record::decode<Ack>(f->payload)->id == ack_id) seen.acked = true;
    if (f->tag != Tag::Exited) continue;
    ++seen.exited_total;
    if (!seen.acked) seen.exited_before_ack.insert(record::decode<Exited>(f->payload)->uuid);
  }
  return seen;
}

// Terminals that write all the time, outside the registry a KillAll works on: the one
// output reader that serves every terminal is busy with them.
class BusyTerminals {
 public:
  explicit BusyTerminals(int n) {
    auto registry = std::make_shared<Registry>();
    for (int i = 0; i < n; ++i) {
      auto s = spawn::spawn_pty_child(sh_spawn("exec yes"));
      if (!s) continue;
      sessions_.push_back(*s);
      reaper::spawn_reader(id_of(static_cast<std::uint8_t>(200 + i)), registry, *s);
    }
  }
  ~BusyTerminals() {
    for (auto& s : sessions_) reaper::kill_escalate(*s);
  }
  BusyTerminals(const BusyTerminals&) = delete;
  BusyTerminals& operator=(const BusyTerminals&) = delete;
  bool writing() const {
    return std::all_of(sessions_.begin(), sessions_.end(), [](auto& s) { return s->output_bytes.load() > 0; });
  }

 private:
  std::vector<std::shared_ptr<Session>> sessions_;
};

}  // namespace kill_all_order

// Sessions that end on the terminate signal within the grace period are reported by their
// output reader, which may lag behind the kill-all's own look at the children: the Ack
// still comes after every Exited, and each session sends exactly one.
TEST_F(PtySessionTest, KillAllAcksOnlyAfterEveryExitWentOut) {
  // One in four ends at once; the others when their foreground job (which ignores the
  // signal) is done, so their ends spread over the kill-all's poll period.
  const char* const at_once = "echo ready; exec sleep 100";
  const char* const after_job = "trap 'exit 3' TERM; echo ready; while :; do (trap '' TERM; sleep 0.05); done";
  constexpr std::size_t kSessions = 24;
  Client c(1);
  for (std::size_t i = 0; i < kSessions; ++i) {
    ASSERT_TRUE(Start(static_cast<std::uint8_t>(i), sh_spawn(i % 4 == 0 ? at_once : after_job), c));
  }
  ASSERT_TRUE(eventually([&] {
    const std::string out = c.output();
    std::size_t n = 0;
    for (auto at = out.find("ready"); at != std::string::npos; at = out.find("ready", at + 1)) ++n;
    return n == kSessions;
  }));
  kill_all_order::BusyTerminals busy(8);
  ASSERT_TRUE(eventually([&] { return busy.writing(); }));

  const ConnContext ctx = c.context();
  const std::string body = R"({"id":7,"op":"killAll"})";
  control::kill_all_local(Frame{Tag::KillAll, {body.begin(), body.end()}}, ctx, *registry_);

  auto seen = kill_all_order::read_in_order(c, 7);
  ASSERT_TRUE(seen.acked);
  EXPECT_EQ(seen.exited_before_ack.size(), kSessions) << "sessions whose Exited came after the Ack";
  ASSERT_TRUE(eventually([&] { return registry_->session_count() == 0; }));
  EXPECT_EQ(kill_all_order::read_in_order(c, 7).exited_total, kSessions);
}

// A session ended in the grace period whose end no reader reports in time (here it has
// none) is reported by the kill-all itself, before its Ack.
TEST_F(PtySessionTest, KillAllReportsAnEndItsReaderHasNotReported) {
  Client c(1);
  auto made = spawn::spawn_pty_child(sh_spawn("exec sleep 100"));
  ASSERT_TRUE(made);
  auto s = *made;
  ASSERT_TRUE(eventually([&] { return shell_became(*s, "sleep"); }));
  {
    std::lock_guard lock(registry_->sessions().mu);
    registry_->sessions().map[id_of(1)] = s;
  }
  ASSERT_TRUE(s->attach_sink(c.sender(), c.sink()));
  const ConnContext ctx = c.context();
  const std::string body = R"({"id":8,"op":"killAll"})";
  control::kill_all_local(Frame{Tag::KillAll, {body.begin(), body.end()}}, ctx, *registry_);

  auto seen = kill_all_order::read_in_order(c, 8);
  ASSERT_TRUE(seen.acked);
  EXPECT_EQ(seen.exited_before_ack, std::set<std::string>{uuid::to_string(id_of(1))});
  EXPECT_EQ(c.exit_code(), 128 + SIGTERM);
  EXPECT_EQ(registry_->session_count(), 0u);
}

}  // namespace
