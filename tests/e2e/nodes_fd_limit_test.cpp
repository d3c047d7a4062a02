// A node out of descriptors serving another node's requests: A's client asks B, linked
// through a real loopback relay, while B has no descriptor left. Every request that needs
// one is answered with why (a tunnel is closed), none waits, and once descriptors free B
// serves them all again. Real relay, real daemons.

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/nodes_support.h"
#include "proto/uuid.h"
#include "support/echo_servers.h"
#include "support/ports.h"
#include "support/proc_counts.h"
#include "support/relay_process.h"
#include "support/soft_limit.h"

namespace nodes_fd_limit_test {
namespace {

using namespace nodes;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint8_t kMapAdd = 39, kMappingStateChanged = 161;

// The answer to request `id`: its tag and body ("none" when none came).
std::string answer_to(FrameClient& c, std::uint32_t id) {
  auto f = c.wait_for([&](const RawFrame& f) {
    if (f.tag == tags::PullFileReply) return f.body.size() >= 4 && static_cast<std::uint8_t>(f.body[3]) == id;
    const auto d = f.doc();
    return d.is_object() && d.contains("id") && d["id"].is_number_unsigned() && d["id"].get<std::uint32_t>() == id;
  }, 30s);
  return f ? fmt::format("{} {}", f->tag, f->body) : "none";
}

// What a connection through the mapping at `port` gets for "ping" and the end of its
// sending side: the echo, or "closed" (nothing, then the end or a reset).
std::string through_tunnel(std::uint16_t port) {
  const int fd = support::connect_loopback(port);
  if (fd < 0) return "not accepted";
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::send(fd, "ping", 4, MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string in;
  char buf[64];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) in.append(buf, static_cast<std::size_t>(n));
  const int err = errno;
  ::close(fd);
  if (n < 0 && err != ECONNRESET) return "no end";
  return in.empty() ? "closed" : in;
}

TEST(NodesFdLimitTest, RequestsToANodeOutOfDescriptorsAreAnsweredAndServedOnceSomeFree) {
  support::RelayProcess relay(QUARN_RELAY_BIN);
  Node a("A"), b("B");
  const fs::path files = b.home() / "files";
  fs::create_directories(files);
  std::ofstream(files / "f.txt") << "hello";
  support::EchoServers echo(b.home() / "echo.sock");
  fs::create_directories(b.daemon().node_root());
  std::ofstream(b.daemon().node_root() / "quarnd.json") << Json{{"forwardAllowAny", true}}.dump();
  a.start(relay.url(), {});
  b.start(relay.url(), {a.dial_key()});
  FrameClient c(a.socket());
  c.hello();
  c.send_json(tags::ConnectNode, Json{{"id", 1}, {"nodeId", b.id()}, {"relayUrl", relay.url()}, {"insecureRelay", true}});
  ASSERT_TRUE(c.wait_tag(tags::Ack, 1));
  ASSERT_TRUE(c.wait_for([&](const RawFrame& f) { return is_state(f, b, "online"); }, 30s)) << "never online";
  const std::uint16_t port = support::free_tcp_port();
  c.send_json(kMapAdd, Json{{"kind", "tcp"}, {"local", std::to_string(port)}, {"remote", echo.tcp_target()},
                            {"nodeId", b.id()}, {"mode", "ro"}});
  ASSERT_TRUE(c.wait_for([](const RawFrame& f) {
    return f.tag == kMappingStateChanged && f.doc().value("status", "") == "bound";
  }));

  const std::string node = b.id();
  std::uint32_t next = 10;
  const struct Row {
    const char* name;
    std::function<void(std::uint32_t)> send;
    std::uint8_t served;     // the reply's tag with descriptors to spare
    std::string refused;  // the ErrorReply's code and text without ("{}" takes the id)
  } rows[] = {
      {"spawn", [&](std::uint32_t id) { c.send(tags::Spawn, spawn_body(id, uuid::to_string(uuid::new_v4()), node)); },
       tags::Spawned, R"j({{"id":{},"code":"io","msg":"openpty: Too many open files (os error 24)"}})j"},
      {"list a directory",
       [&](std::uint32_t id) { c.send_json(tags::ListDir, Json{{"id", id}, {"path", files.string()}, {"nodeId", node}}); },
       tags::ListDirReply, R"j({{"id":{},"code":"io","msg":"cannot list directory: Too many open files (os error 24)"}})j"},
      {"pull a file",
       [&](std::uint32_t id) {
         c.send_json(tags::PullFile, Json{{"id", id}, {"path", (files / "f.txt").string()}, {"offset", 0}, {"len", 64},
                                          {"nodeId", node}});
       },
       tags::PullFileReply, R"j({{"id":{},"code":"fs","msg":"cannot open file: Too many open files (os error 24)"}})j"},
      {"push a file",
       [&](std::uint32_t id) { c.send(tags::PushFile, push_body(id, 0, (files / "pushed.txt").string(), node, "data")); },
       tags::PushFileReply, R"j({{"id":{},"code":"fs","msg":"cannot open file: Too many open files (os error 24)"}})j"},
  };
  const auto ask = [&](const Row& r) {
    const std::uint32_t id = next++;
    r.send(id);
    return answer_to(c, id);
  };
  {
    support::SoftLimit nofile(b.pid(), RLIMIT_NOFILE, support::limit_leaving(b.pid(), 0));
    for (const auto& r : rows) {
      const std::uint32_t id = next;
      EXPECT_EQ(ask(r), fmt::format("{} {}", tags::Error, fmt::format(fmt::runtime(r.refused), id))) << r.name;
    }
    EXPECT_EQ(through_tunnel(port), "closed");
  }
  for (const auto& r : rows) EXPECT_TRUE(ask(r).starts_with(fmt::format("{} ", r.served))) << r.name;
  EXPECT_EQ(through_tunnel(port), "pingbye");
}

}  // namespace
}  // namespace nodes_fd_limit_test
