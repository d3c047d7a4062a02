#include "p2p/p2p_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/ports.h"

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

FreezingProxy::FreezingProxy(uint16_t to_port) : to_port_(to_port) {
  listen_fd_ = support::listen_loopback(port_, 16);
  EXPECT_GE(listen_fd_, 0);
  acceptor_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int in = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) continue;
      const int out = support::connect_loopback(to_port_);
      if (out < 0) {
        ::close(in);
        continue;
      }
      uint64_t gen = generation_.load();
      std::lock_guard lock(mu_);
      pumps_.emplace_back([this, in, out, gen] { pump(in, out, gen); });
    }
  });
}

FreezingProxy::~FreezingProxy() {
  stop_ = true;
  acceptor_.join();
  std::lock_guard lock(mu_);
  for (auto& t : pumps_) t.join();
  ::close(listen_fd_);
}

void FreezingProxy::freeze() {
  uint64_t g = generation_.fetch_add(1) + 1;
  frozen_below_ = g;
}

std::size_t FreezingProxy::connections() {
  std::lock_guard lock(mu_);
  return pumps_.size();
}

void FreezingProxy::pump(int a, int b, uint64_t generation) {
  std::vector<char> buf(64 * 1024);
  while (!stop_) {
    if (generation < frozen_below_) {
      // Frozen: hold both sockets open and move nothing.
      std::this_thread::sleep_for(20ms);
      continue;
    }
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        done = true;
        break;
      }
      int to = i == 0 ? b : a;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(to, buf.data() + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          done = true;
          break;
        }
        off += w;
      }
    }
    if (done) break;
  }
  ::close(a);
  ::close(b);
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

bool finishes_within(std::chrono::milliseconds limit, const std::vector<Connection>& conns, std::function<void()> body) {
  auto done = std::async(std::launch::async, std::move(body));
  const bool in_time = done.wait_for(limit) == std::future_status::ready;
  if (!in_time) {
    for (const auto& c : conns) c.close(1, "stalled");
  }
  done.get();
  return in_time;
}

}  // namespace p2p_support
