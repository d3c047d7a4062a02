// The send side of a QUIC connection: the write loop over streams and datagrams, packet
// routing (relay link or UDP, gathered into GSO batches), the path snapshot and the timer.
// Runs on the endpoint's strand only.

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "p2p/endpoint_internal.h"

namespace p2p_internal {

namespace {

void wake_writers(const std::vector<std::function<void()>>& wakers) {
  for (auto& w : wakers) w();
}

// Whether the peer has stopped the stream's send side: ngtcp2 0.12 tells that only to a
// write on the stream. A length no stream can take makes the write fail right after that
// check, before it touches anything.
bool send_shut(ngtcp2_conn* qc, int64_t id, uint64_t ts) {
  uint8_t none = 0;
  ngtcp2_vec too_long{&none, static_cast<std::size_t>(NGTCP2_MAX_VARINT) + 1};
  auto rv = ngtcp2_conn_writev_stream(qc, nullptr, nullptr, nullptr, 0, nullptr, NGTCP2_WRITE_STREAM_FLAG_NONE, id,
                                      &too_long, 1, ts);
  return rv == NGTCP2_ERR_STREAM_SHUT_WR;
}

}  // namespace

void Conn::check_stalled() {
  stalled_checked_ns = last_rx_ns;
  const uint64_t ts = now_ns();
  std::erase_if(stalled, [&](const std::shared_ptr<StreamState>& s) {
    std::vector<std::function<void()>> w;
    {
      std::lock_guard lock(s->mu);
      // A write or an acknowledgement since, or an end: nothing to watch any more.
      const bool done = s->closed || s->send_error || s->fin_requested || s->send_pending() || s->send_room() >= kSendLowWater;
      if (!done && !send_shut(qc, s->id, ts)) return false;
      if (!done) {
        s->send_error = quic_stream::kStoppedByPeer;
        w = s->take_wakers();
      }
    }
    s->in_stalled = false;
    wake_writers(w);
    return true;
  });
}

bool Conn::batch_takes(const sockaddr* to, socklen_t len, std::size_t n) const {
  if (batch.bytes == 0) return true;
  bool same_to = batch.len == len && std::memcmp(&batch.to, to, len) == 0;
  // Packets of equal size to one address; a shorter one ends the train.
  return same_to && !batch.closed && n <= batch.seg && batch.bytes + n <= kGsoBytes && batch.count < kGsoSegments;
}

void Conn::batch_commit(const sockaddr* to, socklen_t len, std::size_t n) {
  if (batch.bytes == 0) {
    std::memcpy(&batch.to, to, len);
    batch.len = len;
    batch.seg = n;
  }
  if (n < batch.seg) batch.closed = true;
  batch.bytes += n;
  ++batch.count;
}

void Conn::queue_udp(const uint8_t* pkt, std::size_t n, const sockaddr* to, socklen_t len) {
  if (!batch.buf) batch.buf = std::make_unique_for_overwrite<uint8_t[]>(kGsoBytes);
  if (!batch_takes(to, len, n)) flush_udp_batch();
  std::memcpy(batch.buf.get() + batch.bytes, pkt, n);
  batch_commit(to, len, n);
  if (!in_write) flush_udp_batch();
}

void Conn::send_packet(std::vector<uint8_t> frame, std::size_t off, std::size_t n, const ngtcp2_path* path) {
  if (!path && qc) path = ngtcp2_conn_get_path(qc);
  if (hold_sorting && path) note_sent(*path, n);
  if (path && !Core::is_relay_addr(path->remote.addr)) {
    if (mirror) mirror_to_relay(frame.data() + off, n);
    queue_udp(frame.data() + off, n, path->remote.addr, path->remote.addrlen);
  } else if (route.link) {
    frame.resize(off + n);
    RelayLink::fill_send_header(frame, route.peer);
    if (in_write) {
      relay_out.push_back(std::move(frame));
    } else {
      route.link->send(std::move(frame));
    }
  } else {
    core->send_udp(reinterpret_cast<const sockaddr*>(&route.direct), route.direct_len, frame.data() + off, n);
  }
}

void Conn::mirror_to_relay(const uint8_t* pkt, std::size_t n) {
  if (!route.link) return;
  std::vector<uint8_t> f(RelayLink::kSendHeader + n);
  std::memcpy(f.data() + RelayLink::kSendHeader, pkt, n);
  RelayLink::fill_send_header(f, route.peer);
  if (in_write) {
    relay_out.push_back(std::move(f));
  } else {
    route.link->send(std::move(f));
  }
}

void Conn::flush_relay_out() {
  if (relay_out.empty()) return;
  if (route.link) {
    route.link->send_all(relay_out);
  } else {
    relay_out.clear();
  }
}

void Conn::flush_udp_batch() {
  if (batch.bytes == 0) return;
  const auto* to = reinterpret_cast<const sockaddr*>(&batch.to);
  if (!core->send_udp_batch(to, batch.len, batch.buf.get(), batch.bytes, batch.seg)) {
    // Lost; QUIC sends their frames again, in packets the route takes: its MTU now where
    // that lies above the base (the host's own link or a router on the way is narrower than
    // the size a big ping found, and the kernel refuses every train of that size), else the
    // base size.
    const std::size_t room = route_room(to, batch.len);
    if (room > kUdpBasePacketSize && room < batch.seg) {
      std::memcpy(&sized_addr, &batch.to, batch.len);
      sized_len = batch.len;
      sized_payload = room;
    } else {
      sized_len = 0;
      sized_payload = 0;
    }
  }
  batch.bytes = 0;
  batch.count = 0;
  batch.closed = false;
}

std::size_t Conn::udp_payload() const {
  if (!sized_len || migrating || !qc) return kUdpBasePacketSize;
  const ngtcp2_path* cur = ngtcp2_conn_get_path(qc);
  return cur->remote.addrlen == sized_len && std::memcmp(cur->remote.addr, &sized_addr, sized_len) == 0 ? sized_payload
                                                                                                        : kUdpBasePacketSize;
}

void Conn::note_sent(const ngtcp2_path& path, std::size_t n) {
  // A check's challenge is padded to exactly 1200 bytes.
  if (!on_current_path(path.remote.addr, path.remote.addrlen)) {
    hold_sent_off = true;
  } else if (n == kHandshakePacketSize) {
    hold_sent_check = true;
  }
}

bool Conn::current_path_is_relay() const {
  return qc && Core::is_relay_addr(ngtcp2_conn_get_path(qc)->remote.addr);
}

bool Conn::on_current_path(const sockaddr* remote, socklen_t len) const {
  if (!qc) return true;
  const ngtcp2_path* cur = ngtcp2_conn_get_path(qc);
  return cur->remote.addrlen == len && std::memcmp(cur->remote.addr, remote, len) == 0;
}

void Conn::write() {
  for (auto& s : touched) {
    s->in_touched = false;
    std::vector<std::function<void()>> w;
    {
      std::lock_guard lock(s->mu);
      w = s->take_wakers();
    }
    wake_writers(w);
  }
  touched.clear();
  if (!qc || (state != State::Handshake && state != State::Open)) return;
  if (!stalled.empty() && last_rx_ns != stalled_checked_ns) check_stalled();
  if (send_scan.exchange(false)) {
    for (auto& [id, s] : streams) {
      if (s->in_sendq) continue;
      std::lock_guard lock(s->mu);
      if (s->send_pending()) {
        s->in_sendq = true;
        sendq.push_back(s);
      }
    }
  }
  uint64_t ts = now_ns();
  // Large packets only where the relay carries them, and never while probing a UDP path.
  // Until the handshake completes, relay packets stay at the minimum size that Initials
  // must be padded to: larger ones would only carry padding.
  const bool to_udp = !current_path_is_relay() || migrating;
  // See kMirrorAfterPtos.
  mirror = false;
  if (server && route.link && hs_completed && !current_path_is_relay()) {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(qc, &st);
    mirror = st.pto_count >= kMirrorAfterPtos &&
             ts - path_changed_ns >= std::max(kMirrorHoldNs, kMirrorHoldPtos * ngtcp2_conn_get_pto(qc));
  }
  std::size_t payload = to_udp ? udp_payload() : hs_completed ? kRelayPacketSize : kHandshakePacketSize;
  sockaddr_storage out_local{}, out_remote{};
  ngtcp2_path out_path{{reinterpret_cast<sockaddr*>(&out_local), sizeof out_local},
                       {reinterpret_cast<sockaddr*>(&out_remote), sizeof out_remote},
                       nullptr};
  while (!out_datagrams.empty() && hs_completed) {
    std::vector<uint8_t> pkt(RelayLink::kSendHeader + payload);
    ngtcp2_vec v{out_datagrams.front().data(), out_datagrams.front().size()};
    int accepted = 0;
    ngtcp2_pkt_info pi{};
    out_path.local.addrlen = sizeof out_local;
    out_path.remote.addrlen = sizeof out_remote;
    auto n = ngtcp2_conn_writev_datagram(qc, &out_path, &pi, pkt.data() + RelayLink::kSendHeader, payload, &accepted,
                                         NGTCP2_DATAGRAM_FLAG_NONE, 0, &v, 1, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      out_datagrams.pop_front();  // too large or not allowed: candidates are best effort
      continue;
    }
    if (accepted) out_datagrams.pop_front();
    if (n == 0) break;
    send_packet(std::move(pkt), RelayLink::kSendHeader, static_cast<std::size_t>(n), &out_path);
  }
  std::size_t max_pkts = 64;
  if (hs_completed) {
    // A pass to a UDP path takes two send quanta (up to 128 KiB): pacing spaces the next
    // pass by what this one sent, so the rate holds with fewer, larger GSO sends and half
    // the pacing wake-ups.
    const std::size_t quantum = ngtcp2_conn_get_send_quantum(qc) * (to_udp ? 2 : 1);
    max_pkts = std::clamp<std::size_t>(quantum / payload, 1, 128);
  }
  std::vector<std::shared_ptr<StreamState>> blocked;
  std::size_t pkts = 0;
  bool paced = false;  // a packet that pacing should space out went in this pass
  in_write = true;
  struct Flush {
    Conn* c;
    ~Flush() {
      c->in_write = false;
      c->mirror = false;
      c->flush_udp_batch();
      c->flush_relay_out();
    }
  } flush{this};
  // Packets for a UDP path are written straight into the GSO train; relay packets into a
  // scratch buffer, then into a frame of their size, which the relay link takes over.
  if (to_udp && !batch.buf) batch.buf = std::make_unique_for_overwrite<uint8_t[]>(kGsoBytes);
  for (;;) {
    uint8_t* dst;
    if (to_udp) {
      if (batch.bytes + payload > kGsoBytes) flush_udp_batch();
      dst = batch.buf.get() + batch.bytes;
    } else {
      if (!relay_scratch) relay_scratch = std::make_unique_for_overwrite<uint8_t[]>(kRelayPacketSize);
      dst = relay_scratch.get();
    }
    std::shared_ptr<StreamState> s;
    ngtcp2_vec vec[16];
    std::size_t vcnt = 0;
    uint64_t vbytes = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t sid = -1;
    while (!sendq.empty()) {
      s = sendq.front();
      std::lock_guard lock(s->mu);
      if (!s->send_pending() || s->closed) {
        sendq.pop_front();
        s->in_sendq = false;
        // Its writer may wait now for room that only acknowledgements give (any writer
        // asks for kSendLowWater at most).
        if (!s->in_stalled && !s->closed && !s->send_error && !s->fin_requested && s->send_room() < kSendLowWater) {
          s->in_stalled = true;
          stalled.push_back(s);
        }
        s = nullptr;
        continue;
      }
      uint64_t off = s->sq_base;
      for (auto& chunk : s->sq) {
        if (vcnt == 16 || off >= s->written) break;
        uint64_t end = off + chunk.size();
        if (end > s->sent && vcnt < 16) {
          uint64_t from = std::max(off, s->sent);
          uint64_t upto = std::min<uint64_t>(end, s->written);
          if (upto > from) {
            vec[vcnt].base = chunk.data() + (from - off);
            vec[vcnt].len = upto - from;
            vbytes += vec[vcnt].len;
            ++vcnt;
          }
        }
        off = end;
      }
      if (s->fin_requested && s->sent + vbytes == s->written) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      sid = s->id;
      break;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    out_path.local.addrlen = sizeof out_local;
    out_path.remote.addrlen = sizeof out_remote;
    auto nwrite = ngtcp2_conn_writev_stream(qc, &out_path, &pi, dst, payload, &ndatalen, flags, sid, vcnt ? vec : nullptr,
                                            vcnt, ts);
    auto consume = [&](ngtcp2_ssize n) {
      if (!s || n < 0) return;
      std::function<void()> drained;
      {
        std::lock_guard lock(s->mu);
        s->sent += static_cast<uint64_t>(n);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<uint64_t>(n) == vbytes) s->fin_sent = true;
        drained = s->take_drained();
        // Rotate for fairness between streams.
        if (s->send_pending() && sendq.size() > 1) {
          sendq.pop_front();
          sendq.push_back(s);
        }
      }
      if (drained) drained();
    };
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
          nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (s) {
          sendq.pop_front();
          if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            blocked.push_back(s);
          } else {
            // The write side is shut without a local reset: the peer sent STOP_SENDING
            // (ngtcp2 0.12 answers it with RESET_STREAM itself and reports no code).
            s->in_sendq = false;
            std::vector<std::function<void()>> w;
            {
              std::lock_guard lock(s->mu);
              if (!s->send_error) s->send_error = quic_stream::kStoppedByPeer;
              w = s->take_wakers();
            }
            wake_writers(w);
          }
        }
        continue;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        consume(ndatalen);
        continue;
      }
      handle_error(static_cast<int>(nwrite));
      return;
    }
    consume(ndatalen);
    if (nwrite == 0) break;
    auto n = static_cast<std::size_t>(nwrite);
    if (ndatalen > 0 || n >= kHandshakePacketSize) paced = true;
    if (hold_sorting) note_sent(out_path, n);
    if (!to_udp || Core::is_relay_addr(out_path.remote.addr)) {
      // The relay link takes a frame of the packet's own size (ACKs are small).
      std::vector<uint8_t> f;
      f.reserve(RelayLink::kSendHeader + n);
      f.resize(RelayLink::kSendHeader);
      f.insert(f.end(), dst, dst + n);
      send_packet(std::move(f), RelayLink::kSendHeader, n, &out_path);
    } else {
      if (mirror) mirror_to_relay(dst, n);
      if (batch_takes(out_path.remote.addr, out_path.remote.addrlen, n)) {
        batch_commit(out_path.remote.addr, out_path.remote.addrlen, n);
      } else {
        // It starts a new train: send the one before it, then move it to the front.
        flush_udp_batch();
        std::memmove(batch.buf.get(), dst, n);
        batch_commit(out_path.remote.addr, out_path.remote.addrlen, n);
      }
    }
    if (++pkts >= max_pkts) break;
  }
  for (auto& b : blocked) sendq.push_back(b);
  // Only data moves the pacing clock: after a pass of acknowledgements alone, the next
  // transmission time would lie microseconds ahead and cost a timer wake-up for nothing.
  if (hs_completed && paced) ngtcp2_conn_update_pkt_tx_time(qc, ts);
  if (ts - snap_ns > 200 * NGTCP2_MILLISECONDS) update_snapshot(ts);
  arm_timer();
}

namespace {
void fill_addr(connection::PathInfo& p, const sockaddr* a) {
  char host[INET6_ADDRSTRLEN] = {};
  if (a->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(a);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    p.port = ntohs(in->sin_port);
  } else {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    p.port = ntohs(in6->sin6_port);
  }
  p.ip = host;
}
}  // namespace

void Conn::update_snapshot(uint64_t ts) {
  snap_ns = ts;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(qc, &st);
  std::optional<std::chrono::microseconds> srtt;
  if (st.smoothed_rtt > 0) srtt = std::chrono::microseconds(st.smoothed_rtt / 1000);
  const ngtcp2_path* cur = ngtcp2_conn_get_path(qc);
  bool on_relay = Core::is_relay_addr(cur->remote.addr);
  PathSnapshot next;
  if (route.link) {
    connection::PathInfo p;
    p.id = 0;
    p.kind = connection::PathInfo::Kind::Relay;
    p.relay_url = relay_url;
    if (on_relay) p.rtt = srtt;
    next.paths.push_back(p);
    if (on_relay) next.selected = 0;
  }
  bool cur_listed = false;
  for (const auto& d : direct) {
    connection::PathInfo p;
    p.id = d.id;
    p.kind = connection::PathInfo::Kind::Direct;
    fill_addr(p, reinterpret_cast<const sockaddr*>(&d.addr));
    if (d.rtt_ns) p.rtt = std::chrono::microseconds(d.rtt_ns / 1000);
    bool is_cur = !on_relay && cur->remote.addrlen == d.len && std::memcmp(cur->remote.addr, &d.addr, d.len) == 0;
    if (is_cur) {
      cur_listed = true;
      next.selected = d.id;
      if (srtt) p.rtt = srtt;
    }
    next.paths.push_back(p);
  }
  if (!on_relay && !cur_listed) {
    // The peer moved us onto an address our own probes have not reached (yet).
    DirectPath d;
    std::memcpy(&d.addr, cur->remote.addr, cur->remote.addrlen);
    d.len = cur->remote.addrlen;
    d.id = next_path_id++;
    d.last_pong_ns = ts;
    direct.push_back(d);
    connection::PathInfo p;
    p.id = d.id;
    p.kind = connection::PathInfo::Kind::Direct;
    fill_addr(p, cur->remote.addr);
    p.rtt = srtt;
    next.paths.push_back(p);
    next.selected = d.id;
  }
  grow_path(ts);
  std::lock_guard lock(mu);
  snap = std::move(next);
}

void Conn::arm_timer() {
  if (state == State::Retired) return;
  uint64_t expiry = (state == State::Closing || state == State::Draining) ? retire_at_ns : ngtcp2_conn_get_expiry(qc);
  if (expiry == UINT64_MAX) return;
  if (armed != UINT64_MAX && armed <= expiry) return;  // the earlier wake-up re-arms
  armed = expiry;
  uint64_t now = now_ns();
  auto delay = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
  timer.expires_after(delay);
  // A cancelled wait still runs its handler, whenever the strand gets to it: one that held
  // the connection would keep a retired one (its QUIC and TLS state) alive until then, and a
  // strand behind a flood of Initials would hold thousands.
  timer.async_wait([w = weak_from_this()](const std::error_code& ec) {
    auto c = w.lock();
    if (ec || !c) return;
    c->armed = UINT64_MAX;
    c->on_timer();
  });
}

void Conn::on_timer() {
  uint64_t ts = now_ns();
  if (state == State::Closing || state == State::Draining) {
    if (ts >= retire_at_ns) {
      retire();
    } else {
      arm_timer();
    }
    return;
  }
  if (state == State::Retired) return;
  int rv = ngtcp2_conn_handle_expiry(qc, ts);
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    fail({CloseReason::Kind::TimedOut, 0, "idle timeout"});
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    fail({CloseReason::Kind::TimedOut, 0, "handshake timeout"});
    return;
  }
  if (rv != 0) {
    handle_error(rv);
    return;
  }
  shrink_path();  // a probe timeout is counted only here
  write();
}

}  // namespace p2p_internal
