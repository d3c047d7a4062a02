#include "p2p/p2p_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace p2p_support {

World::World() {
  auto r = Runtime::create("quarn-test-rt", 2);
  EXPECT_TRUE(r.has_value());
  rt = *r;
  relay_server::Config cfg;
  cfg.listen_host = "127.0.0.1";
  cfg.self_signed = true;
  auto s = relay_server::Server::start(cfg);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
  relay = std::move(*s);
  url = *RelayUrl::parse(relay->url());
}

World::~World() {
  for (auto& e : endpoints) e.close();
  endpoints.clear();
  if (relay) relay->stop();
}

Endpoint World::endpoint(SecretKey key, endpoint::AdmissionHook hook, std::function<void(EndpointConfig&)> tweak) {
  EndpointConfig cfg;
  cfg.secret = key;
  cfg.home_relay = url;
  cfg.insecure_relay = true;
  cfg.admission = std::move(hook);
  if (tweak) tweak(cfg);
  auto e = Endpoint::bind(rt, std::move(cfg));
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error());
  EXPECT_TRUE(e->wait_online(10s));
  endpoints.push_back(*e);
  return *e;
}

std::pair<Connection, Connection> World::pair(const Endpoint& a, const Endpoint& b) {
  auto c = a.connect(b.id(), url);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text);
  auto in = b.accept();
  EXPECT_TRUE(in.has_value());
  EXPECT_TRUE(in->has_value()) << (in->has_value() ? "" : in->error());
  return {*c, **in};
}

std::vector<uint8_t> read_all(RecvStream& r) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = r.read_some(buf);
    if (!n) {
      ADD_FAILURE() << "read: " << n.error().message;
      return out;
    }
    if (*n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

std::vector<uint8_t> pattern(std::size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

void echo(const Connection& dialer, const Connection& acceptor, const std::vector<uint8_t>& data) {
  std::thread server([acceptor] {
    auto s = acceptor.accept_bi();
    ASSERT_TRUE(s.has_value()) << s.error();
    auto got = read_all(s->recv);
    ASSERT_TRUE(s->send.write_all(got).has_value());
    ASSERT_TRUE(s->send.finish().has_value());
    s->send.wait_acked(10s);
  });
  auto s = dialer.open_bi();
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(s->send.write_all(data).has_value());
  ASSERT_TRUE(s->send.finish().has_value());
  EXPECT_EQ(read_all(s->recv), data);
  server.join();
}

}  // namespace p2p_support
