// The endpoint's public face and lifetime: binding the UDP socket, dialing, the accept queue,
// the online signal and closing. Packets come in through endpoint_udp.cpp and
// endpoint_relay.cpp and are demultiplexed in endpoint_demux.cpp.

#include "p2p/endpoint.h"

#include <arpa/inet.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <thread>

#include <asio/post.hpp>
#include <sodium.h>

#include "p2p/endpoint_internal.h"
#include "p2p/rawpk.h"
#include "proto/io_error.h"

namespace p2p_internal {

namespace {

bool check_peer_key(void* user, const EndpointId& key) { return static_cast<Conn*>(user)->on_peer_key(key); }
}  // namespace

uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

std::string cid_key(const uint8_t* data, std::size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

Core::Core(std::shared_ptr<Runtime> r, EndpointConfig c)
    : rt(std::move(r)), strand(inline_exec::Executor(rt->io().get_executor())), cfg(std::move(c)), id(cfg.secret.public_key()), udp(rt->io()) {}

Core::~Core() {
  if (cred) gnutls_certificate_free_credentials(cred);
  if (cred_nokey) gnutls_certificate_free_credentials(cred_nokey);
}

RuntimeRef::~RuntimeRef() {
  if (Runtime::on_runtime_thread()) std::thread([r = std::move(p)]() mutable { r.reset(); }).detach();
}

void Core::deliver_incoming(Incoming in) {
  std::function<void(std::optional<Incoming>)> waiter;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    if (!accept_waiters.empty()) {
      waiter = std::move(accept_waiters.front());
      accept_waiters.pop_front();
    } else {
      if (accepted.size() >= kAcceptQueue) {
        // Full: a connection displaces the oldest failed attempt; a failure is dropped.
        // Failures (floods of bad Initials among them) never keep real peers out.
        if (!in) return;
        auto failed = std::find_if(accepted.begin(), accepted.end(), [](const Incoming& i) { return !i.has_value(); });
        if (failed == accepted.end()) return;
        accepted.erase(failed);
      }
      accepted.push_back(std::move(in));
      cv.notify_all();
      return;
    }
  }
  asio::post(rt->io(), [waiter = std::move(waiter), in = std::move(in)]() mutable { waiter(std::move(in)); });
}

void Core::set_online(bool on) {
  std::vector<std::function<void(bool)>> waiters;
  {
    std::lock_guard lock(mu);
    online = on;
    if (on) waiters.swap(online_waiters);
    cv.notify_all();
  }
  for (auto& w : waiters) asio::post(rt->io(), [w = std::move(w)] { w(true); });
}

void Core::close_all_conns() {
  closing = true;
  std::vector<std::shared_ptr<Conn>> list(conns.begin(), conns.end());
  for (auto& c : list) {
    if (c->state == Conn::State::Handshake || c->state == Conn::State::Open) {
      c->close_app(0, "endpoint closed", {CloseReason::Kind::EndpointClosed, 0, "endpoint closed"});
    }
  }
}

}  // namespace p2p_internal

namespace endpoint {

using p2p_internal::Core;

struct Endpoint::Handle {
  explicit Handle(std::shared_ptr<Core> c) : core(std::move(c)) {}
  ~Handle();
  const std::shared_ptr<Core> core;
};

namespace {

void close_core(const std::shared_ptr<Core>& core, std::chrono::milliseconds limit) {
  std::vector<std::function<void(std::optional<Incoming>)>> accepts;
  std::vector<std::function<void(bool)>> onlines;
  {
    std::lock_guard lock(core->mu);
    if (core->closed) return;
    core->closed = true;
    for (auto& a : core->accept_waiters) accepts.push_back(std::move(a));
    core->accept_waiters.clear();
    core->accepted.clear();
    onlines.swap(core->online_waiters);
    core->cv.notify_all();
  }
  for (auto& a : accepts) asio::post(core->rt->io(), [a = std::move(a)] { a(std::nullopt); });
  for (auto& o : onlines) asio::post(core->rt->io(), [o = std::move(o)] { o(false); });
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::post(core->strand, [core, done] {
    core->close_all_conns();
    std::error_code ec;
    core->udp.close(ec);
    done->set_value();
  });
  fut.wait_for(limit);
  std::vector<std::shared_ptr<RelayLink>> links;
  {
    std::lock_guard lock(core->mu);
    links = core->all_links;
    core->online = false;
  }
  for (auto& l : links) l->close();
}

}  // namespace

Endpoint::Handle::~Handle() {
  if (Runtime::on_runtime_thread()) {
    auto c = core;
    core->rt->spawn_blocking([c] { close_core(c, std::chrono::seconds(3)); });
  } else {
    close_core(core, std::chrono::seconds(3));
  }
}

std::expected<Endpoint, std::string> Endpoint::bind(std::shared_ptr<Runtime> rt, EndpointConfig config) {
  auto core = std::make_shared<Core>(std::move(rt), std::move(config));
  auto cred = rawpk::make_credential(core->cfg.test_tls_key.value_or(core->cfg.secret), p2p_internal::check_peer_key);
  if (!cred) return std::unexpected(cred.error());
  core->cred = *cred;
  if (core->cfg.test_omit_client_key) {
    auto nokey = rawpk::make_keyless_credential(p2p_internal::check_peer_key);
    if (!nokey) return std::unexpected(nokey.error());
    core->cred_nokey = *nokey;
  }
  static constexpr char kResetContext[] = "quarn-p2p-stateless-reset";
  crypto_generichash(core->reset_secret.data(), core->reset_secret.size(), reinterpret_cast<const uint8_t*>(kResetContext),
                     sizeof kResetContext - 1, core->cfg.secret.seed.data(), core->cfg.secret.seed.size());

  uint16_t want = core->cfg.udp_port.value_or(0);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected("udp socket: " + io_error::os_text(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(want);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected("bind udp 0.0.0.0:" + std::to_string(want) + ": " + io_error::os_text(err));
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  core->port = ntohs(sa.sin_port);
  int size = 4 * 1024 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  int one = 1;
  // Each datagram's arrival, so that one that waited long to be read can be told.
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
#ifdef UDP_GRO
  // Trains of datagrams from one sender arrive in one read (and, on this host, unsplit).
  setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
#endif
  std::error_code ec;
  core->udp.assign(asio::ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected("udp socket: " + ec.message());
  }
  asio::post(core->strand, [core] {
    core->start_udp_read();
    if (core->cfg.home_relay) core->link_for(*core->cfg.home_relay);
  });
  return Endpoint(std::make_shared<Handle>(core));
}

EndpointId Endpoint::id() const { return h_->core->id; }
uint16_t Endpoint::udp_port() const { return h_->core->port; }

bool Endpoint::is_online() const {
  std::lock_guard lock(h_->core->mu);
  return h_->core->online && !h_->core->closed;
}

bool Endpoint::wait_online(std::optional<std::chrono::milliseconds> limit) const {
  auto& c = *h_->core;
  std::unique_lock lock(c.mu);
  auto ready = [&] { return c.online || c.closed; };
  if (limit) {
    c.cv.wait_for(lock, *limit, ready);
  } else {
    c.cv.wait(lock, ready);
  }
  return c.online && !c.closed;
}

void Endpoint::on_online(std::function<void(bool)> handler) const {
  auto core = h_->core;
  std::lock_guard lock(core->mu);
  if (core->closed || core->online) {
    asio::post(core->rt->io(), [handler = std::move(handler), on = core->online && !core->closed] { handler(on); });
    return;
  }
  core->online_waiters.push_back(std::move(handler));
}

std::optional<Incoming> Endpoint::accept() const {
  auto& c = *h_->core;
  std::unique_lock lock(c.mu);
  c.cv.wait(lock, [&] { return !c.accepted.empty() || c.closed; });
  if (c.closed) return std::nullopt;
  Incoming in = std::move(c.accepted.front());
  c.accepted.pop_front();
  return in;
}

void Endpoint::async_accept(std::function<void(std::optional<Incoming>)> handler) const {
  auto core = h_->core;
  std::unique_lock lock(core->mu);
  if (core->closed) {
    lock.unlock();
    asio::post(core->rt->io(), [handler = std::move(handler)] { handler(std::nullopt); });
    return;
  }
  if (!core->accepted.empty()) {
    Incoming in = std::move(core->accepted.front());
    core->accepted.pop_front();
    lock.unlock();
    asio::post(core->rt->io(), [handler = std::move(handler), in = std::move(in)]() mutable { handler(std::move(in)); });
    return;
  }
  core->accept_waiters.push_back(std::move(handler));
}

void Endpoint::async_connect(const EndpointId& peer, const RelayUrl& relay, std::string_view alpn,
                             std::function<void(std::expected<Connection, ConnectError>)> handler) const {
  auto core = h_->core;
  std::chrono::milliseconds limit = core->cfg.transport.handshake_timeout;
  asio::post(core->strand, [core, peer, relay, alpn = std::string(alpn), handler = std::move(handler), limit]() mutable {
    auto fail = [&](std::string text) {
      asio::post(core->rt->io(),
                 [handler = std::move(handler), text] { handler(std::unexpected(ConnectError{text, std::nullopt})); });
    };
    if (core->closing) return fail("endpoint closed");
    auto link = core->link_for(relay);
    auto c = std::make_shared<p2p_internal::Conn>(core, false);
    c->route.link = link;
    c->route.peer = peer;
    c->relay_url = relay.to_string();
    core->local_relay_sockaddr(c->local_sa, c->local_len);
    core->relay_sockaddr(link.get(), peer, c->remote_sa, c->remote_len);
    c->on_connected = std::move(handler);
    if (auto r = c->init_client(peer, alpn); !r) {
      handler = std::move(c->on_connected);
      c->on_connected = nullptr;
      return fail(r.error());
    }
    core->conns.insert(c);
    c->deadline.expires_after(limit);
    c->deadline.async_wait([w = std::weak_ptr(c)](const std::error_code& ec) {
      auto conn = w.lock();  // not held while it waits (Conn::arm_timer)
      if (ec || !conn || conn->state != p2p_internal::Conn::State::Handshake) return;
      conn->fail({CloseReason::Kind::TimedOut, 0, "connect"});
    });
    c->write();
  });
}

std::expected<Connection, ConnectError> Endpoint::connect(const EndpointId& peer, const RelayUrl& relay,
                                                          std::string_view alpn, std::chrono::milliseconds limit) const {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::expected<Connection, ConnectError>> result;
  };
  auto w = std::make_shared<Wait>();
  async_connect(peer, relay, alpn, [w](std::expected<Connection, ConnectError> r) {
    std::lock_guard lock(w->mu);
    w->result = std::move(r);
    w->cv.notify_all();
  });
  std::unique_lock lock(w->mu);
  if (!w->cv.wait_for(lock, limit, [&] { return w->result.has_value(); })) {
    return std::unexpected(ConnectError{"timed out", std::nullopt});
  }
  return std::move(*w->result);
}

void Endpoint::close(std::chrono::milliseconds limit) const { close_core(h_->core, limit); }

void Endpoint::async_close(std::function<void()> handler) const {
  auto core = h_->core;
  core->rt->spawn_blocking([core, handler = std::move(handler)] {
    close_core(core, std::chrono::seconds(3));
    asio::post(core->rt->io(), handler);
  });
}

void Endpoint::test_block_udp(bool blocked) const { h_->core->test_block_udp = blocked; }

void Endpoint::test_lose_udp(unsigned every) const { h_->core->test_lose_every = every; }

void Endpoint::test_lose_udp_sized(std::function<bool(std::size_t)> lose) const {
  std::lock_guard lock(h_->core->test_lose_mu);
  h_->core->test_lose_sized = static_cast<bool>(lose);
  h_->core->test_lose_size = std::move(lose);
}

uint64_t Endpoint::test_inline_passes() const { return h_->core->inline_passes.load(); }
uint64_t Endpoint::test_attempts_started() const { return h_->core->attempts_started.load(); }
uint64_t Endpoint::test_stale_attempts() const { return h_->core->stale_attempts.load(); }
std::size_t Endpoint::connections() const { return h_->core->conn_objects.load(); }
std::size_t Endpoint::test_conns_alive_peak() const { return h_->core->conn_objects_peak.load(); }
std::size_t Endpoint::test_relay_bytes_waiting() const { return h_->core->relay_inflight.load(); }

void Endpoint::test_hold_after_close_packet(std::chrono::milliseconds hold) const {
  h_->core->test_close_hold_ms = static_cast<int>(hold.count());
}

void Endpoint::test_hold_closing(std::chrono::milliseconds at_least) const {
  h_->core->test_closing_floor_ms = static_cast<int>(at_least.count());
}

std::vector<std::string> Endpoint::test_retired_ids() const {
  auto core = h_->core;
  auto ids = std::make_shared<std::promise<std::vector<std::string>>>();
  auto fut = ids->get_future();
  asio::post(core->strand, [core, ids] {
    std::vector<std::string> out;
    for (const auto& [id, conn] : core->retired_cids) out.push_back(id);
    ids->set_value(std::move(out));
  });
  return fut.get();
}

uint64_t Endpoint::relay_drops() const {
  std::lock_guard lock(h_->core->mu);
  uint64_t n = 0;
  for (auto& l : h_->core->all_links) n += l->dropped();
  return n;
}

}  // namespace endpoint
