#pragma once
// What peers may forward and follow: a daemon behind a loopback relay with echo servers and
// files beside it, and outside peers that open tunnel and file-map streams to it.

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

using namespace std::chrono_literals;
using e2e::eventually;
using e2e::slurp;
using e2e::noise;
using e2e::TimedRecv;
using Node = e2e::RelayNode;
namespace fsys = std::filesystem;

inline void put(const fsys::path& p, std::string_view text, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream(p, std::ios::binary | mode) << text;
}

inline std::span<const std::uint8_t> bytes(std::string_view s) {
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
  std::string rest() { return e2e::hex_until_end(*recv); }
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

inline std::string tunnel_open(std::string_view target, int level = 3) {
  return fmt::format(R"({{"kind":"tcp","target":"{}","compressionLevel":{}}})", target, level);
}
inline std::string filemap_open(std::string_view path, bool subscribe, std::string_view mode = "ro", int level = 3) {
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

inline sockaddr_un unix_address(const fsys::path& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  return sa;
}

// A Unix-socket listener at path that the test drives by hand, or -1.
inline int unix_listener(const fsys::path& path, int backlog) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un sa = unix_address(path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace forwarding_test
