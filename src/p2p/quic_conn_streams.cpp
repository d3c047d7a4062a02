// A QUIC connection's streams: what ngtcp2 reports of them (data in, opened, acknowledged,
// closed, reset), local streams opened as the peer allows, and receive credit going back.
// Runs on the endpoint's strand only, but for queue_credit.

#include <algorithm>
#include <cstring>

#include <asio/post.hpp>

#include "p2p/quic_conn_internal.h"

namespace p2p_internal {

int cb_recv_stream_data(ngtcp2_conn* qc, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                        void* ud, void*) {
  Conn* c = self(ud);
  auto s = c->stream(id);
  if (!s) return 0;
  std::vector<std::function<void()>> w;
  bool discard = false;
  bool owed = false;
  {
    std::lock_guard lock(s->mu);
    if (s->recv_stopped) {
      discard = true;
    } else if (len > 0) {
      s->rq_bytes += len;
      c->rx_window_used.fetch_add(len, std::memory_order_relaxed);
      // A waiting reader's buffer takes what it has room for, while nothing older waits in rq.
      if (s->rq.empty() && s->direct_n < s->direct.size()) {
        std::size_t k = std::min(len, s->direct.size() - s->direct_n);
        std::memcpy(s->direct.data() + s->direct_n, data, k);
        s->direct_n += k;
        data += k;
        len -= k;
      }
      if (len > 0) {
        // Append to the last chunk while it has room: one allocation per many packets.
        if (s->rq.empty() || s->rq.back().capacity() - s->rq.back().size() < len) {
          if (len <= kChunkCapacity) {
            s->rq.push_back(s->pool.take());
          } else {
            s->rq.emplace_back();
            s->rq.back().reserve(len);
          }
        }
        s->rq.back().insert(s->rq.back().end(), data, data + len);
      }
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
      s->fin_received = true;
      // The reader took every byte before the FIN came: what it has not reported yet goes
      // back now, as no read will report it.
      owed = s->rq_bytes == 0 && s->unreported > 0;
    }
  }
  // The reader is woken once per receive batch (in write()), not once per packet.
  if (!s->in_touched) {
    s->in_touched = true;
    c->touched.push_back(s);
  }
  if (discard && len > 0) {
    // Nobody will read these bytes: give the credit back at once.
    ngtcp2_conn_extend_max_stream_offset(qc, id, len);
    ngtcp2_conn_extend_max_offset(qc, len);
  }
  if (owed) c->queue_credit(s);
  wake(w);
  return 0;
}

int cb_stream_open(ngtcp2_conn*, int64_t id, void* ud) {
  Conn* c = self(ud);
  if (id & 0x2) return 0;  // unidirectional: none allowed
  auto s = std::make_shared<StreamState>(id, c->core->pool, c->send_budget);
  c->streams.emplace(id, s);
  std::function<void(std::expected<BiStream, std::string>)> waiter;
  {
    std::lock_guard lock(c->mu);
    if (!c->accept_waiters.empty()) {
      waiter = std::move(c->accept_waiters.front());
      c->accept_waiters.pop_front();
    } else {
      c->incoming.push_back(s);
    }
    c->cv.notify_all();
  }
  if (waiter) {
    auto h = c->get_handle();
    c->accepted.push_back([waiter = std::move(waiter), s, h] { waiter(BiStream{SendStream(s, h), RecvStream(s, h)}); });
  }
  return 0;
}

int cb_acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
  Conn* c = self(ud);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  auto& s = it->second;
  std::vector<std::function<void()>> w;
  uint64_t freed = 0;
  {
    std::lock_guard lock(s->mu);
    freed = s->ack_to(offset + len);
    // Pop chunks wholly acknowledged, but keep the last one the writer may still append to
    // unless everything in it is acknowledged.
    while (!s->sq.empty() && s->sq_base + s->sq.front().size() <= s->acked &&
           (s->sq.size() > 1 || s->sq_base + s->sq.front().size() == s->written)) {
      s->sq_base += s->sq.front().size();
      s->pool.give(std::move(s->sq.front()));
      s->sq.pop_front();
    }
    // Wake a blocked writer only once a useful amount of room is free.
    if (s->written - s->acked + s->send_need <= kSendBufferLimit || s->acked == s->written) w = s->take_wakers();
  }
  wake(w);
  s->budget->give(freed);
  return 0;
}

int cb_stream_close(ngtcp2_conn* qc, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
  Conn* c = self(ud);
  auto it = c->streams.find(id);
  if (it != c->streams.end()) {
    auto s = it->second;
    std::vector<std::function<void()>> w;
    bool owed = false;
    uint64_t freed = 0;
    {
      std::lock_guard lock(s->mu);
      s->closed = true;
      if (!s->fin_received && !s->recv_error) {
        s->recv_error = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                            ? "stream reset by peer: error " + std::to_string(code)
                            : std::string(quic_stream::kClosedStream);
      }
      // A send side closed before its end was acknowledged was reset (by the peer's
      // STOP_SENDING, even with nothing pending): later writes could never leave.
      if (!s->send_error && !(s->fin_sent && s->acked == s->written)) s->send_error = quic_stream::kClosedStream;
      owed = s->rq_bytes == 0 && s->unreported > 0;
      w = s->take_wakers();
      freed = s->return_budget();
    }
    if (owed) c->queue_credit(s);
    wake(w);
    s->budget->give(freed);
    c->streams.erase(it);
  }
  if (!ngtcp2_conn_is_local_stream(qc, id) && !(id & 0x2)) ngtcp2_conn_extend_max_streams_bidi(qc, 1);
  return 0;
}

int cb_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  Conn* c = self(ud);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  auto& s = it->second;
  std::vector<std::function<void()>> w;
  bool owed = false;
  {
    std::lock_guard lock(s->mu);
    if (!s->recv_error && !s->fin_received) s->recv_error = "stream reset by peer: error " + std::to_string(code);
    owed = s->rq_bytes == 0 && s->unreported > 0;
    w = s->take_wakers();
  }
  if (owed) c->queue_credit(s);
  wake(w);
  return 0;
}

std::shared_ptr<StreamState> Conn::stream(int64_t id) {
  auto it = streams.find(id);
  return it == streams.end() ? nullptr : it->second;
}

void Conn::process_opens(std::vector<std::function<void()>>* opened) {
  while (!pending_opens.empty() && (state == State::Open)) {
    int64_t id;
    int rv = ngtcp2_conn_open_bidi_stream(qc, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;
    auto open = std::move(pending_opens.front());
    pending_opens.pop_front();
    if (rv != 0) {
      post([handler = std::move(open.handler), rv] {
        handler(std::unexpected(std::string("open stream: ") + ngtcp2_strerror(rv)));
      });
      continue;
    }
    auto s = std::make_shared<StreamState>(id, core->pool, send_budget);
    streams.emplace(id, s);
    if (!open.first.empty()) {
      // The first bytes leave with the next write on this strand, not a trip later.
      std::lock_guard lock(s->mu);
      preload(*s, open.first);
      send_scan = true;
    }
    auto h = get_handle();
    if (open.on_strand && opened) {
      opened->push_back([handler = std::move(open.handler), s, h] { handler(BiStream{SendStream(s, h), RecvStream(s, h)}); });
      continue;
    }
    if (open.on_strand) {
      open.handler(BiStream{SendStream(s, h), RecvStream(s, h)});
      continue;
    }
    post([handler = std::move(open.handler), s, h] { handler(BiStream{SendStream(s, h), RecvStream(s, h)}); });
  }
}

void Conn::open_bi(PendingOpen open) {
  {
    std::lock_guard lock(mu);
    if (close_reason) {
      post([handler = std::move(open.handler), t = close_reason->text()] { handler(std::unexpected(t)); });
      return;
    }
  }
  pending_opens.push_back(std::move(open));
  // The opener is woken once the stream's first packet has left: its wake-up and what it
  // does next then never hold that packet back.
  std::vector<std::function<void()>> opened;
  process_opens(&opened);
  write();
  for (auto& handler : opened) handler();
}

void Conn::stop_recv(int64_t id, uint64_t code, uint64_t owed, bool shutdown) {
  if (!qc || (state != State::Open && state != State::Handshake)) return;
  if (owed) {
    // The stream may be gone from ngtcp2 already (both sides done): its share of the
    // connection window is owed all the same.
    ngtcp2_conn_extend_max_stream_offset(qc, id, owed);
    return_credit(owed);
  }
  if (shutdown) ngtcp2_conn_shutdown_stream_read(qc, id, code);
  write();
}

void Conn::return_credit(uint64_t n) {
  ngtcp2_conn_extend_max_offset(qc, n);
  rx_window_used.fetch_sub(n, std::memory_order_relaxed);
}

void Conn::reset_send(int64_t id, uint64_t code) {
  if (!qc || (state != State::Open && state != State::Handshake)) return;
  ngtcp2_conn_shutdown_stream_write(qc, id, code);
  write();
}

void Conn::queue_credit(const std::shared_ptr<StreamState>& s) {
  bool first;
  {
    std::lock_guard lock(mu);
    credit.push_back(s);
    first = credit.size() == 1;
  }
  if (first) asio::post(core->strand, [c = shared_from_this()] { c->report_credit(); });
}

void Conn::report_credit() {
  std::vector<std::shared_ptr<StreamState>> list;
  {
    std::lock_guard lock(mu);
    list.swap(credit);
  }
  if (!qc || (state != State::Open && state != State::Handshake)) return;
  const auto& t = core->cfg.transport;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(qc, &st);
  uint64_t ts = now_ns();
  for (auto& s : list) {
    if (!s->tuner) s->tuner.emplace(t.stream_receive_window, std::max(t.stream_receive_window, t.stream_receive_window_max));
    uint64_t before = s->tuner->window();
    uint64_t n;
    {
      std::lock_guard lock(s->mu);
      n = s->unreported;
      s->unreported = 0;
    }
    if (n == 0) continue;
    uint64_t credit = s->tuner->on_consumed(n, ts, st.smoothed_rtt);
    if (s->tuner->window() != before) {
      std::lock_guard lock(s->mu);
      s->credit_step = std::min<uint64_t>(s->tuner->window() / 8, 1024 * 1024);
    }
    ngtcp2_conn_extend_max_stream_offset(qc, s->id, credit);
    // The connection window stays fixed: it bounds what the peer can make this node buffer.
    return_credit(n);
  }
  write();
}

}  // namespace p2p_internal
