/*
 * Exercises the path a tunnel target takes: its text is checked against the stream kind, resolved
 * to socket addresses under a time limit, then connected to under another. Name lookups are
 * replaced by lambdas where timing or an empty answer matters, and connects run against loopback
 * listeners on ports the kernel picks. The timing tests compare a steady clock with bounds set
 * apart from the limit, so scheduling delays have some room.
 */
#include "hub/worker/tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(TunnelTargetShape, FollowsTheStreamKind) {
  // Kind 0x01 takes host:port and 0x02 an absolute path; 0x03 is refused even with a valid
  // host:port. The port follows the last colon, so "::1:22" is host ::1, port 22. A leading plus
  // and port 0 pass, while 65536 is one past the 16-bit range.
  struct Row {
    std::uint8_t kind;
    const char* target;
    bool ok;
  } rows[] = {
      {0x01, "localhost:22", true},     {0x01, "localhost:+22", true},  {0x01, "localhost:0", true},
      {0x01, "[::1]:22", true},         {0x01, "::1:22", true},         {0x01, "localhost:", false},
      {0x01, ":22", false},             {0x01, "localhost:-22", false}, {0x01, "localhost:+", false},
      {0x01, "localhost:65536", false}, {0x01, "localhost:2 2", false}, {0x01, "/tmp/app.sock", false},
      {0x02, "/tmp/app.sock", true},    {0x02, "/", true},              {0x02, "run/app.sock", false},
      {0x02, "localhost:22", false},    {0x02, "", false},              {0x03, "localhost:22", false},
  };
  for (const auto& r : rows) EXPECT_EQ(tunnel::target_shape_ok(r.kind, r.target), r.ok) << int(r.kind) << " " << r.target;
}

// Any family but AF_INET is read as IPv6, so callers must pass one of the two.
std::string text_of(const tunnel::SockAddr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.addr.ss_family == AF_INET) {
    auto& in = reinterpret_cast<const sockaddr_in&>(a.addr);
    ::inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in.sin_port));
  }
  auto& in6 = reinterpret_cast<const sockaddr_in6&>(a.addr);
  ::inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(in6.sin6_port));
}

TEST(TunnelResolve, LiteralsAndNamesGetThePort) {
  struct Row {
    const char* target;
    const char* first;
  } rows[] = {
      {"[::1]:22", "[::1]:22"},
      {"::1:22", "[::1]:22"},
      {"127.0.0.1:+8080", "127.0.0.1:8080"},
  };
  for (const auto& r : rows) {
    auto got = tunnel::resolve_target_bounded(r.target);
    ASSERT_TRUE(got) << r.target;
    ASSERT_FALSE(got->empty());
    EXPECT_EQ(text_of(got->front()), r.first) << r.target;
  }
  auto local = tunnel::resolve_target_bounded("localhost:9");
  ASSERT_TRUE(local);
  for (const auto& a : *local) EXPECT_TRUE(text_of(a).ends_with(":9"));
  EXPECT_FALSE(tunnel::resolve_target_bounded("no-such-host.invalid:80"));
}

TEST(TunnelResolve, ASlowLookupIsAbandonedAtTheLimit) {
  auto slow = [](const std::string&) -> std::optional<tunnel::Addrs> {
    std::this_thread::sleep_for(600ms);
    return tunnel::Addrs{tunnel::SockAddr{}};
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tunnel::resolve_target_bounded("x:1", 100ms, slow));
  // 500 ms lies below the lookup's 600 ms sleep, so passing shows that the call did not wait for
  // the lookup to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  auto empty = [](const std::string&) -> std::optional<tunnel::Addrs> { return tunnel::Addrs{}; };
  EXPECT_FALSE(tunnel::resolve_target_bounded("x:1", 1s, empty)) << "an empty answer counts as none";
}

// A loopback TCP listener with the given backlog; its port.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  explicit Listener(int backlog) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    // The bind asked for port 0, so the number the kernel chose has to be read back.
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Listener() { ::close(fd); }
};

tunnel::Addrs addrs_of(std::initializer_list<std::string> targets) {
  tunnel::Addrs out;
  // Dereferences the result unchecked: pass only targets sure to resolve, such as numeric
  // addresses.
  for (const auto& t : targets) out.push_back(tunnel::resolve_target(t)->front());
  return out;
}

TEST(TunnelConnect, TriesAddressesInOrderWithinTheTimeLimit) {
  Listener open(16);
  Listener closed(1);
  const auto dead_port = closed.port;
  ::close(closed.fd);
  // Keeps the destructor from closing this descriptor number again after a later socket has reused
  // it.
  closed.fd = -1;

  // A refused first address is skipped; the second connects, blocking and close-on-exec.
  auto fd = tunnel::connect_tcp(addrs_of({fmt::format("127.0.0.1:{}", dead_port), fmt::format("127.0.0.1:{}", open.port)}), 1s);
  ASSERT_TRUE(fd);
  EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(*fd);
  EXPECT_FALSE(tunnel::connect_tcp(addrs_of({fmt::format("127.0.0.1:{}", dead_port)}), 1s));

  // A listener whose queue is full drops new handshakes: the connect waits out its limit.
  Listener full(0);
  // Held open until the end, since these connections are what keeps the queue full.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    if (auto f = tunnel::connect_tcp(addrs_of({fmt::format("127.0.0.1:{}", full.port)}), 200ms)) fillers.push_back(*f);
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tunnel::connect_tcp(addrs_of({fmt::format("127.0.0.1:{}", full.port)}), 300ms));
  auto took = std::chrono::steady_clock::now() - start;
  // A refusal would return at once and fail this lower bound.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  for (int f : fillers) ::close(f);
}

}  // namespace
