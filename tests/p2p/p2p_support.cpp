/*
 * Builds the p2p test world and the tools that disturb it. World starts a runtime and a loopback
 * relay, then binds endpoints to that relay and closes them before it stops. FreezingProxy sits
 * between a client and the relay, with one thread per forwarded connection steered by atomics,
 * while InitialFlood replays captured Initials over relay links of its own. dial_through_flood
 * combines all three to hold up one handshake. The remaining helpers move bytes over streams, poll
 * the selected path and bound a blocking call in time.
 */
#include "p2p/p2p_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "p2p/endpoint_internal.h"
#include "p2p/relay_client.h"
#include "p2p/relay_wire.h"
#include "support/initial_capture.h"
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
  // The URL can be taken only from the started server. Its certificate is self-signed, which is
  // why endpoint() sets insecure_relay.
  relay = std::move(*s);
  url = *RelayUrl::parse(relay->url());
}

World::~World() {
  // Endpoints close while the relay still runs, so it must be stopped last.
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
  // Runs after the defaults are set, so a tweak can override each of them; dial_through_flood
  // replaces home_relay this way.
  if (tweak) tweak(cfg);
  auto e = Endpoint::bind(rt, std::move(cfg));
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error());
  EXPECT_TRUE(e->wait_online(10s));
  endpoints.push_back(*e);
  return *e;
}

std::pair<Connection, Connection> World::pair(const Endpoint& a, const Endpoint& b) {
  // The dial completes on this thread before accept is called, so connect must not depend on b's
  // caller having accepted.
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
      // The 50 ms limit lets the loop notice stop_ when no client comes.
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int in = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) continue;
      const int out = support::connect_loopback(to_port_);
      if (out < 0) {
        ::close(in);
        continue;
      }
      // The connection keeps the generation current at its accept; pump compares it with
      // frozen_below_ to tell older connections from newer ones.
      uint64_t gen = generation_.load();
      std::lock_guard lock(mu_);
      pumps_.emplace_back([this, in, out, gen] { pump(in, out, gen); });
    }
  });
}

FreezingProxy::~FreezingProxy() {
  stop_ = true;
  // The acceptor is joined first so that no pump is added while the others are joined. Holding mu_
  // during those joins cannot deadlock, because pump does not take it.
  acceptor_.join();
  std::lock_guard lock(mu_);
  for (auto& t : pumps_) t.join();
  ::close(listen_fd_);
}

void FreezingProxy::freeze() {
  // The first freeze raises generation_ from 0 to 1 and sets frozen_below_ to 1: connections of
  // generation 0 stop, and later ones, of generation 1, pass until the next freeze.
  uint64_t g = generation_.fetch_add(1) + 1;
  frozen_below_ = g;
}

std::size_t FreezingProxy::connections() {
  std::lock_guard lock(mu_);
  // Finished pumps stay in the vector until destruction, so ended connections count too.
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
    // Slot 0 is the client and slot 1 the relay. Polling only slot 0 leaves the relay's bytes
    // unread in the kernel. The flag is read again each round, so a release takes effect after at
    // most one 50 ms poll.
    const int ways = hold_replies_ ? 1 : 2;
    if (::poll(p, static_cast<nfds_t>(ways), 50) <= 0) continue;
    bool done = false;
    for (int i = 0; i < ways && !done; ++i) {
      // Hangups and errors also go to recv, which delivers bytes still buffered before it reports
      // the end.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        done = true;
        break;
      }
      int to = i == 0 ? b : a;
      for (ssize_t off = 0; off < n;) {
        // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test process.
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

InitialFlood::InitialFlood(const World& w, std::size_t initials, std::size_t keys) {
  auto captured = initial_capture::capture(w.rt, w.url, true, initials, 20s);
  if (!captured) {
    ADD_FAILURE() << captured.error();
    // Leaves senders_ empty, which send() asserts against.
    return;
  }
  initials_ = std::move(*captured);
  EXPECT_EQ(initials_.size(), initials) << "Initials captured";
  for (std::size_t k = 0; k < keys; ++k) {
    auto link = relay_client::dial_and_register(w.url, true, SecretKey::generate(), 10s);
    if (!link) {
      ADD_FAILURE() << "relay: " << link.error();
      return;
    }
    // Reads and discards the relay's answers so they do not pile up on the link. The raw pointer
    // stays valid when the unique_ptr moves into senders_, as only ownership moves.
    drains_.emplace_back([l = link->get()] {
      while (l->read_frame()) {
      }
    });
    senders_.push_back(std::move(*link));
  }
}

InitialFlood::~InitialFlood() {
  // Shutting a link down ends its blocked read_frame; without it the joins below would wait on the
  // drains.
  for (auto& l : senders_) l->shutdown();
  for (auto& t : drains_) t.join();
}

void InitialFlood::send(const EndpointId& target, std::size_t n) {
  ASSERT_FALSE(senders_.empty());
  // next_ carries on between calls, so no Initial is sent twice. With 40 senders, Initials 0 and
  // 40 both leave from sender 0.
  for (std::size_t i = 0; i < n; ++i, ++next_) {
    ASSERT_LT(next_, initials_.size()) << "more Initials sent than captured";
    auto f = relay_wire::frame(relay_wire::FrameType::Send, {target.bytes, initials_[next_]});
    ASSERT_TRUE(senders_[next_ % senders_.size()]->write_all(f));
  }
}

FloodedDial dial_through_flood(World& w, const Endpoint& target, const SecretKey& key) {
  constexpr std::size_t kBudget = p2p_internal::kMaxHandshakes;
  // What every early return reports: a dial that never happened, with zero attempts.
  FloodedDial out{std::unexpected(endpoint::ConnectError{"not dialed", std::nullopt}), 0};
  FreezingProxy proxy(w.relay->port());
  const RelayUrl via_proxy = *RelayUrl::parse("https://127.0.0.1:" + std::to_string(proxy.port()));
  auto dialer = w.endpoint(key, {}, [&](EndpointConfig& c) { c.home_relay = via_proxy; });
  // Leaves the dialer only the relayed path, which the proxy controls.
  dialer.test_block_udp(true);
  // Two rounds of kBudget each use up the whole capture.
  InitialFlood flood(w, 2 * kBudget, 40);
  const uint64_t before = target.test_attempts_started();
  auto started_reach = [&](uint64_t n) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      if (target.test_attempts_started() - before >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "attempts set up: " << target.test_attempts_started() - before << " of " << n;
    return false;
  };
  // A budget's worth, a few at a time, each few set up before the next go: a target short of
  // CPU (on a loaded machine) drops strangers' Initials that waited long for it, and every
  // one of these must start an attempt.
  auto flood_budget = [&](uint64_t from) {
    // kBudget must be a multiple of this step. A budget of 12 would send 16 a round, and the
    // second round would run past the 24 captured.
    constexpr std::size_t kStep = 8;
    for (std::size_t sent = 0; sent < kBudget; sent += kStep) {
      flood.send(target.id(), kStep);
      if (!started_reach(from + sent + kStep)) return false;
    }
    return true;
  };
  if (!flood_budget(0)) return out;
  // Held only now, because the dialer needed the relay's replies to come online.
  proxy.hold_replies(true);
  // Shared with the callback, which may still fire after this function has given up waiting and
  // returned.
  auto dialed = std::make_shared<std::promise<std::expected<Connection, endpoint::ConnectError>>>();
  auto result = dialed->get_future();
  dialer.async_connect(target.id(), via_proxy, endpoint::kAlpn, [dialed](auto r) { dialed->set_value(std::move(r)); });
  // The dial's own Initial is the one attempt beyond the budget; the second round counts on from
  // there.
  if (!started_reach(kBudget + 1)) return out;
  if (!flood_budget(kBudget + 1)) return out;
  proxy.hold_replies(false);
  // Bounded by the dialer's own handshake limit (15 s).
  if (result.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the dial did not end";
    return out;
  }
  out.result = result.get();
  out.attempts = target.test_attempts_started() - before;
  return out;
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
    // Zero bytes means the peer finished its side. After an error the caller gets what had arrived
    // so far.
    if (*n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

std::vector<uint8_t> pattern(std::size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  // Xorshift never leaves a zero state, so the 1 is added: seed 0 starts at x = 1, whose first
  // step gives 270369 and the byte 33.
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
    // Gives the peer up to 10 s to acknowledge the data before the stream goes out of scope.
    s->send.wait_acked(10s);
  });
  auto s = dialer.open_bi();
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(s->send.write_all(data).has_value());
  // The server replies only after reading to the end, so without this finish both sides would wait
  // for each other.
  ASSERT_TRUE(s->send.finish().has_value());
  EXPECT_EQ(read_all(s->recv), data);
  server.join();
}

std::optional<connection::PathInfo::Kind> selected_kind(const Connection& c) {
  auto snap = c.paths();
  for (const auto& p : snap.paths) {
    if (snap.selected && p.id == *snap.selected) return p.kind;
  }
  return std::nullopt;
}

bool wait_kind(const Connection& c, connection::PathInfo::Kind kind, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A limit of zero returns false without looking at the path once.
  while (std::chrono::steady_clock::now() < deadline) {
    if (selected_kind(c) == kind) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::pair<std::optional<BiStream>, std::optional<BiStream>> carried_stream(const Connection& dialer,
                                                                           const Connection& acceptor) {
  auto out = dialer.open_bi();
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
  if (!out) return {};
  // Opening a QUIC stream sends nothing by itself; the acceptor learns of it only when data
  // arrives.
  const bool sent = out->send.write_all(std::vector<uint8_t>{1}).has_value();
  EXPECT_TRUE(sent);
  if (!sent) return {};
  auto in = acceptor.accept_bi();
  EXPECT_TRUE(in.has_value()) << (in ? "" : in.error());
  if (!in) return {};
  uint8_t byte = 0;
  auto n = in->recv.read_some({&byte, 1});
  EXPECT_TRUE(n && *n == 1u) << "the byte did not arrive";
  if (!n || *n != 1u) return {};
  return {std::move(*out), std::move(*in)};
}

bool finishes_within(std::chrono::milliseconds limit, const std::vector<Connection>& conns, std::function<void()> body) {
  // The async policy is required: a deferred task would not start, and wait_for would never report
  // it ready.
  auto done = std::async(std::launch::async, std::move(body));
  const bool in_time = done.wait_for(limit) == std::future_status::ready;
  if (!in_time) {
    // Must come before get(), which waits for the body however long it takes and rethrows what it
    // threw.
    for (const auto& c : conns) c.close(1, "stalled");
  }
  done.get();
  return in_time;
}

}  // namespace p2p_support
