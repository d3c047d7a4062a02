// Mappings between real daemons linked through a loopback relay: TCP and Unix-socket
// mappings onto echo servers behind the far node, file mappings that follow a far file,
// their state pushes, and `quarnd map` run as the client.

#include "e2e/mappings_support.h"

namespace mappings_test {
namespace {

// Each row takes one mapping through three stages: a single large transfer, a check of its
// connection count, then sixteen clients at once. The mapping is never re-added, so a later stage
// also proves that the earlier ones left it usable.
TEST_F(MappingsTest, TcpAndUnixMappingsCarryExactBytesBothWaysAcrossHalfCloseAndManyClients) {
  // `local` is a bare port for tcp and a socket path for unix, and the same string is used to add
  // the mapping and to dial it. `big` sizes the single transfer, `each` the base amount per
  // concurrent client.
  struct Row {
    std::string kind, local, remote;
    std::size_t big, each;
  };
  // The shifts give 10 MiB and 256 KiB for tcp, 3 MiB and 64 KiB for unix. Sixteen clients
  // therefore send a little over 4 MiB together in the first row and 1 MiB in the second.
  const std::vector<Row> rows{
      {"tcp", std::to_string(support::free_tcp_port()), echo_->tcp_target(), 10u << 20, 256u << 10},
      {"unix", (a_->home() / "mapped.sock").string(), echo_->unix_target(), 3u << 20, 64u << 10},
  };
  constexpr int kClients = 16;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kind);
    FrameClient& c = *c_;
    const std::string id = add(c, *b_, r.kind, r.local, r.remote);
    // Later pushes are matched by this id, so nothing below could work with an empty one.
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(pushed(c, id, "bound", 0, true));

    const std::string big = noise(r.big, 1);
    // The comparison sits inside EXPECT_TRUE because EXPECT_EQ would print both multi-megabyte
    // strings on a mismatch.
    EXPECT_TRUE(round_trip(r.local, big) == echoed(big)) << "a large transfer both ways, then the trailer";
    // The carried connection is counted while it lasts.
    EXPECT_TRUE(pushed(c, id, "bound", 1, true));
    EXPECT_TRUE(pushed(c, id, "bound", 0, true));

    // Every client proves its tunnel with a ping before any sends the rest, so all of
    // them are carried at once.
    std::barrier all_up(kClients);
    std::atomic<int> exact{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      // `i` is captured by value since the loop goes on changing it. The rest is captured by
      // reference, which holds only because all threads are joined before these locals go away.
      clients.emplace_back([&, i] {
        int fd = support::dial_local(r.local);
        const std::string ping = fmt::format("ping {}", i);
        bool up = fd >= 0 && send_all(fd, ping);
        std::string got(ping.size(), '\0');
        // MSG_WAITALL waits for the whole ping, so a reply that arrives in pieces is not taken for
        // a wrong one.
        up = up && ::recv(fd, got.data(), got.size(), MSG_WAITALL) == static_cast<ssize_t>(got.size()) && got == ping;
        // A client whose ping failed must arrive here too. If it returned earlier, the others
        // would wait at the barrier forever and the joins below would hang.
        all_up.arrive_and_wait();
        if (!up) {
          if (fd >= 0) ::close(fd);
          return;
        }
        // Size and seed differ per client, so bytes that strayed between connections show up as a
        // mismatch. Client 3 of the tcp row sends 262144 + 3 = 262147 bytes from seed 5; seed 1
        // already made the large transfer.
        const std::string data = noise(r.each + static_cast<std::size_t>(i), static_cast<std::uint32_t>(i + 2));
        if (finish(fd, data) == echoed(data)) ++exact;
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(exact.load(), kClients);
    // The threads are joined by now, so this looks for a push from the time when all sixteen were
    // carried, not for the present count.
    EXPECT_TRUE(pushed(c, id, "bound", kClients, true));
    // Frames recorded so far are dropped, so an older push with count 0, such as the one after the
    // large transfer, cannot meet the next check.
    c.seen.clear();
    EXPECT_TRUE(pushed(c, id, "bound", 0, true)) << "the count comes back down";
  }
}

// The far file is changed in four ways, and after each the test waits for the copy to match. The
// steps build on each other, so their order fixes the expected texts.
TEST_F(MappingsTest, FileMappingFollowsAppendsRewritesAndRenamesThroughATemporaryOfItsOwn) {
  FrameClient& c = *c_;
  const fs::path remote = far("follow.txt");
  put(remote, "one\n");
  const fs::path dir = a_->home() / "copies";
  fs::create_directories(dir);
  const fs::path copy = dir / "follow.txt";
  // This file already holds an obvious name for a temporary beside the copy. The checks at the end
  // want it untouched, so the mapping has to pick another name.
  put(dir / "follow.txt.tmp", "unrelated");

  const std::string id = add(c, *b_, "file", copy.string(), remote.string());
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(pushed(c, id, "binding", 0, true));
  EXPECT_TRUE(pushed(c, id, "bound", 0, true));
  // Compares the whole content again and again, so a copy that lags behind costs time but fails
  // only after 15 s.
  auto holds = [&](const std::string& text) { return eventually([&] { return slurp(copy) == text; }, 15s); };
  EXPECT_TRUE(holds("one\n"));

  put(remote, "two\n", std::ios::app);
  EXPECT_TRUE(holds("one\ntwo\n")) << "append";
  {
    // Rewritten in place: the same file, shorter.
    std::fstream f(remote, std::ios::binary | std::ios::in | std::ios::out);
    // Opened for reading and writing without truncation, the stream replaces three bytes in place:
    // "one\ntwo\n" becomes "ONE\ntwo\n", still 8 bytes. A follower that watched only the size
    // would miss it. The end of the block closes the stream and so flushes the write.
    f << "ONE";
  }
  EXPECT_TRUE(holds("ONE\ntwo\n")) << "in-place write";
  // The file shrinks from 8 bytes to 5, so a follower that only reads on from its last offset
  // would find nothing.
  put(remote, "short", std::ios::trunc);
  EXPECT_TRUE(holds("short")) << "truncated rewrite";
  // A new version renamed over the file, of exactly two pieces.
  const std::string whole = noise(2 * 262144, 9);
  // At 524288 bytes the last piece is a full one, so the end of the file cannot be told from a
  // short piece.
  put(far("follow.new"), whole);
  // The rename puts another inode under the name. A follower that kept the old file open would see
  // no change at all.
  fs::rename(far("follow.new"), remote);
  EXPECT_TRUE(eventually([&] { return slurp(copy) == whole; }, 15s)) << "rename over";

  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be exactly
  // read and write for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"follow.txt", "follow.txt.tmp"})) << "a temporary was left";
  EXPECT_EQ(slurp(dir / "follow.txt.tmp"), "unrelated");

  // Removed: the copy stays and follows no more.
  EXPECT_EQ(answer(c, kMapRemove, Json{{"id", id}}), kAck);
  EXPECT_TRUE(slurp(copy) == whole);
}

// A's clients while A has no descriptor left: each is closed at once, where it used to
// wait in the listen backlog until a descriptor freed; then the mapping carries again.
TEST_F(MappingsTest, ClientsOfAMappingOnANodeOutOfDescriptorsAreClosedAtOnce) {
  FrameClient& c = *c_;
  struct Row {
    std::string kind, local, remote;
  };
  const std::vector<Row> rows{{"tcp", std::to_string(support::free_tcp_port()), echo_->tcp_target()},
                              {"unix", (a_->home() / "short.sock").string(), echo_->unix_target()}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kind);
    const std::string id = add(c, *b_, r.kind, r.local, r.remote);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(pushed(c, id, "bound", 0, true));
    // A full trip before the limit is lowered shows that the mapping works, so what happens next
    // is due to the limit.
    ASSERT_EQ(round_trip(r.local, "warm"), echoed("warm"));
    {
      // The limit is set on A's process, so the test itself can still open sockets. It is tied to
      // this block, and the trip after it needs descriptors in A again.
      support::SoftLimit nofile(a_->pid(), RLIMIT_NOFILE, support::limit_leaving(a_->pid(), 0));
      for (int i = 0; i < 3; ++i) {
        const int fd = support::dial_local(r.local);
        // The kernel completes the connect for a listening socket without an accept, so success
        // here says nothing yet about the daemon.
        ASSERT_GE(fd, 0) << "the backlog takes the connection";
        // A client left waiting in the backlog gets EAGAIN after 20 s, which the check below
        // rejects, instead of hanging the test.
        timeval tv{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char b;
        const ssize_t n = ::recv(fd, &b, 1, 0);
        // errno is saved first because close may overwrite it.
        const int err = errno;
        ::close(fd);
        // An orderly close reads as 0 and a reset as ECONNRESET; both mean the daemon let go of
        // the client. Data or a timeout fails.
        EXPECT_TRUE(n == 0 || (n < 0 && err == ECONNRESET)) << i << ": " << (n < 0 ? io_error::os_text(err) : "data");
      }
    }
    EXPECT_EQ(round_trip(r.local, "again"), echoed("again"));
    EXPECT_EQ(answer(c, kMapRemove, Json{{"id", id}}), kAck);
  }
}

TEST_F(MappingsTest, DisableEnableAndRemovePushTheirStatesAndListenersRebindAtOnce) {
  FrameClient& c = *c_;
  struct Row {
    std::string kind, local, remote;
  };
  const std::vector<Row> rows{{"tcp", std::to_string(support::free_tcp_port()), echo_->tcp_target()},
                              {"unix", (a_->home() / "toggle.sock").string(), echo_->unix_target()}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kind);
    const std::string id = add(c, *b_, r.kind, r.local, r.remote);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(pushed(c, id, "bound", 0, true));

    EXPECT_EQ(set_enabled(c, id, false), kAck);
    EXPECT_TRUE(pushed(c, id, "disabled", 0, true));
    // Polled, as the listener may close a little after the request is answered.
    EXPECT_TRUE(eventually([&] { return !accepts(r.local); }, 5s)) << "still listening";
    if (r.kind == "unix") {
      EXPECT_TRUE(eventually([&] { return !fs::exists(fs::symlink_status(r.local)); }, 5s)) << "socket file left";
    }
    // Index 0 is this row's mapping because each row removes its own before the next one starts.
    EXPECT_EQ(listed(c)[0]["enabled"], false);

    // Enabled again: it listens as soon as the request is answered.
    EXPECT_EQ(set_enabled(c, id, true), kAck);
    EXPECT_EQ(round_trip(r.local, "again"), echoed("again"));
    EXPECT_TRUE(pushed(c, id, "bound", 0, true));
    // Off and on with no pause: the new listener waits for the old one's clean-up.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(set_enabled(c, id, false), kAck);
      EXPECT_EQ(set_enabled(c, id, true), kAck);
      EXPECT_EQ(round_trip(r.local, "flip"), echoed("flip")) << i;
    }

    EXPECT_EQ(answer(c, kMapRemove, Json{{"id", id}}), kAck);
    EXPECT_TRUE(listed(c).empty());
    EXPECT_TRUE(eventually([&] { return !accepts(r.local); }, 5s)) << "still listening after remove";
    // Read once without polling, so the stored table must be rewritten by the time the removal has
    // been answered and the port is quiet.
    EXPECT_EQ(slurp(a_->daemon().node_root() / "mapping.json"), "[]");
  }

  // A file mapping: disabled, then started again with a new subscription.
  put(far("toggle.txt"), "v1");
  const fs::path copy = a_->home() / "toggle.txt";
  const std::string id = add(c, *b_, "file", copy.string(), far("toggle.txt").string());
  EXPECT_TRUE(pushed(c, id, "bound", 0, true));
  EXPECT_EQ(set_enabled(c, id, false), kAck);
  EXPECT_TRUE(pushed(c, id, "disabled", 0, true));
  // Written while the mapping is off and not touched again, so "v2" can reach the copy only
  // through the content fetched at the new start.
  put(far("toggle.txt"), "v2");
  EXPECT_EQ(set_enabled(c, id, true), kAck);
  EXPECT_TRUE(pushed(c, id, "binding", 0, true));
  EXPECT_TRUE(pushed(c, id, "bound", 0, true));
  EXPECT_TRUE(eventually([&] { return slurp(copy) == "v2"; }, 15s));

  // In these requests `id` names the mapping and there is no request number, so the error carries
  // 0.
  const std::string unknown = R"({"id":0,"code":"mapping","msg":"no mapping with id nope"})";
  EXPECT_EQ(set_enabled(c, "nope", true), unknown);
  EXPECT_EQ(answer(c, kMapRemove, Json{{"id", "nope"}}), unknown);
}

// Runs the built quarnd as a client of A; its exit status, standard output and error.
struct Outcome {
  // Stays at -1 for a process that ended by a signal, which no real exit status (0 to 255) can be
  // mistaken for.
  int status = -1;
  std::string out, err;
};

// Output goes to files in the node's home rather than to pipes, so the command cannot block on a
// full pipe while the test only waits for it to end.
Outcome run_quarnd(const Node& node, const std::vector<std::string>& args) {
  // Gives each run its own pair of files, such as cli-out-0 and cli-err-0, so no run reads
  // another's output.
  static std::atomic<int> runs{0};
  const int n = runs++;
  const fs::path out = node.home() / fmt::format("cli-out-{}", n), err = node.home() / fmt::format("cli-err-{}", n);
  std::vector<std::string> env{"HOME=" + node.home().string()};
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    // The inherited HOME would duplicate the entry set above, and inherited QUARN_ variables could
    // change what the command does.
    if (!v.starts_with("HOME=") && !v.starts_with("QUARN_")) env.emplace_back(v);
  }
  std::vector<std::string> argv_s{QUARND_BIN, "--root", (node.home() / "root").string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // These arrays point into `argv_s` and `env`, which must not be changed from here on. execve
  // needs the closing nullptr in both.
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Everything that allocates is done before the fork, since the child of a process with threads
  // may make only async-signal-safe calls until it execs.
  pid_t pid = ::fork();
  // dup2 leaves close-on-exec off on descriptors 1 and 2, so they survive the exec while the ones
  // open returned do not. Status 127 means the exec failed.
  if (pid == 0) {
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), 1);
    ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int st = 0;
  // WNOHANG lets the wait give up after 20 s; the command is then killed and reaped, so no process
  // is left behind.
  if (!eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 20s)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    ADD_FAILURE() << "quarnd did not end";
  }
  return Outcome{WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(out), slurp(err)};
}

TEST_F(MappingsTest, MapCommandAddsListsAndRemovesMappingsThatCarryTraffic) {
  FrameClient& c = *c_;
  const std::string node = b_->id();
  const std::string port = std::to_string(support::free_tcp_port());
  // No --kind is given, and the message and listings below show that tcp is the default.
  Outcome tcp = run_quarnd(*a_, {"map", "add", "--local", port, "--remote", echo_->tcp_target(), "--node", node,
                                 "--name", "echo"});
  EXPECT_EQ(tcp.status, 0);
  EXPECT_EQ(tcp.out, "");
  EXPECT_EQ(tcp.err, fmt::format("quarnd: mapping added - \"echo\" tcp {} \u2192 {} on node {}\n", port,
                                 echo_->tcp_target(), node));
  EXPECT_EQ(round_trip(port, "through the command"), echoed("through the command"));

  put(far("cli.txt"), "followed");
  const fs::path copy = a_->home() / "cli-copy.txt";
  Outcome file = run_quarnd(*a_, {"map", "add", "--kind", "file", "--local", copy.string(), "--remote",
                                  far("cli.txt").string(), "--node", node});
  EXPECT_EQ(file.status, 0);
  // Without --name the message has no quoted part.
  EXPECT_EQ(file.err, fmt::format("quarnd: mapping added - file {} \u2192 {} on node {}\n", copy.string(),
                                  far("cli.txt").string(), node));
  EXPECT_TRUE(eventually([&] { return slurp(copy) == "followed"; }, 15s));

  const Json table = listed(c);
  ASSERT_EQ(table.size(), 2u);
  const std::string tcp_id = table[0]["id"], file_id = table[1]["id"];
  // Disabled so that the table and the JSON below show both states.
  EXPECT_EQ(set_enabled(c, file_id, false), kAck);

  // Keeps the first and last 8 characters: 0190a0b0-0000-7000-8000-000000000000 becomes
  // 0190a0b0…00000000.
  auto short_of = [](const std::string& id) { return id.substr(0, 8) + "\u2026" + id.substr(id.size() - 8); };
  auto row = [](std::string id, std::string kind, std::string local, std::string remote, std::string n) {
    auto pad = [](std::string s, std::size_t w) {
      std::size_t chars = 0;
      // Counts characters, not bytes, by skipping UTF-8 continuation bytes. A shortened id has 19
      // bytes but 17 characters, so a width of 22 adds 5 spaces.
      for (unsigned char ch : s) chars += (ch & 0xC0) != 0x80;
      // A longer value is not cut, so a long path pushes the columns after it to the right.
      return chars < w ? s + std::string(w - chars, ' ') : s;
    };
    return pad(id, 22) + "  " + pad(kind, 5) + "  " + pad(local, 22) + "  " + pad(remote, 22) + "  " + n + "\n";
  };
  Outcome list = run_quarnd(*a_, {"map", "ls"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.err, "quarnd: 2 mapping(s)\n");
  EXPECT_EQ(list.out, row("ID", "KIND", "LOCAL", "REMOTE", "NODE") +
                          row(short_of(tcp_id), "tcp", port, echo_->tcp_target(), short_of(node)) +
                          row(short_of(file_id), "file", copy.string(), far("cli.txt").string(),
                              short_of(node) + " (disabled)"));

  Outcome json = run_quarnd(*a_, {"map", "--json"});
  EXPECT_EQ(json.status, 0);
  // ordered_json keeps the insertion order, so the comparison of the dumped text also fixes the
  // order of the keys.
  nlohmann::ordered_json want = nlohmann::ordered_json::array();
  want.push_back({{"id", tcp_id}, {"kind", "tcp"}, {"local", port}, {"remote", echo_->tcp_target()},
                  {"nodeId", node}, {"enabled", true}, {"mode", "ro"}, {"name", "echo"}});
  want.push_back({{"id", file_id}, {"kind", "file"}, {"local", copy.string()}, {"remote", far("cli.txt").string()},
                  {"nodeId", node}, {"enabled", false}, {"mode", "ro"}, {"name", nullptr}});
  EXPECT_EQ(json.out, want.dump(2) + "\n");
  EXPECT_EQ(json.err, "");

  // Refusals of the daemon and of the command itself, each on one line.
  const fs::path taken = a_->home() / "not-a-socket";
  // An ordinary file at the path wanted for a socket must make the bind fail and must not be
  // removed to make room.
  put(taken, "keep me");
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Refusal> refusals{
      {{"map", "add", "--kind", "unix", "--local", taken.string(), "--remote", echo_->unix_target(), "--node", node},
       fmt::format("quarnd map: bind {} (in use?): Address already in use (os error 98)\n", taken.string())},
      {{"map", "add", "--local", "localhost:80", "--remote", echo_->tcp_target(), "--node", node},
       "quarnd map: invalid local bind localhost:80 (want a port or host:port): invalid socket address syntax\n"},
      {{"map", "add", "--kind", "file", "--mode", "rw", "--local", copy.string(), "--remote", far("cli.txt").string(),
        "--node", node},
       "quarnd map: read-write file mapping not supported yet\n"},
      {{"map", "rm", "0190a0b0-0000-7000-8000-000000000000"},
       "quarnd map: no mapping with id 0190a0b0-0000-7000-8000-000000000000\n"},
  };
  // Each refusal exits with 1 and leaves standard output empty, so a script cannot take the error
  // for data.
  for (const auto& r : refusals) {
    Outcome o = run_quarnd(*a_, r.args);
    EXPECT_EQ(o.status, 1) << r.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, r.err);
  }
  EXPECT_EQ(slurp(taken), "keep me");
  EXPECT_EQ(listed(c).size(), 2u);

  Outcome rm = run_quarnd(*a_, {"map", "rm", tcp_id});
  EXPECT_EQ(rm.status, 0);
  EXPECT_EQ(rm.err, fmt::format("quarnd: mapping {} removed (port freed)\n", tcp_id));
  EXPECT_TRUE(eventually([&] { return !accepts(port); }, 5s));
  // `remove` and `list` are used here where `rm` and `ls` were before, so both spellings are
  // covered.
  Outcome rest = run_quarnd(*a_, {"map", "remove", file_id});
  EXPECT_EQ(rest.status, 0);
  Outcome none = run_quarnd(*a_, {"map", "list"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "quarnd: no mappings - `quarnd map add` to forward a local port or socket.\n");
}

}  // namespace
}  // namespace mappings_test
