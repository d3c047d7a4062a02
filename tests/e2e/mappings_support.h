#pragma once
// Mappings between real daemons linked through a loopback relay: the fixture, and the
// requests and pushes the tests read.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/nodes_support.h"
#include "p2p/transport.h"
#include "proto/io_error.h"
#include "support/relay_process.h"
#include "support/ports.h"
#include "support/proc_counts.h"
#include "support/soft_limit.h"
#include "support/echo_servers.h"

namespace mappings_test {

using namespace nodes;
using e2e::slurp;
using namespace std::chrono_literals;
using support::send_all;
namespace fs = std::filesystem;

inline constexpr std::uint8_t kMapAdd = 39, kMapList = 40, kMapRemove = 41, kMapSetEnabled = 44, kMapListReply = 160,
                       kMappingStateChanged = 161;

inline bool accepts(const std::string& local) {
  int s = support::dial_local(local);
  if (s < 0) return false;
  ::close(s);
  return true;
}

// Reads until the far side closes (or 30 s pass without a byte).
inline std::string read_to_end(int fd) {
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string in;
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return in;
    in.append(buf.data(), static_cast<std::size_t>(n));
  }
}

// Sends `out` on an open connection and half-closes it while reading everything back.
inline std::string finish(int fd, const std::string& out) {
  std::thread sender([&] {
    send_all(fd, out);
    ::shutdown(fd, SHUT_WR);
  });
  std::string in = read_to_end(fd);
  sender.join();
  ::close(fd);
  return in;
}

// One connection through a mapping: what came back for `out`.
inline std::string round_trip(const std::string& local, const std::string& out) {
  int fd = support::dial_local(local);
  if (fd < 0) return "<not accepted>";
  return finish(fd, out);
}

inline std::string echoed(const std::string& out) { return out + std::string(support::EchoServers::kTrailer); }

inline void put(const fs::path& p, std::string_view text, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream(p, std::ios::binary | mode) << text;
}

inline std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

inline std::string state_body(const std::string& id, std::string_view status, std::uint32_t conns, bool online) {
  return fmt::format(R"({{"id":"{}","status":"{}","activeConns":{},"nodeOnline":{}}})", id, status, conns, online);
}

// Waits for this exact MappingStateChanged; names the pushes seen instead when none came.
inline testing::AssertionResult pushed(FrameClient& c, const std::string& id, std::string_view status, std::uint32_t conns,
                                bool online, std::chrono::milliseconds limit = 15s) {
  const std::string want = state_body(id, status, conns, online);
  if (c.wait_for([&](const RawFrame& f) { return f.tag == kMappingStateChanged && f.body == want; }, limit)) {
    return testing::AssertionSuccess();
  }
  auto r = testing::AssertionFailure() << "no push " << want << "; seen:";
  for (const auto& f : c.seen) {
    if (f.tag == kMappingStateChanged || f.tag == tags::NodeStateChanged) r << "\n  " << f.body;
  }
  return r;
}

inline bool node_state(const RawFrame& f, const Node& n, std::string_view status) {
  if (f.tag != tags::NodeStateChanged) return false;
  auto d = f.doc();
  return d["nodeId"] == n.id() && d["status"] == status;
}

// Links `from` to `to` through the relay and waits until it is online.
inline void link(FrameClient& c, const Node& to, const std::string& relay) {
  c.send_json(tags::ConnectNode, Json{{"id", 2}, {"nodeId", to.id()}, {"relayUrl", relay}, {"insecureRelay", true}});
  ASSERT_TRUE(c.wait_tag(tags::Ack, 2));
  ASSERT_TRUE(c.wait_for([&](const RawFrame& f) { return node_state(f, to, "online"); }, 30s)) << "never online";
}

// A and B on the relay, B admitting A with `config` as its settings (by default allowing
// any target); A's client, linked to B.
inline std::unique_ptr<FrameClient> forwarding_pair(Node& a, Node& b, const std::string& relay,
                                             std::string_view config = R"({"forwardAllowAny": true})") {
  fs::create_directories(b.daemon().node_root());
  put(b.daemon().node_root() / "quarnd.json", config);
  a.start(relay, {});
  b.start(relay, {a.dial_key()});
  auto c = std::make_unique<FrameClient>(a.socket());
  c->hello();
  link(*c, b, relay);
  return c;
}

// The table the daemon lists.
inline Json listed(FrameClient& c) {
  c.send(kMapList, "");
  auto f = c.wait_tag(kMapListReply);
  return f ? f->doc()["mappings"] : Json();
}

// Adds a mapping and returns its id (empty when refused).
inline std::string add(FrameClient& c, const Node& node, std::string_view kind, const std::string& local,
                const std::string& remote) {
  c.send_json(kMapAdd, Json{{"kind", kind}, {"local", local}, {"remote", remote}, {"nodeId", node.id()}, {"mode", "ro"}});
  auto ack = c.wait_for([](const RawFrame& f) { return f.tag == tags::Ack || f.tag == tags::Error; });
  EXPECT_TRUE(ack && ack->tag == tags::Ack && ack->body == R"({"id":0,"ok":true})") << (ack ? ack->body : "no answer");
  for (const auto& m : listed(c)) {
    if (m["local"] == local) return m["id"];
  }
  return "";
}

// The answer to one mapping request: the Ack's or the error's body.
inline std::string answer(FrameClient& c, std::uint8_t tag, const Json& body) {
  c.send_json(tag, body);
  auto f = c.wait_for([](const RawFrame& f) { return f.tag == tags::Ack || f.tag == tags::Error; });
  return f ? f->body : "<no answer>";
}

inline std::string set_enabled(FrameClient& c, const std::string& id, bool on) {
  return answer(c, kMapSetEnabled, Json{{"id", id}, {"enabled", on}});
}

inline constexpr std::string_view kAck = R"({"id":0,"ok":true})";

// Node B serves the echo servers and the files under `files_` as its quarnd.json lists
// them; A is linked to it once for the whole suite and each test starts with an empty
// table on A.
class MappingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    relay_ = std::make_unique<support::RelayProcess>(QUARN_RELAY_BIN);
    char tmpl[] = "/tmp/quarn-map-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    files_ = tmpl;
    echo_ = std::make_unique<support::EchoServers>(files_ / "echo.sock");
    a_ = std::make_unique<Node>("A");
    b_ = std::make_unique<Node>("B");
    fs::create_directories(b_->daemon().node_root());
    put(b_->daemon().node_root() / "quarnd.json",
        Json{{"forwardAllow", {echo_->tcp_target(), echo_->unix_target()}},
             {"fileMapAllow", {far("follow.txt").string(), far("toggle.txt").string(), far("cli.txt").string()}}}
            .dump());
    a_->start(relay(), {});
    b_->start(relay(), {a_->dial_key()});
    linker_ = std::make_unique<FrameClient>(a_->socket());
    linker_->hello();
    link(*linker_, *b_, relay());
  }
  static void TearDownTestSuite() {
    linker_.reset();
    a_.reset();
    b_.reset();
    echo_.reset();
    relay_.reset();
    std::error_code ec;
    fs::remove_all(files_, ec);
  }

  void SetUp() override {
    ASSERT_FALSE(linker_ == nullptr || HasFatalFailure());
    c_.emplace(a_->socket());
    c_->hello();
    for (const auto& m : listed(*c_)) EXPECT_EQ(answer(*c_, kMapRemove, Json{{"id", m["id"]}}), kAck);
  }
  void TearDown() override {
    if (HasFailure()) {
      ADD_FAILURE() << "A:\n" << log_tail(*a_, 4000) << "\nB:\n" << log_tail(*b_, 3000);
    }
  }

  static const std::string& relay() { return relay_->url(); }
  static fs::path far(std::string_view name) { return files_ / name; }

  static inline std::unique_ptr<support::RelayProcess> relay_;
  static inline fs::path files_;
  static inline std::unique_ptr<support::EchoServers> echo_;
  static inline std::unique_ptr<Node> a_, b_;
  static inline std::unique_ptr<FrameClient> linker_;
  std::optional<FrameClient> c_;
};

}  // namespace mappings_test
