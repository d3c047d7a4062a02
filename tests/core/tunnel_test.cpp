#include "core/tunnel.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// One side of a socket pair that stands in for an overlay stream half: dropping the
// writer shuts the sending side down, as dropping a stream's send half sends FIN.
class OwnedHalf final : public stream::ByteReader, public stream::ByteWriter {
 public:
  OwnedHalf(int fd, bool shut_on_drop) : fd_(fd), shut_(shut_on_drop) {}
  ~OwnedHalf() override {
    if (shut_) ::shutdown(fd_, SHUT_WR);
    ::close(fd_);
  }
  io_error::Result<std::size_t> read_some(std::span<std::uint8_t> buf) override { return stream::FdStream(fd_).read_some(buf); }
  io_error::Result<std::size_t> write_some(std::span<const std::uint8_t> buf) override {
    ssize_t n = ::send(fd_, buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n < 0) return std::unexpected(io_error::from_errno(errno));
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
  bool shut_;
};

std::pair<int, int> socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {fds[0], fds[1]};
}

Bytes read_to_end(int fd) {
  Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

Bytes read_to_end_n(int fd, std::size_t n) {
  Bytes out(n);
  for (std::size_t pos = 0; pos < n;) {
    ssize_t got = ::recv(fd, out.data() + pos, n - pos, 0);
    if (got <= 0) {
      out.resize(pos);
      return out;
    }
    pos += static_cast<std::size_t>(got);
  }
  return out;
}

void send_all(int fd, const Bytes& b) {
  for (std::size_t pos = 0; pos < b.size();) {
    ssize_t n = ::send(fd, b.data() + pos, std::min<std::size_t>(b.size() - pos, 8192), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    pos += static_cast<std::size_t>(n);
  }
}

// A pump between a local application socket (app) and a stream whose far end (far_*) the
// test plays with its own zstd reader and writer.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [a, local] = socket_pair();
    auto [near, far] = socket_pair();
    app = a;
    far_fd = far;
    int local_dup = ::dup(local);
    int near_dup = ::dup(near);
    auto r = ZstdReader::create(std::make_unique<OwnedHalf>(near, false));
    auto w = ZstdAutoWriter::create(std::make_unique<OwnedHalf>(near_dup, true), 3);
    ASSERT_TRUE(r && w);
    testing::internal::CaptureStderr();
    pump = std::thread([r = std::make_shared<ZstdReader>(std::move(*r)),
                        w = std::make_shared<ZstdAutoWriter>(std::move(*w)), local, local_dup, lead = lead] {
      tunnel::pump_compressed(std::move(*r), std::move(*w), local, local_dup, "tunnel-tcp", "peer-x", 3, nullptr,
                              lead);
    });
  }

  // Joins the pump and returns what it printed.
  std::string finish() {
    pump.join();
    return testing::internal::GetCapturedStderr();
  }

  // The far end's reader of what the pump sends.
  ZstdReader far_reader() {
    auto r = ZstdReader::create(std::make_unique<OwnedHalf>(::dup(far_fd), false));
    return std::move(*r);
  }
  ZstdAutoWriter far_writer() {
    auto w = ZstdAutoWriter::create(std::make_unique<OwnedHalf>(::dup(far_fd), true), 3);
    return std::move(*w);
  }

  static Bytes drain(ZstdReader& r, std::string* err = nullptr) {
    Bytes out, buf(16384);
    for (;;) {
      auto n = r.read_some(buf);
      if (!n) {
        if (err) *err = n.error().message;
        return out;
      }
      if (*n == 0) return out;
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }

  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  }

  void TearDown() override {
    if (pump.joinable()) finish();
    ::close(app);
    ::close(far_fd);
  }

  // The direction the pump runs on its calling thread.
  tunnel::Lead lead = tunnel::Lead::Egress;
  int app = -1;
  int far_fd = -1;
  std::thread pump;
};

// The worker's way: ingress on the calling thread, egress on a thread of its own.
class TunnelIngressLeadTest : public TunnelTest {
 protected:
  TunnelIngressLeadTest() { lead = tunnel::Lead::Ingress; }
};

TEST_F(TunnelIngressLeadTest, EitherDirectionEndsFirstWhileTheOtherKeepsMoving) {
  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  {
    auto w = far_writer();
    ASSERT_TRUE(w.write_all(hello).has_value());
  }
  // The far side finished: its bytes and then the end reach the socket.
  EXPECT_EQ(read_to_end(app), hello);
  const Bytes later{'l', 'a', 't', 'e', 'r'};
  send_all(app, later);
  ::shutdown(app, SHUT_WR);
  auto r = far_reader();
  std::string err;
  EXPECT_EQ(drain(r, &err), later);
  EXPECT_EQ(err, "");
  auto out = finish();
  EXPECT_NE(out.find("egress raw_in=5 comp_out="), std::string::npos) << out;
  EXPECT_NE(out.find("ingress plaintext_out=5\n"), std::string::npos) << out;
}

TEST_F(TunnelTest, EmptyTunnelReportsZeros) {
  ::close(app);
  app = -1;
  { auto w = far_writer(); }
  auto r = far_reader();
  std::string err;
  EXPECT_TRUE(drain(r, &err).empty());
  EXPECT_EQ(err, "");
  auto out = finish();
  EXPECT_NE(out.find("quarnd: tunnel-tcp zstd ON (peer=peer-x) level=3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("quarnd: tunnel-tcp zstd close (peer=peer-x) egress raw_in=0 comp_out=0 ratio=0.0x "
                     "ingress plaintext_out=0\n"),
            std::string::npos)
      << out;
}

TEST_F(TunnelTest, HalfCloseKeepsTheOtherDirectionRunning) {
  const Bytes ping{'p', 'i', 'n', 'g'};
  send_all(app, ping);
  ::shutdown(app, SHUT_WR);
  auto r = far_reader();
  std::string err;
  EXPECT_EQ(drain(r, &err), ping);  // ends cleanly: the pump ended its frame
  EXPECT_EQ(err, "");

  // The local side stopped sending, yet the far side's reply still arrives.
  const Bytes pong{'p', 'o', 'n', 'g', '!'};
  {
    auto w = far_writer();
    ASSERT_TRUE(w.write_all(pong).has_value());
    ASSERT_TRUE(w.flush().has_value());
    EXPECT_EQ(read_to_end_n(app, pong.size()), pong);
  }
  EXPECT_TRUE(read_to_end(app).empty());  // the pump shut the socket's sending side down
  auto out = finish();
  EXPECT_EQ(count(out, "zstd close"), 1) << out;
  EXPECT_NE(out.find("egress raw_in=4 comp_out="), std::string::npos) << out;
  EXPECT_NE(out.find("ingress plaintext_out=5\n"), std::string::npos) << out;
}

TEST_F(TunnelTest, WhatTheSocketHoldsLeavesWithoutWaitingForMore) {
  // A burst is compressed in pieces larger than a chunk, yet its tail and a keystroke
  // after it arrive while the socket stays open.
  Bytes burst(1 << 20);
  for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<std::uint8_t>(i * 13 % 241);
  auto r = far_reader();
  std::thread writer([&] { send_all(app, burst); });
  Bytes got, buf(65536);
  while (got.size() < burst.size()) {
    auto n = r.read_some(buf);
    ASSERT_TRUE(n && *n > 0);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  writer.join();
  EXPECT_TRUE(got == burst);
  const Bytes key{'x'};
  send_all(app, key);
  auto n = r.read_some(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), key);
  ::shutdown(app, SHUT_WR);
  { auto w = far_writer(); }
  EXPECT_NE(finish().find("egress raw_in=" + std::to_string(burst.size() + 1) + " comp_out="), std::string::npos);
}

TEST_F(TunnelTest, EgressLinePerQuarterMebibyteAndExactCounts) {
  struct Row {
    std::size_t bytes;
    int lines;
  };
  // Only one pump per fixture: the row is the 600 KiB case; 300 KiB gives its line at the
  // same crossing, checked by the first line's raw_in.
  const Row row{600 * 1024, 2};
  Bytes data(row.bytes);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 % 251);
  std::thread reader_thread([&] {
    auto r = far_reader();
    EXPECT_EQ(drain(r), data);
  });
  send_all(app, data);
  ::shutdown(app, SHUT_WR);
  reader_thread.join();
  { auto w = far_writer(); }
  auto out = finish();
  EXPECT_EQ(count(out, "quarnd: tunnel-tcp zstd egress raw_in="), row.lines) << out;
  EXPECT_EQ(count(out, "zstd close"), 1);
  EXPECT_NE(out.find("egress raw_in=" + std::to_string(row.bytes) + " comp_out="), std::string::npos) << out;
  // The first line comes when the count first reaches 262144 or more, in whole chunks.
  auto at = out.find("zstd egress raw_in=");
  ASSERT_NE(at, std::string::npos);
  auto first = std::stoull(out.substr(at + 19));
  EXPECT_GE(first, 262144u);
  EXPECT_LT(first, 262144u + tunnel::kChunk);
  EXPECT_NE(out.find("(peer=peer-x)\n"), std::string::npos);
}

TEST_F(TunnelTest, FarStreamCutInsideItsFrameCountsAsZeroAndShutsTheSocket) {
  {
    auto w = far_writer();
    ASSERT_TRUE(w.write_all(Bytes(1000, 'x')).has_value());
    ASSERT_TRUE(w.flush().has_value());
    EXPECT_EQ(read_to_end_n(app, 1000).size(), 1000u);
    // Cut the stream without the frame's end.
    ::shutdown(far_fd, SHUT_WR);
    w = far_writer();  // the replaced writer's frame end fails on the shut socket
  }
  EXPECT_TRUE(read_to_end(app).empty());
  ::shutdown(app, SHUT_WR);
  auto out = finish();
  EXPECT_NE(out.find("ingress plaintext_out=0\n"), std::string::npos) << out;
}

// A TCP tunnel's pump under way: `app` is the application's end of a loopback connection
// whose other end the pump carries to and from a zstd stream over `far`'s socket pair.
// The pump's stderr is captured; GetCapturedStderr after the join releases it.
struct TcpPump {
  int app = -1;
  int far = -1;
  std::thread pump;
};

void start_tcp_pump(TcpPump& t) {
  int lst = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(lst, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lst, 1), 0);
  ASSERT_EQ(::getsockname(lst, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  t.app = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(t.app, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  int local = ::accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(local, 0);
  ::close(lst);
  auto [near, far] = socket_pair();
  t.far = far;
  auto r = ZstdReader::create(std::make_unique<OwnedHalf>(near, false));
  auto w = ZstdAutoWriter::create(std::make_unique<OwnedHalf>(::dup(near), true), 3);
  ASSERT_TRUE(r && w);
  testing::internal::CaptureStderr();
  t.pump = std::thread([r = std::make_shared<ZstdReader>(std::move(*r)), w = std::make_shared<ZstdAutoWriter>(std::move(*w)),
                        local, dup = ::dup(local)] {
    tunnel::pump_compressed(std::move(*r), std::move(*w), local, dup, "tunnel-tcp", "peer-x", 3);
  });
}

// A TCP client of a tunnel whose stream is cut (not finished) sees its connection reset,
// so a cut transfer never reads as a complete one; a finished stream still ends in FIN.
TEST(TunnelEndTest, ACutStreamResetsTheTcpClientAndAFinishedOneClosesIt) {
  for (const bool cut : {true, false}) {
    TcpPump t;
    ASSERT_NO_FATAL_FAILURE(start_tcp_pump(t));
    const int app = t.app, far = t.far;
    auto& pump = t.pump;
    {
      auto fw = ZstdAutoWriter::create(std::make_unique<OwnedHalf>(::dup(far), true), 3);
      ASSERT_TRUE(fw && fw->write_all(Bytes(1000, 'x')) && fw->flush());
      EXPECT_EQ(read_to_end_n(app, 1000).size(), 1000u);
      if (cut) {
        ::shutdown(far, SHUT_WR);  // the stream ends inside its frame
        *fw = *ZstdAutoWriter::create(std::make_unique<OwnedHalf>(::dup(far), true), 3);
      }
    }
    std::uint8_t byte = 0;
    errno = 0;
    const ssize_t n = ::recv(app, &byte, 1, 0);
    if (cut) {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(errno, ECONNRESET);
    } else {
      EXPECT_EQ(n, 0) << "a finished stream ends in FIN";
    }
    ::shutdown(app, SHUT_WR);
    ::shutdown(far, SHUT_WR);
    pump.join();
    testing::internal::GetCapturedStderr();
    ::close(app);
    ::close(far);
  }
}

// A TCP client that resets its connection mid-stream did not finish what it sent: the far
// reader gets the bytes that came and then an error, never the clean end a FIN gives.
TEST(TunnelEndTest, AClientResetMidStreamLeavesTheFarReaderAnErrorNotACleanEnd) {
  TcpPump t;
  ASSERT_NO_FATAL_FAILURE(start_tcp_pump(t));
  const int app = t.app, far = t.far;
  auto& pump = t.pump;
  auto fr = ZstdReader::create(std::make_unique<OwnedHalf>(::dup(far), false));
  ASSERT_TRUE(fr);
  const Bytes part(1000, 'x');
  send_all(app, part);
  Bytes got(part.size());
  std::size_t pos = 0;
  while (pos < got.size()) {
    auto n = fr->read_some(std::span(got).subspan(pos));
    ASSERT_TRUE(n && *n > 0);
    pos += *n;
  }
  linger hard{1, 0};
  ASSERT_EQ(::setsockopt(app, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  ::close(app);
  std::string err = "<clean end>";
  Bytes buf(1024);
  for (;;) {
    auto n = fr->read_some(buf);
    if (!n) {
      err = n.error().message;
      break;
    }
    if (*n == 0) break;
  }
  EXPECT_EQ(err, zstd_layer::kIncompleteFrame);
  ::shutdown(far, SHUT_WR);
  pump.join();
  testing::internal::GetCapturedStderr();
  ::close(far);
}

}  // namespace
