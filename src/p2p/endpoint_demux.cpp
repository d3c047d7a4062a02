// Packets in, from UDP and relay links alike: each goes to the connection its id names, is
// answered as a stateless reset, or starts an incoming attempt, bounded before anything is
// set up for it.

#include <algorithm>

#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include "p2p/endpoint_internal.h"
#include "core/logging.h"

namespace p2p_internal {

void Core::local_sockaddr(const Route& route, sockaddr_storage& out, socklen_t& len) const {
  if (route.link) {
    local_relay_sockaddr(out, len);
  } else {
    local_udp_sockaddr(out, len);
  }
}

void Core::register_cid(const std::string& key, const std::shared_ptr<Conn>& c) { cids[key] = c; }

void Core::handle_packet(const Route& route, const sockaddr* remote, socklen_t len, const uint8_t* data, std::size_t n,
                         uint64_t received) {
  ngtcp2_version_cid vc;
  if (n == 0 || ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen) != 0) return;
  uint64_t ts = now_ns();
  sockaddr_storage local{};
  socklen_t local_len = 0;
  local_sockaddr(route, local, local_len);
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
  if (route.link) c->relay_url = route.link->url().to_string();
  local_sockaddr(route, c->local_sa, c->local_len);
  if (auto r = c->init_server(hd, remote, len, data, n); !r) {
    logging::warn(kEndpointTarget, "incoming connection failed", {{"error", r.error()}});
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

void Core::check_others_of(const EndpointId& peer, const Conn& fresh) {
  std::vector<std::shared_ptr<Conn>> same;
  for (const auto& c : conns) {
    if (c.get() == &fresh || c->state != Conn::State::Open) continue;
    std::lock_guard lock(c->mu);
    if (c->remote == peer) same.push_back(c);
  }
  for (const auto& c : same) c->check_alive();
}

void Core::flush_dirty() {
  auto list = std::move(dirty);
  dirty.clear();
  for (auto& c : list) c->write();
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
      local_sockaddr(route, local, local_len);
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

}  // namespace p2p_internal
