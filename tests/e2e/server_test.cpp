// The real quarnd over its control socket: start-up, its root and socket, the handshake.

#include "e2e/server_fixture.h"

namespace server_test {
namespace {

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

}  // namespace
}  // namespace server_test
