// Mappings under strain: credit of the link, counts of connections ending together, targets
// that reset, a kill mid-write and restarts of either side.

#include "e2e/mappings_support.h"

namespace mappings_test {
namespace {

using support::open_fds;
using support::status_field;

// A mapping's carried-connection count as its pushes tell it, read by a client of its own
// on a thread of its own, so that thousands of pushes never fill that client's queue.
class CarriedCount {
 public:
  CarriedCount(const fs::path& socket, std::string id) : c_(socket), id_(std::move(id)) {
    c_.hello();
    reader_ = std::thread([this] {
      while (!stop_.load()) {
        auto f = c_.recv(200ms);
        if (!f || f->tag != kMappingStateChanged) continue;
        auto d = f->doc();
        if (d.is_object() && d["id"] == id_) {
          last_.store(d["activeConns"].get<int>());
          pushes_.fetch_add(1);
        }
      }
    });
  }
  ~CarriedCount() {
    stop_.store(true);
    reader_.join();
  }
  int last() const { return last_.load(); }
  int pushes() const { return pushes_.load(); }

 private:
  FrameClient c_;
  const std::string id_;
  std::atomic<bool> stop_{false};
  std::atomic<int> last_{-1}, pushes_{0};
  std::thread reader_;
};

// One connection through the mapping that must come back whole within the limit (a link
// out of flow-control credit stalls here): empty, or what went wrong.
std::string echo_fault(const std::string& local, const std::string& out, std::chrono::seconds limit) {
  int fd = support::dial_local(local);
  if (fd < 0) return "not accepted";
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string in;
  bool sent = false;
  std::thread sender([&] {
    sent = send_all(fd, out) && ::shutdown(fd, SHUT_WR) == 0;
  });
  std::array<char, 65536> buf;
  ssize_t n = 0;
  int err = 0;
  const auto start = std::chrono::steady_clock::now();
  while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) in.append(buf.data(), static_cast<std::size_t>(n));
  if (n < 0) err = errno;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // A stalled send gives up at its own time-out.
  sender.join();
  ::close(fd);
  if (in == echoed(out)) return "";
  return fmt::format("{} of {} bytes back after {} ms, sent {}, {}", in.size(), echoed(out).size(), took.count(), sent,
                     err ? io_error::os_text(err) : "end of stream");
}

// Every byte a stream of the link received goes back to the connection's window, however
// the stream ends. Both daemons run with the window shrunk to 128 KiB: a mapped connection
// of 1 KB used to keep back about its whole size (one of 1 MiB up to 32 KiB), so the link
// froze for good after about 115 short connections or a handful of large ones. Three rounds
// of 250 short and 5 large connections cross the window about twenty times; credit a
// round kept back would bring a later one to a halt. After each round the mapping carries
// nothing and A holds no more threads or descriptors than before.
TEST(MappingCreditTest, ShortAndLargeConnectionsNeverRunTheLinkOutOfCredit) {
  constexpr const char* kWindow = "131072";
  constexpr int kRounds = 3, kShort = 250, kLarge = 5;
  support::RelayProcess relay(QUARN_RELAY_BIN);
  // Declared before the daemons so it goes after them: a stalled link leaves its
  // connection threads waiting on B until B is gone.
  std::optional<support::EchoServers> echo_servers;
  Node a("A"), b("B");
  support::EchoServers& echo = echo_servers.emplace(b.home() / "echo.sock");
  for (Node* n : {&a, &b}) n->daemon().set_env(transport::kConnWindowVar, kWindow);
  auto client = forwarding_pair(a, b, relay.url());
  FrameClient& c = *client;
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const std::string port = std::to_string(support::free_tcp_port());
  const std::string id = add(c, b, "tcp", port, echo.tcp_target());
  ASSERT_FALSE(id.empty());
  CarriedCount carried(a.socket(), id);

  // A first connection starts whatever A keeps for later ones; the figures are taken after it.
  ASSERT_EQ(echo_fault(port, "warm", 10s), "");
  ASSERT_TRUE(eventually([&] { return carried.last() == 0; }, 10s));
  const long threads = status_field(a.pid(), "Threads"), fds = open_fds(a.pid());
  ASSERT_GT(threads, 0);

  const std::string short_data = noise(1000, 3), large_data = noise(1u << 20, 4);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    for (int i = 0; i < kShort + kLarge; ++i) {
      const bool large = i % ((kShort + kLarge) / kLarge) == 0;
      ASSERT_EQ(echo_fault(port, large ? large_data : short_data, 10s), "")
          << "connection " << i << " (" << (large ? "1 MiB" : "1 KB") << ") did not come back whole";
    }
    EXPECT_TRUE(eventually([&] { return carried.last() == 0; }, 10s)) << "still carried: " << carried.last();
    EXPECT_TRUE(eventually([&] { return status_field(a.pid(), "Threads") <= threads; }, 10s))
        << status_field(a.pid(), "Threads") << " threads, " << threads << " before";
    EXPECT_TRUE(eventually([&] { return open_fds(a.pid()) <= fds; }, 10s))
        << open_fds(a.pid()) << " descriptors, " << fds << " before";
  }
  EXPECT_GE(carried.pushes(), 2 * kRounds * (kShort + kLarge)) << "each connection pushes its count up and down";
  // Routed requests still get through on the same link: B answers for itself.
  c.send_json(tags::ListAcrossNodes, Json{{"id", 7}, {"op", "listAcrossNodes"}});
  auto across = c.wait_tag(tags::NodeSessionsReply, 7, 10s);
  ASSERT_TRUE(across);
  const Json listed_nodes = across->doc()["nodes"];
  ASSERT_EQ(listed_nodes.size(), 2u) << across->body;
  EXPECT_EQ(listed_nodes[1]["nodeId"], b.id());
  EXPECT_TRUE(listed_nodes[1]["nodeOnline"].get<bool>()) << across->body;
  if (testing::Test::HasFailure()) {
    ADD_FAILURE() << "A:\n" << log_tail(a, 4000) << "\nB:\n" << log_tail(b, 3000);
  }
}

// The count pushed for a mapping ends where its connections end. Each connection's thread
// pushes the count as it ends; when many ended together, a count read earlier could reach
// the clients after a newer one, so the mapping went on showing connections it no longer
// carried. Rounds of connections that all end at once leave a count of 0 every time.
TEST(MappingCountTest, ConnectionsEndingTogetherLeaveACountOfZero) {
  constexpr int kRounds = 20, kConns = 24;  // under the tunnels one peer may hold at once
  support::RelayProcess relay(QUARN_RELAY_BIN);
  std::optional<support::EchoServers> echo_servers;
  Node a("A"), b("B");
  support::EchoServers& echo = echo_servers.emplace(b.home() / "echo.sock");
  auto client = forwarding_pair(a, b, relay.url());
  FrameClient& c = *client;
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const std::string port = std::to_string(support::free_tcp_port());
  const std::string id = add(c, b, "tcp", port, echo.tcp_target());
  ASSERT_FALSE(id.empty());
  CarriedCount carried(a.socket(), id);
  ASSERT_EQ(round_trip(port, "warm"), echoed("warm"));
  ASSERT_TRUE(eventually([&] { return carried.last() == 0; }, 10s));
  const long threads = status_field(a.pid(), "Threads");

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    std::vector<int> fds;
    for (int i = 0; i < kConns; ++i) {
      const int fd = support::dial_local(port);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(send_all(fd, "x"));
      fds.push_back(fd);
    }
    EXPECT_TRUE(eventually([&] { return carried.last() == kConns; }, 10s)) << "carried: " << carried.last();
    for (int fd : fds) ::shutdown(fd, SHUT_WR);
    for (int fd : fds) ::close(fd);
    EXPECT_TRUE(eventually([&] { return carried.last() == 0; }, 10s)) << "still carried: " << carried.last();
    // Every connection's thread is done, so no push is still on its way.
    EXPECT_TRUE(eventually([&] { return status_field(a.pid(), "Threads") <= threads; }, 10s));
    EXPECT_EQ(carried.last(), 0);
  }
}

// A target that reads a little of each connection and then resets it.
class ResettingTarget {
 public:
  ResettingTarget() {
    std::uint16_t port = 0;
    fd_ = support::listen_loopback(port, 16);
    EXPECT_GE(fd_, 0);
    target_ = fmt::format("127.0.0.1:{}", port);
    accepter_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        std::array<char, 65536> buf;
        for (std::size_t n = 0; n < buf.size();) {
          ssize_t k = ::recv(c, buf.data(), buf.size(), 0);
          if (k <= 0) break;
          n += static_cast<std::size_t>(k);
        }
        linger hard{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(c);
      }
    });
  }
  ~ResettingTarget() {
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    ::close(fd_);
  }
  const std::string& target() const { return target_; }

 private:
  int fd_ = -1;
  std::string target_;
  std::thread accepter_;
};

// A target that resets its connection ends the mapped one: the node stops reading the
// stream and ends its own side, and the mapping's writes must fail from then on. Once the
// stream had closed with nothing of A's pending, they went on succeeding into a stream
// nobody sends: the client's bytes vanished as fast as it sent them (gigabytes, a core
// busy) until the stream's buffer filled, and then the connection hung for good.
TEST(MappingResetTest, ATargetThatResetsEndsTheClientsSendingToo) {
  constexpr int kConnections = 8;
  support::RelayProcess relay(QUARN_RELAY_BIN);
  std::optional<ResettingTarget> target;
  Node a("A"), b("B");
  target.emplace();
  auto client = forwarding_pair(a, b, relay.url());
  FrameClient& c = *client;
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const std::string port = std::to_string(support::free_tcp_port());
  const std::string id = add(c, b, "tcp", port, target->target());
  ASSERT_FALSE(id.empty());
  CarriedCount carried(a.socket(), id);

  const std::string chunk = noise(1 << 16, 5);
  for (int i = 0; i < kConnections; ++i) {
    SCOPED_TRACE(fmt::format("connection {}", i));
    int fd = support::dial_local(port);
    ASSERT_GE(fd, 0);
    // A send that cannot go on gives up here instead of waiting for good.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::uint64_t sent = 0;
    ssize_t n = 0;
    while ((n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL)) > 0) sent += static_cast<std::uint64_t>(n);
    const int err = errno;
    EXPECT_TRUE(err == EPIPE || err == ECONNRESET) << "sending ended with " << io_error::os_text(err) << " after "
                                                   << sent << " bytes";
    ::close(fd);
  }
  EXPECT_TRUE(eventually([&] { return carried.last() == 0; }, 10s)) << "still carried: " << carried.last();
  if (testing::Test::HasFailure()) {
    ADD_FAILURE() << "A:\n" << log_tail(a, 3000) << "\nB:\n" << log_tail(b, 3000);
  }
}

// A daemon killed while it writes a file mapping's copy leaves the copy's temporary beside
// it; the mapping's next start removes it.
TEST(MappingRestartsTest, ATemporaryLeftByAKillMidWriteIsSweptAtTheNextStart) {
  support::RelayProcess relay(QUARN_RELAY_BIN);
  Node a("A"), b("B");
  auto c = forwarding_pair(a, b, relay.url(), R"({"allowAnyFileMap": true})");
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const fs::path far = b.home() / "big.bin", dir = a.home() / "copies";
  put(far, noise(16u << 20, 5));
  fs::create_directories(dir);
  auto temps = [&] {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with(".big.bin.quarnd-")) out.push_back(it->path());
    }
    return out;
  };
  ASSERT_FALSE(add(*c, b, "file", (dir / "big.bin").string(), far.string()).empty());

  // Every version of the far file is written anew on A; A is killed once it is caught
  // writing one (tried again in the rare case the write ends before the kill lands).
  std::optional<fs::path> left;
  for (int attempt = 0; attempt < 5 && !left; ++attempt) {
    if (attempt > 0) put(far, "+", std::ios::app);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (temps().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    c.reset();
    a.kill_hard();
    if (auto t = temps(); !t.empty()) left = t.front();
    a.restart();
    c = std::make_unique<FrameClient>(a.socket());
    c->hello();
    if (!left) link(*c, b, relay.url());
  }
  ASSERT_TRUE(left) << "no kill landed while A wrote the copy";
  // The mapping starts with the daemon and sweeps first; a write of its own after that
  // leaves no temporary when it ends.
  EXPECT_TRUE(eventually([&] { return temps().empty(); }, 10s)) << left->string() << " left";
  EXPECT_TRUE(eventually([&] { return a.log().find("filemap removed leftover temporary " + left->string()) != std::string::npos; }, 10s));
  if (testing::Test::HasFailure()) {
    ADD_FAILURE() << "A:\n" << log_tail(a, 3000);
  }
}

// Restarts need daemons of their own: B allows any target here.
TEST(MappingRestartsTest, MappingsComeBackAfterEitherSideRestarts) {
  support::RelayProcess relay(QUARN_RELAY_BIN);
  Node a("A"), b("B");
  support::EchoServers echo(b.home() / "echo.sock");
  auto c = forwarding_pair(a, b, relay.url(), R"({"forwardAllowAny": true, "allowAnyFileMap": true})");
  ASSERT_FALSE(testing::Test::HasFatalFailure());

  const std::string tcp_port = std::to_string(support::free_tcp_port()), off_port = std::to_string(support::free_tcp_port());
  const std::string sock = (a.home() / "m.sock").string();
  const std::string tcp_id = add(*c, b, "tcp", tcp_port, echo.tcp_target());
  const std::string unix_id = add(*c, b, "unix", sock, echo.unix_target());
  const std::string off_id = add(*c, b, "tcp", off_port, echo.tcp_target());
  const fs::path far = b.home() / "far.txt", copy = a.home() / "copy.txt";
  put(far, "first");
  const std::string file_id = add(*c, b, "file", copy.string(), far.string());
  ASSERT_FALSE(tcp_id.empty() || unix_id.empty() || off_id.empty() || file_id.empty());
  EXPECT_EQ(set_enabled(*c, off_id, false), kAck);
  EXPECT_EQ(round_trip(tcp_port, "before"), echoed("before"));
  EXPECT_TRUE(eventually([&] { return slurp(copy) == "first"; }, 15s));

  // A dies: the next A listens again for the enabled mappings from mapping.json (its stale
  // socket replaced) before any link, keeps the disabled one off, and carries traffic
  // once linked.
  const Json before = listed(*c);
  c.reset();
  ASSERT_EQ(::kill(a.pid(), SIGKILL), 0);
  a.daemon().wait_exit(a.pid(), 5s);
  EXPECT_TRUE(fs::is_socket(sock)) << "the killed daemon's socket is left behind";
  fs::remove(a.socket());
  put(far, "changed while A was down");
  a.restart();
  EXPECT_TRUE(accepts(tcp_port));
  EXPECT_TRUE(accepts(sock));
  EXPECT_FALSE(accepts(off_port));
  c = std::make_unique<FrameClient>(a.socket());
  c->hello();
  EXPECT_EQ(listed(*c), before);
  EXPECT_EQ(before[2]["enabled"], false);
  link(*c, b, relay.url());
  EXPECT_EQ(round_trip(tcp_port, "after A"), echoed("after A"));
  EXPECT_EQ(round_trip(sock, "after A"), echoed("after A"));
  EXPECT_TRUE(eventually([&] { return slurp(copy) == "changed while A was down"; }, 15s)) << "the file follows again";

  // B dies and comes back: once A's link notices, each enabled mapping of B is pushed with
  // its node offline, then online again when the link is back, and carries traffic again.
  c->seen.clear();
  ASSERT_EQ(::kill(b.pid(), SIGKILL), 0);
  b.daemon().wait_exit(b.pid(), 5s);
  fs::remove(b.socket());
  b.restart();
  // A dead peer is noticed by the link's idle timeout (45 s).
  auto lost = c->wait_for([&](const RawFrame& f) { return f.tag == tags::NodeStateChanged && !node_state(f, b, "online"); }, 70s);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->doc()["nodeId"], b.id());
  EXPECT_TRUE(pushed(*c, tcp_id, "bound", 0, false));
  EXPECT_TRUE(pushed(*c, unix_id, "bound", 0, false));
  EXPECT_TRUE(pushed(*c, file_id, "bound", 0, false));
  ASSERT_TRUE(c->wait_for([&](const RawFrame& f) { return node_state(f, b, "online"); }, 40s)) << "B never back";
  EXPECT_TRUE(pushed(*c, tcp_id, "bound", 0, true));
  EXPECT_TRUE(pushed(*c, unix_id, "bound", 0, true));
  EXPECT_TRUE(pushed(*c, file_id, "bound", 0, true));
  for (const auto& f : c->seen) {
    EXPECT_FALSE(f.tag == kMappingStateChanged && f.doc()["id"] == off_id) << "a disabled mapping re-pushed: " << f.body;
  }
  EXPECT_EQ(round_trip(tcp_port, "after B"), echoed("after B"));
  EXPECT_EQ(round_trip(sock, "after B"), echoed("after B"));
  put(far, "changed after B came back");
  EXPECT_TRUE(eventually([&] { return slurp(copy) == "changed after B came back"; }, 15s));
  if (testing::Test::HasFailure()) {
    ADD_FAILURE() << "A:\n" << log_tail(a, 5000) << "\nB:\n" << log_tail(b, 3000);
  }
}

}  // namespace
}  // namespace mappings_test
