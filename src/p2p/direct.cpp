// Direct UDP paths beside the relay: candidates exchanged inside the connection, probes
// from both sides at once (opening NAT bindings), the dialer's migration to the first
// address that answers, and its way back to the relay when that address falls silent.

#include <arpa/inet.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "p2p/endpoint_internal.h"
#include "p2p/relay_wire.h"

namespace p2p_internal {

namespace {

constexpr std::string_view kProbeExporter = "EXPORTER-quarn-p2p-probe";

void put_u64(uint8_t* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

uint64_t get_u64(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | in[i];
  return v;
}

void mac(const std::array<uint8_t, 32>& key, const uint8_t* msg, std::size_t n, uint8_t* out16) {
  crypto_generichash(out16, 16, msg, n, key.data(), key.size());
}

bool same_addr(const sockaddr_storage& a, socklen_t alen, const sockaddr* b, socklen_t blen) {
  return alen == blen && std::memcmp(&a, b, blen) == 0;
}


}  // namespace

UdpKind classify_udp(std::span<const uint8_t> d) {
  std::string_view text(reinterpret_cast<const char*>(d.data()), d.size());
  if (text.starts_with(relay_wire::kReflectAnswerPrefix)) return UdpKind::Reflection;
  if (d.size() == kProbeLen && d[0] == kProbeMarker) return UdpKind::Probe;
  if (d.size() > kProbeLen && d[0] == kProbeMarker && d[1] == kProbeBigPing) return UdpKind::Probe;
  return UdpKind::Quic;
}

std::size_t route_room(const sockaddr* to, socklen_t len) {
#ifdef IP_MTU
  if (to->sa_family != AF_INET) return 0;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int mtu = 0;
  socklen_t mlen = sizeof mtu;
  bool ok = ::connect(fd, to, len) == 0 && ::getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &mlen) == 0;
  ::close(fd);
  constexpr int kHeaders = 20 + 8;  // IPv4 and UDP
  return ok && mtu > kHeaders ? static_cast<std::size_t>(mtu - kHeaders) : 0;
#else
  (void)to;
  (void)len;
  return 0;
#endif
}

std::size_t route_payload(const sockaddr* to, socklen_t len) {
  if (to->sa_family != AF_INET) return 0;
  std::size_t room = route_room(to, len);
  if (room == 0) return kUdpPacketSize;
  return room <= kUdpBasePacketSize ? 0 : std::min(room, kBigPacketSize);
}

uint64_t probe_conn_id(std::span<const uint8_t, kProbeLen> p) { return get_u64(p.data() + 2); }

std::optional<std::vector<sockaddr_in>> parse_candidates(std::span<const uint8_t> d) {
  if (d.size() < 2 || d[0] != kDatagramCandidates || d.size() != 2 + 6u * d[1]) return std::nullopt;
  std::vector<sockaddr_in> out(d[1]);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const uint8_t* c = d.data() + 2 + 6 * i;
    out[i].sin_family = AF_INET;
    std::memcpy(&out[i].sin_addr, c, 4);
    out[i].sin_port = htons(static_cast<uint16_t>(c[4] << 8 | c[5]));
  }
  return out;
}

void Conn::start_direct() {
  if (direct_started || !tls || state != State::Open) return;
  direct_started = true;
  std::array<uint8_t, 40> ex{};
  if (gnutls_prf_rfc5705(tls, kProbeExporter.size(), kProbeExporter.data(), 0, nullptr, ex.size(),
                         reinterpret_cast<char*>(ex.data())) < 0) {
    return;
  }
  std::memcpy(probe_key.data(), ex.data(), 32);
  probe_id = get_u64(ex.data() + 32);
  core->probes[probe_id] = weak_from_this();
  announce_candidates();
  probe_tick();
}

void Reflections::asked(const sockaddr_in& relay, uint64_t now) {
  waiting_ = relay;
  asked_ns_ = now;
}

bool Reflections::answer(const sockaddr* from, socklen_t len, std::string_view text, uint64_t now) {
  if (!waiting_ || now - asked_ns_ > kAnswerWaitNs) return false;
  if (from->sa_family != AF_INET || len < static_cast<socklen_t>(sizeof(sockaddr_in))) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(from);
  if (in->sin_addr.s_addr != waiting_->sin_addr.s_addr || in->sin_port != waiting_->sin_port) return false;
  auto reflected = relay_wire::parse_reflect_answer(text);
  if (!reflected) return false;
  std::string ip(reflected->ip);
  sockaddr_in c{};
  c.sin_family = AF_INET;
  if (inet_pton(AF_INET, ip.c_str(), &c.sin_addr) != 1) return false;
  c.sin_port = htons(reflected->port);
  waiting_.reset();
  auto same = [&](const sockaddr_in& a) { return a.sin_addr.s_addr == c.sin_addr.s_addr && a.sin_port == c.sin_port; };
  if (auto it = std::find_if(addrs_.begin(), addrs_.end(), same); it != addrs_.end()) {
    addrs_.erase(it);
    addrs_.push_front(c);
    return false;
  }
  addrs_.push_front(c);
  if (addrs_.size() > kMaxReflected) addrs_.pop_back();
  return true;
}

void Conn::announce_candidates() {
  if (!direct_started || state != State::Open) return;
  std::vector<uint8_t> d{kDatagramCandidates, 0};
  auto same = [](const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
  };
  std::vector<sockaddr_in> list = core->interface_candidates(now_ns());
  for (const auto& r : core->reflections.addresses()) {
    if (std::none_of(list.begin(), list.end(), [&](const sockaddr_in& a) { return same(a, r); })) list.push_back(r);
  }
  for (const auto& c : list) {
    if (d[1] == 32) break;
    const auto* ip = reinterpret_cast<const uint8_t*>(&c.sin_addr);
    d.insert(d.end(), ip, ip + 4);
    d.push_back(static_cast<uint8_t>(ntohs(c.sin_port) >> 8));
    d.push_back(static_cast<uint8_t>(ntohs(c.sin_port)));
    ++d[1];
  }
  out_datagrams.push_back(std::move(d));
  write();
}

void Conn::handle_datagrams() {
  auto list = std::move(in_datagrams);
  in_datagrams.clear();
  bool fresh = false;
  for (const auto& d : list) {
    if (d.size() == 1 && d[0] == kDatagramProbeNow && !server) {
      fresh = true;
      continue;
    }
    auto addrs = parse_candidates(d);
    if (!addrs) continue;
    peer_candidates.clear();
    for (const auto& a : *addrs) {
      sockaddr_storage ss{};
      std::memcpy(&ss, &a, sizeof a);
      peer_candidates.emplace_back(ss, static_cast<socklen_t>(sizeof(sockaddr_in)));
    }
    fresh = true;
  }
  if (fresh) send_probes();
}

void Conn::send_probes() {
  if (!probe_id || state != State::Open) return;
  uint8_t pkt[kProbeLen];
  pkt[0] = kProbeMarker;
  pkt[1] = kProbePing;
  put_u64(pkt + 2, probe_id);
  put_u64(pkt + 10, now_ns());
  mac(probe_key, pkt, 18, pkt + 18);
  std::vector<std::pair<sockaddr_storage, socklen_t>> targets = peer_candidates;
  for (const auto& d : direct) {
    bool listed = false;
    for (const auto& t : targets) listed = listed || same_addr(t.first, t.second, reinterpret_cast<const sockaddr*>(&d.addr), d.len);
    if (!listed) targets.emplace_back(d.addr, d.len);
  }
  for (const auto& [addr, len] : targets) core->send_udp(reinterpret_cast<const sockaddr*>(&addr), len, pkt, sizeof pkt);
}

void Conn::on_probe(std::span<const uint8_t> d, const sockaddr* from, socklen_t len) {
  if (state != State::Open || !probe_id) return;
  const uint8_t* p = d.data();
  uint8_t want[16];
  mac(probe_key, p, 18, want);
  if (sodium_memcmp(want, p + 18, 16) != 0) return;
  uint64_t ts = now_ns();
  last_rx_ns = ts;
  udp_rx_ns = ts;
  if (std::none_of(proven.begin(), proven.end(), [&](const auto& a) { return same_addr(a.first, a.second, from, len); })) {
    sockaddr_storage ss{};
    std::memcpy(&ss, from, len);
    proven.emplace_back(ss, len);
    if (proven.size() > kProvenAddrs) proven.pop_front();
  }
  if (p[1] == kProbePing || p[1] == kProbeBigPing) {
    // A big ping counts only when it arrived whole.
    if (p[1] == kProbeBigPing && get_u64(p + 10) != d.size()) return;
    uint8_t pong[kProbeLen];
    std::memcpy(pong, p, 18);
    pong[1] = p[1] == kProbePing ? kProbePong : kProbeBigPong;
    mac(probe_key, pong, 18, pong + 18);
    core->send_udp(from, len, pong, sizeof pong);
    if (p[1] == kProbePing && !server && current_path_is_relay()) learn_from_ping(from, len);
    return;
  }
  if (p[1] == kProbeBigPong) {
    uint64_t size = get_u64(p + 10);
    if (size > kUdpBasePacketSize && size <= kBigPacketSize) {
      std::memcpy(&sized_addr, from, len);
      sized_len = len;
      sized_payload = static_cast<std::size_t>(size);
    }
    return;
  }
  if (p[1] != kProbePong) return;
  uint64_t sent = get_u64(p + 10);
  DirectPath* path = nullptr;
  for (auto& d : direct) {
    if (same_addr(d.addr, d.len, from, len)) path = &d;
  }
  if (!path) {
    DirectPath d;
    std::memcpy(&d.addr, from, len);
    d.len = len;
    d.id = next_path_id++;
    direct.push_back(d);
    path = &direct.back();
    if (direct.size() > core->cfg.transport.max_paths) direct.erase(direct.begin());
    path = &direct.back();
  }
  path->last_pong_ns = ts;
  if (sent <= ts) path->rtt_ns = ts - sent;
  if (server && current_path_is_relay() && !asked_probe) {
    // Our probe got through first: the dialer's will now too.
    asked_probe = true;
    out_datagrams.push_back({kDatagramProbeNow});
    write();
  }
  if (!server && !migrating && current_path_is_relay()) {
    sockaddr_storage local{};
    socklen_t local_len = 0;
    core->local_udp_sockaddr(local, local_len);
    sockaddr_storage remote{};
    std::memcpy(&remote, from, len);
    ngtcp2_path np{{reinterpret_cast<sockaddr*>(&local), local_len}, {reinterpret_cast<sockaddr*>(&remote), len}, nullptr};
    int rv = ngtcp2_conn_initiate_migration(qc, &np, ts);
    if (rv == 0) {
      migrating = true;
      write();
    }
  }
  update_snapshot(ts);
}

bool Conn::takes_udp_from(const sockaddr* from, socklen_t len) const {
  if (qc) {
    const ngtcp2_path* cur = ngtcp2_conn_get_path(qc);
    if (cur->remote.addrlen == len && std::memcmp(cur->remote.addr, from, len) == 0) return true;
  }
  return std::any_of(proven.begin(), proven.end(), [&](const auto& a) { return same_addr(a.first, a.second, from, len); });
}

// The accepting side's ping came from an address it never announced (a NAT that maps each
// destination apart): answering pongs get through there, and so will the dialer's pings, so
// the dialer probes it at once and migrates on the pong, as it would for a candidate.
void Conn::learn_from_ping(const sockaddr* from, socklen_t len) {
  for (const auto& [addr, alen] : peer_candidates) {
    if (same_addr(addr, alen, from, len)) return;
  }
  if (peer_candidates.size() >= kMaxLearnedCandidates + 32) return;
  sockaddr_storage ss{};
  std::memcpy(&ss, from, len);
  peer_candidates.emplace_back(ss, len);
  send_probes();
}

void Conn::grow_path(uint64_t ts) {
  if (!probe_id || state != State::Open || migrating || current_path_is_relay()) return;
  const ngtcp2_path* cur = ngtcp2_conn_get_path(qc);
  if (sized_len && same_addr(sized_addr, sized_len, cur->remote.addr, cur->remote.addrlen)) return;
  DirectPath* path = nullptr;
  for (auto& d : direct) {
    if (same_addr(d.addr, d.len, cur->remote.addr, cur->remote.addrlen)) path = &d;
  }
  uint64_t interval = static_cast<uint64_t>(core->cfg.transport.path_probe_interval.count()) * 1'000'000;
  if (!path || path->big_tries >= kBigPingTries || (path->big_tries && ts - path->big_sent_ns < interval)) return;
  ++path->big_tries;
  path->big_sent_ns = ts;
  std::size_t size = route_payload(cur->remote.addr, cur->remote.addrlen);
  if (size == 0) {
    path->big_tries = kBigPingTries;
    return;
  }
  std::vector<uint8_t> ping(size, 0);
  ping[0] = kProbeMarker;
  ping[1] = kProbeBigPing;
  put_u64(ping.data() + 2, probe_id);
  put_u64(ping.data() + 10, size);
  mac(probe_key, ping.data(), 18, ping.data() + 18);
  core->send_udp(cur->remote.addr, cur->remote.addrlen, ping.data(), ping.size());
}

void Conn::shrink_path() {
  if (!sized_len || !qc || current_path_is_relay()) return;
  const ngtcp2_path* cur = ngtcp2_conn_get_path(qc);
  if (!same_addr(sized_addr, sized_len, cur->remote.addr, cur->remote.addrlen)) return;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(qc, &st);
  if (st.pto_count < kShrinkAfterPtos) return;
  sized_len = 0;
  sized_payload = 0;
  for (auto& d : direct) {
    if (same_addr(d.addr, d.len, cur->remote.addr, cur->remote.addrlen)) d.big_tries = 0;
  }
}

bool Conn::back_to_relay(uint64_t ts) {
  if (server || migrating || !relay_remote_len || current_path_is_relay()) return false;
  ngtcp2_path np{{reinterpret_cast<sockaddr*>(&relay_local), relay_local_len},
                 {reinterpret_cast<sockaddr*>(&relay_remote), relay_remote_len},
                 nullptr};
  if (ngtcp2_conn_initiate_migration(qc, &np, ts) != 0) return false;
  migrating = true;
  write();
  return true;
}

void Conn::on_path_validated(const ngtcp2_path* path, ngtcp2_path_validation_result res) {
  migrating = false;
  if (!server) return;
  if (res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS && !hold_off_path &&
      on_current_path(path->remote.addr, path->remote.addrlen)) {
    // A getter only: the PTO the second check's limit is computed from, before the rest of
    // the packet moves it.
    hold_pending = true;
    hold_pto = ngtcp2_conn_get_pto(qc);
    return;
  }
  // The second check (or any later one) reported: none that follows runs with discovery on.
  hold_off_path = false;
  hold_pending = false;
  if (res != NGTCP2_PATH_VALIDATION_RESULT_ABORTED) leave_pto = 0;
}

bool Conn::holds_off_path(uint64_t ts) {
  if (!hold_off_path) return false;
  if (ts < hold_until_ns) return true;
  // Past its limit a second check has timed out, but ngtcp2 ends it only when it writes:
  // a write first, and the packet after it.
  write();
  hold_off_path = false;
  leave_pto = 0;
  return false;
}

void Conn::on_peer_gone(const std::string& why) {
  if (state != State::Open) return;
  uint64_t ts = now_ns();
  // The peer is gone once it was silent for peer_gone_silence and every direct path for
  // the silence limit: a direct path that still answers carries the connection.
  auto ns = [](std::chrono::milliseconds d) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  };
  uint64_t due = last_rx_ns + ns(core->cfg.transport.peer_gone_silence);
  for (const auto& d : direct) {
    if (d.last_pong_ns) due = std::max(due, d.last_pong_ns + ns(core->cfg.transport.path_silence_limit));
  }
  if (ts >= due) {
    fail({CloseReason::Kind::Unreachable, 0, why});
    return;
  }
  // A relay between links of a restarting peer says "gone" for a moment: ask again once the
  // silence is long enough. The ack-eliciting datagram draws an answer from a live peer, or
  // another PEER_GONE (on a silent direct path, the dialer's way back to the relay draws it).
  gone_timer.expires_after(std::chrono::nanoseconds(due - ts));
  gone_timer.async_wait([w = weak_from_this()](const std::error_code& ec) {
    auto c = w.lock();  // not held while it waits (Conn::arm_timer)
    if (ec || !c || c->state != State::Open) return;
    c->out_datagrams.push_back({kDatagramProbeNow});
    c->write();
  });
}

void Conn::probe_tick() {
  if (state != State::Open) return;
  uint64_t ts = now_ns();
  uint64_t silence = static_cast<uint64_t>(core->cfg.transport.path_silence_limit.count()) * 1'000'000;
  if (!server && !migrating && !current_path_is_relay() && relay_remote_len) {
    const ngtcp2_path* cur = ngtcp2_conn_get_path(qc);
    uint64_t last = 0;
    for (const auto& d : direct) {
      if (same_addr(d.addr, d.len, cur->remote.addr, cur->remote.addrlen)) last = d.last_pong_ns;
    }
    if (last && ts - last > silence) {
      // The direct path fell silent: back to the relay. ngtcp2 moves only once the relay
      // path is validated, so the silent path stays current, and listed with its last
      // answer, until then (a tick after the move drops it). A peer that is gone for good
      // never validates the relay path, and its relay answers the challenge with PEER_GONE.
      back_to_relay(ts);
    }
  }
  if (server && !current_path_is_relay()) asked_probe = false;
  std::erase_if(direct, [&](const DirectPath& d) {
    bool current = !current_path_is_relay() &&
                   same_addr(d.addr, d.len, ngtcp2_conn_get_path(qc)->remote.addr, ngtcp2_conn_get_path(qc)->remote.addrlen);
    return !current && d.last_pong_ns && ts - d.last_pong_ns > silence;
  });
  send_probes();
  update_snapshot(ts);
  // The next tick, or sooner the moment the current direct path's silence reaches the
  // limit: the fall back to the relay then comes at that moment, not up to a probe
  // interval later.
  auto next = std::chrono::duration_cast<std::chrono::nanoseconds>(core->cfg.transport.path_probe_interval);
  if (!server && !current_path_is_relay()) {
    const ngtcp2_path* cur = ngtcp2_conn_get_path(qc);
    for (const auto& d : direct) {
      if (!d.last_pong_ns || !same_addr(d.addr, d.len, cur->remote.addr, cur->remote.addrlen)) continue;
      uint64_t due = d.last_pong_ns + silence + 1'000'000;
      if (due > ts) next = std::min(next, std::chrono::nanoseconds(due - ts));
    }
  }
  probe_timer.expires_after(next);
  probe_timer.async_wait([w = weak_from_this()](const std::error_code& ec) {
    auto c = w.lock();  // not held while it waits (Conn::arm_timer)
    if (!ec && c) c->probe_tick();
  });
}

}  // namespace p2p_internal
