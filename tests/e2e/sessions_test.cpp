// Terminal sessions of the real quarnd over its control socket.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "e2e/daemon_support.h"
#include "proto/record.h"
#include "proto/session_messages.h"
#include "proto/uuid.h"
#include "support/proc_counts.h"
#include "support/soft_limit.h"

namespace e2e {
namespace {

// A connection that keeps every frame it has read, so tests can wait for one kind while
// others arrive in between.
class Term {
 public:
  explicit Term(const std::filesystem::path& socket) : c_(socket) { sink_ = c_.handshake().sink_id.value_or(0); }

  std::uint64_t sink() const { return sink_; }
  Client& raw() { return c_; }

  void send(Tag tag, const std::string& body) { c_.send(tag, body); }
  void input(const uuid::Uuid& id, std::string_view data) {
    auto body = session_messages::terminal_body(id, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    std::vector<std::uint8_t> framed;
    std::uint32_t len = static_cast<std::uint32_t>(body.size() + 1);
    for (int s = 24; s >= 0; s -= 8) framed.push_back(static_cast<std::uint8_t>(len >> s));
    framed.push_back(tag::to_byte(Tag::Input));
    framed.insert(framed.end(), body.begin(), body.end());
    c_.send_raw(framed);
  }

  // Reads until `done` holds over what was read; false at the time-out.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Waited here, not in recv: its time-out of 5 s would cut the limit short.
      if (left.count() <= 0 || !c_.readable(left)) return done();
      auto f = c_.recv();
      if (!f) return done();
      frames_.push_back(std::move(*f));
    }
    return true;
  }
  // The first frame of the tag not taken yet; reads until it comes.
  std::optional<Frame> next(Tag tag) {
    std::optional<Frame> got;
    until([&] {
      for (std::size_t i = 0; i < frames_.size(); ++i) {
        if (frames_[i].tag == tag && !used_.count(i)) {
          used_.insert(i);
          got = frames_[i];
          return true;
        }
      }
      return false;
    });
    return got;
  }
  template <class R>
  R next_record(Tag tag) {
    auto f = next(tag);
    EXPECT_TRUE(f) << tag::name(tag);
    if (!f) return R{};
    auto r = record::decode<R>(f->payload);
    EXPECT_TRUE(r) << tag::name(tag) << ": " << text(*f);
    return r.value_or(R{});
  }
  // Terminal bytes of every PtyOutput so far.
  std::string output() const {
    std::string out;
    for (auto& f : frames_) {
      if (f.tag == Tag::PtyOutput) out.append(f.payload.begin() + 16, f.payload.end());
    }
    return out;
  }
  bool saw_output(std::string_view s, std::chrono::milliseconds limit = 10s) {
    return until([&] { return output().find(s) != std::string::npos; }, limit);
  }
  const std::vector<Frame>& frames() const { return frames_; }
  std::size_t count(Tag tag) const {
    return std::count_if(frames_.begin(), frames_.end(), [&](const Frame& f) { return f.tag == tag; });
  }
  std::vector<std::optional<std::uint64_t>> writers() const {
    std::vector<std::optional<std::uint64_t>> out;
    for (auto& f : frames_) {
      if (f.tag == Tag::WriterChanged) out.push_back(record::decode<WriterChanged>(f.payload)->writer);
    }
    return out;
  }

 private:
  Client c_;
  std::uint64_t sink_ = 0;
  std::vector<Frame> frames_;
  std::set<std::size_t> used_;
};

std::string spawn_body(std::uint32_t id, const std::string& uuid, std::string extra = "") {
  return fmt::format(R"({{"id":{},"op":"spawn","uuid":"{}","kind":"term","cols":80,"rows":24,"shell":"/bin/sh"{}}})", id,
                     uuid, extra);
}

std::string attach_body(std::uint32_t id, const std::string& uuid, std::int64_t since, bool read_only) {
  return fmt::format(R"({{"id":{},"op":"attach","uuid":"{}","sinceOffset":{},"cols":80,"rows":24,"readOnly":{}}})", id,
                     uuid, since, read_only);
}

std::string uuid_body(std::uint32_t id, std::string_view op, const std::string& uuid) {
  return fmt::format(R"({{"id":{},"op":"{}","uuid":"{}"}})", id, op, uuid);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override { pid = d.start_serving(); }

  std::unique_ptr<Term> term() { return std::make_unique<Term>(d.socket()); }

  // Spawns and waits for Spawned.
  Spawned spawn(Term& t, const std::string& uuid, std::string extra = "") {
    t.send(Tag::Spawn, spawn_body(1, uuid, std::move(extra)));
    return t.next_record<Spawned>(Tag::Spawned);
  }
  std::vector<SessionInfo> list(Term& t) {
    t.send(Tag::List, R"({"id":9,"op":"list"})");
    return t.next_record<ListReply>(Tag::ListReply).sessions;
  }

  Daemon d;
  pid_t pid = 0;
  const uuid::Uuid id = uuid::new_v4();
  const std::string u = uuid::to_string(id);
};

TEST_F(SessionsTest, ShellEchoesWhatTheWriterTypes) {
  auto a = term();
  Spawned s = spawn(*a, u);
  EXPECT_EQ(s.uuid, u);
  EXPECT_FALSE(s.reused);
  ASSERT_TRUE(s.shell_pid);
  EXPECT_TRUE(s.epoch);
  a->input(id, "echo hi-$((40+2))\r");
  EXPECT_TRUE(a->saw_output("hi-42")) << a->output();
  EXPECT_TRUE(std::filesystem::exists(d.node_root() / "sessions" / u / "meta.json"));

  auto again = spawn(*a, u);  // a live session of that uuid is joined, not started again
  EXPECT_TRUE(again.reused);
  EXPECT_EQ(again.shell_pid, s.shell_pid);
}

TEST_F(SessionsTest, ExecCmdRunsAndItsExitCodeIsReported) {
  auto a = term();
  spawn(*a, u, R"(,"execCmd":"echo done; exit 7")");
  auto exited = a->next_record<Exited>(Tag::Exited);
  EXPECT_EQ(exited.code, 7);
  EXPECT_EQ(exited.uuid, u);
  EXPECT_NE(a->output().find("done"), std::string::npos);
  // Exited goes out just before the session leaves the registry.
  EXPECT_TRUE(eventually([&] { return list(*a).empty(); }));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(d.node_root() / "sessions" / u); }));
}

// The daemon ignores SIGPIPE and SIGXFSZ for itself; a session's program starts with
// neither ignored (the shell sets up what it ignores on its own).
TEST_F(SessionsTest, ProgramsStartWithoutTheDaemonsIgnoredSignals) {
  auto a = term();
  spawn(*a, u, R"(,"execCmd":"exec grep '^SigIgn' /proc/self/status")");
  a->next_record<Exited>(Tag::Exited);
  const std::string out = a->output();
  const auto at = out.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << out;
  const std::uint64_t ignored = std::stoull(out.substr(at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << out;
  EXPECT_EQ(ignored & (1ull << (SIGXFSZ - 1)), 0u) << out;
}

// Where each open descriptor of a process leads.
std::vector<std::string> descriptor_targets(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    out.push_back(std::filesystem::read_symlink(e.path(), ec).string());
  }
  return out;
}

// A descriptor left open across exec by whatever started the daemon stays with the daemon.
TEST_F(SessionsTest, ShellsGetNoDescriptorTheDaemonInherited) {
  const auto marker = d.dir() / "left-open";
  const int fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Daemon careless;
  careless.pass_descriptor(fd);
  const pid_t daemon = careless.start_serving();
  ::close(fd);
  auto daemon_fds = descriptor_targets(daemon);
  ASSERT_NE(std::find(daemon_fds.begin(), daemon_fds.end(), marker.string()), daemon_fds.end());

  Term t(careless.socket());
  t.send(Tag::Spawn, spawn_body(1, u));
  Spawned s = t.next_record<Spawned>(Tag::Spawned);
  ASSERT_TRUE(s.shell_pid);
  const auto shell_fds = descriptor_targets(static_cast<pid_t>(*s.shell_pid));
  ASSERT_GE(shell_fds.size(), 3u);
  for (const auto& target : shell_fds) EXPECT_NE(target, marker.string());
}

// Spawns with the daemon a few descriptors short, one more each time: each is refused or
// reported ended, none stays listed or holds a descriptor, and once descriptors free up
// sessions run again.
TEST_F(SessionsTest, SpawnsShortOfDescriptorsLeaveNothingAndLaterSessionsRun) {
  auto a = term();
  const long fds = support::open_fds(pid);
  for (int free = 0; free < 8; ++free) {
    SCOPED_TRACE(fmt::format("{} descriptors free", free));
    const auto spawned = a->count(Tag::Spawned), refused = a->count(Tag::Error);
    {
      support::SoftLimit nofile(pid, RLIMIT_NOFILE, support::limit_leaving(pid, free));
      a->send(Tag::Spawn, spawn_body(1, uuid::to_string(uuid::new_v4())));
      ASSERT_TRUE(a->until([&] { return a->count(Tag::Spawned) > spawned || a->count(Tag::Error) > refused; }));
    }
    if (a->count(Tag::Error) > refused) {
      auto e = a->next_record<ErrorReply>(Tag::Error);
      EXPECT_EQ(e.code, "io");
      EXPECT_EQ(e.msg, "openpty: Too many open files (os error 24)");
      EXPECT_TRUE(eventually([&] { return support::open_fds(pid) == fds; })) << support::open_fds(pid) << " vs " << fds;
    } else {
      a->next(Tag::Spawned);
    }
    EXPECT_TRUE(eventually([&] {
      auto all = list(*a);
      return std::none_of(all.begin(), all.end(), [](const SessionInfo& s) { return !s.alive; });
    }));
  }
  a->send(Tag::KillAll, R"({"id":2,"op":"killAll"})");
  EXPECT_TRUE(eventually([&] { return list(*a).empty(); }));

  Spawned s = spawn(*a, u);
  ASSERT_TRUE(s.shell_pid);
  a->input(id, "echo hi-$((40+2))\r");
  EXPECT_TRUE(a->saw_output("hi-42")) << a->output();
}

// Started under a low soft descriptor limit, as a service manager's default of 1,024 is
// for a heavy user's thousand sessions: the daemon takes what its hard limit allows, so
// sessions past the soft limit's worth still start and new clients still connect, while
// each session's programs keep the limit the daemon was started with.
TEST(SessionsLimitTest, SessionsPastTheStartingSoftDescriptorLimitStartAndKeepItForTheirPrograms) {
  constexpr rlim_t kSoft = 64;
  constexpr int kSessions = 40;  // a few descriptors each: far more than 64 in all
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 1024) GTEST_SKIP() << "hard descriptor limit " << own.rlim_max << " is too low to show it";
  Daemon d;
  pid_t pid = 0;
  {
    // Only the start runs under it; the daemon inherits it.
    support::SoftLimit low(0, RLIMIT_NOFILE, kSoft);
    pid = d.start_serving();
  }
  Term a(d.socket());
  for (int i = 0; i < kSessions; ++i) {
    SCOPED_TRACE(fmt::format("session {}", i));
    a.send(Tag::Spawn, spawn_body(static_cast<std::uint32_t>(i + 1), uuid::to_string(uuid::new_v4())));
    ASSERT_TRUE(a.until([&] { return a.count(Tag::Spawned) + a.count(Tag::Error) > static_cast<std::size_t>(i); }));
    ASSERT_EQ(a.count(Tag::Error), 0u) << text(*a.next(Tag::Error));
  }
  EXPECT_GT(support::open_fds(pid), static_cast<long>(kSoft));
  Term late(d.socket());
  const auto id = uuid::new_v4();
  late.send(Tag::Spawn, spawn_body(1, uuid::to_string(id)));
  late.next(Tag::Spawned);
  late.input(id, "echo limit-$(ulimit -Sn)\r");
  EXPECT_TRUE(late.saw_output(fmt::format("limit-{}", kSoft))) << late.output();
}

TEST_F(SessionsTest, ProgramsThatEndAtOnceAreReportedAndLeaveNoMetaFile) {
  auto a = term();
  constexpr int kSpawns = 400;
  // Back to back, so a child often ends while its spawn is still at work.
  for (int i = 0; i < kSpawns; ++i) {
    a->send(Tag::Spawn, fmt::format(R"({{"id":{},"op":"spawn","uuid":"{}","kind":"term","cols":80,"rows":24,"shell":"/bin/true"}})",
                                    i, uuid::to_string(uuid::new_v4())));
  }
  EXPECT_TRUE(a->until([&] { return a->count(Tag::Exited) == kSpawns; }, 60s))
      << a->count(Tag::Spawned) << " spawned, " << a->count(Tag::Exited) << " exited";
  const auto dir = d.node_root() / "sessions";
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    return std::filesystem::is_empty(dir, ec) || !std::filesystem::exists(dir);
  }, 5s)) << "meta files left behind";
}

// A FIFO nobody reads, left where the session's record is first written, must not hold up
// the spawn nor, through the shared durable write, every spawn after it.
TEST_F(SessionsTest, FifoAtTheMetaTemporaryHoldsUpNoSpawn) {
  const auto dir = d.node_root() / "sessions" / u;
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "meta.tmp").c_str(), 0600), 0);
  auto a = term();
  Spawned s = spawn(*a, u);
  EXPECT_EQ(s.uuid, u);
  ASSERT_TRUE(s.shell_pid);
  EXPECT_NE(slurp(dir / "meta.json").find(fmt::format(R"("uuid": "{}")", u)), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "meta.tmp")));

  auto b = term();
  const std::string other = uuid::to_string(uuid::new_v4());
  EXPECT_EQ(spawn(*b, other).uuid, other);
  EXPECT_TRUE(std::filesystem::exists(d.node_root() / "sessions" / other / "meta.json"));
}

TEST_F(SessionsTest, SecondClientGetsScrollbackThenLiveAndTheSeatMoves) {
  auto a = term();
  spawn(*a, u);
  a->input(id, "echo one\r");
  ASSERT_TRUE(a->saw_output("one\r\n"));

  auto b = term();
  b->send(Tag::Attach, attach_body(2, u, 0, true));
  auto attached = b->next_record<Attached>(Tag::Attached);
  EXPECT_EQ(attached.from_offset, 0u);
  EXPECT_GT(attached.to_offset, 0u);
  EXPECT_FALSE(attached.reset);
  auto scroll = b->next(Tag::Scrollback);
  ASSERT_TRUE(scroll);
  EXPECT_EQ(scroll->payload.size(), 16 + attached.to_offset);
  EXPECT_NE(std::string(scroll->payload.begin() + 16, scroll->payload.end()).find("one"), std::string::npos);
  EXPECT_TRUE(b->writers().empty()) << "a read-only viewer takes no seat";

  b->input(id, "echo nope\r");  // not the writer: dropped
  a->input(id, "echo two\r");
  EXPECT_TRUE(b->saw_output("two\r\n")) << b->output();
  EXPECT_EQ(a->output().find("nope"), std::string::npos);

  b->send(Tag::TakeWrite, uuid_body(3, "take", u));
  b->next_record<Ack>(Tag::Ack);
  ASSERT_TRUE(a->until([&] { return a->writers().size() == 1; }));
  EXPECT_EQ(a->writers().back(), b->sink());
  EXPECT_EQ(b->writers().back(), b->sink());

  b->input(id, "echo three\r");
  EXPECT_TRUE(a->saw_output("three\r\n"));
  a->input(id, "echo four\r");  // a lost the seat
  b->send(Tag::ReleaseWrite, uuid_body(4, "release", u));  // b holds it: WriterChanged null
  b->next_record<Ack>(Tag::Ack);
  ASSERT_TRUE(a->until([&] { return a->writers().size() == 2; }));
  EXPECT_EQ(a->writers().back(), std::nullopt);
  EXPECT_EQ(a->output().find("four"), std::string::npos);

  a->send(Tag::TakeWrite, uuid_body(5, "take", u));
  a->next_record<Ack>(Tag::Ack);
  b.reset();  // a closing connection that does not hold the seat announces nothing
  a->input(id, "echo five\r");
  EXPECT_TRUE(a->saw_output("five\r\n"));
  EXPECT_EQ(a->writers().back(), a->sink());
}

TEST_F(SessionsTest, ClosingTheSeatHoldersConnectionFreesTheSeat) {
  auto a = term();
  spawn(*a, u);
  auto b = term();
  b->send(Tag::Attach, attach_body(2, u, -1, true));
  auto attached = b->next_record<Attached>(Tag::Attached);
  EXPECT_EQ(attached.from_offset, attached.to_offset);
  a.reset();
  ASSERT_TRUE(b->until([&] { return !b->writers().empty(); }));
  EXPECT_EQ(b->writers().back(), std::nullopt);
  EXPECT_EQ(b->count(Tag::Scrollback), 0u);
}

TEST_F(SessionsTest, ResizeReachesTheTerminal) {
  auto a = term();
  spawn(*a, u);
  a->send(Tag::Resize, fmt::format(R"({{"id":3,"op":"resize","uuid":"{}","cols":100,"rows":30}})", u));
  EXPECT_EQ(a->next_record<Ack>(Tag::Ack).id, 3u);
  a->input(id, "stty size\r");
  EXPECT_TRUE(a->saw_output("30 100")) << a->output();
}

TEST_F(SessionsTest, KillEndsAShellThatIgnoresTerm) {
  auto a = term();
  spawn(*a, u, R"(,"execCmd":"trap '' TERM; echo ready; while :; do sleep 0.05; done")");
  ASSERT_TRUE(a->saw_output("ready"));
  auto start = std::chrono::steady_clock::now();
  a->send(Tag::Kill, uuid_body(4, "kill", u));
  EXPECT_EQ(a->next_record<Ack>(Tag::Ack).id, 4u);
  EXPECT_EQ(a->next_record<Exited>(Tag::Exited).code, 128 + 9);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
}

TEST_F(SessionsTest, KillAllEndsEverySession) {
  auto a = term();
  const std::string u2 = uuid::to_string(uuid::new_v4());
  spawn(*a, u);
  spawn(*a, u2, R"(,"execCmd":"trap '' TERM; while :; do sleep 0.05; done")");
  a->send(Tag::KillAll, R"({"id":6,"op":"killAll"})");
  EXPECT_EQ(a->next_record<Ack>(Tag::Ack).id, 6u);
  ASSERT_TRUE(a->until([&] { return a->count(Tag::Exited) == 2; }));
  EXPECT_TRUE(list(*a).empty());
}

TEST_F(SessionsTest, ListsShowLivenessAndUsage) {
  auto a = term();
  Spawned s = spawn(*a, u, R"(,"origin":"cli","quarnId":"q1")");
  a->input(id, "echo hello\r");
  ASSERT_TRUE(a->saw_output("hello\r\n"));
  std::optional<SessionInfo> info;
  // The usage sampler measures in the background; its first figures come within a period or two.
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    auto all = list(*a);
    ASSERT_EQ(all.size(), 1u);
    info = all[0];
    if (info->memory_bytes) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(info->uuid, u);
  EXPECT_EQ(info->shell_pid, s.shell_pid);
  EXPECT_TRUE(info->alive);
  EXPECT_EQ(info->origin, "cli");
  EXPECT_EQ(info->quarn_id, "q1");
  EXPECT_EQ(info->kind, "term");
  EXPECT_EQ(info->liveness, "active");
  ASSERT_TRUE(info->last_output_ms_ago);
  EXPECT_LT(*info->last_output_ms_ago, 5000u);
  EXPECT_GT(info->total_written, 0u);
  EXPECT_TRUE(info->cpu);
  EXPECT_GT(info->memory_bytes.value_or(0), 0u);

  a->send(Tag::ListAcrossNodes, R"({"id":7,"op":"listAcrossNodes"})");
  auto f = a->next(Tag::NodeSessionsReply);
  ASSERT_TRUE(f);
  EXPECT_NE(text(*f).find(R"({"id":7,"nodes":[{"nodeId":null,"nodeOnline":true,"sessions":[{"uuid":")" + u),
            std::string::npos)
      << text(*f);
}

TEST_F(SessionsTest, SessionLivesOnWhileItsClientStopsReading) {
  auto a = term();
  spawn(*a, u, R"(,"execCmd":"while :; do echo 0123456789abcdefghijklmnopqrstuvwxyz; done")");
  // `a` reads nothing more: its queue fills and it is detached; the session goes on.
  auto b = term();
  std::uint64_t first = 0;
  ASSERT_TRUE(eventually([&] {
    auto all = list(*b);
    return all.size() == 1 && (first = all[0].total_written) > 8u << 20;
  }, 30s));
  EXPECT_TRUE(eventually([&] {
    auto all = list(*b);
    return all.size() == 1 && all[0].alive && all[0].total_written > first;
  }));
  b->send(Tag::Kill, uuid_body(8, "kill", u));
  EXPECT_EQ(b->next_record<Ack>(Tag::Ack).id, 8u);
}

TEST_F(SessionsTest, RefusalsAndQuietAnswers) {
  auto a = term();
  const std::string unknown = uuid::to_string(uuid::new_v4());
  struct Row {
    Tag tag;
    std::string body;
    std::uint32_t id;
    std::string code, msg;
  } refusals[] = {
      {Tag::Spawn, R"({"id":1,"op":"spawn","uuid":"x","kind":"term","rows":24})", 0, "protocol", "bad Spawn"},
      {Tag::Spawn, spawn_body(2, "not-a-uuid"), 2, "protocol", "bad uuid"},
      {Tag::Attach, attach_body(3, unknown, 0, false), 3, "nosession", "unknown uuid"},
      {Tag::Attach, attach_body(4, "zz", 0, false), 4, "protocol", "bad uuid"},
      {Tag::TakeWrite, uuid_body(5, "take", unknown), 5, "nosession", "unknown uuid"},
      {Tag::ReleaseWrite, uuid_body(6, "release", "zz"), 6, "protocol", "bad uuid"},
      {Tag::Kill, R"({"uuid":"x"})", 0, "protocol", "bad Kill"},
      {Tag::List, "[", 0, "protocol", "bad List"},
  };
  for (const auto& r : refusals) {
    a->send(r.tag, r.body);
    auto e = a->next_record<ErrorReply>(Tag::Error);
    EXPECT_EQ(e.id, r.id) << r.body;
    EXPECT_EQ(e.code, r.code) << r.body;
    EXPECT_EQ(e.msg, r.msg) << r.body;
  }
  const std::pair<Tag, std::string> acks[] = {
      {Tag::ReleaseWrite, uuid_body(11, "release", unknown)},
      {Tag::Detach, R"({"id":12,"op":"detach","uuids":[]})"},
      {Tag::Resize, fmt::format(R"({{"id":13,"op":"resize","uuid":"{}","cols":1,"rows":1}})", unknown)},
      {Tag::Kill, uuid_body(14, "kill", unknown)},
      {Tag::KillAll, "not json"},
  };
  std::uint32_t want = 11;
  for (const auto& [tag, body] : acks) {
    a->send(tag, body);
    EXPECT_EQ(a->next_record<Ack>(Tag::Ack).id, tag == Tag::KillAll ? 0u : want++) << body;
  }
}

// A process that exists and has not ended (a zombie has ended).
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST_F(SessionsTest, PasteIntoAReadingProgramArrivesWhole) {
  auto a = term();
  const auto file = d.dir() / "paste.txt";
  spawn(*a, u, fmt::format(R"(,"execCmd":"stty raw -echo; echo ready; exec cat > {}")", file.string()));
  ASSERT_TRUE(a->saw_output("ready"));
  std::string paste;
  for (int line = 0; paste.size() < (4u << 20); ++line) paste += fmt::format("{:07} the quick brown fox\n", line);
  paste.resize(4u << 20);
  for (std::size_t at = 0; at < paste.size(); at += 4096) a->input(id, std::string_view(paste).substr(at, 4096));
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return std::filesystem::file_size(file, ec) >= paste.size();
  }, 60s)) << std::filesystem::file_size(file);
  std::ifstream in(file, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(got == paste) << "sizes " << got.size() << " and " << paste.size();
}

TEST_F(SessionsTest, ProgramThatNeverReadsCostsTheConnectionAboutASecond) {
  auto a = term();
  spawn(*a, u, R"(,"execCmd":"stty raw -echo; echo ready; exec sleep 1000")");
  ASSERT_TRUE(a->saw_output("ready"));
  const std::string chunk(4096, 'x');
  auto start = std::chrono::steady_clock::now();
  // Far more than the terminal and the input queue hold: the rest is dropped after one wait.
  for (int i = 0; i < 300; ++i) a->input(id, chunk);
  EXPECT_EQ(list(*a).size(), 1u);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  a->send(Tag::Kill, uuid_body(2, "kill", u));
  EXPECT_EQ(a->next_record<Ack>(Tag::Ack).id, 2u);
}

TEST_F(SessionsTest, KillHangsUpBackgroundJobsAndReportsTheExitAtOnce) {
  auto a = term();
  spawn(*a, u);
  a->input(id, "sleep 777 & echo job=$!.\r");
  ASSERT_TRUE(a->until([&] { return std::regex_search(a->output(), std::regex("job=[0-9]+\\.")); }));
  std::smatch m;
  std::string out = a->output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("job=([0-9]+)\\.")));
  const pid_t job = std::stoi(m[1]);
  ASSERT_TRUE(running(job));
  auto start = std::chrono::steady_clock::now();
  a->send(Tag::Kill, uuid_body(4, "kill", u));
  EXPECT_EQ(a->next_record<Ack>(Tag::Ack).id, 4u);
  EXPECT_EQ(a->next_record<Exited>(Tag::Exited).uuid, u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(eventually([&] { return !running(job); }, 5s));
  if (running(job)) ::kill(job, SIGKILL);
  EXPECT_TRUE(eventually([&] { return list(*a).empty(); }));
}

TEST_F(SessionsTest, ShutdownEndsSessionsThenTheDaemon) {
  auto a = term();
  spawn(*a, u, R"(,"execCmd":"trap '' TERM; while :; do sleep 0.05; done")");
  a->send(Tag::Shutdown, R"({"id":5,"op":"shutdown"})");
  EXPECT_EQ(a->next_record<Ack>(Tag::Ack).id, 5u);
  EXPECT_EQ(a->next_record<Ack>(Tag::Ack).id, 0u);
  EXPECT_TRUE(a->raw().closed_by_daemon());
  auto exit = d.wait_exit(pid, 5s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0);
}

// Sessions that end on the terminate signal are reported by the output reader, which may
// lag behind the kill-all's look at the children; the Ack that says they are gone still
// comes after every one of their Exited: the Shutdown's Ack, one Exited per session, the
// kill-all's Ack, then the close.
TEST_F(SessionsTest, ShutdownReportsEveryExitBeforeItsLastAck) {
  auto a = term();
  std::multiset<std::string> spawned;
  for (int i = 0; i < 16; ++i) {
    const std::string id = uuid::to_string(uuid::new_v4());
    // Some end at once, the others when their foreground job (deaf to the signal) is
    // done, spread over the kill-all's poll period.
    spawn(*a, id,
          i % 4 == 0 ? R"(,"execCmd":"echo ready; exec sleep 100")"
                     : R"(,"execCmd":"trap 'exit 3' TERM; echo ready; while :; do (trap '' TERM; sleep 0.05); done")");
    spawned.insert(id);
  }
  ASSERT_TRUE(a->until([&] {
    const std::string out = a->output();
    std::size_t n = 0;
    for (auto at = out.find("ready"); at != std::string::npos; at = out.find("ready", at + 1)) ++n;
    return n == spawned.size();
  }));
  a->send(Tag::Shutdown, R"({"id":5,"op":"shutdown"})");
  a->until([] { return false; }, 20s);  // reads up to the close
  EXPECT_TRUE(a->raw().closed_by_daemon());

  std::vector<std::string> order;  // "ack <id>" and "exited" in arrival order
  std::multiset<std::string> exited;
  for (const Frame& f : a->frames()) {
    if (f.tag == Tag::Ack) order.push_back(fmt::format("ack {}", record::decode<Ack>(f.payload)->id));
    if (f.tag != Tag::Exited) continue;
    order.push_back("exited");
    exited.insert(record::decode<Exited>(f.payload)->uuid);
  }
  std::vector<std::string> want{"ack 5"};
  want.insert(want.end(), spawned.size(), "exited");
  want.push_back("ack 0");
  EXPECT_EQ(order, want);
  EXPECT_EQ(exited, spawned);
  EXPECT_EQ(a->frames().back().tag, Tag::Ack) << "nothing after the last Ack";
  auto exit = d.wait_exit(pid, 5s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0);
}

// Sessions do not outlive a killed daemon: the next start clears the records it left, and
// only those. Links, other names and what a link points at stay.
TEST_F(SessionsTest, ADaemonStartedAfterAKillClearsTheSessionRecordsLeftBehind) {
  auto a = term();
  spawn(*a, u);
  const auto dir = d.node_root() / "sessions";
  ASSERT_TRUE(std::filesystem::exists(dir / u / "meta.json"));
  const auto outside = d.dir() / "outside";
  std::filesystem::create_directories(outside / uuid::to_string(uuid::new_v4()));
  std::ofstream(outside / "keep") << "kept";
  const std::string linked = uuid::to_string(uuid::new_v4());
  std::filesystem::create_directory_symlink(outside, dir / linked);
  std::filesystem::create_directories(dir / "notes");

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(d.wait_exit(pid, 5s));
  a.reset();
  std::filesystem::remove(d.socket());  // so that start_serving waits for the new one
  pid = d.start_serving();

  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / u)));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / linked));
  EXPECT_EQ(slurp(outside / "keep"), "kept");
  EXPECT_FALSE(std::filesystem::is_empty(outside));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "notes"));
  // The new daemon's own sessions keep theirs.
  auto b = term();
  const std::string fresh = uuid::to_string(uuid::new_v4());
  spawn(*b, fresh);
  EXPECT_TRUE(std::filesystem::exists(dir / fresh / "meta.json"));
}

}  // namespace
}  // namespace e2e
