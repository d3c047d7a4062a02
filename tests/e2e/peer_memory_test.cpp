// A paired peer that opens every stream it may, asks for large answers on all of them and
// reads none: a real daemon behind a loopback relay (quarn-relay --self-signed) holds a
// bounded part of its memory for it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/zstd_layer.h"
#include "e2e/daemon_support.h"
#include "e2e/relay_node.h"
#include "p2p/endpoint.h"
#include "proto/fs_messages.h"
#include "proto/handshake.h"
#include "proto/record.h"
#include "proto/wire.h"
#include "support/overlay_peer.h"
#include "support/ports.h"
#include "support/proc_counts.h"
#include "support/relay_process.h"

namespace peer_memory_test {
namespace {

using namespace std::chrono_literals;
using Node = e2e::RelayNode;
namespace fsys = std::filesystem;

// A loopback TCP server that sends incompressible bytes to every client until the client
// stops taking them.
class Source {
 public:
  Source() : block_(e2e::noise(8 << 20, 7)) {
    fd_ = support::listen_loopback(port_, 64);
    EXPECT_GE(fd_, 0);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        clients_.push_back(c);
        senders_.emplace_back([this, c] {
          while (::send(c, block_.data(), block_.size(), MSG_NOSIGNAL) > 0) {
          }
        });
      }
    });
  }
  ~Source() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : senders_) t.join();
    for (int c : clients_) ::close(c);
  }
  std::uint16_t port() const { return port_; }

 private:
  const std::string block_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> clients_;           // guarded by mu_
  std::vector<std::thread> senders_;  // guarded by mu_
};

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A stream the peer holds and never reads.
struct Held {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
  std::optional<LayerWriter> zstd;
};

long rss_kib(pid_t pid) { return support::status_field(pid, "VmRSS"); }

// The daemon's largest size until it has stopped growing for a few seconds (at most 60 s).
long settled_rss(pid_t pid) {
  long most = rss_kib(pid);
  auto still_since = std::chrono::steady_clock::now();
  const auto end = still_since + 60s;
  while (std::chrono::steady_clock::now() < end && std::chrono::steady_clock::now() - still_since < 5s) {
    std::this_thread::sleep_for(250ms);
    if (const long now = rss_kib(pid); now > most + 1024) {
      most = now;
      still_since = std::chrono::steady_clock::now();
    }
  }
  return std::max(most, rss_kib(pid));
}

TEST(PeerMemoryTest, APeerThatAsksForLargeAnswersAndReadsNoneHoldsABoundedPart) {
  support::RelayProcess relay(QUARN_RELAY_BIN);
  Source source;
  char tmpl[] = "/tmp/quarn-peermem-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const fsys::path files = tmpl;
  constexpr std::uint64_t kChunks = 32;
  std::ofstream(files / "big.bin", std::ios::binary) << e2e::noise(kChunks * wire::MAX_CHUNK, 9);
  SecretKey key = SecretKey::generate();
  support::OverlayPeer peer(relay.url(), std::nullopt, key);
  ASSERT_TRUE(peer.online());
  Node n;
  n.start(relay.url(), {"--authorized-key", key.public_key().to_hex()}, R"({"forwardAllowAny":true})");
  const long before = settled_rss(n.pid);

  auto c = peer.endpoint().connect(n.id, *RelayUrl::parse(relay.url()));
  ASSERT_TRUE(c) << c.error().text;
  std::vector<Held> held;
  auto open = [&](std::uint8_t kind) -> Held& {
    auto s = c->open_bi();
    EXPECT_TRUE(s) << s.error();
    held.push_back({std::make_unique<SendStream>(std::move(s->send)), std::make_unique<RecvStream>(std::move(s->recv)), {}});
    EXPECT_TRUE(held.back().send->write_all(std::span(&kind, 1)));
    return held.back();
  };
  // As many tunnels as a peer may hold, each to a target that sends without end.
  for (int i = 0; i < 32; ++i) {
    auto& h = open(0x01);
    EXPECT_TRUE(frame::write_frame(
        *h.send, Tag::TunnelOpen,
        bytes(fmt::format(R"({{"kind":"tcp","target":"127.0.0.1:{}","compressionLevel":1}})", source.port()))));
  }
  // As many control connections, each asking for far more file chunks than its queue holds.
  for (int i = 0; i < 8; ++i) {
    auto& h = open(0x00);
    ASSERT_TRUE(frame::write_frame(*h.send, Tag::Hello, bytes(record::to_json(handshake::hello(4242, 1)))));
    auto ok = frame::read_frame(*h.recv);
    ASSERT_TRUE(ok && ok->tag == Tag::HelloOk);
    auto zw = LayerWriter::create(std::move(h.send), 1);
    ASSERT_TRUE(zw);
    for (std::uint32_t r = 1; r <= 400; ++r) {
      const PullFile pull{r, (files / "big.bin").string(), (r % kChunks) * wire::MAX_CHUNK,
                          static_cast<std::uint32_t>(wire::MAX_CHUNK), {}};
      ASSERT_TRUE(frame::write_frame(*zw, Tag::PullFile, bytes(record::to_json(pull))));
    }
    ASSERT_TRUE(zw->flush());
    h.zstd.emplace(std::move(*zw));
  }

  // 40 streams of 4 MiB send buffers and 8 queues of 64 MiB were 700 MiB and more; the
  // connection's send budget and the peers' queues leave a small part of that.
  const long grown = settled_rss(n.pid) - before;
  EXPECT_LT(grown, 192 * 1024) << "grew by " << grown / 1024 << " MiB";
  c->close(0, "done");
  held.clear();
  std::error_code ec;
  fsys::remove_all(files, ec);
}

}  // namespace
}  // namespace peer_memory_test
