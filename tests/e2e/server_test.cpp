// The real quarnd over its control socket.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/logfile.h"
#include "core/outbound.h"
#include "e2e/daemon_support.h"
#include "proto/fs_messages.h"
#include "proto/wire.h"
#include "support/local_user.h"
#include "support/ports.h"
#include "support/proc_counts.h"
#include "support/soft_limit.h"

namespace e2e {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

class ServerTest : public ::testing::Test {
 protected:
  // A connection past its handshake.
  std::unique_ptr<Client> greeted() {
    auto c = std::make_unique<Client>(d.socket());
    c->handshake();
    return c;
  }
  // Spawns a session whose ring of `bytes` is filled with output, then stays; reads that
  // output off `owner`.
  static void spawn_full_ring(Client& owner, const std::string& uuid, std::size_t bytes) {
    owner.send(Tag::Spawn, fmt::format(R"({{"id":1,"op":"spawn","uuid":"{}","kind":"term","cols":80,"rows":24,)"
                                       R"("shell":"/bin/sh","ringBytes":{},"execCmd":"head -c {} /dev/zero | tr -c x x; exec sleep 600"}})",
                                       uuid, bytes, bytes));
    std::size_t seen = 0;
    while (seen < bytes) {
      auto f = owner.recv();
      ASSERT_TRUE(f) << "output so far " << seen;
      if (f->tag == Tag::PtyOutput) seen += f->payload.size() - 16;
    }
  }
  ErrorReply ask_error(Client& c, Tag tag, std::string_view body) {
    c.send(tag, body);
    auto f = c.recv();
    EXPECT_TRUE(f) << tag::name(tag);
    return f ? error_of(*f) : ErrorReply{};
  }

  Daemon d;
};

TEST_F(ServerTest, SecondDaemonLeavesPidFileAndSocketToTheFirst) {
  pid_t first = d.start_serving();
  ino_t sock = inode_of(d.socket());

  auto second = d.wait_exit(d.start(), 5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 0);
  EXPECT_EQ(second->err, "quarnd: auto-update disabled (QUARN_AUTO_UPDATE=0)\n");  // the helper's default
  EXPECT_EQ(read_file(d.node_root() / "daemon.pid"), std::to_string(first) + "\n");
  EXPECT_EQ(inode_of(d.socket()), sock);
  Client c(d.socket());
  EXPECT_EQ(c.handshake().daemon_pid, static_cast<std::uint32_t>(first));
}

// Every daemon imports the configured key and rewrites quarnd.json before the pid lock
// picks the one that serves; those writes share quarnd.tmp across the processes.
TEST_F(ServerTest, DaemonsStartedAtOnceLeaveOneServingWithTheImportedKey) {
  constexpr int kRounds = 5;
  constexpr int kDaemons = 6;
  const std::string seed(32, '\x07');
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Daemon r;
    r.set_env("QUARN_OVERLAY_PORT", "0");
    r.set_env("QUARN_HEARTBEAT", "0");
    r.set_serve_args({"--relay", "https://relay.e2e.test"});
    std::filesystem::create_directories(r.node_root());
    std::ofstream(r.node_root() / "quarnd.json") << R"({"nodeKey": "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc="})";
    ::chmod((r.node_root() / "quarnd.json").c_str(), 0600);
    std::vector<pid_t> pids;
    for (int i = 0; i < kDaemons; ++i) pids.push_back(r.start());

    pid_t serving = 0;
    ASSERT_TRUE(eventually([&] {
      const std::string text = read_file(r.node_root() / "daemon.pid");
      if (text.empty() || text.back() != '\n') return false;
      serving = static_cast<pid_t>(std::stoi(text));
      struct stat st {};
      return ::lstat(r.socket().c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && (st.st_mode & 0777) == 0600 &&
             support::unix_listening(r.socket().native());
    })) << r.stderr_text(0);
    for (std::size_t i = 0; i < pids.size(); ++i) {
      if (pids[i] == serving) continue;
      auto e = r.wait_exit(pids[i], 5s);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->status, 0) << e->err;
    }
    EXPECT_EQ(read_file(r.node_root() / "quarnd.key"), seed);
    EXPECT_EQ(read_file(r.node_root() / "quarnd.json").find("nodeKey"), std::string::npos);
    Client c(r.socket());
    EXPECT_EQ(c.handshake().daemon_pid, static_cast<std::uint32_t>(serving));
  }
}

// A first start killed while it wrote its new key leaves that key's temporary in the root;
// the next start makes its key and removes the temporary, which nothing else would.
TEST_F(ServerTest, AKeyTemporaryLeftByAKilledFirstStartIsRemovedAtTheNext) {
  d.set_env("QUARN_OVERLAY_PORT", "0");
  d.set_env("QUARN_HEARTBEAT", "0");
  d.set_serve_args({"--relay", "https://relay.e2e.test"});
  std::filesystem::create_directories(d.node_root());
  ::chmod(d.node_root().c_str(), 0700);
  const auto left = d.node_root() / ".quarnd.key.quarnd-Kil1ed";
  std::ofstream(left, std::ios::binary) << std::string(32, 'k');
  ::chmod(left.c_str(), 0600);
  d.start_serving();
  EXPECT_EQ(read_file(d.node_root() / "quarnd.key").size(), 32u);
  std::string names;
  for (const auto& e : std::filesystem::directory_iterator(d.node_root())) names += e.path().filename().string() + " ";
  EXPECT_EQ(names.find(".quarnd.key.quarnd-"), std::string::npos) << names;
}

TEST_F(ServerTest, RootIsPrivateAndSocketIs0600WhateverTheUmask) {
  d.start_serving(0);
  EXPECT_EQ(mode_of(d.socket()), 0600u);
  EXPECT_EQ(mode_of(d.node_root()), 0700u);
  EXPECT_EQ(mode_of(d.node_root().parent_path()), 0700u);
}

// A root the owner made readable by others (as mkdir under umask 022 does) passes the trust
// check. Another local user who could open the pid file could hold its lock, and the
// owner's next daemon would stop at once without a word; one who could open the logs would
// read what the daemon did, also in the files of earlier days an earlier daemon left.
TEST_F(ServerTest, AnotherUserCanOpenNeitherThePidFileNorTheLogInAReadableRoot) {
  auto other = support::LocalUser::create();
  if (!other) GTEST_SKIP() << support::LocalUser::kSkip;
  struct Row {
    mode_t umask;
    bool wide_files_left;  // the pid file and logs of today and yesterday, by an earlier daemon
  };
  for (const Row row : {Row{022, false}, Row{0, false}, Row{022, true}}) {
    SCOPED_TRACE(fmt::format("umask {:03o}, wide files left: {}", row.umask, row.wide_files_left));
    Daemon r;
    std::filesystem::create_directories(r.node_root());
    for (const auto& dir : {r.dir(), r.dir() / "root", r.node_root()}) ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    std::vector<std::filesystem::path> left;
    if (row.wide_files_left) {
      const auto now = std::chrono::system_clock::now();
      left = {r.node_root() / "daemon.pid", r.node_root() / logfile::file_name("quarnd", now),
              r.node_root() / logfile::file_name("quarnd", now - 24h)};
      for (const auto& p : left) {
        std::ofstream(p) << "1\n";
        ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
      }
    }
    const pid_t pid = r.start_serving(row.umask);
    std::vector<std::filesystem::path> private_files{r.node_root() / "daemon.pid"};
    for (const auto& e : std::filesystem::directory_iterator(r.node_root())) {
      if (e.path().extension() == ".log") private_files.push_back(e.path());
    }
    ASSERT_GE(private_files.size(), 2u) << "the daemon logs into its root";
    for (const auto& p : left) {
      EXPECT_NE(std::find(private_files.begin(), private_files.end(), p), private_files.end()) << p;
    }
    for (const auto& p : private_files) EXPECT_EQ(mode_of(p), 0600u) << p;
    EXPECT_TRUE(other->run_as([&] {
      for (const auto& p : private_files) {
        const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 || errno != EACCES) return false;
      }
      return true;
    })) << "another user opened one of the daemon's private files";
    Client c(r.socket());
    EXPECT_EQ(c.handshake().daemon_pid, static_cast<std::uint32_t>(pid));
  }
}

// The socket named in a directory another local user can write: that user swaps the fresh
// socket for a link to a file of the owner's as soon as it appears. Whatever the daemon
// does to its socket after the bind must not reach that file.
TEST_F(ServerTest, ASocketSwappedForALinkNeverPassesItsModeOn) {
  auto other = support::LocalUser::create();
  if (!other) GTEST_SKIP() << support::LocalUser::kSkip;
  ASSERT_EQ(::chmod(d.dir().c_str(), 0755), 0);
  const auto theirs = d.dir() / "theirs", victim = d.dir() / "victim", done = d.dir() / "done";
  const auto sock = theirs / "d.sock", spare = theirs / "spare";
  std::ofstream(victim) << "the owner's";
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirs.c_str(), other->uid(), other->gid()), 0);
  std::thread swapper([&] {
    other->run_as([&] {
      const auto until = std::chrono::steady_clock::now() + 120s;
      while (::access(done.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until) {
        struct stat st {};
        if (::lstat(sock.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        ::unlink(spare.c_str());
        if (::symlink(victim.c_str(), spare.c_str()) == 0) ::rename(spare.c_str(), sock.c_str());
      }
      return true;
    });
  });
  d.set_serve_args({"--socket", sock.string(), "--no-relay"});
  for (int i = 0; i < 80 && !HasFailure(); ++i) {
    const pid_t pid = d.start(0);
    EXPECT_TRUE(eventually([&] { return support::unix_listening(sock.native()); })) << d.stderr_text(i);
    EXPECT_EQ(mode_of(victim), 0644u) << "after " << i + 1 << " starts";
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(d.wait_exit(pid, 10s));
  }
  std::ofstream(done) << "";
  swapper.join();
}

TEST_F(ServerTest, StalePidFileAndSocketAreReplaced) {
  std::filesystem::create_directories(d.node_root());
  std::ofstream(d.node_root() / "daemon.pid") << "12345678901234567890\n";
  std::ofstream(d.socket()) << "stale";
  pid_t pid = d.start_serving();
  EXPECT_EQ(read_file(d.node_root() / "daemon.pid"), std::to_string(pid) + "\n");
  EXPECT_TRUE(std::filesystem::is_socket(d.socket()));
}

TEST_F(ServerTest, StartUpFailureExitsOneWithTheErrorOnStandardError) {
  std::ofstream(d.dir() / "root") << "a file where the root should be";
  auto e = d.wait_exit(d.start(), 5s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 1);
  // The configuration file is the first thing start-up reads under the root.
  const std::string want = "quarnd: " + (d.node_root() / "quarnd.json").string() + ": Not a directory (os error 20)\n";
  EXPECT_TRUE(e->err.ends_with(want)) << e->err;
}

// A listening Unix socket at path, as another program holds it.
int listen_unix(const std::filesystem::path& path, bool listening = true) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.native().size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << path;
  if (listening) {
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  return fd;
}

// Whether a client reaches the listener fd through path (accepted and closed again).
bool reaches(int listener, const std::filesystem::path& path) {
  int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.native().size());
  bool ok = ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(c);
  if (!ok) return false;
  int a = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (a >= 0) ::close(a);
  return a >= 0;
}

TEST_F(ServerTest, RootOthersCanWriteIsRefusedBeforeAnythingIsRead) {
  const auto root = d.node_root().parent_path();
  std::filesystem::create_directories(d.node_root());
  ::chmod(root.c_str(), 0777);
  // Were it read, this would be the error.
  std::ofstream(d.node_root() / "quarnd.json") << "not json";
  const std::string want = "quarnd: refusing " + root.string() + ": writable by others (mode 0777)\n";
  auto served = d.wait_exit(d.start(), 5s);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 1);
  EXPECT_EQ(served->err, want);
  d.set_serve_args({"peers", "list"});
  auto listed = d.wait_exit(d.start(), 5s);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 1);
  EXPECT_EQ(listed->err, want);
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(d.node_root())) names.insert(e.path().filename());
  EXPECT_EQ(names, std::set<std::string>{"quarnd.json"}) << "no pid file, socket or log was made";

  // Made private, the same tree serves.
  ::chmod(root.c_str(), 0700);
  std::filesystem::remove(d.node_root() / "quarnd.json");
  d.set_serve_args({"--no-relay"});
  d.start_serving();
}

TEST_F(ServerTest, SocketOfALiveProgramIsNeverTakenOver) {
  const auto live = d.dir() / "live.sock";
  int listener = listen_unix(live);
  const ino_t before = inode_of(live);
  d.set_serve_args({"--socket", live.string(), "--no-relay"});
  auto e = d.wait_exit(d.start(), 5s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 1);
  EXPECT_TRUE(e->err.ends_with("quarnd: a program is listening on " + live.string() + "\n")) << e->err;
  EXPECT_EQ(inode_of(live), before);
  EXPECT_TRUE(reaches(listener, live));
  ::close(listener);

  // Another daemon's socket, named with --socket by a daemon of another root.
  Daemon first;
  pid_t first_pid = first.start_serving();
  d.set_serve_args({"--socket", first.socket().string(), "--no-relay"});
  e = d.wait_exit(d.start(), 5s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 1);
  EXPECT_TRUE(e->err.ends_with("quarnd: a program is listening on " + first.socket().string() + "\n")) << e->err;
  Client c(first.socket());
  EXPECT_EQ(c.handshake().daemon_pid, static_cast<std::uint32_t>(first_pid));
}

TEST_F(ServerTest, StaleSocketIsReplaced) {
  const auto stale = d.dir() / "stale.sock";
  ::close(listen_unix(stale, false));  // bound, never listening: a connect is refused
  d.set_serve_args({"--socket", stale.string(), "--no-relay"});
  pid_t pid = d.start();
  ASSERT_TRUE(eventually([&] {
    struct stat st {};
    return ::lstat(stale.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && (st.st_mode & 0777) == 0600 &&
           support::unix_listening(stale.native());
  }));
  Client c(stale);
  EXPECT_EQ(c.handshake().daemon_pid, static_cast<std::uint32_t>(pid));
}

struct HandshakeCase {
  const char* name;
  Tag tag;
  std::string_view body;
  ErrorReply reply;
};

void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class HandshakeFailure : public ServerTest, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(HandshakeFailure, AnswersOnceAndCloses) {
  d.start_serving();
  Client c(d.socket());
  c.send(GetParam().tag, GetParam().body);
  auto f = c.recv();
  ASSERT_TRUE(f);
  ErrorReply e = error_of(*f);
  EXPECT_EQ(e.id, GetParam().reply.id);
  EXPECT_EQ(e.code, GetParam().reply.code);
  EXPECT_EQ(e.msg, GetParam().reply.msg);
  EXPECT_TRUE(c.closed_by_daemon());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeFailure,
    ::testing::Values(HandshakeCase{"NotHello", Tag::List, R"({"id":4,"op":"list"})", {0, "protocol", "expected Hello"}},
                      HandshakeCase{"BadBody", Tag::Hello, "not json", {0, "protocol", "bad Hello"}},
                      HandshakeCase{"MissingKey", Tag::Hello, R"({"id":2,"op":"hello","proto":4})",
                                    {0, "protocol", "bad Hello"}},
                      HandshakeCase{"OldProto", Tag::Hello, R"({"id":7,"op":"hello","proto":3,"appPid":1})",
                                    {7, "proto", "proto mismatch"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTest, ConnectionThatClosesAtOnceGetsNothingAndTheDaemonServesOn) {
  d.start_serving();
  { Client gone(d.socket()); }
  Client c(d.socket());
  EXPECT_EQ(c.handshake().proto, 4u);
}

// A frame of the largest size while the daemon is short of memory: only the connection
// that sent it ends, before and after its handshake, and the daemon serves on. The data
// limit (unlike the address-space one) also covers what the allocator's reserved heaps
// would otherwise hand out.
TEST_F(ServerTest, FrameTheDaemonHasNoMemoryForEndsOnlyItsConnection) {
  for (bool greet : {false, true}) {
    SCOPED_TRACE(greet ? "after the handshake" : "as the first frame");
    Daemon daemon;
    const pid_t pid = daemon.start_serving();
    // Answered, the daemon has started every thread of its own.
    Client first(daemon.socket());
    first.handshake();
    const long threads = support::status_field(pid, "Threads");
    Client c(daemon.socket());
    if (greet) c.handshake();
    // The connection's threads (serving, writer, worker) take their stacks first.
    ASSERT_TRUE(eventually([&] { return support::status_field(pid, "Threads") == threads + 3; }));
    {
      // Room for a few more MiB, not for the frame.
      const auto data_kib = static_cast<rlim_t>(support::status_field(pid, "VmData"));
      support::SoftLimit memory(pid, RLIMIT_DATA, (data_kib + 4096) * 1024);
      std::vector<std::uint8_t> bytes(4 + wire::MAX_FRAME, 'x');
      const std::uint32_t len = wire::MAX_FRAME;
      for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
      bytes[4] = tag::to_byte(greet ? Tag::WriteFile : Tag::Hello);
      // The daemon may close before it has read everything.
      for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::send(c.fd(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      // Closed with bytes unread, the socket may be reset rather than ended.
      std::uint8_t b;
      const ssize_t n = ::recv(c.fd(), &b, 1, 0);
      EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n;
    }
    Client next(daemon.socket());
    EXPECT_EQ(next.handshake().daemon_pid, static_cast<std::uint32_t>(pid));
    EXPECT_FALSE(daemon.wait_exit(pid, 0ms));
  }
}

// A file request whose job runs out of memory is answered with the failure, and the
// connection serves the next one once memory is back.
TEST_F(ServerTest, AFileJobTheDaemonHasNoMemoryForIsAnsweredWithAnError) {
  const pid_t pid = d.start_serving();
  auto c = greeted();
  const auto file = d.dir() / "two-mib";
  {
    std::ofstream out(file, std::ios::binary);
    out << std::string(2 << 20, 'a');
  }
  const std::string body = fmt::format(R"({{"id":7,"path":"{}","maxBytes":0}})", file.string());
  // The job's worker and its first reply take their memory before the limit.
  c->send(Tag::PreviewFile, body);
  auto warm = c->recv();
  ASSERT_TRUE(warm);
  ASSERT_EQ(warm->tag, Tag::PreviewFileReply);
  {
    const auto data_kib = static_cast<rlim_t>(support::status_field(pid, "VmData"));
    support::SoftLimit memory(pid, RLIMIT_DATA, (data_kib + 1024) * 1024);
    c->send(Tag::PreviewFile, body);
    auto f = c->recv();
    ASSERT_TRUE(f) << "no answer";
    ASSERT_EQ(f->tag, Tag::Error) << text(*f).substr(0, 80);
    const auto e = error_of(*f);
    EXPECT_EQ(e.id, 7u);
    EXPECT_EQ(e.code, "io");
  }
  c->send(Tag::PreviewFile, body);
  auto after = c->recv();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->tag, Tag::PreviewFileReply);
}

TEST_F(ServerTest, HelloOkCarriesEveryKeyInOrderAndSinkIdsAreConsecutive) {
  pid_t pid = d.start_serving();
  Client a(d.socket());
  a.send(Tag::Hello, R"({"id":9,"op":"hello","proto":4,"appPid":1})");
  auto f = a.recv();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->tag, Tag::HelloOk);
  std::string body = text(*f);
  std::size_t at = 0;
  for (const char* key : {"\"id\":9,", "\"proto\":4,", "\"daemonPid\":", "\"sessionCount\":0,", "\"epoch\":", "\"sinkId\":1,",
                          "\"daemonVersion\":\"0.8.5\",", "\"system\":{\"platform\":\"linux\"", "\"supportsMapping\":true,",
                          "\"mcpPort\":null,", "\"daemonBuild\":"}) {
    std::size_t next = body.find(key, at);
    ASSERT_NE(next, std::string::npos) << key << " in " << body;
    at = next;
  }
  auto ok = record::decode<HelloOk>(f->payload);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->daemon_pid, static_cast<std::uint32_t>(pid));
  ASSERT_TRUE(ok->epoch);
  EXPECT_EQ(ok->epoch->size(), 36u);
  EXPECT_EQ(ok->epoch->at(14), '7');  // a version 7 UUID

  Client b(d.socket());
  HelloOk second = b.handshake();
  EXPECT_EQ(second.sink_id, 2u);
  EXPECT_EQ(second.epoch, ok->epoch);
}

struct TagCase {
  const char* name;
  Tag tag;
  std::string_view body;
  ErrorReply reply;
};

void PrintTo(const TagCase& c, std::ostream* os) { *os << c.name; }

class RequestAnswer : public ServerTest, public ::testing::WithParamInterface<TagCase> {};

// Every row answers, and the connection serves the next request afterwards.
TEST_P(RequestAnswer, AnswersAndKeepsServing) {
  d.start_serving();
  auto c = greeted();
  ErrorReply e = ask_error(*c, GetParam().tag, GetParam().body);
  EXPECT_EQ(e.id, GetParam().reply.id);
  EXPECT_EQ(e.code, GetParam().reply.code);
  EXPECT_EQ(e.msg, GetParam().reply.msg);
  ErrorReply next = ask_error(*c, Tag::Foreground, R"({"id":99,"op":"foreground"})");
  EXPECT_EQ(next.id, 99u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestAnswer,
    ::testing::Values(
        TagCase{"SecondHello", Tag::Hello, R"({"id":1,"op":"hello","proto":4,"appPid":1})", {0, "protocol", "unexpected tag"}},
        TagCase{"PairHello", Tag::PairHello, "{}", {0, "protocol", "unexpected tag"}},
        TagCase{"TunnelOpen", Tag::TunnelOpen, "{}", {0, "protocol", "unexpected tag"}},
        TagCase{"ReplyTag", Tag::Ack, R"({"id":1,"ok":true})", {0, "protocol", "unexpected tag"}},
        TagCase{"StatsWithId", Tag::Stats, R"({"id":5,"op":"stats"})", {5, "unimplemented", "reserved for v2"}},
        TagCase{"StatsEmpty", Tag::Stats, "", {0, "unimplemented", "reserved for v2"}},
        TagCase{"Foreground", Tag::Foreground, R"({"id":6,"op":"fg"})", {6, "unimplemented", "reserved for v2"}},
        TagCase{"ListDirNotJson", Tag::ListDir, "not json", {0, "protocol", "bad ListDir"}},
        TagCase{"SpawnWithoutId", Tag::Spawn, R"({"op":"spawn"})", {0, "protocol", "bad Spawn"}},
        TagCase{"RemoteNode", Tag::StatPath, R"({"id":8,"path":"/","nodeId":"ab12"})",
                {8, "remote_dispatch", "remote node not connected (open the feather to redial)"}},
        TagCase{"EmptyNodeIdIsRemote", Tag::Kill, R"({"id":9,"op":"kill","uuid":"x","nodeId":""})",
                {9, "remote_dispatch", "remote node not connected (open the feather to redial)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A request that arrives a byte at a time, the daemon waiting for more after each, is
// answered once whole, and so is the next one, sent with the first's last byte.
TEST_F(ServerTest, RequestArrivingAByteAtATimeIsAnsweredWhole) {
  d.start_serving();
  auto c = greeted();
  auto frame_of = [](Tag tag, std::string_view body) {
    auto header = frame::header_of(tag, body.size());
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
  };
  auto first = frame_of(Tag::Foreground, R"({"id":41,"op":"fg"})");
  const auto second = frame_of(Tag::Foreground, R"({"id":42,"op":"fg"})");
  for (std::size_t i = 0; i + 1 < first.size(); ++i) {
    c->send_raw(std::span(&first[i], 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::vector<std::uint8_t> rest{first.back()};
  rest.insert(rest.end(), second.begin(), second.end());
  c->send_raw(rest);
  for (std::uint32_t id : {41u, 42u}) {
    auto f = c->recv();
    ASSERT_TRUE(f);
    EXPECT_EQ(error_of(*f).id, id);
  }
}

TEST_F(ServerTest, UnknownTagByteEndsTheConnectionWithoutAReply) {
  d.start_serving();
  auto c = greeted();
  const std::uint8_t frame[] = {0, 0, 0, 1, 200};
  c->send_raw(frame);
  EXPECT_TRUE(c->closed_by_daemon());
}

TEST_F(ServerTest, KillAllWithNothingToKillAcks) {
  d.start_serving();
  auto c = greeted();
  c->send(Tag::KillAll, R"({"id":12,"op":"killAll"})");
  auto f = c->recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->tag, Tag::Ack);
  EXPECT_EQ(text(*f), R"({"id":12,"ok":true})");
}

// Requests written from one thread while another reads: every one is answered once,
// although far more replies are due than a client's queue holds.
TEST_F(ServerTest, PipelinedRequestsEachGetTheirReply) {
  d.start_serving();
  auto c = greeted();
  constexpr int kRequests = 5000;
  const std::string dir = d.dir().string();
  std::thread writer([&] {
    for (int i = 1; i <= kRequests; ++i) {
      c->send(Tag::ListDir, fmt::format(R"({{"id":{},"op":"listDir","path":"{}"}})", i, dir));
    }
  });
  std::vector<int> seen(kRequests + 1, 0);
  int replies = 0;
  while (replies < kRequests) {
    auto f = c->recv();
    if (!f) break;
    ASSERT_EQ(f->tag, Tag::ListDirReply) << text(*f);
    auto reply = record::decode<ListDirReply>(f->payload);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->id >= 1 && reply->id <= kRequests) << reply->id;
    ASSERT_EQ(++seen[reply->id], 1) << "reply " << reply->id << " twice";
    ++replies;
  }
  writer.join();
  EXPECT_EQ(replies, kRequests);
}

// A client that sends requests and stops reading: its requests wait for it, another
// client is answered meanwhile, and once it reads again it gets every reply.
TEST_F(ServerTest, ClientThatStopsReadingHoldsUpOnlyItself) {
  d.start_serving();
  auto slow = greeted();
  constexpr int kRequests = 20000;
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < kRequests; ++i) {
    for (std::uint8_t b : {0, 0, 0, 1, 135}) burst.push_back(b);  // an Error frame: unexpected here
  }
  // Blocks once the daemon stops reading this client; it resumes when the client reads.
  std::thread writer([&] { slow->send_raw(burst); });

  auto other = greeted();
  for (int i = 0; i < 50; ++i) {
    ErrorReply e = ask_error(*other, Tag::Foreground, fmt::format(R"({{"id":{},"op":"fg"}})", i + 1));
    ASSERT_EQ(e.id, static_cast<std::uint32_t>(i + 1));
  }

  int answered = 0;
  while (answered < kRequests) {
    auto f = slow->recv();
    if (!f) break;
    ASSERT_EQ(error_of(*f).msg, "unexpected tag");
    ++answered;
  }
  writer.join();
  EXPECT_EQ(answered, kRequests);
}

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Bytes waiting for one connection are bounded (64 MiB) besides its frames; this much
// over the daemon's size before counts as unbounded.
constexpr long kBoundKb = (64 + 48) * 1024;

// The daemon's growth while replies wait unread: reaches `fill_kb` (the queue filled up)
// and then stays below the bound for a while.
void expect_growth_bounded(pid_t pid, long before_kb, long fill_kb) {
  long most = 0;
  EXPECT_TRUE(eventually([&] {
    most = std::max(most, rss_kb(pid) - before_kb);
    return most >= fill_kb;
  }));
  for (int i = 0; i < 40; ++i) {
    most = std::max(most, rss_kb(pid) - before_kb);
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_LT(most, kBoundKb) << "grew by " << most << " KiB";
}

TEST_F(ServerTest, UnreadFileRepliesStayWithinTheByteBoundAndAReaderGetsEveryByte) {
  pid_t pid = d.start_serving();
  const std::string path = (d.dir() / "chunk").string();
  const std::string content = noise(wire::MAX_CHUNK, 7);
  std::ofstream(path, std::ios::binary) << content;
  auto c = greeted();
  const long before = rss_kb(pid);
  constexpr int kRequests = 1000;
  std::thread writer([&] {
    for (int i = 1; i <= kRequests; ++i) {
      c->send(Tag::PullFile, fmt::format(R"({{"id":{},"op":"pullFile","path":"{}","offset":0,"len":{}}})", i, path,
                                         wire::MAX_CHUNK));
    }
  });
  expect_growth_bounded(pid, before, 32 * 1024);

  std::vector<int> seen(kRequests + 1, 0);
  for (int i = 1; i <= kRequests; ++i) {
    auto f = c->recv();
    ASSERT_TRUE(f) << "reply " << i;
    ASSERT_EQ(f->tag, Tag::PullFileReply);
    ASSERT_EQ(f->payload.size(), 5 + content.size()) << "reply " << i;
    const std::uint32_t id = (std::uint32_t{f->payload[0]} << 24) | (std::uint32_t{f->payload[1]} << 16) |
                             (std::uint32_t{f->payload[2]} << 8) | f->payload[3];
    ASSERT_TRUE(id >= 1 && id <= kRequests) << id;
    ASSERT_EQ(++seen[id], 1) << "reply " << id << " twice";
    ASSERT_EQ(std::memcmp(content.data(), f->payload.data() + 5, content.size()), 0) << "reply " << id;
  }
  writer.join();
}

TEST_F(ServerTest, UnreadScrollbackStaysWithinTheByteBoundAndAReaderGetsEveryByte) {
  pid_t pid = d.start_serving();
  auto owner = greeted();
  constexpr std::size_t kScrollback = 6u << 20;
  const std::string uuid = "0f0e0d0c-0b0a-4908-8706-050403020100";
  // 6 MiB of output, then the session stays.
  spawn_full_ring(*owner, uuid, kScrollback);
  if (HasFatalFailure()) return;
  const std::string attach =
      fmt::format(R"({{"id":2,"op":"attach","uuid":"{}","sinceOffset":0,"cols":80,"rows":24,"readOnly":true}})", uuid);
  constexpr int kAttaches = 12;
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < kAttaches; ++i) {
    auto body = std::span(reinterpret_cast<const std::uint8_t*>(attach.data()), attach.size());
    stream::VectorWriter w;
    (void)frame::write_frame(w, Tag::Attach, body);
    burst.insert(burst.end(), w.bytes().begin(), w.bytes().end());
  }

  {
    auto idle = greeted();
    const long before = rss_kb(pid);
    idle->send_raw(burst);
    expect_growth_bounded(pid, before, 32 * 1024);
  }

  // A scrollback that finds no room within 2 s is dropped, and room comes back as each
  // frame ahead of it is written: a reader sending more than its queue holds would need
  // to read 6 MiB within those 2 s. So the reader's burst fits the queue as it is, and a
  // loaded machine may leave the reader off its core for a while.
  constexpr int kFitting = static_cast<int>(outbound::BYTE_CAPACITY / (kScrollback + 4096));
  static_assert(kFitting < kAttaches);
  const std::span<const std::uint8_t> fitting(burst.data(), burst.size() / kAttaches * kFitting);
  auto reader = std::make_unique<Client>(d.socket(), 60s);
  reader->handshake();
  reader->send_raw(fitting);
  int scrollbacks = 0;
  while (scrollbacks < kFitting) {
    auto f = reader->recv();
    ASSERT_TRUE(f) << "scrollbacks so far " << scrollbacks << ": " << f.error().message;
    if (f->tag != Tag::Scrollback) continue;
    ASSERT_GE(f->payload.size(), 16 + kScrollback);
    ++scrollbacks;
  }
}

// Reads a socket at no more than `per_second` bytes a second, a step at a time: a client
// that keeps reading, at the pace of what it does with the bytes.
class PacedReader final : public stream::ByteReader {
 public:
  PacedReader(int fd, std::size_t per_second) : in_(fd), per_second_(per_second) {}
  io_error::Result<std::size_t> read_some(std::span<std::uint8_t> buf) override {
    auto n = in_.read_some(buf.first(std::min(buf.size(), kStep)));
    // Time spent waiting for bytes is not made up later: the pace never rises above this.
    if (n && *n > 0) std::this_thread::sleep_for(std::chrono::microseconds(*n * 1'000'000 / per_second_));
    return n;
  }

 private:
  static constexpr std::size_t kStep = 64 * 1024;
  stream::FdStream in_;
  const std::size_t per_second_;
};

TEST_F(ServerTest, ScrollbacksBeyondTheQueueReachAReaderThatKeepsReading) {
  d.start_serving();
  auto owner = greeted();
  constexpr std::size_t kScrollback = 2u << 20;
  const std::string uuid = "1f1e1d1c-1b1a-4918-9716-151413121110";
  spawn_full_ring(*owner, uuid, kScrollback);
  if (HasFatalFailure()) return;

  // More scrollbacks than the queue's bytes hold, then an Ack that follows them all. At
  // this pace the queue's 64 MiB take 4 s to read, longer than a scrollback waits for
  // room (2 s); one scrollback takes an eighth of a second.
  constexpr std::size_t kPerSecond = 16u << 20;
  constexpr int kAttaches = static_cast<int>(outbound::BYTE_CAPACITY / (kScrollback + 16 + 5)) + 4;
  const std::string attach =
      fmt::format(R"({{"id":2,"op":"attach","uuid":"{}","sinceOffset":0,"cols":80,"rows":24,"readOnly":true}})", uuid);
  const std::string detach = R"({"id":3,"op":"detach","uuids":[]})";
  stream::VectorWriter burst;
  for (int i = 0; i < kAttaches; ++i) {
    (void)frame::write_frame(burst, Tag::Attach, std::span(reinterpret_cast<const std::uint8_t*>(attach.data()), attach.size()));
  }
  (void)frame::write_frame(burst, Tag::Detach, std::span(reinterpret_cast<const std::uint8_t*>(detach.data()), detach.size()));

  auto reader = std::make_unique<Client>(d.socket(), 60s);
  reader->handshake();
  reader->send_raw(burst.bytes());
  PacedReader in(reader->fd(), kPerSecond);
  int scrollbacks = 0;
  for (;;) {
    auto f = frame::read_frame(in);
    ASSERT_TRUE(f) << "scrollbacks so far " << scrollbacks << ": " << f.error().message;
    if (f->tag == Tag::Ack) break;
    if (f->tag != Tag::Scrollback) continue;
    ASSERT_EQ(f->payload.size(), 16 + kScrollback);
    ++scrollbacks;
  }
  EXPECT_EQ(scrollbacks, kAttaches);
}

TEST_F(ServerTest, ShutdownAcksTwiceClosesAndExitsZero) {
  pid_t pid = d.start_serving();
  auto c = greeted();
  c->send(Tag::Shutdown, R"({"id":31,"op":"shutdown"})");
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto f = c->recv();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->tag, Tag::Ack);
    got.push_back(text(*f));
  }
  EXPECT_EQ(got, (std::vector<std::string>{R"({"id":31,"ok":true})", R"({"id":0,"ok":true})"}));
  EXPECT_TRUE(c->closed_by_daemon());

  // A client arriving now is either refused or accepted and closed unserved.
  int late = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, d.socket().c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(late, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    const std::string hello = R"({"id":1,"op":"hello","proto":4,"appPid":1})";
    std::vector<std::uint8_t> bytes = {0, 0, 0, static_cast<std::uint8_t>(hello.size() + 1), 1};
    bytes.insert(bytes.end(), hello.begin(), hello.end());
    (void)::send(late, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    timeval tv{5, 0};
    ::setsockopt(late, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::uint8_t b;
    ssize_t n = ::recv(late, &b, 1, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n;
  }
  ::close(late);

  auto e = d.wait_exit(pid, 2s);
  ASSERT_TRUE(e) << "daemon still running";
  EXPECT_EQ(e->status, 0);
}

}  // namespace
}  // namespace e2e
