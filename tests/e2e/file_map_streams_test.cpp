// File-map streams outside peers open to a daemon: subscriptions, pulls, refusals, links
// and special files.

#include "e2e/forwarding_support.h"

namespace forwarding_test {
namespace {

TEST_F(ForwardingTest, ASubscriptionFollowsAppendsRewritesRenamesAndRecreation) {
  const fsys::path file = files_ / "app.log";
  put(file, "first line\n");
  auto c = dial(*restricted_);
  auto s = Stream::open(c, 0x03, Tag::FileMapOpen, filemap_open(file.string(), true));
  s.zstd();
  EXPECT_EQ(s.push(), "first line\n") << "the initial copy";

  put(file, "second line\n", std::ios::app);
  EXPECT_TRUE(s.push_equals("first line\nsecond line\n")) << "append";
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f << "FIRST";
  }
  EXPECT_TRUE(s.push_equals("FIRST line\nsecond line\n")) << "in-place rewrite";
  put(files_ / "app.log.tmp", "replaced\n");
  fsys::rename(files_ / "app.log.tmp", file);
  EXPECT_TRUE(s.push_equals("replaced\n")) << "rename over";
  {
    // Back to back, so the recreation lands within the server's quiet time even on a
    // loaded machine; a gap longer than that would rightly end the stream.
    const std::string_view text = "recreated\n";
    ASSERT_EQ(::unlink(file.c_str()), 0);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  EXPECT_TRUE(s.push_equals("recreated\n")) << "delete and recreate";

  // Other files of the directory trigger nothing; deleting the file ends the stream.
  put(files_ / "other.txt", "x");
  fsys::remove(file);
  EXPECT_FALSE(s.push()) << "no push after the file is gone";
  EXPECT_TRUE(eventually([&] {
    return restricted_->count(fmt::format("filemap subscribe open failed (peer={}): No such file or directory (os error 2); closing", fp())) > 0;
  }));
  EXPECT_GE(restricted_->count(fmt::format("filemap subscribe pushed 11 bytes (peer={})", fp())), 1u);
}

// Watches the process's inotify instances hold.
long inotify_watches(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (auto it = fsys::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != fsys::directory_iterator();
       it.increment(ec)) {
    std::error_code lec;
    if (fsys::read_symlink(it->path(), lec).string().find("inotify") == std::string::npos) continue;
    std::ifstream info(fmt::format("/proc/{}/fdinfo/{}", pid, it->path().filename().string()));
    for (std::string line; std::getline(info, line);) n += line.starts_with("inotify wd:");
  }
  return n;
}

// A subscriber that goes ends its subscription on the node at once, with no further change
// of the file: the serving thread, its file-map slot and its watch are released, so a peer
// that follows a file and leaves, more often than it may hold file maps, is never refused.
TEST_F(ForwardingTest, AnAbandonedSubscriptionIsReleasedAtOnce) {
  fsys::create_directories(files_ / "abandoned");  // a directory only these subscriptions watch
  const fsys::path file = files_ / "abandoned" / "steady.log";
  put(file, "steady\n");
  auto c = dial(*open_);
  auto follow = [&] {
    auto s = Stream::open(c, 0x03, Tag::FileMapOpen, filemap_open(file.string(), true));
    s.zstd();
    return s;
  };
  // With one subscription up (and the node's watch thread with it): its serving thread and
  // its watch are counted here.
  std::optional<Stream> first = follow();
  ASSERT_EQ(first->push(), "steady\n");
  const long threads = status_field(open_->pid, "Threads");
  const long watches = inotify_watches(open_->pid);
  for (int i = 0; i < 24; ++i) {  // above the 16 file maps one peer may hold
    auto s = follow();
    ASSERT_EQ(s.push(), "steady\n") << "subscription " << i;
  }  // each stream is finished and stopped here, as a mapping that ends does
  first.reset();
  EXPECT_TRUE(eventually([&] {
    return status_field(open_->pid, "Threads") < threads && inotify_watches(open_->pid) < watches;
  }, 5s)) << "threads " << status_field(open_->pid, "Threads") << " (" << threads << " with one subscription), watches "
          << inotify_watches(open_->pid) << " (" << watches << " with one subscription)";
  EXPECT_FALSE(c.close_reason().has_value());
}

// A regular file that is a kernel stream: once drained, a read of it waits for the next
// message, which held the serving thread, and the peer's file-map slot, until then.
TEST_F(ForwardingTest, AKernelStreamEndsItsFileMapOnceDrained) {
  const int probe = ::open("/proc/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (probe < 0) GTEST_SKIP() << "the kernel log cannot be read here";
  ::close(probe);
  auto c = dial(*open_);
  for (bool subscribe : {false, true}) {
    auto s = Stream::open(c, 0x03, Tag::FileMapOpen, filemap_open("/proc/kmsg", subscribe));
    s.zstd();
    if (!subscribe) {
      // Seen once refused here, the node having ended the stream already: its log says why.
      ASSERT_TRUE(frame::write_frame(*s.out, Tag::PullFile, bytes(R"({"id":1,"path":"","offset":0,"len":262144})")))
          << open_->log().substr(open_->log().size() > 4000 ? open_->log().size() - 4000 : 0);
      ASSERT_TRUE(s.out->flush());
    }
    // The chunks read before the log ran dry may come first; then the stream ends.
    const std::string got = s.drain();
    const auto failed = got.find("<error:");
    EXPECT_EQ(failed, std::string::npos) << "subscribe " << subscribe << ": " << got.substr(std::min(failed, got.size()));
  }
  EXPECT_FALSE(c.close_reason().has_value());
}

TEST_F(ForwardingTest, ALargeFileIsPushedInFullChunks) {
  const fsys::path file = files_ / "big.bin";
  const std::string data = noise(16 * 262144, 3);  // a multiple of the chunk size
  put(file, data);
  auto c = dial(*restricted_);
  auto s = Stream::open(c, 0x03, Tag::FileMapOpen, filemap_open(file.string(), true));
  s.zstd();
  std::size_t chunks = 0, last = 99;
  auto got = s.push(&chunks, &last);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == data);
  EXPECT_EQ(chunks, 17u) << "16 full chunks and an empty final one";
  EXPECT_EQ(last, 0u);
  EXPECT_TRUE(eventually([&] {
    return restricted_->count(fmt::format("filemap subscribe pushed {} bytes (peer={})", data.size(), fp())) > 0;
  }));
}

TEST_F(ForwardingTest, RequestsAreAnsweredAboutTheDescriptorsFileOnly) {
  const fsys::path file = files_ / "gone.log";
  const std::string data = noise(300000, 5);
  put(file, data);
  auto c = dial(*restricted_);
  auto s = Stream::open(c, 0x03, Tag::FileMapOpen, filemap_open(file.string(), false));
  s.zstd();
  auto stat = s.request(Tag::StatPath, R"({"id":1,"op":"statPath","path":"/etc/hosts","nodeId":null})");
  ASSERT_EQ(stat.tag, Tag::StatPathReply);
  auto st = record::decode<StatPathReply>(stat.payload);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->entry.name, "gone.log");
  EXPECT_EQ(st->entry.path, file.string());
  EXPECT_FALSE(st->entry.is_dir);
  EXPECT_EQ(st->entry.size, data.size());
  EXPECT_TRUE(st->entry.mtime);

  struct Row {
    std::uint32_t id;
    std::uint64_t offset;
    std::uint32_t len;
    std::size_t size;
    bool eof;
  } rows[] = {
      {2, 0, 1000000, 262144, false},  {3, 262144, 262144, 300000 - 262144, true},
      {4, 300000, 10, 0, true},        {5, 400000, 10, 0, true},
      {6, 0, 0, 0, false},             {7, 299990, 10, 10, true},
  };
  for (const auto& r : rows) {
    auto f = s.request(Tag::PullFile, fmt::format(R"({{"id":{},"op":"pullFile","path":"/etc/hosts","offset":{},"len":{},"nodeId":null}})",
                                                  r.id, r.offset, r.len));
    ASSERT_EQ(f.tag, Tag::PullFileReply);
    auto p = fsops::decode_pull_reply(f.payload);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->id, r.id);
    EXPECT_EQ(p->eof, r.eof) << r.id;
    ASSERT_EQ(p->data.size(), r.size) << r.id;
    const std::string got(reinterpret_cast<const char*>(p->data.data()), p->data.size());
    EXPECT_TRUE(got == data.substr(std::min<std::size_t>(r.offset, data.size()), r.size)) << r.id;
  }
  const auto before = restricted_->count("filemap unexpected op PushFile on ro stream");
  // The node may stop the stream as soon as it has read the frame, before this write's
  // flush returns: what counts is that nothing comes back and what it logs.
  (void)frame::write_frame(*s.out, Tag::PushFile, bytes("x"));
  EXPECT_EQ(s.drain(), "");
  EXPECT_TRUE(eventually([&] { return restricted_->count("filemap unexpected op PushFile on ro stream") > before; }));
}

TEST_F(ForwardingTest, FileMapRefusalsCloseWithoutAByteAndLogWhy) {
  const std::string app = (files_ / "app.log").string();
  put(app, "x");
  auto c = dial(*restricted_);
  const auto deny = fmt::format("filemap-deny (peer={}) - path not in fileMapAllow; closing", fp());
  const auto mode = fmt::format("filemap-deny (peer={}) - mode not ro (read-write not supported); closing", fp());
  const std::string dotdot = files_.string() + "/../" + files_.filename().string() + "/app.log";
  struct Row {
    Tag tag;
    std::string body;
    std::string line;
  } rows[] = {
      {Tag::FileMapOpen, filemap_open(dotdot, true), deny},
      {Tag::FileMapOpen, filemap_open(files_.string() + "//app.log", true), deny},
      {Tag::FileMapOpen, filemap_open("/etc/hosts", false), deny},
      {Tag::FileMapOpen, filemap_open(app, true, "rw"), mode},
      {Tag::FileMapOpen, filemap_open("/etc/hosts", true, "RO"), mode},
      {Tag::FileMapOpen, filemap_open(app, true, "ro", 0),
       fmt::format("filemap rejected - compressionLevel out of range (peer={}); closing", fp())},
      {Tag::FileMapOpen, R"({"remote":"/etc/hosts"})", fmt::format("filemap descriptor parse failed (peer={}); closing", fp())},
      {Tag::TunnelOpen, tunnel_open(echo_target()),
       fmt::format("filemap stream opener was TunnelOpen, expected FileMapOpen (peer={}); closing", fp())},
  };
  for (const auto& r : rows) expect_refused(*restricted_, c, 0x03, r.tag, r.body, r.line);
}

TEST_F(ForwardingTest, AllowAnyFileMapServesAnyPathButOnlyToListedPeers) {
  const fsys::path file = files_ / "unlisted.txt";
  put(file, "anything\n");
  auto c = dial(*open_);
  auto s = Stream::open(c, 0x03, Tag::FileMapOpen, filemap_open(file.string(), true));
  s.zstd();
  EXPECT_EQ(s.push(), "anything\n");

  // A peer admitted by a pairing window reaches neither kind, allow-any or not.
  e2e::Client requester(open_->d.socket(), 20s);
  requester.handshake();
  requester.send(Tag::BeginPair, R"({"id":5,"op":"beginPair","windowSecs":60})");
  auto tok = requester.recv();
  ASSERT_TRUE(tok && tok->tag == Tag::PairToken);
  support::OverlayPeer stranger(relay_->url());
  ASSERT_TRUE(stranger.online());
  auto sc = stranger.endpoint().connect(open_->id, *RelayUrl::parse(relay_->url()));
  ASSERT_TRUE(sc) << sc.error().text;
  const auto stranger_fp = identity::fingerprint(stranger.id().bytes);
  auto t = Stream::open(*sc, 0x01, Tag::TunnelOpen, tunnel_open(echo_target()), true);
  EXPECT_EQ(t.rest(), "");
  auto f = Stream::open(*sc, 0x03, Tag::FileMapOpen, filemap_open(file.string(), true), true);
  EXPECT_EQ(f.rest(), "");
  for (int kind : {1, 3}) {
    auto line = fmt::format("stream kind 0x{:02x} from a peer outside the allowlist; closing stream", kind);
    EXPECT_TRUE(eventually([&] { return open_->count(line) > 0; })) << line;
  }
}

// Another local user who can write the directory of a listed file or socket swaps it for a
// link to one of ours outside the lists: the node reaches through that link neither on a
// subscription's reopen, nor for a request, nor for a Unix tunnel. Links of our own in a
// listed path keep working.
TEST_F(ForwardingTest, ALinkAnotherUserPlantsInAListedPathIsNotFollowed) {
  auto other = support::LocalUser::create();
  if (!other) GTEST_SKIP() << support::LocalUser::kSkip;
  ASSERT_EQ(::chmod(files_.c_str(), 0711), 0);
  const fsys::path shared = files_ / "shared";
  fsys::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  const fsys::path secret = files_ / "secret.txt";
  put(secret, "the owner's secret\n");
  const fsys::path notes = shared / "notes.txt";
  put(notes, "public\n");
  // Swapped in by rename, as a replaced file would be.
  auto plant = [&](const fsys::path& at, const fsys::path& to) {
    return other->run_as([&] {
      const std::string tmp = at.string() + ".tmp";
      return ::symlink(to.c_str(), tmp.c_str()) == 0 && ::rename(tmp.c_str(), at.c_str()) == 0;
    });
  };
  auto c = dial(*restricted_);

  auto s = Stream::open(c, 0x03, Tag::FileMapOpen, filemap_open(notes.string(), true));
  s.zstd();
  EXPECT_EQ(s.push(), "public\n");
  ASSERT_TRUE(plant(notes, secret));
  const auto pushed = s.push();
  EXPECT_FALSE(pushed) << "the swap must end the subscription, yet it pushed: " << pushed.value_or("");
  const auto denied = fmt::format("filemap subscribe open failed (peer={}): Permission denied (os error 13); closing", fp());
  EXPECT_TRUE(eventually([&] { return restricted_->count(denied) > 0; })) << restricted_->log();

  for (const Tag tag : {Tag::PullFile, Tag::StatPath}) {
    auto r = Stream::open(c, 0x03, Tag::FileMapOpen, filemap_open(notes.string(), false));
    r.zstd();
    const std::string body = tag == Tag::PullFile
                                 ? R"({"id":1,"op":"pullFile","path":"","offset":0,"len":262144,"nodeId":null})"
                                 : R"({"id":1,"op":"statPath","path":"","nodeId":null})";
    // The node stops the stream once it has read the request, which may come before this
    // write returns: its log lines below show that the request arrived.
    if (frame::write_frame(*r.out, tag, bytes(body))) static_cast<void>(r.out->flush());
    EXPECT_EQ(r.drain(), "") << tag::name(tag) << " answered through the planted link";
  }
  EXPECT_TRUE(eventually([&] {
    return restricted_->count(fmt::format("filemap open failed (peer={}): Permission denied (os error 13); closing", fp())) > 0 &&
           restricted_->count(fmt::format("filemap stat failed (peer={}): Permission denied (os error 13); closing", fp())) > 0;
  })) << restricted_->log();

  ASSERT_TRUE(plant(shared / "agent.sock", sock_path()));
  expect_refused(*restricted_, c, 0x02, Tag::TunnelOpen, tunnel_open((shared / "agent.sock").string()),
                 fmt::format("tunnel-unix connect failed (peer={}): Permission denied (os error 13); closing", fp()));

  // Our own links: the listed file and socket are links the owner made.
  put(files_ / "own-target.txt", "own\n");
  fsys::create_symlink("own-target.txt", files_ / "own-link.txt");
  auto own = Stream::open(c, 0x03, Tag::FileMapOpen, filemap_open((files_ / "own-link.txt").string(), true));
  own.zstd();
  EXPECT_EQ(own.push(), "own\n");
  fsys::create_symlink(sock_path(), files_ / "own.sock");
  auto t = Stream::open(c, 0x02, Tag::TunnelOpen, tunnel_open((files_ / "own.sock").string()));
  t.zstd();
  ASSERT_TRUE(t.out->write_all(bytes("hello")));
  t.out.reset();
  EXPECT_EQ(t.drain(), "hellobye");
}

// Reads until the end of the stream or 10 s; the bytes, or none when it never ended.

TEST_F(ForwardingTest, FollowingAFifoSocketDeviceOrDirectoryEndsAtOnce) {
  const fsys::path fifo = files_ / "follow.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fsys::path sock = files_ / "follow.sock";
  const int listener = unix_listener(sock, 4);
  ASSERT_GE(listener, 0);

  auto c = dial(*open_);
  // A refused open may stop the stream before the opener's or the pull's write returns, so
  // only the open that succeeds must take both.
  auto follow = [&](const std::string& path, bool subscribe, bool opens = false) {
    auto s = Stream::open(c, 0x03, Tag::FileMapOpen, filemap_open(path, subscribe), !opens);
    s.zstd();
    if (!subscribe) {
      const auto wrote = frame::write_frame(
          *s.out, Tag::PullFile, bytes(R"({"id":1,"op":"pullFile","path":"","offset":0,"len":10,"nodeId":null})"));
      if (opens) {
        EXPECT_TRUE(wrote);
      }
      s.out.reset();  // the end of the requests
    }
    return s.drain();
  };
  // A regular file first, so whatever the daemon starts once is already there.
  put(files_ / "plain.txt", "plain");
  EXPECT_EQ(follow((files_ / "plain.txt").string(), false, true).size(), 4u + 1u + 5u + 5u);  // one reply frame
  // The process's one directory watcher (its thread and inotify instance) stays once made.
  EXPECT_EQ(follow(fifo.string(), true), "");
  const long threads = status_field(open_->pid, "Threads");
  const long fds = open_fds(open_->pid);

  struct Row {
    std::string path;
    std::string cause;
  } rows[] = {
      {fifo.string(), "Invalid argument (os error 22)"},
      {sock.string(), "No such device or address (os error 6)"},
      {"/dev/zero", "Invalid argument (os error 22)"},
      {files_.string(), "Is a directory (os error 21)"},
  };
  // More streams than the per-peer file-map cap: none may stay behind.
  for (int round = 0; round < 3; ++round) {
    for (const auto& row : rows) {
      for (bool subscribe : {true, false}) {
        SCOPED_TRACE(row.path + (subscribe ? " subscribe" : " pull"));
        const auto line = fmt::format("filemap {}open failed (peer={}): {}; closing", subscribe ? "subscribe " : "",
                                      fp(), row.cause);
        const auto before = open_->count(line);
        EXPECT_EQ(follow(row.path, subscribe), "");
        EXPECT_TRUE(eventually([&] { return open_->count(line) > before; })) << line;
      }
    }
  }
  EXPECT_TRUE(eventually([&] {
    return status_field(open_->pid, "Threads") <= threads && open_fds(open_->pid) <= fds;
  })) << "threads " << threads << " -> " << status_field(open_->pid, "Threads") << ", fds " << fds << " -> "
      << open_fds(open_->pid);
  ::close(listener);
}

TEST_F(ForwardingTest, TenPeersFollowingSixteenFilesEachShareOneWatcher) {
  // More files than one peer may follow, spread over a few directories.
  constexpr int kPeers = 10, kEach = 16, kDirs = 4;
  auto file_of = [&](int i) { return files_ / ("follow" + std::to_string(i % kDirs)) / ("f" + std::to_string(i)); };
  for (int d = 0; d < kDirs; ++d) fsys::create_directories(files_ / ("follow" + std::to_string(d)));
  for (int i = 0; i < kPeers * kEach; ++i) put(file_of(i), "v1");
  std::vector<std::unique_ptr<support::OverlayPeer>> peers;
  std::vector<std::string> keys;
  for (int p = 0; p < kPeers; ++p) {
    peers.push_back(std::make_unique<support::OverlayPeer>(relay_->url()));
    ASSERT_TRUE(peers.back()->online());
    keys.push_back(peers.back()->id().to_hex());
  }
  Node node;
  std::vector<std::string> args;
  for (const auto& k : keys) {
    args.push_back("--authorized-key");
    args.push_back(k);
  }
  node.start(relay_->url(), args, R"({"allowAnyFileMap":true})");
  std::vector<Connection> conns;
  std::vector<Stream> subs;
  for (int p = 0; p < kPeers; ++p) {
    auto c = peers[static_cast<std::size_t>(p)]->endpoint().connect(node.id, *RelayUrl::parse(relay_->url()));
    ASSERT_TRUE(c) << c.error().text;
    conns.push_back(*c);
    for (int i = 0; i < kEach; ++i) {
      auto s = Stream::open(*c, 0x03, Tag::FileMapOpen, filemap_open(file_of(p * kEach + i).string(), true));
      s.zstd();
      ASSERT_EQ(s.push(), "v1");
      subs.push_back(std::move(s));
    }
  }
  long inotify = 0;
  for (const auto& e : fsys::directory_iterator(fmt::format("/proc/{}/fd", node.pid))) {
    std::error_code ec;
    inotify += fsys::read_symlink(e.path(), ec).string().find("inotify") != std::string::npos;
  }
  EXPECT_EQ(inotify, 1) << "one inotify instance for " << subs.size() << " subscriptions";
  for (int i = 0; i < kPeers * kEach; ++i) put(file_of(i), "v2-" + std::to_string(i));
  for (int i = 0; i < kPeers * kEach; ++i) {
    EXPECT_TRUE(subs[static_cast<std::size_t>(i)].push_equals("v2-" + std::to_string(i))) << i;
  }
}

}  // namespace
}  // namespace forwarding_test
