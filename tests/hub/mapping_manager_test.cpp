// TCP and Unix-socket mappings, and the lifecycle of any mapping's listener.

#include "hub/mapping_manager_fixture.h"

namespace mapping_test {
namespace {

TEST_F(MappingManagerTest, TcpMappingCarriesBytesBothWaysAndPushesItsConnections) {
  serve_with(echo);
  const auto port = support::free_tcp_port();
  auto m = mgr->add("tcp", std::to_string(port), "127.0.0.1:7", "n1", "rw", std::nullopt);
  ASSERT_TRUE(m) << m.error();
  // The request said rw, yet a tcp mapping comes back as ro.
  EXPECT_EQ(m->mode, "ro");
  // Read before connecting, so that the next two pushes are those of the connection.
  EXPECT_EQ(push_text(), "bound/0");

  std::string data(1 << 20, '\0');
  // i * 7 alone repeats every 256 bytes, which would hide a lost or doubled block of that size.
  // The i / 251 term shifts the pattern: byte 0 is 0, but byte 256 is 1792 + 1, which is 1 modulo
  // 256.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  int c = support::connect_loopback(port);
  ASSERT_GE(c, 0);
  EXPECT_EQ(round_trip(c, data), data);
  EXPECT_EQ(push_text(), "bound/1");
  EXPECT_EQ(push_text(), "bound/0");

  // The opener appends to opened_nodes on a connection's thread, hence the lock. One entry means
  // one stream was opened for the one connection.
  std::lock_guard lock(mu);
  EXPECT_EQ(opened_nodes, std::vector<std::string>{"n1"});
}

// A target that speaks first: the client sends nothing until it has the greeting, so its
// stream opens with no bytes of its own, and what it sends later still gets through.
TEST_F(MappingManagerTest, ATargetThatSpeaksFirstIsCarried) {
  // The greeting is written and flushed before the first read. The client sends nothing until it
  // has those six bytes, so if they stayed in the compressor both sides would wait for each other.
  serve_with([](FarEnd far) {
    auto r = ZstdReader::create(std::move(far.in));
    auto w = ZstdAutoWriter::create(std::move(far.out), 3);
    const std::string hello = "hello\n";
    if (!r || !w || !w->write_all(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size())) ||
        !w->flush()) {
      return;
    }
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
      auto n = r->read_some(buf);
      if (!n || *n == 0 || !w->write_all(std::span(buf.data(), *n)) || !w->flush()) return;
    }
  });
  const auto port = support::free_tcp_port();
  ASSERT_TRUE(mgr->add("tcp", std::to_string(port), "127.0.0.1:7", "n1", "ro", std::nullopt));
  EXPECT_EQ(push_text(), "bound/0");
  int c = support::connect_loopback(port);
  ASSERT_GE(c, 0);
  char greeting[6] = {};
  // MSG_WAITALL because the six bytes may arrive in pieces.
  ASSERT_EQ(::recv(c, greeting, sizeof greeting, MSG_WAITALL), 6);
  EXPECT_EQ(std::string(greeting, 6), "hello\n");
  // The far end echoes until its input ends, and round_trip half-closes after sending, so this
  // also shows that the half-close is carried across.
  EXPECT_EQ(round_trip(c, "after the greeting"), "after the greeting");
}

TEST_F(MappingManagerTest, UnixMappingCarriesManyClientsAtOnce) {
  serve_with(echo);
  const std::string sock = at("m.sock");
  ASSERT_TRUE(mgr->add("unix", sock, "/tmp/target.sock", "n1", "ro", "db"));
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      // Each client has its own length and letter, from 100000 times 'a' to 100007 times 'h', so
      // bytes that strayed into another client's stream would break the comparison.
      std::string data(100000 + i, static_cast<char>('a' + i));
      int c = connect_unix(sock);
      // The client threads only count successes; the main thread does the checking once they are
      // joined.
      if (c >= 0 && round_trip(c, data) == data) ++ok;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 8);
}

// A carried connection acts with the owner's standing on the node: however loose the
// daemon's umask, another local user cannot connect to the mapped socket.
TEST_F(MappingManagerTest, AUnixMappingIsTheOwnersAloneWhateverTheUmask) {
  auto other = support::LocalUser::create();
  if (!other) GTEST_SKIP() << support::LocalUser::kSkip;
  serve_with(echo);
  // A directory anyone may pass through, so only the socket's own mode decides.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const std::string sock = at("m.sock");
  // The umask belongs to the whole process, so it is put back before any assertion can leave the
  // test. With 0 in force the 0600 expected below cannot come from the umask.
  const mode_t old = ::umask(0);
  auto m = mgr->add("unix", sock, "/tmp/target.sock", "n1", "ro", std::nullopt);
  ::umask(old);
  ASSERT_TRUE(m) << m.error();
  struct stat st {};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(other->run_as([&] {
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, sock.c_str(), sock.size());
    // Only EACCES counts. A missing path or a socket without a listener also makes connect fail,
    // but would say nothing about the permissions.
    return ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno == EACCES;
  })) << "another user reached the mapped socket";
  // The other half of the check: the mode that keeps others out still lets the owner in.
  const int c = connect_unix(sock);
  ASSERT_GE(c, 0);
  EXPECT_EQ(round_trip(c, "owner"), "owner");
}

// Another local user owns the directory the mapped sockets go in, and swaps each fresh
// socket for a link to a file of the owner's as soon as it appears. Whatever a mapping does
// to its socket after the bind must not reach that file.
TEST_F(MappingManagerTest, ASocketSwappedForALinkNeverPassesItsModeOn) {
  auto other = support::LocalUser::create();
  if (!other) GTEST_SKIP() << support::LocalUser::kSkip;
  serve_with(echo);
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  write("owner/victim", "the owner's");
  // 0644 differs from the 0600 of a mapped socket, so a mode change that followed the link would
  // show on this file.
  ASSERT_EQ(::chmod(at("owner/victim").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(at("theirs").c_str(), 0755), 0);
  // Owning the directory is what lets the other user unlink and rename entries in it, even sockets
  // that belong to the daemon's user.
  ASSERT_EQ(::chown(at("theirs").c_str(), other->uid(), other->gid()), 0);
  // The done file lies in the root, outside the other user's directory; its appearance tells the
  // swapper to stop.
  const std::string victim = at("owner/victim"), spare = at("theirs/spare"), done = at("done");
  constexpr int kMappings = 100;
  std::vector<std::string> socks;
  // The names are built before the fork, so the child only has to read them.
  for (int i = 0; i < kMappings; ++i) socks.push_back(at("theirs/m" + std::to_string(i) + ".sock"));
  auto sock = [&](int i) { return socks[static_cast<std::size_t>(i)]; };
  // Each socket in turn, the moment it is there. The swapper is a child forked from this
  // threaded process: it allocates nothing, as a lock another thread held at the fork
  // would never be let go there.
  std::thread swapper([&] {
    other->run_as([&] {
      const auto until = Clock::now() + 60s;
      // Ends when every socket is swapped, when the done file appears or after 60 seconds, so the
      // join in Finish cannot wait for ever on a mapping that failed to appear.
      for (int i = 0; i < kMappings && ::access(done.c_str(), F_OK) != 0 && Clock::now() < until;) {
        struct stat st {};
        // Indexes socks directly, since sock(i) returns a copy of the string and could allocate.
        const char* path = socks[static_cast<std::size_t>(i)].c_str();
        // Spins without sleeping to hit the short time between the bind and whatever follows it.
        // lstat does not follow links, so an entry that is already a link is not taken for a
        // socket.
        if (::lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        ::unlink(spare.c_str());
        // The link is made under a spare name and renamed over the socket, which replaces it in
        // one step. Linking at the path itself would need an unlink first and leave a moment with
        // nothing there.
        if (::symlink(victim.c_str(), spare.c_str()) == 0) ::rename(spare.c_str(), path);
        ++i;
      }
      return true;
    });
  });
  // Runs on every way out of the test, a failed ASSERT included. It is declared after swapper and
  // so destroyed before it, which matters because destroying a thread that is still joinable ends
  // the process. The done file has to be written before the join.
  struct Finish {
    std::function<void()> f;
    ~Finish() { f(); }
  } finish{[&] {
    write("done", "");
    swapper.join();
  }};
  std::vector<std::string> ids;
  // HasFailure stops the loop after the first wrong mode, which EXPECT alone would not do.
  for (int i = 0; i < kMappings && !HasFailure(); ++i) {
    auto m = mgr->add("unix", sock(i), "/tmp/t.sock", "n1", "ro", std::nullopt);
    ASSERT_TRUE(m) << m.error();
    ids.push_back(m->id);
    struct stat st {};
    // stat on the owner's file after each add. A single bind may miss the race, hence the hundred
    // tries.
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "after " << i + 1 << " binds";
  }
  // Stopped together, not one poll after another.
  std::vector<ListenerHandle> stopping;
  for (const auto& id : ids) {
    if (auto h = mgr->stop_listener(id)) stopping.push_back(*h);
  }
  for (auto& h : stopping) h.finished->wait(2s);
}

// serve_fn is never set here, so each open fails as it would for a node that is not linked.
TEST_F(MappingManagerTest, WithoutALinkConnectionsAreClosedAndNothingIsPushed) {
  const auto port = support::free_tcp_port();
  ASSERT_TRUE(mgr->add("tcp", std::to_string(port), "127.0.0.1:7", "n1", "ro", std::nullopt));
  EXPECT_EQ(push_text(), "bound/0");
  int c = support::connect_loopback(port);
  ASSERT_GE(c, 0);
  // The connection is accepted and then closed without a byte, which round_trip reports as an
  // empty string.
  EXPECT_EQ(round_trip(c, "hello"), "");
  EXPECT_EQ(push_text(200ms), "none");
}

TEST_F(MappingManagerTest, AddRefusesBadRequestsAndStoresNothing) {
  const auto port = support::free_tcp_port();
  // Keeps the port taken through the whole loop, so that the tcp case below fails in its bind.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  write("plain.txt", "user data");

  struct Case {
    const char* kind;
    std::string local;
    const char* mode;
    std::string error;
  };
  // The kind is matched by exact case, and localhost is refused because the host part must be a
  // numeric address. The last two rows point a unix mapping at a plain file and at a directory,
  // neither of which may be replaced the way a stale socket is.
  const Case cases[] = {
      {"Tcp", "1", "ro", R"(unknown mapping kind Tcp (want "tcp", "unix" or "file"))"},
      {"file", at("c"), "rw", "read-write file mapping not supported yet"},
      {"tcp", "localhost:8080", "ro",
       "invalid local bind localhost:8080 (want a port or host:port): invalid socket address syntax"},
      {"tcp", std::to_string(port), "ro",
       "bind 127.0.0.1:" + std::to_string(port) + " (port in use?): Address already in use (os error 98)"},
      {"unix", at("plain.txt"), "ro", "bind " + at("plain.txt") + " (in use?): Address already in use (os error 98)"},
      {"unix", at("."), "ro", "bind " + at(".") + " (in use?): Address already in use (os error 98)"},
  };
  for (const auto& c : cases) {
    auto r = mgr->add(c.kind, c.local, "r", "n1", c.mode, std::nullopt);
    ASSERT_FALSE(r) << c.kind << " " << c.local;
    EXPECT_EQ(r.error(), c.error);
  }
  ::close(holder);
  EXPECT_TRUE(mgr->list().empty());
  // No file at all, not even an empty list: a refused add does not write.
  EXPECT_FALSE(fs::exists(root_ / "mapping.json"));
  EXPECT_EQ(read("plain.txt"), "user data");
  EXPECT_EQ(push_text(100ms), "none");
}

// A listening (or, with listening false, only bound) Unix socket at path.
int hold_unix(const std::string& path, bool listening) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sa is zeroed, so the copied path stays terminated as long as it is shorter than sun_path,
  // which is 108 bytes on Linux.
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  // EXPECT and not ASSERT, since ASSERT can only be used in functions that return void.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << path;
  if (listening) {
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  return fd;
}

// Tells whether a path still names the same socket and not a new one of the same name. 0 stands
// for a path that is not there.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(MappingManagerTest, UnixMappingNeverTakesALiveOrTheDaemonsOwnSocket) {
  const std::string live = at("live.sock"), stale = at("stale.sock"), own = at("daemon.sock");
  int program = hold_unix(live, true);
  const ino_t live_ino = inode_of(live);
  ::close(hold_unix(stale, false));
  int daemon = hold_unix(own, true);
  const char* saved = std::getenv("QUARN_SOCKET");
  // Copied into a string, because the pointer from getenv may no longer be valid after the setenv
  // below.
  const std::optional<std::string> saved_socket = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("QUARN_SOCKET", own.c_str(), 1);

  auto taken = mgr->add("unix", live, "/tmp/t.sock", "n1", "ro", std::nullopt);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "a program is listening on " + live);
  // This socket has a listener as well, yet the error names the daemon, so that check must come
  // ahead of the one for a listening program.
  auto mine = mgr->add("unix", own, "/tmp/t.sock", "n1", "ro", std::nullopt);
  ASSERT_FALSE(mine);
  EXPECT_EQ(mine.error(), own + " is the daemon's own socket");
  EXPECT_TRUE(mgr->list().empty());
  // Both programs still hold their sockets.
  EXPECT_EQ(inode_of(live), live_ino);
  int c = connect_unix(live);
  EXPECT_GE(c, 0);
  int accepted = ::accept4(program, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(accepted, 0);
  ::close(accepted);
  ::close(c);
  // No accept is needed: connect succeeds once the connection is queued in the listen backlog.
  int to_daemon = connect_unix(own);
  EXPECT_GE(to_daemon, 0);
  ::close(to_daemon);

  // A socket nobody listens on is stale and replaced.
  auto replaced = mgr->add("unix", stale, "/tmp/t.sock", "n1", "ro", std::nullopt);
  ASSERT_TRUE(replaced) << replaced.error();

  // A mapping whose path a program took while it was off stays disabled, as a failed bind does.
  auto stopped = mgr->stop_listener(replaced->id);
  // The old listener has to be finished before the path is taken again. Otherwise the bind in
  // hold_unix could find the path in use, or the listener's clean-up could remove the new socket.
  ASSERT_TRUE(stopped && stopped->finished->wait(2s));
  int squatter = hold_unix(stale, true);
  auto on = mgr->set_enabled(replaced->id, true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error(), "a program is listening on " + stale);
  EXPECT_FALSE(mgr->list()[0].enabled);
  int to_squatter = connect_unix(stale);
  EXPECT_GE(to_squatter, 0);
  ::close(to_squatter);

  // The environment is shared by the whole process, so later tests must find it as it was.
  if (saved_socket) ::setenv("QUARN_SOCKET", saved_socket->c_str(), 1);
  else ::unsetenv("QUARN_SOCKET");
  ::close(squatter);
  ::close(daemon);
  ::close(program);
}

TEST_F(MappingManagerTest, ReenablingRebindsAtOnceForTcpAndUnix) {
  const auto port = support::free_tcp_port();
  auto tcp = mgr->add("tcp", std::to_string(port), "127.0.0.1:7", "n1", "ro", std::nullopt);
  const std::string sock = at("r.sock");
  auto unix = mgr->add("unix", sock, "/tmp/t.sock", "n1", "ro", std::nullopt);
  ASSERT_TRUE(tcp && unix);
  // One push for each add, read here so that every push in the loop belongs to the change just
  // made.
  EXPECT_EQ(push_text(), "bound/0");
  EXPECT_EQ(push_text(), "bound/0");
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(mgr->set_enabled(tcp->id, false));
    EXPECT_EQ(push_text(), "disabled/0");
    // Nothing waits for the old listener's thread after the disable, so this bind has to succeed
    // even if that thread is still closing down.
    auto on = mgr->set_enabled(tcp->id, true);
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ(push_text(), "bound/0");
    ASSERT_TRUE(mgr->set_enabled(unix->id, false));
    EXPECT_EQ(push_text(), "disabled/0");
    on = mgr->set_enabled(unix->id, true);
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ(push_text(), "bound/0");
  }
  // Enabling an enabled mapping starts it again.
  ASSERT_TRUE(mgr->set_enabled(unix->id, true));
  int c = connect_unix(sock);
  EXPECT_GE(c, 0) << "the fresh socket survives the old loop's clean-up";
  if (c >= 0) ::close(c);
  c = support::connect_loopback(port);
  EXPECT_GE(c, 0);
  if (c >= 0) ::close(c);
}

TEST_F(MappingManagerTest, DisablingStopsTheListenerAndAFailedEnableLeavesItDisabled) {
  const auto port = support::free_tcp_port();
  auto m = mgr->add("tcp", std::to_string(port), "127.0.0.1:7", "n1", "ro", std::nullopt);
  ASSERT_TRUE(m);
  auto stopped = mgr->stop_listener(m->id);  // what a disable does, plus the wait for the thread
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(stopped->finished->wait(2s));
  // Once finished is signalled the port must be closed already, so this needs no polling.
  EXPECT_LT(support::connect_loopback(port), 0);

  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound but not listening is enough to make the mapping's bind fail, as this socket does not set
  // SO_REUSEADDR.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  auto on = mgr->set_enabled(m->id, true);
  ::close(holder);
  ASSERT_FALSE(on);
  EXPECT_TRUE(on.error().starts_with("bind 127.0.0.1:")) << on.error();
  EXPECT_FALSE(mgr->list()[0].enabled);
  // The file has to agree with the table, or a manager that loads it later would find the mapping
  // enabled.
  auto stored = mapping::load(root_ / "mapping.json");
  ASSERT_TRUE(stored);
  EXPECT_FALSE((*stored)[0].enabled);
}

TEST_F(MappingManagerTest, RemoveForgetsTheMappingWithoutAPushAndRefusesUnknownIds) {
  auto bad = mgr->remove("nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "no mapping with id nope");
  // A remove that found nothing must not write the file either.
  EXPECT_FALSE(fs::exists(root_ / "mapping.json"));
  EXPECT_EQ(mgr->set_enabled("nope", true).error(), "no mapping with id nope");

  const std::string sock = at("gone.sock");
  auto m = mgr->add("unix", sock, "/tmp/t.sock", "n1", "ro", std::nullopt);
  ASSERT_TRUE(m);
  EXPECT_EQ(push_text(), "bound/0");
  ASSERT_TRUE(mgr->remove(m->id));
  // Removing the last mapping leaves an empty list and not a missing file.
  EXPECT_EQ(read("mapping.json"), "[]");
  EXPECT_EQ(push_text(200ms), "none");
  // The socket may disappear only after remove has returned, so its absence is polled for.
  auto deadline = Clock::now() + 2s;
  while (fs::exists(sock) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(sock)) << "a stopped Unix mapping removes its socket";
}

TEST_F(MappingManagerTest, NodeChangesRepushOnlyThatNodesEnabledMappings) {
  auto a = mgr->add("tcp", std::to_string(support::free_tcp_port()), "r", "n1", "ro", std::nullopt);
  auto b = mgr->add("tcp", std::to_string(support::free_tcp_port()), "r", "n1", "ro", std::nullopt);
  auto c = mgr->add("tcp", std::to_string(support::free_tcp_port()), "r", "n2", "ro", std::nullopt);
  ASSERT_TRUE(a && b && c);
  // Disabled so that n1 has one mapping that is repushed and one that must stay silent.
  ASSERT_TRUE(mgr->set_enabled(b->id, false));
  // Drains until 100 ms pass without a push, so the number of earlier pushes does not matter.
  while (next_push(100ms)) {
  }
  mgr->repush_node("n1");
  auto p = next_push();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, a->id);
  EXPECT_EQ(p->status, "bound");
  EXPECT_FALSE(p->node_online);
  // Neither b, which is disabled, nor c, which is on n2, may follow.
  EXPECT_FALSE(next_push(100ms));

  // next_push skips any NodeStateChanged this causes, so the next result is still a mapping's.
  pool->set_node_state("n2", NodeState::Online, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  mgr->repush_node("n2");
  p = next_push();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, c->id);
  EXPECT_TRUE(p->node_online);
}

// A new mapping's first push already knows its node, though the table takes the record
// only once it runs.
TEST_F(MappingManagerTest, AMappingsFirstPushTellsWhetherItsNodeIsOnline) {
  pool->set_node_state("n1", NodeState::Online, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  while (next_push(100ms)) {
  }
  struct Row {
    std::string kind, local, node, status;
    bool online;
  };
  // n1 is online and n2 has no state set, so only the third row expects false. The listeners start
  // out as bound, a file mapping as binding.
  const std::vector<Row> rows{{"tcp", std::to_string(support::free_tcp_port()), "n1", "bound", true},
                              {"unix", at("first.sock"), "n1", "bound", true},
                              {"tcp", std::to_string(support::free_tcp_port()), "n2", "bound", false},
                              {"file", at("first.txt"), "n1", "binding", true}};
  for (const auto& r : rows) {
    auto m = mgr->add(r.kind, r.local, "/r", r.node, "ro", std::nullopt);
    ASSERT_TRUE(m) << m.error();
    auto p = next_push();
    ASSERT_TRUE(p) << r.kind;
    EXPECT_EQ(p->id, m->id);
    EXPECT_EQ(p->status, r.status) << r.kind;
    EXPECT_EQ(p->node_online, r.online) << r.kind << " on " << r.node;
    // (A file mapping without a link goes on pushing "offline": it comes last.)
    while (r.kind != "file" && next_push(50ms)) {
    }
  }
}

TEST_F(MappingManagerTest, ChangesOfOneMappingNeverLeaveAListenerBehind) {
  serve_with(echo);
  open_delay = 30ms;  // every accepted connection waits this long for its stream
  // Connections start on the process's parked threads, which stay: they count as at rest.
  parked::shared().fill();
  ASSERT_TRUE(mapping_eventually([] { return parked::shared().parked() == parked::kMaxParked; }));
  const std::size_t threads = entries("/proc/self/task");
  // Listing the directory takes a descriptor of its own, which is counted here and in the later
  // checks alike.
  const std::size_t fds = entries("/proc/self/fd");
  for (int i = 0; i < 50; ++i) {
    const std::uint16_t port = support::free_tcp_port();
    auto m = mgr->add("tcp", std::to_string(port), "127.0.0.1:1", "n1", "ro", std::nullopt);
    ASSERT_TRUE(m) << m.error();
    const int client = support::connect_loopback(port);
    ASSERT_GE(client, 0);
    // Each result is written by one thread and read only after both joins.
    std::expected<void, std::string> enabled, disabled, removed;
    // The disable and enable race with the remove. Whichever comes first, the remove must succeed,
    // and each change either succeeds or finds the id gone; an enable that started a listener
    // after the remove would be caught by the probe below.
    std::thread toggler([&] {
      disabled = mgr->set_enabled(m->id, false);
      enabled = mgr->set_enabled(m->id, true);
    });
    std::thread remover([&] { removed = mgr->remove(m->id); });
    toggler.join();
    remover.join();
    ASSERT_TRUE(removed) << removed.error();
    const std::string gone = "no mapping with id " + m->id;
    EXPECT_TRUE(disabled || disabled.error() == gone) << disabled.error();
    EXPECT_TRUE(enabled || enabled.error() == gone) << enabled.error();
    EXPECT_TRUE(mgr->list().empty());
    EXPECT_EQ(mgr->remove(m->id).error(), gone);
    ::close(client);
    // The listener may take a moment to close, so a probe that still connects is closed and tried
    // again.
    EXPECT_TRUE(mapping_eventually([&] {
      const int probe = support::connect_loopback(port);
      if (probe >= 0) ::close(probe);
      return probe < 0;
    })) << "no listener of a removed mapping is left";
  }
  // At most the earlier count and not exactly it, since a thread counted then may have ended. The
  // far-end threads are joined only in TearDown, but one that has returned is no longer listed
  // here.
  EXPECT_TRUE(mapping_eventually([&] { return entries("/proc/self/task") <= threads; }, 10s)) << entries("/proc/self/task");
  EXPECT_TRUE(mapping_eventually([&] { return entries("/proc/self/fd") <= fds; }, 10s)) << entries("/proc/self/fd");
}

// Each accepted connection is served by the thread that accepted it while the listening
// passes to another thread: a burst beyond the parked threads is served in full, every
// client while the others still wait for their streams, and the threads go back after it.
TEST_F(MappingManagerTest, ABurstOfConnectionsIsServedInFull) {
  serve_with(echo);
  open_delay = 20ms;
  parked::shared().fill();
  ASSERT_TRUE(mapping_eventually([] { return parked::shared().parked() == parked::kMaxParked; }));
  const std::size_t threads = entries("/proc/self/task");
  const std::size_t fds = entries("/proc/self/fd");
  const auto port = support::free_tcp_port();
  const std::string sock = at("burst.sock");
  auto tcp = mgr->add("tcp", std::to_string(port), "127.0.0.1:7", "n1", "ro", std::nullopt);
  auto unix = mgr->add("unix", sock, "/tmp/t.sock", "n1", "ro", std::nullopt);
  ASSERT_TRUE(tcp && unix);
  // The second round reuses both listeners, so one that was lost in the first burst would show.
  for (int round = 0; round < 2; ++round) {
    constexpr int kClients = 48;
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        // Lengths run from 1000 to 2739. Letters repeat after 26 clients, but clients 0 and 26,
        // both 'a', still differ with 1000 and 1962 bytes.
        const std::string data(1000 + i * 37, static_cast<char>('a' + i % 26));
        // Odd clients use the Unix socket and even ones tcp, 24 each.
        const int c = i % 2 ? connect_unix(sock) : support::connect_loopback(port);
        if (c >= 0 && round_trip(c, data) == data) ++ok;
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok.load(), kClients) << "round " << round;
  }
  // Both mappings must be gone before the counts below, as a listener holds a descriptor of its
  // own.
  ASSERT_TRUE(mgr->remove(tcp->id));
  ASSERT_TRUE(mgr->remove(unix->id));
  EXPECT_TRUE(mapping_eventually([&] { return !fs::exists(sock); }));
  EXPECT_TRUE(mapping_eventually([&] { return entries("/proc/self/task") <= threads; }, 10s)) << entries("/proc/self/task");
  EXPECT_TRUE(mapping_eventually([&] { return entries("/proc/self/fd") <= fds; }, 10s)) << entries("/proc/self/fd");
}

// A mapping stopped while clients keep connecting: whichever thread listens then closes the
// listener (and removes its socket file), the connections under way end, and no thread or
// descriptor stays.
TEST_F(MappingManagerTest, StoppingAMappingWhileItAcceptsLeavesNothingBehind) {
  serve_with(echo);
  open_delay = 5ms;
  parked::shared().fill();
  ASSERT_TRUE(mapping_eventually([] { return parked::shared().parked() == parked::kMaxParked; }));
  const std::size_t threads = entries("/proc/self/task");
  const std::size_t fds = entries("/proc/self/fd");
  for (int i = 0; i < 12; ++i) {
    // Tcp and Unix take turns, six rounds each. The Unix rounds share one path, so the wait for
    // its removal at the end also keeps them apart.
    const bool tcp = i % 2 == 0;
    const auto port = support::free_tcp_port();
    const std::string sock = at("flood.sock");
    auto m = tcp ? mgr->add("tcp", std::to_string(port), "127.0.0.1:7", "n1", "ro", std::nullopt)
                 : mgr->add("unix", sock, "/tmp/t.sock", "n1", "ro", std::nullopt);
    ASSERT_TRUE(m) << m.error();
    std::atomic<bool> flooding{true};
    std::atomic<int> carried{0};
    std::vector<std::thread> flooders;
    for (int f = 0; f < 4; ++f) {
      flooders.emplace_back([&] {
        while (flooding) {
          const int c = tcp ? support::connect_loopback(port) : connect_unix(sock);
          if (c < 0) {
            // Once the listener is gone each connect fails at once, and without the pause the four
            // threads would spin.
            std::this_thread::sleep_for(1ms);
            continue;
          }
          // A connection cut off by the stop returns less than "ping"; it is not counted, and it
          // is no failure.
          if (round_trip(c, "ping") == "ping") ++carried;
        }
      });
    }
    // The remove must fall into running traffic, so it waits until eight connections have gone
    // through.
    EXPECT_TRUE(mapping_eventually([&] { return carried.load() >= 8; })) << "connections were carried before the stop";
    ASSERT_TRUE(mgr->remove(m->id));
    EXPECT_TRUE(mapping_eventually([&] {
      const int probe = tcp ? support::connect_loopback(port) : connect_unix(sock);
      if (probe >= 0) ::close(probe);
      return probe < 0;
    })) << "no listener of a removed mapping is left";
    // Cleared only after the listener is gone, so that the whole stop happens while clients keep
    // connecting.
    flooding = false;
    // A connection the stop left open would hold round_trip in recv, and this join would not
    // return.
    for (auto& t : flooders) t.join();
    if (!tcp) {
      EXPECT_TRUE(mapping_eventually([&] { return !fs::exists(sock); }));
    }
  }
  EXPECT_TRUE(mapping_eventually([&] { return entries("/proc/self/task") <= threads; }, 10s)) << entries("/proc/self/task");
  EXPECT_TRUE(mapping_eventually([&] { return entries("/proc/self/fd") <= fds; }, 10s)) << entries("/proc/self/fd");
}

}  // namespace
}  // namespace mapping_test
