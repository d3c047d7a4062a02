// Tunnel streams outside peers open to a daemon: bytes, refusals, ends, and many streams.

#include "e2e/forwarding_support.h"

namespace forwarding_test {
namespace {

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

}  // namespace
}  // namespace forwarding_test
