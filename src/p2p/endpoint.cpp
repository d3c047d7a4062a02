// The endpoint: UDP socket, relay links, packet demultiplexing, accept queue, online
// signal, and the public Endpoint face.

#include "p2p/endpoint.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <future>
#include <thread>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include "p2p/endpoint_internal.h"
#include "core/logging.h"
#include "p2p/rawpk.h"
#include "p2p/relay_wire.h"
#include "proto/io_error.h"

namespace p2p_internal {

namespace {

constexpr std::string_view kTarget = "quarn_p2p::endpoint";

bool check_peer_key(void* user, const EndpointId& key) { return static_cast<Conn*>(user)->on_peer_key(key); }
}  // namespace

uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

std::string cid_key(const uint8_t* data, std::size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

std::vector<uint8_t> ChunkPool::take() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      auto c = std::move(free_.back());
      free_.pop_back();
      return c;
    }
  }
  std::vector<uint8_t> c;
  c.reserve(kChunkCapacity);
  return c;
}

void ChunkPool::give(std::vector<uint8_t>&& chunk) {
  if (chunk.capacity() != kChunkCapacity) return;
  chunk.clear();
  std::lock_guard lock(mu_);
  if (free_.size() < kPoolChunks) free_.push_back(std::move(chunk));
}

std::vector<std::function<void()>> StreamState::take_wakers() {
  cv.notify_all();
  std::vector<std::function<void()>> out;
  if (recv_waker) out.push_back(std::move(recv_waker));
  if (send_waker) out.push_back(std::move(send_waker));
  // The drain waker only once it has drained or never will: acknowledgements alone do not
  // make a writer's bytes leave.
  if (drain_waker && (send_error || fin_requested || closed)) out.push_back(std::exchange(drain_waker, nullptr));
  if (auto d = take_drained()) out.push_back(std::move(d));
  recv_waker = nullptr;
  send_waker = nullptr;
  return out;
}

uint64_t StreamState::ack_to(uint64_t to) {
  if (to <= acked) return 0;
  const uint64_t n = to - acked;
  acked = to;
  return budget_returned ? 0 : n;
}

uint64_t StreamState::return_budget() {
  if (budget_returned) return 0;
  budget_returned = true;
  return written - acked;
}

std::size_t SendBudget::room(uint64_t own) const {
  const uint64_t held = held_.load();
  const std::size_t left = held < kConnSendBudget ? static_cast<std::size_t>(kConnSendBudget - held) : 0;
  return own == 0 ? std::max(left, kChunkCapacity) : left;
}

std::size_t SendBudget::take(std::size_t want, uint64_t own) {
  uint64_t cur = held_.load();
  for (;;) {
    const std::size_t left = cur < kConnSendBudget ? static_cast<std::size_t>(kConnSendBudget - cur) : 0;
    const std::size_t n = std::min(want, own == 0 ? std::max(left, kChunkCapacity) : left);
    if (n == 0) return 0;
    if (held_.compare_exchange_weak(cur, cur + n)) return n;
  }
}

void SendBudget::give(uint64_t n) {
  if (n == 0) return;
  const uint64_t now = held_.fetch_sub(n) - n;
  // Invariant: a writer lists itself before it looks at held_ again, and this looks at
  // any_waiting_ after changing held_: one of the two sees the other (both sequentially
  // consistent), so no writer sleeps through the room it waits for.
  if (!any_waiting_.load()) return;
  // A writer asks for kSendLowWater at most: less room would wake it only to wait again.
  if (now + kSendLowWater > kConnSendBudget) return;
  std::vector<std::weak_ptr<StreamState>> list;
  {
    std::lock_guard lock(mu_);
    list.swap(waiting_);
    any_waiting_ = false;
  }
  for (auto& entry : list) {
    auto s = entry.lock();
    if (!s) continue;
    std::vector<std::function<void()>> wakers;
    {
      std::lock_guard lock(s->mu);
      s->budget_waiting = false;
      wakers = s->take_wakers();
    }
    for (auto& w : wakers) w();
  }
}

void SendBudget::wait(StreamState& s) {
  if (s.budget_waiting) return;
  s.budget_waiting = true;
  std::lock_guard lock(mu_);
  waiting_.push_back(s.weak_from_this());
  any_waiting_ = true;
}

Core::Core(std::shared_ptr<Runtime> r, EndpointConfig c)
    : rt(std::move(r)), strand(inline_exec::Executor(rt->io().get_executor())), cfg(std::move(c)), id(cfg.secret.public_key()), udp(rt->io()) {}

Core::~Core() {
  if (cred) gnutls_certificate_free_credentials(cred);
  if (cred_nokey) gnutls_certificate_free_credentials(cred_nokey);
}

RuntimeRef::~RuntimeRef() {
  if (Runtime::on_runtime_thread()) std::thread([r = std::move(p)]() mutable { r.reset(); }).detach();
}

void Core::register_cid(const std::string& key, const std::shared_ptr<Conn>& c) { cids[key] = c; }

void Core::local_relay_sockaddr(sockaddr_storage& out, socklen_t& len) const {
  std::memset(&out, 0, sizeof out);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(1);
  in6->sin6_addr.s6_addr[0] = 0x01;  // 100::/64, the discard-only prefix: never a real peer
  in6->sin6_addr.s6_addr[2] = 0x01;
  len = sizeof(sockaddr_in6);
}

void Core::local_udp_sockaddr(sockaddr_storage& out, socklen_t& len) const {
  std::memset(&out, 0, sizeof out);
  auto* in = reinterpret_cast<sockaddr_in*>(&out);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  len = sizeof(sockaddr_in);
}

bool Core::is_relay_addr(const sockaddr* a) {
  if (a->sa_family != AF_INET6) return false;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
  return in6->sin6_addr.s6_addr[0] == 0x01 && in6->sin6_addr.s6_addr[1] == 0 && in6->sin6_addr.s6_addr[2] == 0x02;
}

void Core::relay_sockaddr(RelayLink* link, const EndpointId& peer, sockaddr_storage& out, socklen_t& len) {
  auto [it, fresh] = vindex.try_emplace({link, peer}, next_v);
  if (fresh) {
    ++next_v;
    // Every sender a relay names gets an address, most of them for datagrams that make no
    // connection: the addresses no connection uses go once there are many.
    if (vindex.size() > vindex_prune_at) {
      std::set<std::pair<RelayLink*, EndpointId>> used;
      for (const auto& c : conns) {
        if (c->route.link) used.emplace(c->route.link.get(), c->route.peer);
      }
      std::erase_if(vindex, [&](const auto& e) { return e.first != it->first && !used.contains(e.first); });
      vindex_prune_at = std::max(kVindexPruneMin, 2 * vindex.size());
    }
  }
  uint32_t v = it->second;
  std::memset(&out, 0, sizeof out);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(1);
  in6->sin6_addr.s6_addr[0] = 0x01;
  in6->sin6_addr.s6_addr[2] = 0x02;
  in6->sin6_addr.s6_addr[12] = static_cast<uint8_t>(v >> 24);
  in6->sin6_addr.s6_addr[13] = static_cast<uint8_t>(v >> 16);
  in6->sin6_addr.s6_addr[14] = static_cast<uint8_t>(v >> 8);
  in6->sin6_addr.s6_addr[15] = static_cast<uint8_t>(v);
  len = sizeof(sockaddr_in6);
}

void Core::handle_packet(const Route& route, const sockaddr* remote, socklen_t len, const uint8_t* data, std::size_t n,
                         uint64_t received) {
  ngtcp2_version_cid vc;
  if (n == 0 || ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen) != 0) return;
  uint64_t ts = now_ns();
  sockaddr_storage local{};
  socklen_t local_len = 0;
  if (route.link) {
    local_relay_sockaddr(local, local_len);
  } else {
    local_udp_sockaddr(local, local_len);
  }
  auto it = cids.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != cids.end()) {
    auto c = it->second;  // a copy: the packet may retire the connection and its ids
    // A packet of the peer's that comes another way than the peer sends it is someone
    // else's doing: ngtcp2 would take it as the peer moving to a new path, hold its sending
    // to thrice what came on that path until validated, and on the peer's next packet move
    // back. Through a relay only the peer, on
    // the connection's own link, speaks for it (the relay names the sender: anything else
    // is the relay's making); by UDP only the current path and addresses that proved
    // themselves with an authentic probe, the way the dialer moves to a direct path (the
    // relay sees the relayed packets and knows this endpoint's address, and anyone on a
    // direct path sees its packets).
    if (route.link ? route.link != c->route.link || route.peer != c->route.peer : !c->takes_udp_from(remote, len)) {
      return;
    }
    if (route.link && !(data[0] & 0x80) && c->reads_relayed_as_direct()) {
      c->read_relayed(data, n, ts);
      if (dirty.empty() || dirty.back() != c) dirty.push_back(c);
      return;
    }
    const bool off_path = c->server && !c->on_current_path(remote, len);
    if (off_path && c->holds_off_path(ts)) return;
    c->on_packet(reinterpret_cast<sockaddr*>(&local), local_len, remote, len, data, n, ts);
    if (off_path) {
      // The peer's challenge of a path this end is checking is answered before the next
      // packet is read: that one may end the check (the peer answered it too), and this
      // ngtcp2 then cannot answer on the path any more, retires the peer's ids one by one
      // in trying, and the peer, which hears of that only on the path it is leaving, is
      // left on it.
      c->write();
    }
    if (dirty.empty() || dirty.back() != c) dirty.push_back(c);
    return;
  }
  if (closing) return;
  if (!(data[0] & 0x80)) {
    if (retired_cids.contains(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen))) return;
    on_unknown_short(route, remote, len, vc.dcid, vc.dcidlen, data, n, ts);
    return;
  }
  // A new attempt: bounded before anything is parsed or allocated for it.
  // Direct attempts are never welcomed: a UDP source address names nobody before the handshake.
  auto is_welcomed = [&] { return route.link && cfg.welcomed && cfg.welcomed(route.peer); };
  if (ts > received + kStaleAttemptNs && !is_welcomed()) {
    stale_attempts.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::string source;
  if (route.link) {
    source.assign(reinterpret_cast<const char*>(route.peer.bytes.data()), route.peer.bytes.size());
    source += route.link->url().to_string();
  } else if (remote->sa_family == AF_INET) {
    source.assign(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in*>(remote)->sin_addr), 4);
  } else {
    source.assign(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in6*>(remote)->sin6_addr), 16);
  }
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, n) != 0) return;
  if (const uint64_t second = ts / 1'000'000'000; second != attempts_second) {
    attempts_this_second.clear();
    attempts_second = second;
  }
  auto& started = attempts_this_second[source];
  if (started >= kAttemptsPerSourcePerSecond) return;
  ++started;
  {
    std::lock_guard lock(mu);
    if (accepted.size() >= kAcceptQueue &&
        std::all_of(accepted.begin(), accepted.end(), [](const Incoming& i) { return i.has_value(); })) {
      return;
    }
  }
  const bool welcomed = is_welcomed();
  if (auto hs = handshakes.find(source); hs != handshakes.end() && hs->second >= kMaxHandshakesPerSource) {
    displace_oldest_handshake(source);  // one of the same sender's: no other sender loses by it
  } else if (pending.size() >= kMaxHandshakes) {
    auto victim = handshake_to_displace(pending, welcomed);
    if (!victim) return;
    displace_handshake(*victim);
  }
  auto c = std::make_shared<Conn>(shared_from_this(), true);
  c->route = route;
  if (route.link) {
    c->relay_url = route.link->url().to_string();
    local_relay_sockaddr(c->local_sa, c->local_len);
  } else {
    local_udp_sockaddr(c->local_sa, c->local_len);
  }
  if (auto r = c->init_server(hd, remote, len, data, n); !r) {
    logging::warn(kTarget, "incoming connection failed", {{"error", r.error()}});
    return;
  }
  conns.insert(c);
  ++handshakes[source];
  attempts_started.fetch_add(1, std::memory_order_relaxed);
  c->hs_seq = next_pending++;
  pending.emplace(c->hs_seq, PendingAttempt{c, welcomed});
  c->hs_source = std::move(source);
  c->on_packet(reinterpret_cast<sockaddr*>(&local), local_len, remote, len, data, n, ts);
  dirty.push_back(c);
}

std::optional<uint64_t> handshake_to_displace(const std::map<uint64_t, PendingAttempt>& pending, bool welcomed) {
  for (const auto& [seq, a] : pending) {
    if (!a.welcomed) return seq;
  }
  if (welcomed && !pending.empty()) return pending.begin()->first;
  return std::nullopt;
}

void Core::displace_oldest_handshake(const std::string& source) {
  for (const auto& [seq, a] : pending) {
    if (a.conn->hs_source != source) continue;
    displace_handshake(seq);
    return;
  }
}

void Core::displace_handshake(uint64_t seq) {
  auto it = pending.find(seq);
  if (it == pending.end()) return;
  auto victim = it->second.conn;  // fail() erases it from pending
  victim->handed_out = true;
  victim->fail({CloseReason::Kind::TimedOut, 0, "handshake displaced"});
  // Freed here rather than with the batch in hand: a batch of a flood displaces as many
  // attempts as it holds Initials.
  std::erase(dirty, victim);
}

void Core::hold_refused_close(const std::shared_ptr<Conn>& c) {
  if (c->state != Conn::State::Closing) return;
  c->refused_seq = next_refused++;
  refused_closing.emplace(c->refused_seq, c.get());
  while (refused_closing.size() > kMaxRefusedClosing) {
    auto oldest = refused_closing.begin()->second->shared_from_this();
    // Its close is reported already: this only retires it (and erases it from refused_closing).
    oldest->fail({CloseReason::Kind::LocallyClosed, 0, "refused"});
    std::erase(dirty, oldest);
  }
}

void Core::flush_dirty() {
  auto list = std::move(dirty);
  dirty.clear();
  for (auto& c : list) c->write();
}

void Core::start_udp_read() {
  udp.async_wait(asio::ip::udp::socket::wait_read,
                 asio::bind_executor(strand, [self = shared_from_this()](const std::error_code& ec) {
                   if (ec || self->closing) return;
                   self->on_udp_readable();
                 }));
}

void Core::on_udp_readable() {
  const bool more = read_udp();
  flush_dirty();
  if (!more) {
    start_udp_read();
    return;
  }
  // The rest waits behind what else the strand has queued (a relay lane's packets): a socket
  // that a flood keeps full would otherwise hold the strand for good. Not a new wait: the
  // reactor reports only new datagrams, and those left would wait for the next one.
  asio::post(strand, [self = shared_from_this()] {
    if (!self->closing) self->on_udp_readable();
  });
}

bool Core::read_udp() {
  // Slots hold a whole coalesced (GRO) datagram train; pages are touched only as used.
  if (!rx) rx = std::make_unique_for_overwrite<uint8_t[]>(kRxBatch * kRxSlot);
  mmsghdr msgs[kRxBatch];
  iovec iov[kRxBatch];
  sockaddr_storage from[kRxBatch];
  alignas(cmsghdr) char control[kRxBatch][CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(timespec))];
  for (std::size_t round = 0; round < kRxRounds; ++round) {
    for (std::size_t i = 0; i < kRxBatch; ++i) {
      iov[i] = {rx.get() + i * kRxSlot, kRxSlot};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_control = control[i];
      msgs[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    int got = recvmmsg(udp.native_handle(), msgs, kRxBatch, MSG_DONTWAIT, nullptr);
    if (got <= 0) return false;
    if (test_block_udp) continue;
    // The kernel stamps a datagram's arrival on the wall clock: its age, moved to the steady one.
    const uint64_t now = now_ns();
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    for (int i = 0; i < got; ++i) {
      const uint8_t* base = rx.get() + static_cast<std::size_t>(i) * kRxSlot;
      std::size_t total = msgs[i].msg_len;
      // A train of equal segments (the last may be shorter) when the kernel coalesced them.
      std::size_t seg = total;
      uint64_t received = now;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm; cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
        if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_TIMESTAMPNS) {
          timespec at{};
          std::memcpy(&at, CMSG_DATA(cm), sizeof at);
          const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               wall - std::chrono::seconds(at.tv_sec) - std::chrono::nanoseconds(at.tv_nsec))
                               .count();
          // A wall clock set back makes the datagram look new, one set forward old for a moment.
          if (age > 0) received = now - std::min(now, static_cast<uint64_t>(age));
        }
#ifdef UDP_GRO
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int v = 0;
          std::memcpy(&v, CMSG_DATA(cm), sizeof v);
          if (v > 0) seg = static_cast<std::size_t>(v);
        }
#endif
      }
      auto* sa = reinterpret_cast<sockaddr*>(&from[i]);
      socklen_t salen = msgs[i].msg_hdr.msg_namelen;
      for (std::size_t off = 0; off < total; off += seg) {
        if (unsigned every = test_lose_every.load(std::memory_order_relaxed); every && ++test_received % every == 0) continue;
        on_udp_datagram(sa, salen, {base + off, std::min(seg, total - off)}, received);
      }
    }
    if (static_cast<std::size_t>(got) < kRxBatch) return false;
  }
  return true;
}

void Core::on_udp_datagram(const sockaddr* from, socklen_t len, std::span<const uint8_t> d, uint64_t received) {
  auto kind = classify_udp(d, [this](std::string_view cid) { return cids.contains(cid); });
  if (kind == UdpKind::Reflection) {
    on_reflection(from, len,
                  std::string_view(reinterpret_cast<const char*>(d.data()), d.size())
                      .substr(relay_wire::kReflectAnswerPrefix.size()));
    return;
  }
  if (kind == UdpKind::Probe) {
    auto it = probes.find(probe_conn_id(d.first<kProbeLen>()));
    if (it != probes.end()) {
      if (auto c = it->second.lock()) c->on_probe(d, from, len);
    }
    return;
  }
  if (test_lose_sized.load(std::memory_order_relaxed)) {
    std::lock_guard lock(test_lose_mu);
    if (test_lose_size && test_lose_size(d.size())) return;
  }
  Route r;
  std::memcpy(&r.direct, from, len);
  r.direct_len = len;
  handle_packet(r, from, len, d.data(), d.size(), received);
}

bool Core::send_udp_batch(const sockaddr* to, socklen_t len, const uint8_t* data, std::size_t total, std::size_t seg) {
  if (!udp.is_open() || test_block_udp) return true;
  if (gso && total > seg) {
    iovec iov{const_cast<uint8_t*>(data), total};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to);
    msg.msg_namelen = len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t seg16 = static_cast<uint16_t>(seg);
    std::memcpy(CMSG_DATA(cm), &seg16, sizeof seg16);
    if (::sendmsg(udp.native_handle(), &msg, MSG_DONTWAIT) >= 0) return true;
    // Segments beyond the route's MTU now (it shrank): the caller goes back to small ones.
    if (seg > kUdpPacketSize && (errno == EINVAL || errno == EMSGSIZE)) return false;
    if (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT) return true;  // lost; QUIC recovers
    gso = false;
  }
  for (std::size_t off = 0; off < total; off += seg) send_udp(to, len, data + off, std::min(seg, total - off));
  return true;
}

void Core::send_udp(const sockaddr* to, socklen_t len, const uint8_t* data, std::size_t n) {
  if (!udp.is_open() || test_block_udp) return;
  // Best effort: a datagram the kernel cannot take now is lost, and QUIC recovers it.
  (void)::sendto(udp.native_handle(), data, n, MSG_DONTWAIT, to, len);
}

std::shared_ptr<RelayLink> Core::link_for(const RelayUrl& url) {
  auto key = url.to_string();
  if (auto it = links.find(key); it != links.end()) return it->second;
  bool home = cfg.home_relay && *cfg.home_relay == url;
  std::weak_ptr<Core> weak = weak_from_this();
  auto holder = std::make_shared<std::weak_ptr<RelayLink>>();
  relay_client::Callbacks cb;
  cb.on_state = [weak, home](bool up, const sockaddr_storage& relay) {
    auto c = weak.lock();
    if (!c) return;
    if (home) c->set_online(up);
    if (up && home) asio::post(c->strand, [c, relay] { c->ask_reflection(relay); });
  };
  cb.on_recv = [weak, holder](std::vector<relay_client::Datagram> batch) {
    auto c = weak.lock();
    if (!c) return;
    // The strand may fall behind the link's reader: what waits for it is bounded.
    std::size_t bytes = 0;
    for (auto& d : batch) bytes += d.bytes.size();  // what the buffers hold
    if (c->relay_inflight.fetch_add(bytes) + bytes > kRelayInflightLimit) {
      c->relay_inflight.fetch_sub(bytes);
      c->relay_inflight_drops.fetch_add(batch.size());
      return;
    }
    asio::post(c->strand, [c, holder, bytes, batch = std::move(batch), received = now_ns()]() mutable {
      c->relay_inflight.fetch_sub(bytes);
      if (auto l = holder->lock()) c->on_relay_batch(l, std::move(batch), received);
    });
  };
  cb.on_peer_gone = [weak, holder](const EndpointId& dst) {
    auto c = weak.lock();
    if (!c) return;
    // Reports that a relay repeats faster than the strand takes them do not pile up either.
    if (c->peer_gone_inflight.fetch_add(1) >= kPeerGoneInflightLimit) {
      c->peer_gone_inflight.fetch_sub(1);
      return;
    }
    asio::post(c->strand, [c, holder, dst] {
      c->peer_gone_inflight.fetch_sub(1);
      if (auto l = holder->lock()) c->on_peer_gone(l, dst);
    });
  };
  auto link = std::make_shared<RelayLink>(url, cfg.insecure_relay, cfg.secret, std::move(cb),
                                          relay_client::Liveness{cfg.transport.relay_ping_idle, cfg.transport.relay_dead_after});
  *holder = link;
  links.emplace(key, link);
  {
    std::lock_guard lock(mu);
    all_links.push_back(link);
  }
  start_link(link);
  return link;
}

void Core::start_link(const std::shared_ptr<RelayLink>& link) {
  if (link->start()) return;
  // No thread for it now (the process at its limit): a link kept without one would never
  // come up, and an endpoint waiting to be online would wait for good. Tried again after a
  // pause; a link closed meanwhile is not started.
  logging::warn(kTarget, "relay link thread did not start; trying again", {{"relay", link->url().to_string()}});
  auto timer = std::make_shared<asio::steady_timer>(strand, kLinkStartRetry);
  timer->async_wait([weak = weak_from_this(), link, timer](const std::error_code& ec) {
    auto c = weak.lock();
    if (!c || ec) return;
    c->start_link(link);
  });
}

void Core::on_unknown_short(const Route& route, const sockaddr* remote, socklen_t len, const uint8_t* dcid,
                            std::size_t dcidlen, const uint8_t* data, std::size_t n, uint64_t ts) {
  constexpr std::size_t kTokenLen = NGTCP2_STATELESS_RESET_TOKENLEN;
  constexpr std::size_t kMinReset = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + kTokenLen;
  if (n < kMinReset) return;
  // A peer that lost its state (a restart) answers with a stateless reset: it ends the
  // connection whose peer-issued token it carries, at once instead of at the idle timeout.
  const uint8_t* tail = data + n - kTokenLen;
  std::vector<ngtcp2_cid_token> tokens;
  for (const auto& c : conns) {
    if (!c->qc || (c->state != Conn::State::Handshake && c->state != Conn::State::Open)) continue;
    tokens.resize(ngtcp2_conn_get_num_active_dcid(c->qc));
    tokens.resize(ngtcp2_conn_get_active_dcid(c->qc, tokens.data()));
    for (const auto& t : tokens) {
      if (!t.token_present || sodium_memcmp(t.token, tail, kTokenLen) != 0) continue;
      sockaddr_storage local{};
      socklen_t local_len = 0;
      if (route.link) {
        local_relay_sockaddr(local, local_len);
      } else {
        local_udp_sockaddr(local, local_len);
      }
      auto hit = c;
      hit->on_packet(reinterpret_cast<sockaddr*>(&local), local_len, remote, len, data, n, ts);
      dirty.push_back(hit);
      return;
    }
  }
  // A packet for a connection this endpoint does not know, with a connection id of ours:
  // answer with a stateless reset (the tokens derive from the node key, so a restarted
  // endpoint can). Always shorter than the packet that caused it, so two endpoints that
  // both lost their state cannot keep answering each other.
  // At most one every 10 ms, so that forged packets cannot turn this endpoint into a
  // steady source of datagrams towards a third party.
  if (dcidlen != kCidLen || n <= kMinReset || ts - last_reset_ns < 10 * NGTCP2_MILLISECONDS) return;
  last_reset_ns = ts;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, dcid, dcidlen);
  uint8_t token[kTokenLen];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret.data(), reset_secret.size(), &cid) != 0) return;
  const std::size_t size = std::min<std::size_t>(n - 1, 64);
  uint8_t rand[64];
  randombytes_buf(rand, sizeof rand);
  std::vector<uint8_t> frame(RelayLink::kSendHeader + size);
  auto w = ngtcp2_pkt_write_stateless_reset(frame.data() + RelayLink::kSendHeader, size, token, rand,
                                            size - 1 - kTokenLen);
  if (w <= 0) return;
  if (route.link) {
    frame.resize(RelayLink::kSendHeader + static_cast<std::size_t>(w));
    RelayLink::fill_send_header(frame, route.peer);
    route.link->send(std::move(frame));
  } else {
    send_udp(remote, len, frame.data() + RelayLink::kSendHeader, static_cast<std::size_t>(w));
  }
}

void Core::on_relay_batch(const std::shared_ptr<RelayLink>& link, std::vector<relay_client::Datagram> batch,
                          uint64_t received) {
  if (closing) return;
  for (auto& d : batch) {
    sockaddr_storage ss;
    socklen_t len;
    relay_sockaddr(link.get(), d.peer, ss, len);
    Route r;
    r.link = link;
    r.peer = d.peer;
    auto bytes = d.data();
    handle_packet(r, reinterpret_cast<sockaddr*>(&ss), len, bytes.data(), bytes.size(), received);
    link->recycle(std::move(d.bytes));
  }
  flush_dirty();
}

void Core::on_peer_gone(const std::shared_ptr<RelayLink>& link, const EndpointId& dst) {
  std::vector<std::shared_ptr<Conn>> dials, open;
  for (auto& c : conns) {
    if (c->route.link != link || c->route.peer != dst) continue;
    if (!c->server && c->state == Conn::State::Handshake) dials.push_back(c);
    if (c->state == Conn::State::Open) open.push_back(c);
  }
  std::string why = "peer " + dst.to_hex() + " is not connected to relay " + link->url().to_string();
  for (auto& c : dials) c->fail({CloseReason::Kind::Unreachable, 0, why});
  for (auto& c : open) c->on_peer_gone(why);
}

void Core::ask_reflection(const sockaddr_storage& relay) {
  if (relay.ss_family != AF_INET) return;  // the direct socket is IPv4
  reflections.asked(reinterpret_cast<const sockaddr_in&>(relay), now_ns());
  send_udp(reinterpret_cast<const sockaddr*>(&relay), sizeof(sockaddr_in),
           reinterpret_cast<const uint8_t*>(relay_wire::kReflectRequest.data()), relay_wire::kReflectRequest.size());
}

void Core::on_reflection(const sockaddr* from, socklen_t len, std::string_view answer) {
  if (!reflections.answer(from, len, answer, now_ns())) return;
  // Connections that already told their peers their addresses tell them again.
  std::vector<std::shared_ptr<Conn>> list(conns.begin(), conns.end());
  for (auto& conn : list) conn->announce_candidates();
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
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) == 0) {
    for (ifaddrs* i = ifs; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
      sockaddr_in c = *reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      c.sin_port = htons(core->port);
      std::memset(c.sin_zero, 0, sizeof c.sin_zero);
      core->candidates.push_back(c);
    }
    freeifaddrs(ifs);
  }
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
