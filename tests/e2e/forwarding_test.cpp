// What peers may forward and follow: a daemon behind a loopback relay (quarn-relay
// --self-signed) with echo servers and files beside it, and outside peers that open
// tunnel (0x01, 0x02) and file-map (0x03) streams to it.

#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/identity.h"
#include "core/zstd_layer.h"
#include "e2e/daemon_support.h"
#include "e2e/relay_node.h"
#include "p2p/endpoint.h"
#include "proto/fs_messages.h"
#include "proto/fsops.h"
#include "proto/record.h"
#include "proto/tag.h"
#include "support/overlay_peer.h"
#include "support/relay_process.h"
#include "support/ports.h"
#include "support/proc_counts.h"
#include "support/echo_servers.h"
#include "support/local_user.h"

namespace forwarding_test {
namespace {

using namespace std::chrono_literals;
using e2e::eventually;
using e2e::slurp;
using e2e::noise;
using e2e::TimedRecv;
using Node = e2e::RelayNode;
namespace fsys = std::filesystem;

void put(const fsys::path& p, std::string_view text, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream(p, std::ios::binary | mode) << text;
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One stream as the peer sees it: the kind byte and an opener frame, then zstd both ways.
struct Stream {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<TimedRecv> recv;
  std::optional<ZstdAutoWriter> out;
  std::optional<ZstdReader> in;

  // A stream the node refuses on its kind byte, or stops as soon as it has read the opener,
  // may be stopped before the opener's write returns: `refused` lets that write fail.
  static Stream open(const Connection& c, std::uint8_t kind, Tag tag, std::string_view body, bool refused = false) {
    auto s = c.open_bi();
    EXPECT_TRUE(s) << s.error();
    Stream st{std::make_unique<SendStream>(std::move(s->send)), std::make_unique<TimedRecv>(std::move(s->recv)), {}, {}};
    EXPECT_TRUE(st.send->write_all(std::span(&kind, 1)));
    const auto wrote = frame::write_frame(*st.send, tag, bytes(body));
    if (!refused) {
      EXPECT_TRUE(wrote);
    }
    return st;
  }
  // What the node sends until the end of the stream, as hex.
  std::string rest() {
    std::string out;
    std::array<std::uint8_t, 256> buf;
    for (;;) {
      auto n = recv->read_some(buf);
      if (!n) return out + "error:" + n.error().message;
      if (*n == 0) return out;
      for (std::size_t i = 0; i < *n; ++i) out += fmt::format("{:02x}", buf[i]);
    }
  }
  void zstd() {
    out.emplace(std::move(*ZstdAutoWriter::create(std::move(send), 3)));
    in.emplace(std::move(*ZstdReader::create(std::move(recv))));
  }
  // Everything the node sends until its compressed stream ends.
  std::string drain() {
    std::string all;
    std::array<std::uint8_t, 65536> buf;
    for (;;) {
      auto n = in->read_some(buf);
      if (!n) return all + "<error:" + n.error().message + ">";
      if (*n == 0) return all;
      all.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }
  // One push of a subscription (the chunks up to the flagged one); none at the end.
  std::optional<std::string> push(std::size_t* chunks = nullptr, std::size_t* last_size = nullptr) {
    std::string file;
    for (std::size_t i = 1;; ++i) {
      auto f = frame::read_frame(*in);
      if (!f) return std::nullopt;
      EXPECT_EQ(f->tag, Tag::PullFileReply);
      auto c = fsops::decode_pull_reply(f->payload);
      EXPECT_TRUE(c);
      EXPECT_EQ(c->id, 1u);
      file.append(reinterpret_cast<const char*>(c->data.data()), c->data.size());
      if (c->eof) {
        if (chunks) *chunks = i;
        if (last_size) *last_size = c->data.size();
        return file;
      }
    }
  }
  // The next push whose content is `want` (a change may be seen as more than one burst).
  bool push_equals(const std::string& want) {
    for (int i = 0; i < 5; ++i) {
      auto p = push();
      if (!p) return false;
      if (*p == want) return true;
    }
    return false;
  }
  Frame request(Tag tag, std::string_view body) {
    EXPECT_TRUE(frame::write_frame(*out, tag, bytes(body)));
    EXPECT_TRUE(out->flush());
    auto f = frame::read_frame(*in);
    EXPECT_TRUE(f) << f.error().message;
    return f ? *f : Frame{};
  }
};

std::string tunnel_open(std::string_view target, int level = 3) {
  return fmt::format(R"({{"kind":"tcp","target":"{}","compressionLevel":{}}})", target, level);
}
std::string filemap_open(std::string_view path, bool subscribe, std::string_view mode = "ro", int level = 3) {
  return fmt::format(R"({{"remote":"{}","mode":"{}","compressionLevel":{},"subscribe":{}}})", path, mode, level,
                     subscribe);
}

using support::open_fds;
using support::status_field;

class ForwardingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    relay_ = std::make_unique<support::RelayProcess>(QUARN_RELAY_BIN);
    char tmpl[] = "/tmp/quarn-fwd-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    files_ = tmpl;
    echo_ = std::make_unique<support::EchoServers>(files_ / "echo.sock");
    dead_port_ = support::free_tcp_port();  // nothing listens there

    listed_ = std::make_unique<support::OverlayPeer>(relay_->url(), std::nullopt, key_);
    ASSERT_TRUE(listed_->online());
    const std::string config = fmt::format(
        R"({{"forwardAllow":["{}","{}","{}","{}","{}","{}"],"fileMapAllow":["{}","{}","{}","{}","{}"]}})",
        echo_target(), sock_path(), fmt::format("127.0.0.1:{}", dead_port_), (files_ / "missing.sock").string(),
        (files_ / "shared" / "agent.sock").string(), (files_ / "own.sock").string(), (files_ / "app.log").string(),
        (files_ / "big.bin").string(), (files_ / "gone.log").string(), (files_ / "shared" / "notes.txt").string(),
        (files_ / "own-link.txt").string());
    restricted_ = std::make_unique<Node>();
    restricted_->start(relay_->url(), {"--authorized-key", key_.public_key().to_hex()}, config);
    open_ = std::make_unique<Node>();
    open_->start(relay_->url(), {"--authorized-key", key_.public_key().to_hex()},
                 R"({"forwardAllowAny":true,"allowAnyFileMap":true})");
  }
  static void TearDownTestSuite() {
    open_.reset();
    restricted_.reset();
    listed_.reset();
    echo_.reset();
    relay_.reset();
    std::error_code ec;
    fsys::remove_all(files_, ec);
  }

  static std::string echo_target() { return fmt::format("127.0.0.1:{}", echo_->port()); }
  static std::string sock_path() { return (files_ / "echo.sock").string(); }
  static std::string fp() { return identity::fingerprint(key_.public_key().bytes); }
  static Connection dial(const Node& n) {
    auto c = listed_->endpoint().connect(n.id, *RelayUrl::parse(relay_->url()));
    EXPECT_TRUE(c) << c.error().text;
    return *c;
  }
  // Opens a stream that the node must close without a byte, logging `line` once more.
  static void expect_refused(const Node& n, const Connection& c, std::uint8_t kind, Tag tag, std::string_view body,
                             const std::string& line) {
    const auto before = n.count(line);
    auto s = Stream::open(c, kind, tag, body, true);
    EXPECT_EQ(s.rest(), "") << line;
    EXPECT_TRUE(eventually([&] { return n.count(line) > before; })) << "no line: " << line << "\n" << n.log();
  }

  static inline SecretKey key_ = SecretKey::generate();
  static inline std::unique_ptr<support::RelayProcess> relay_;
  static inline fsys::path files_;
  static inline std::unique_ptr<support::EchoServers> echo_;
  static inline std::uint16_t dead_port_ = 0;
  static inline std::unique_ptr<support::OverlayPeer> listed_;
  static inline std::unique_ptr<Node> restricted_;
  static inline std::unique_ptr<Node> open_;
};

TEST_F(ForwardingTest, TenMegabytesEchoByteExactThroughTcpAndUnixTunnelsWithHalfClose) {
  auto c = dial(*restricted_);
  const std::string data = noise(10 * 1024 * 1024, 7);
  struct Row {
    std::uint8_t kind;
    std::string target;
    const char* label;
  } rows[] = {{0x01, echo_target(), "tunnel-tcp"}, {0x02, sock_path(), "tunnel-unix"}};
  for (const auto& row : rows) {
    auto s = Stream::open(c, row.kind, Tag::TunnelOpen, tunnel_open(row.target));
    s.zstd();
    std::thread writer([&] {
      for (std::size_t off = 0; off < data.size(); off += 65536) {
        ASSERT_TRUE(s.out->write_all(bytes(std::string_view(data).substr(off, 65536))));
      }
      ASSERT_TRUE(s.out->flush());
      s.out.reset();  // ends our direction only
    });
    const std::string back = s.drain();
    writer.join();
    ASSERT_EQ(back.size(), data.size() + 3) << row.label;
    EXPECT_TRUE(back.substr(0, data.size()) == data) << row.label << ": echoed bytes differ";
    EXPECT_EQ(back.substr(data.size()), "bye") << row.label << ": the other direction outlived our end";
    const auto on = fmt::format("quarnd: {} zstd ON (peer={}) level=3", row.label, fp());
    EXPECT_TRUE(eventually([&] { return restricted_->d.stderr_text().find(on) != std::string::npos; })) << on;
    const auto closed = fmt::format("quarnd: {} zstd close (peer={}) egress raw_in={} ", row.label, fp(), data.size() + 3);
    EXPECT_TRUE(eventually([&] { return restricted_->d.stderr_text().find(closed) != std::string::npos; })) << closed;
  }
}

TEST_F(ForwardingTest, TunnelRefusalsCloseWithoutAByteAndLogWhy) {
  auto c = dial(*restricted_);
  const auto deny = fmt::format("forward-deny (peer={}) - target not in forwardAllow; closing", fp());
  struct Row {
    std::uint8_t kind;
    Tag tag;
    std::string body;
    std::string line;
  } rows[] = {
      {0x01, Tag::TunnelOpen, tunnel_open(fmt::format("localhost:{}", echo_->port())), deny},
      {0x01, Tag::TunnelOpen, tunnel_open(echo_target() + " "),
       fmt::format("tunnel target malformed for kind 0x01 (peer={}); closing", fp())},
      {0x01, Tag::TunnelOpen, tunnel_open(fmt::format("127.0.0.1:+{}", echo_->port())), deny},
      {0x02, Tag::TunnelOpen, tunnel_open(files_.string() + "/../" + files_.filename().string() + "/echo.sock"), deny},
      {0x01, Tag::TunnelOpen, tunnel_open("127.0.0.1:"),
       fmt::format("tunnel target malformed for kind 0x01 (peer={}); closing", fp())},
      {0x02, Tag::TunnelOpen, tunnel_open("run/app.sock"),
       fmt::format("tunnel target malformed for kind 0x02 (peer={}); closing", fp())},
      {0x01, Tag::FileMapOpen, filemap_open("/etc/hosts", false),
       fmt::format("tunnel stream opener was FileMapOpen, expected TunnelOpen (peer={}); closing", fp())},
      {0x01, Tag::TunnelOpen, R"({"target":"x:1"})", fmt::format("tunnel descriptor parse failed (peer={}); closing", fp())},
      {0x01, Tag::TunnelOpen, tunnel_open(echo_target(), 23),
       fmt::format("tunnel rejected - compressionLevel out of range (peer={}); closing", fp())},
      {0x01, Tag::TunnelOpen, tunnel_open(fmt::format("127.0.0.1:{}", dead_port_)),
       fmt::format("tunnel-tcp connect failed/timed out (peer={}); closing", fp())},
      {0x02, Tag::TunnelOpen, tunnel_open((files_ / "missing.sock").string()),
       fmt::format("tunnel-unix connect failed (peer={}): No such file or directory (os error 2); closing", fp())},
  };
  for (const auto& r : rows) expect_refused(*restricted_, c, r.kind, r.tag, r.body, r.line);
}

TEST_F(ForwardingTest, ForwardAllowAnyAcceptsEveryWellShapedTarget) {
  auto c = dial(*open_);
  auto s = Stream::open(c, 0x01, Tag::TunnelOpen, tunnel_open(fmt::format("localhost:{}", echo_->port())));
  s.zstd();
  ASSERT_TRUE(s.out->write_all(bytes("hello")));
  s.out.reset();
  EXPECT_EQ(s.drain(), "hellobye");
  expect_refused(*open_, c, 0x01, Tag::TunnelOpen, tunnel_open("localhost:-1"),
                 fmt::format("tunnel target malformed for kind 0x01 (peer={}); closing", fp()));
}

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
      ASSERT_TRUE(frame::write_frame(*s.out, Tag::PullFile, bytes(R"({"id":1,"path":"","offset":0,"len":262144})")));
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
std::optional<std::string> read_to_end(int fd) {
  std::string all;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return all;
    all.append(buf, static_cast<std::size_t>(n));
  }
}

TEST_F(ForwardingTest, ClosingTheOverlayConnectionEndsATunnelWhoseTargetNeverCloses) {
  // A listener the test drives by hand.
  std::uint16_t port = 0;
  const int listener = support::listen_loopback(port, 8);
  ASSERT_GE(listener, 0);
  const long threads = status_field(open_->pid, "Threads");
  const long fds = open_fds(open_->pid);
  const std::string names = support::thread_names(open_->pid);
  for (bool half_closed_first : {true, false}) {
    SCOPED_TRACE(half_closed_first ? "peer finished sending first" : "connection closed at once");
    auto c = dial(*open_);
    auto s = Stream::open(c, 0x01, Tag::TunnelOpen, tunnel_open(fmt::format("127.0.0.1:{}", port)));
    s.zstd();
    ASSERT_TRUE(s.out->write_all(bytes("hello")));
    ASSERT_TRUE(s.out->flush());
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    const int target = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(target, 0);
    if (half_closed_first) {
      s.out.reset();
      // The target reads to the end of what was sent, and holds its own side open.
      EXPECT_EQ(read_to_end(target), "hello");
    }
    c.close(0, "bye");
    // Both directions end: the daemon closes its socket and its threads and descriptors go.
    if (!half_closed_first) {
      EXPECT_TRUE(read_to_end(target)) << "the target's socket was never closed";
    }
    EXPECT_TRUE(eventually([&] {
      return status_field(open_->pid, "Threads") <= threads && open_fds(open_->pid) <= fds;
    })) << "threads " << threads << " -> " << status_field(open_->pid, "Threads") << ", fds " << fds << " -> "
        << open_fds(open_->pid) << "\nthreads before: " << names
        << "\nthreads now:    " << support::thread_names(open_->pid);
    ::close(target);
  }
  ::close(listener);
}

sockaddr_un unix_address(const fsys::path& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  return sa;
}

// A Unix-socket listener at path that the test drives by hand, or -1.
int unix_listener(const fsys::path& path, int backlog) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un sa = unix_address(path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(ForwardingTest, AUnixConnectToAListenerThatNeverAcceptsEndsAfterEightSeconds) {
  const fsys::path path = files_ / "full.sock";
  const int listener = unix_listener(path, 0);
  ASSERT_GE(listener, 0);
  // Fill the backlog: a further connect now waits until the listener accepts.
  const sockaddr_un sa = unix_address(path);
  std::vector<int> queued;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  ASSERT_FALSE(queued.empty());

  auto c = dial(*open_);
  const auto line =
      fmt::format("tunnel-unix connect failed (peer={}): Connection timed out (os error 110); closing", fp());
  const auto before = open_->count(line);
  const auto start = std::chrono::steady_clock::now();
  auto s = Stream::open(c, 0x02, Tag::TunnelOpen, tunnel_open(path.string()));
  EXPECT_EQ(s.rest(), "");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 7s);
  EXPECT_LT(took, 12s);
  EXPECT_TRUE(eventually([&] { return open_->count(line) > before; })) << open_->log();
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

TEST_F(ForwardingTest, TwentyThousandStreamsOnOneConnectionLeaveNothingBehind) {
  auto c = dial(*open_);
  // Streams admitted under a tunnel slot (with its backstop) that end before their opener,
  // 16 at a time (half the peer's tunnel cap; a refused one sends 0xFE and is not counted).
  auto streams = [&](int n) {
    for (int admitted = 0; admitted < n;) {
      std::vector<BiStream> batch;
      for (int i = 0; i < 16; ++i) {
        auto s = c.open_bi();
        ASSERT_TRUE(s) << s.error();
        const std::uint8_t kind = 0x01;
        ASSERT_TRUE(s->send.write_all(std::span(&kind, 1)));
        ASSERT_TRUE(s->send.finish());
        batch.push_back(std::move(*s));
      }
      // The node ends its side once it has read the end; both sides are then done.
      for (auto& s : batch) {
        std::uint8_t buf[16];
        auto got = s.recv.read_for(buf, 10s);
        ASSERT_TRUE(got);
        if (*got == 0) ++admitted;
      }
    }
  };
  const long at_rest = status_field(open_->pid, "Threads");
  auto settled = [&] {
    return eventually([&] { return status_field(open_->pid, "Threads") <= at_rest; }, 30s);
  };
  streams(2000);  // warm-up: allocator arenas and the connection's tables reach their size
  ASSERT_TRUE(settled());
  const long rss = status_field(open_->pid, "VmRSS");
  streams(20000);
  ASSERT_TRUE(settled());
  const long grown = status_field(open_->pid, "VmRSS") - rss;
  EXPECT_LT(grown, 200) << "kB for 20,000 streams";
}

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
