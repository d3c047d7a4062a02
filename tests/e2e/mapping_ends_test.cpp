// The ends of mapped connections between real daemons on a loopback relay: what a client
// of a TCP or Unix-socket mapping on A and a target behind B see when the other end
// half-closes, resets, refuses or closes at once. A cut stream must never read as a whole one.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "e2e/nodes_support.h"
#include "proto/codec.h"
#include "proto/io_error.h"
#include "support/echo_servers.h"
#include "support/http_stub.h"
#include "support/ports.h"
#include "support/proc_counts.h"
#include "support/relay_process.h"
#include "support/tar_gz.h"

namespace mapping_ends_test {
namespace {

using namespace nodes;
using namespace std::chrono_literals;
using support::open_fds;
using support::send_all;
using support::status_field;
namespace fs = std::filesystem;

// How a read to the end went: the bytes, and the errno that ended it (0 for a clean end,
// EAGAIN when nothing came for 30 s).
struct Ending {
  std::string bytes;
  int err = 0;
};

// `arrived` hears the byte count so far after each read.
Ending read_to_end(int fd, std::size_t at_most = SIZE_MAX, const std::function<void(std::size_t)>& arrived = {}) {
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Ending e;
  std::array<char, 65536> buf;
  while (e.bytes.size() < at_most) {
    ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), at_most - e.bytes.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) e.err = errno;
    if (n <= 0) return e;
    e.bytes.append(buf.data(), static_cast<std::size_t>(n));
    if (arrived) arrived(e.bytes.size());
  }
  return e;
}

std::string describe(const Ending& e) {
  return fmt::format("{} bytes, then {}", e.bytes.size(), e.err ? io_error::os_text(e.err) : "a clean end");
}

// Closing with linger 0 resets a TCP connection.
void reset_close(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

// A target behind B, TCP and Unix, each connection served by the test's function.
class Target : public support::Servers {
 public:
  using Servers::Servers;
  const std::string& target(bool tcp) const { return tcp ? tcp_target() : unix_target(); }
};

// What the target saw of the last connection it served.
struct Seen {
  std::mutex mu;
  std::optional<Ending> ending;  // guarded by mu
  void set(Ending e) {
    std::lock_guard lock(mu);
    ending = std::move(e);
  }
  std::optional<Ending> get() {
    std::lock_guard lock(mu);
    return ending;
  }
};

bool node_state(const RawFrame& f, const Node& n, std::string_view status) {
  if (f.tag != tags::NodeStateChanged) return false;
  auto d = f.doc();
  return d["nodeId"] == n.id() && d["status"] == status;
}

// A and B on one relay, B allowing any target, A linked to B; each test adds its mappings.
class MappingEndsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = std::make_unique<support::RelayProcess>(QUARN_RELAY_BIN);
    a_ = std::make_unique<Node>("A");
    b_ = std::make_unique<Node>("B");
    prepare(*a_);
    fs::create_directories(b_->daemon().node_root());
    std::ofstream(b_->daemon().node_root() / "quarnd.json") << R"({"forwardAllowAny": true})";
    a_->start(relay_->url(), {});
    b_->start(relay_->url(), {a_->dial_key()});
    c_ = std::make_unique<FrameClient>(a_->socket());
    c_->hello();
    c_->send_json(tags::ConnectNode, Json{{"id", 2}, {"nodeId", b_->id()}, {"relayUrl", relay_->url()},
                                          {"insecureRelay", true}});
    ASSERT_TRUE(c_->wait_tag(tags::Ack, 2));
    ASSERT_TRUE(c_->wait_for([&](const RawFrame& f) { return node_state(f, *b_, "online"); }, 30s)) << "never online";
  }
  void TearDown() override {
    if (HasFailure()) {
      ADD_FAILURE() << "A:\n" << log_tail(*a_, 4000) << "\nB:\n" << log_tail(*b_, 3000);
    }
    c_.reset();
    a_.reset();
    b_.reset();
    relay_.reset();
  }

  // Set-up of A's daemon before it starts.
  virtual void prepare(Node& a) { (void)a; }

  // A mapping on A onto the target's TCP or Unix end; its local end.
  std::string map_onto(const Target& t, bool tcp) {
    const std::string local =
        tcp ? std::to_string(support::free_tcp_port()) : (a_->home() / fmt::format("m{}.sock", next_++)).string();
    const auto id = add_mapping(*c_, b_->id(), tcp ? "tcp" : "unix", local, t.target(tcp));
    EXPECT_TRUE(id) << id.error();
    return local;
  }

  // `fd`: a client of `source` through a TCP mapping, with its first MiB read.
  void start_download(const Target& source, int& fd) {
    fd = support::dial_local(map_onto(source, true));
    ASSERT_GE(fd, 0);
    Ending first = read_to_end(fd, 1 << 20);
    ASSERT_EQ(first.bytes.size(), 1u << 20) << describe(first);
  }

  std::unique_ptr<support::RelayProcess> relay_;
  std::unique_ptr<Node> a_, b_;
  std::unique_ptr<FrameClient> c_;
  int next_ = 0;
};

// A target that resets its connection after its answer had left: the client reads all of
// the answer and then a reset, never the clean end that would pass a cut answer for a
// whole one. The target resets only once the client has the whole answer, so the reset
// is the one thing that tells the two apart.
TEST_F(MappingEndsTest, ATargetResetAfterItsAnswerResetsTheTcpClient) {
  const std::string answer = noise(256 << 10, 7);
  Target target(b_->home() / "t.sock", [&](int c) {
    send_all(c, answer);
    char go = 0;
    ::recv(c, &go, 1, 0);
    reset_close(c);
  });
  const std::string local = map_onto(target, true);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(fmt::format("connection {}", i));
    int fd = support::dial_local(local);
    ASSERT_GE(fd, 0);
    Ending got = read_to_end(fd, answer.size());
    ASSERT_EQ(got.bytes.size(), answer.size()) << describe(got);
    EXPECT_TRUE(got.bytes == answer);
    ASSERT_TRUE(send_all(fd, "g"));
    Ending rest = read_to_end(fd);
    EXPECT_EQ(rest.err, ECONNRESET) << describe(rest);
    ::close(fd);
  }
}

// A client that resets its connection mid-upload: the target reads what came and then an
// error, not a clean end after a part of the upload.
TEST_F(MappingEndsTest, AClientResetMidUploadResetsTheTcpTarget) {
  constexpr std::size_t kPart = 256 << 10;
  Seen seen;
  std::atomic<std::size_t> received{0};
  Target target(b_->home() / "t.sock", [&](int c) {
    seen.set(read_to_end(c, SIZE_MAX, [&](std::size_t so_far) { received.store(so_far); }));
    ::close(c);
  });
  const std::string local = map_onto(target, true);
  int fd = support::dial_local(local);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, noise(kPart, 8)));
  ASSERT_TRUE(eventually([&] { return received.load() == kPart; }, 15s)) << received.load() << " bytes arrived";
  reset_close(fd);
  ASSERT_TRUE(eventually([&] { return seen.get().has_value(); }, 15s)) << "the target never saw an end";
  const Ending e = *seen.get();
  EXPECT_EQ(e.bytes.size(), kPart);
  EXPECT_EQ(e.err, ECONNRESET) << describe(e);
}

// A target that answers and half-closes before it has read the request: the client reads
// the answer and its end, and its upload still reaches the target whole, with a clean end.
TEST_F(MappingEndsTest, ATargetThatHalfClosesFirstStillReceivesTheWholeUpload) {
  const std::string answer = "answer first", upload = noise(1 << 20, 9);
  Seen seen;
  Target target(b_->home() / "t.sock", [&](int c) {
    send_all(c, answer);
    ::shutdown(c, SHUT_WR);
    seen.set(read_to_end(c));
    ::close(c);
  });
  for (const bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "tcp" : "unix");
    seen.set(Ending{"<none yet>", -1});
    const std::string local = map_onto(target, tcp);
    int fd = support::dial_local(local);
    ASSERT_GE(fd, 0);
    Ending got = read_to_end(fd);
    EXPECT_EQ(got.bytes, answer) << describe(got);
    EXPECT_EQ(got.err, 0) << describe(got);
    ASSERT_TRUE(send_all(fd, upload));
    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(eventually([&] { return seen.get()->err != -1; }, 15s));
    const Ending e = *seen.get();
    EXPECT_TRUE(e.bytes == upload) << describe(e);
    EXPECT_EQ(e.err, 0) << describe(e);
    ::close(fd);
  }
}

// Targets that refuse, are missing or accept and close at once: the client's connection
// ends within seconds with nothing read, and both daemons go back to the threads and
// descriptors they had.
TEST_F(MappingEndsTest, RefusedMissingOrAtOnceClosedTargetsEndTheClientPromptlyAndLeaveNothing) {
  Target closing(b_->home() / "c.sock", [](int c) { ::close(c); });
  const std::string refused_port = fmt::format("127.0.0.1:{}", support::free_tcp_port());
  const std::string missing = (b_->home() / "missing.sock").string();
  struct Row {
    std::string name, kind, remote;
  };
  const Row rows[] = {
      {"refused port", "tcp", refused_port},
      {"missing socket", "unix", missing},
      {"tcp closing at once", "tcp", closing.target(true)},
      {"unix closing at once", "unix", closing.target(false)},
  };
  std::vector<std::string> locals;
  for (const auto& r : rows) {
    const std::string local = r.kind == "tcp" ? std::to_string(support::free_tcp_port())
                                              : (a_->home() / fmt::format("m{}.sock", next_++)).string();
    const auto id = add_mapping(*c_, b_->id(), r.kind, local, r.remote);
    ASSERT_TRUE(id) << r.name << ": " << id.error();
    locals.push_back(local);
  }
  // A first round starts whatever the daemons keep for later connections.
  for (const auto& local : locals) {
    int fd = support::dial_local(local);
    ASSERT_GE(fd, 0);
    read_to_end(fd);
    ::close(fd);
  }
  const long a_threads = status_field(a_->pid(), "Threads"), b_threads = status_field(b_->pid(), "Threads");
  const long a_fds = open_fds(a_->pid()), b_fds = open_fds(b_->pid());
  for (int round = 0; round < 5; ++round) {
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      SCOPED_TRACE(fmt::format("{}, round {}", rows[i].name, round));
      int fd = support::dial_local(locals[i]);
      ASSERT_GE(fd, 0);
      send_all(fd, "hello");
      const auto start = std::chrono::steady_clock::now();
      Ending got = read_to_end(fd);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_TRUE(got.bytes.empty()) << describe(got);
      EXPECT_NE(got.err, EAGAIN) << "still open after 30 s";
      EXPECT_LT(took, 10s);
      ::close(fd);
    }
  }
  EXPECT_TRUE(eventually([&] { return status_field(a_->pid(), "Threads") <= a_threads; }, 10s))
      << "A: " << status_field(a_->pid(), "Threads") << " threads, " << a_threads << " before";
  EXPECT_TRUE(eventually([&] { return status_field(b_->pid(), "Threads") <= b_threads; }, 10s))
      << "B: " << status_field(b_->pid(), "Threads") << " threads, " << b_threads << " before";
  EXPECT_TRUE(eventually([&] { return open_fds(a_->pid()) <= a_fds; }, 10s))
      << "A: " << open_fds(a_->pid()) << " descriptors, " << a_fds << " before";
  EXPECT_TRUE(eventually([&] { return open_fds(b_->pid()) <= b_fds; }, 10s))
      << "B: " << open_fds(b_->pid()) << " descriptors, " << b_fds << " before";
}

constexpr std::uint8_t kShutdown = 10;

// A target that sends until told to stop.
std::function<void(int)> endless_source(std::atomic<bool>& done) {
  return [&done](int c) {
    const std::string chunk = noise(1 << 16, 3);
    while (!done.load() && send_all(c, chunk)) {
    }
    ::close(c);
  };
}

// A target that reads to the end and records how it ended, with the byte count as text.
std::function<void(int)> counting_sink(Seen& seen, std::atomic<std::size_t>& received) {
  return [&seen, &received](int c) {
    timeval tv{30, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Ending e;
    std::array<char, 65536> buf;
    for (;;) {
      ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) e.err = errno;
      if (n <= 0) break;
      received.fetch_add(static_cast<std::size_t>(n));
    }
    e.bytes = fmt::format("{}", received.load());
    seen.set(std::move(e));
    ::close(c);
  };
}

// A daemon shut down under a mapped connection's download resets the client: its exit
// closed the connection with a FIN, which reads as the end of a complete transfer.
TEST_F(MappingEndsTest, TheMappingNodeShutDownMidDownloadResetsItsClient) {
  std::atomic<bool> done{false};
  Target source(b_->home() / "s.sock", endless_source(done));
  int fd = -1;
  ASSERT_NO_FATAL_FAILURE(start_download(source, fd));
  c_->send(kShutdown, R"({"id":1,"op":"shutdown"})");
  Ending rest = read_to_end(fd);
  EXPECT_EQ(rest.err, ECONNRESET) << describe(rest);
  ::close(fd);
  EXPECT_TRUE(a_->daemon().wait_exit(a_->pid(), 5s));
  done.store(true);
}

// The serving node shut down under a mapped upload resets the target, which would
// otherwise read a clean end after part of the upload.
TEST_F(MappingEndsTest, TheServingNodeShutDownMidUploadResetsItsTarget) {
  Seen seen;
  std::atomic<std::size_t> received{0};
  Target sink(b_->home() / "k.sock", counting_sink(seen, received));
  const std::string local = map_onto(sink, true);
  int fd = support::dial_local(local);
  ASSERT_GE(fd, 0);
  std::atomic<bool> sending{true};
  std::thread uploader([&] {
    const std::string chunk = noise(1 << 16, 4);
    while (sending.load() && send_all(fd, chunk)) {
    }
  });
  EXPECT_TRUE(eventually([&] { return received.load() >= (1u << 20); }, 15s)) << received.load() << " bytes arrived";
  FrameClient cb(b_->socket());
  cb.hello();
  cb.send(kShutdown, R"({"id":1,"op":"shutdown"})");
  EXPECT_TRUE(eventually([&] { return seen.get().has_value(); }, 15s)) << "the target never saw an end";
  if (auto e = seen.get()) {
    EXPECT_EQ(e->err, ECONNRESET) << "a clean end after " << e->bytes << " bytes";
  }
  sending.store(false);
  ::shutdown(fd, SHUT_RDWR);
  uploader.join();
  ::close(fd);
  EXPECT_TRUE(b_->daemon().wait_exit(b_->pid(), 5s));
}


// A runs a copy of the built executable with automatic updates on; the control plane offers
// a newer release, a script that ends at once.
class MappingEndsReexecTest : public MappingEndsTest {
 protected:
  void prepare(Node& a) override {
    const fs::path exe = a.home() / "bin" / "quarnd";
    fs::create_directories(exe.parent_path());
    fs::copy_file(QUARND_BIN, exe);
    const std::string archive = support::tar_gz({{support::TarEntry::Type::File, "quarnd", "#!/bin/sh\nexit 0\n"}});
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(archive.data()), archive.size());
    const std::string manifest = fmt::format(
        R"({{"version":"9.9.9","artifacts":[{{"product":"quarnd","os":"linux","arch":"x64",)"
        R"("filename":"quarnd-linux-x64.tar.gz","url":"{}/dl/quarnd.tar.gz","sha256":"{}","size":{}}}]}})",
        stub_.url(), codec::hex_encode(std::span<const std::uint8_t>(digest, sizeof digest)), archive.size());
    stub_.route("/releases/latest.json", {{200, manifest}});
    stub_.route("/dl/quarnd.tar.gz", {{200, archive}});
    a.daemon().set_program(exe);
    a.daemon().set_env("QUARN_AUTO_UPDATE", "1");
    a.daemon().set_env("QUARN_UPDATE_URL", stub_.url() + "/releases/latest.json");
  }
  support::HttpStub stub_;
};

// A daemon that re-executes into a new release resets the mapped connections it carried:
// the exec closed them, and what the client had not yet been sent went out with a FIN.
TEST_F(MappingEndsReexecTest, ADaemonReexecutedIntoANewReleaseResetsItsMappedClients) {
  std::atomic<bool> done{false};
  Target source(b_->home() / "s.sock", endless_source(done));
  int fd = -1;
  ASSERT_NO_FATAL_FAILURE(start_download(source, fd));
  // The client reads no more until the daemon has gone (the first check comes 30 s after start).
  EXPECT_TRUE(a_->daemon().wait_exit(a_->pid(), 90s)) << "no re-exec";
  Ending rest = read_to_end(fd);
  EXPECT_EQ(rest.err, ECONNRESET) << describe(rest);
  ::close(fd);
  done.store(true);
}

}  // namespace
}  // namespace mapping_ends_test
