// The relay link's dial as its errors read: the address that failed, in the form its URL
// gives it.

#include "p2p/tls_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "p2p/relay_url.h"

namespace {

using namespace std::chrono_literals;

// A loopback port of `family` that refuses connections (bound, not listening) while fd
// stays open; 0 when the family has no loopback here.
uint16_t refusing_port(int family, int& fd) {
  fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  }
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return 0;
  }
  return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

TEST(TlsLinkDial, RefusedConnectNamesTheAddressAsItsUrlDoes) {
  struct Row {
    int family;
    const char* url_host;
    const char* shown;
  };
  for (const Row& r : {Row{AF_INET, "127.0.0.1", "127.0.0.1"}, Row{AF_INET6, "[::1]", "[::1]"}}) {
    SCOPED_TRACE(r.url_host);
    int fd = -1;
    const uint16_t port = refusing_port(r.family, fd);
    if (port == 0) {
      if (fd >= 0) ::close(fd);
      GTEST_SKIP() << "no loopback address for " << r.url_host;
    }
    auto url = relay_url::RelayUrl::parse("https://" + std::string(r.url_host) + ":" + std::to_string(port));
    ASSERT_TRUE(url) << url.error();
    auto link = tls_link::TlsLink::dial(*url, true, 5s);
    ::close(fd);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error(), "connect " + std::string(r.shown) + ":" + std::to_string(port) +
                                ": Connection refused (os error 111)");
  }
}

}  // namespace
