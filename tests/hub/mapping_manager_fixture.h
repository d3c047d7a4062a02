// The mapping manager over a stand-in for node links: streams are socket pairs whose far
// end a test thread serves the way a node's worker would.

#pragma once


#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/parked.h"
#include "hub/mapping/mapping.h"
#include "hub/temp_root.h"
#include "proto/fs_messages.h"
#include "proto/frame.h"
#include "proto/record.h"
#include "support/local_user.h"
#include "support/ports.h"


namespace mapping_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One descriptor of a socket; a writer shuts its sending side down when dropped.
class OwnedFd final : public stream::ByteReader, public stream::ByteWriter {
 public:
  OwnedFd(int fd, bool writer) : fd_(fd), writer_(writer), io_(fd) {}
  ~OwnedFd() override {
    if (writer_) ::shutdown(fd_, SHUT_WR);
    ::close(fd_);
  }
  io_error::Result<std::size_t> read_some(std::span<std::uint8_t> b) override { return io_.read_some(b); }
  io_error::Result<std::size_t> write_some(std::span<const std::uint8_t> b) override { return io_.write_some(b); }

 private:
  int fd_;
  bool writer_;
  stream::FdStream io_;
};

// The near end's reading descriptor: a read waits in short polls, so a cancel from another
// thread ends it as a node link's stream would.
class CancelFd final : public stream::ByteReader {
 public:
  CancelFd(int fd, std::shared_ptr<StreamCancel> cancel) : fd_(fd), cancel_(std::move(cancel)) {}
  ~CancelFd() override { ::close(fd_); }
  io_error::Result<std::size_t> read_some(std::span<std::uint8_t> b) override {
    for (;;) {
      if (cancel_->cancelled) return io_error::fail(io_error::Kind::BrokenPipe, "cancelled");
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) return stream::FdStream(fd_).read_some(b);
    }
  }

 private:
  int fd_;
  std::shared_ptr<StreamCancel> cancel_;
};

// The far end of one stream: its kind byte and descriptor, then whatever the test does.
struct FarEnd {
  std::uint8_t kind = 0;
  Frame descriptor{Tag::Ack, {}};
  std::unique_ptr<OwnedFd> in;
  std::unique_ptr<OwnedFd> out;
};

inline void echo(FarEnd far) {
  auto r = ZstdReader::create(std::move(far.in));
  auto w = ZstdAutoWriter::create(std::move(far.out), 3);
  if (!r || !w) return;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = r->read_some(buf);
    if (!n || *n == 0) return;
    if (!w->write_all(std::span(buf.data(), *n)) || !w->flush()) return;
  }
}

class MappingManagerTest : public harness::TempRootTest {
 protected:
  using Serve = std::function<void(FarEnd)>;

  MappingManagerTest() : TempRootTest("quarn-mapping-mgr-") {}

  void SetUp() override {
    TempRootTest::SetUp();
    auto [tx, rx] = outbound::make();
    pool->register_conn_sender(tx);
    pushes = std::make_unique<outbound::Receiver>(std::move(rx));
    gate->test = this;
    auto opened = MappingManager::load_from(
        root_ / "mapping.json", pool,
        [gate = gate](const std::string& node, std::uint8_t kind, std::span<const std::uint8_t> descriptor)
            -> std::expected<NodePool::TunnelHalves, std::string> {
          std::shared_lock lock(gate->mu);
          if (!gate->test) return std::unexpected(std::string(NodePool::kNotConnectedFirst));
          return gate->test->open(node, kind, descriptor);
        },
        FileSyncTiming{1000ms, 20ms, 10ms, 3});
    ASSERT_TRUE(opened);
    mgr = *opened;
  }
  void TearDown() override {
    for (const auto& m : mgr->list()) {
      if (auto h = mgr->stop_listener(m.id)) h->finished->wait(2s);
    }
    {
      // Waits out the opens under way; a connection thread that opens later finds no test.
      std::unique_lock lock(gate->mu);
      gate->test = nullptr;
    }
    for (auto& t : far_threads) t.join();
    TempRootTest::TearDown();
  }

  std::expected<NodePool::TunnelHalves, std::string> open(const std::string& node, std::uint8_t kind,
                                                          std::span<const std::uint8_t> descriptor) {
    std::this_thread::sleep_for(open_delay.load());
    Serve serve;
    {
      std::lock_guard lock(mu);
      if (!serve_fn) return std::unexpected(std::string(NodePool::kNotConnectedFirst));
      serve = serve_fn;
      opened_nodes.push_back(node);
    }
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return std::unexpected("socketpair");
    stream::FdStream preamble(sv[0]);
    if (!preamble.write_all(std::span(&kind, 1)) || !preamble.write_all(descriptor)) return std::unexpected("write");
    FarEnd far;
    far.in = std::make_unique<OwnedFd>(sv[1], false);
    far.out = std::make_unique<OwnedFd>(::dup(sv[1]), true);
    far.in->read_exact(std::span(&far.kind, 1));
    far.descriptor = *frame::read_frame(*far.in);
    {
      std::lock_guard lock(mu);
      far_threads.emplace_back([serve, far = std::move(far)]() mutable { serve(std::move(far)); });
    }
    NodePool::TunnelHalves h;
    h.cancel = std::make_shared<StreamCancel>();
    h.reader = std::make_unique<CancelFd>(sv[0], h.cancel);
    h.writer = std::make_unique<OwnedFd>(::dup(sv[0]), true);
    return h;
  }

  void serve_with(Serve s) {
    std::lock_guard lock(mu);
    serve_fn = std::move(s);
  }

  // The next MappingStateChanged within the deadline.
  std::optional<MappingStateChanged> next_push(std::chrono::milliseconds limit = 3s) {
    auto deadline = Clock::now() + limit;
    auto f = pushes->recv_until(deadline);
    while (f && (*f)->tag == Tag::NodeStateChanged) f = pushes->recv_until(deadline);
    if (!f) return std::nullopt;
    EXPECT_EQ((*f)->tag, Tag::MappingStateChanged);
    auto m = record::decode<MappingStateChanged>((*f)->payload);
    EXPECT_TRUE(m);
    return m ? std::optional(*m) : std::nullopt;
  }
  std::string push_text(std::chrono::milliseconds limit = 3s) {
    auto m = next_push(limit);
    return m ? m->status + "/" + std::to_string(m->active_conns) : "none";
  }

  std::shared_ptr<NodePool> pool = std::make_shared<NodePool>(
      status::PushTiming{30ms, 1ms}, LinkTiming::defaults(),
      [](const RemoteDial&) -> std::expected<DialedLink, std::string> { return std::unexpected("unreachable"); });
  std::unique_ptr<outbound::Receiver> pushes;
  std::shared_ptr<MappingManager> mgr;
  std::mutex mu;
  Serve serve_fn;                         // guarded by mu; none: the node is not linked
  std::vector<std::string> opened_nodes;  // guarded by mu
  std::vector<std::thread> far_threads;   // guarded by mu
  std::atomic<std::chrono::milliseconds> open_delay{0ms};  // how long each stream takes to open
  // A mapped connection's thread may still open its stream after the test ends: the opener
  // reaches the test only through this, which outlives it.
  struct Gate {
    std::shared_mutex mu;
    MappingManagerTest* test = nullptr;  // guarded by mu
  };
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

inline std::size_t entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

template <class P>
bool mapping_eventually(P pred, std::chrono::milliseconds limit = 5s) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

using support::connect_unix;

// Sends everything, half-closes, and reads until the far end closes.
inline std::string round_trip(int fd, const std::string& out) {
  std::thread sender([&] {
    std::size_t done = 0;
    while (done < out.size()) {
      auto n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::string in;
  char buf[65536];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  sender.join();
  ::close(fd);
  return in;
}

}  // namespace mapping_test
