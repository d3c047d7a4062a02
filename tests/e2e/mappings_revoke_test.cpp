// A mapped connection between real daemons on a loopback relay whose far node takes the
// near node's key out of peers.json while the connection carries bytes and nothing else
// is asked of the far node.

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "e2e/nodes_support.h"
#include "support/echo_servers.h"
#include "support/ports.h"
#include "support/relay_process.h"

namespace mappings_revoke_test {
namespace {

using namespace nodes;
using namespace std::chrono_literals;

constexpr std::uint8_t kMapAdd = 39;

// Sends `out` and reads as many bytes back: what came, short when the connection ended.
std::string echo(int fd, std::string_view out) {
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return "";
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string in;
  char buf[256];
  while (in.size() < out.size()) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return in;
}

TEST(MappingsRevokeTest, AConnectionOfAPeerTakenOutOfPeersJsonEndsThoughItAsksNothingMore) {
  support::RelayProcess relay(QUARN_RELAY_BIN);
  Node a("A"), b("B");
  std::filesystem::create_directories(b.daemon().node_root());
  std::ofstream(b.daemon().node_root() / "quarnd.json") << R"({"forwardAllowAny": true})";
  a.start(relay.url(), {});
  b.start(relay.url(), {a.dial_key()});
  support::EchoServers servers(b.home() / "echo.sock");

  FrameClient c(a.socket());
  c.hello();
  c.send_json(tags::ConnectNode, Json{{"id", 2}, {"nodeId", b.id()}, {"relayUrl", relay.url()}, {"insecureRelay", true}});
  ASSERT_TRUE(c.wait_tag(tags::Ack, 2));
  ASSERT_TRUE(c.wait_for([&](const RawFrame& f) { return is_state(f, b, "online"); }, 30s)) << "never online";
  const auto port = support::free_tcp_port();
  c.send_json(kMapAdd, Json{{"kind", "tcp"}, {"local", std::to_string(port)}, {"remote", servers.tcp_target()},
                            {"nodeId", b.id()}, {"mode", "ro"}});
  ASSERT_TRUE(c.wait_tag(tags::Ack));
  int fd = -1;
  ASSERT_TRUE(eventually([&] { return (fd = support::connect_loopback(port)) >= 0; }));
  ASSERT_EQ(echo(fd, "before"), "before");

  c.seen.clear();
  std::ofstream(b.daemon().node_root() / "peers.json") << "[]";
  EXPECT_TRUE(eventually([&] { return echo(fd, "after") != "after"; }, 15s))
      << "the connection still carries bytes after its peer was removed";
  EXPECT_NE(b.log().find("peer removed from peers.json; no longer admitted"), std::string::npos);
  ::close(fd);
  // A's link went with it.
  EXPECT_TRUE(c.wait_for([&](const RawFrame& f) { return f.tag == tags::NodeStateChanged && !is_state(f, b, "online"); },
                         15s));
}

}  // namespace
}  // namespace mappings_revoke_test
