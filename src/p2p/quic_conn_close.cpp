// The end of one QUIC connection: ngtcp2's errors, close packets, the reason reported to
// waiters, streams and dialers, and the connection's retirement from the endpoint. Runs on
// the endpoint's strand only.

#include <gnutls/gnutls.h>

#include <algorithm>
#include <thread>

#include "p2p/quic_conn_internal.h"

namespace p2p_internal {

namespace {

// Turns the close the peer sent into the reason reported here. An application close keeps its code
// and text as ClosedByPeer; every other type becomes a TransportError, with a text made up when
// the peer gave none.
CloseReason peer_close(const ngtcp2_connection_close_error& e) {
  std::string reason(reinterpret_cast<const char*>(e.reason), e.reasonlen);
  if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    return {CloseReason::Kind::ClosedByPeer, e.error_code, reason};
  }
  // QUIC carries a TLS alert as 0x100 plus the alert number: code 0x12a gives alert 42.
  if (reason.empty() && e.error_code >= 0x100 && e.error_code < 0x200) {
    auto alert = static_cast<gnutls_alert_description_t>(e.error_code - 0x100);
    const char* name = gnutls_alert_get_name(alert);
    reason = "peer sent TLS alert " + std::to_string(e.error_code - 0x100) + (name ? std::string(" (") + name + ")" : "");
  }
  if (reason.empty()) reason = "closed by peer";
  return {CloseReason::Kind::TransportError, e.error_code, reason};
}

}  // namespace

void Conn::handle_error(int rv) {
  switch (rv) {
    // The peer has ended the connection, so no close is sent back. Waiters learn the reason now,
    // while the object stays registered for three PTOs and on_packet ignores what still arrives.
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error e;
      ngtcp2_conn_get_connection_close_error(qc, &e);
      state = State::Draining;
      retire_at_ns = now_ns() + 3 * ngtcp2_conn_get_pto(qc);
      // A stateless reset carries no close frame, so peer_close would have nothing to read; the
      // flag was set by cb_recv_stateless_reset.
      finish(stateless_reset ? CloseReason{CloseReason::Kind::TransportError, 0, "stateless reset"} : peer_close(e));
      arm_timer();
      return;
    }
    case NGTCP2_ERR_CLOSING:
      return;
    case NGTCP2_ERR_DROP_CONN:
      fail({CloseReason::Kind::TransportError, 0, "connection dropped"});
      return;
    case NGTCP2_ERR_CRYPTO: {
      uint8_t alert = ngtcp2_conn_get_tls_alert(qc);
      ngtcp2_connection_close_error e;
      ngtcp2_connection_close_error_default(&e);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, alert, nullptr, 0);
      const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
      // This text stays on this side: the packet carries only the alert's code, with an empty
      // reason.
      std::string text = "TLS alert " + std::to_string(alert) + (name ? std::string(" (") + name + ")" : "");
      // Alert 42 is TLS's bad_certificate. on_peer_key stores the key in remote before comparing
      // it, so a mismatch can still be told from other certificate failures.
      if (!server && expected && alert == 42) {
        std::lock_guard lock(mu);
        if (remote && *remote != *expected) text = "peer key mismatch: " + text;
      }
      CloseReason why{CloseReason::Kind::TransportError, e.error_code, text};
      // Send the transport close (no application reason) and end.
      send_close(e, why);
      return;
    }
    default: {
      ngtcp2_connection_close_error e;
      ngtcp2_connection_close_error_default(&e);
      ngtcp2_connection_close_error_set_transport_error_liberr(&e, rv, nullptr, 0);
      CloseReason why{CloseReason::Kind::TransportError, e.error_code, ngtcp2_strerror(rv)};
      send_close(e, why);
      return;
    }
  }
}

// Gives back this connection's place among its source's handshakes. Called both on accept and from
// retire; the emptied hs_source makes the second call do nothing, so the count drops once.
void Conn::leave_handshake_budget() {
  if (hs_source.empty()) return;
  auto it = core->handshakes.find(hs_source);
  if (it != core->handshakes.end() && --it->second == 0) core->handshakes.erase(it);
  core->pending.erase(hs_seq);
  hs_source.clear();
}

// The code and reason go to the peer, why to the waiters here. Once closing has begun a further
// call does nothing, so the first close stands.
void Conn::close_app(uint64_t code, const std::string& reason, CloseReason why) {
  if (state != State::Handshake && state != State::Open) return;
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_default(&e);
  ngtcp2_connection_close_error_set_application_error(&e, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                      reason.size());
  send_close(e, why);
}

void Conn::send_close(const ngtcp2_connection_close_error& e, const CloseReason& why) {
  std::vector<uint8_t> buf(RelayLink::kSendHeader + kUdpPacketSize);
  ngtcp2_pkt_info pi{};
  uint64_t ts = now_ns();
  auto n = ngtcp2_conn_write_connection_close(qc, nullptr, &pi, buf.data() + RelayLink::kSendHeader, kUdpPacketSize,
                                              &e, ts);
  state = State::Closing;
  // With a PTO of 50 ms this is 150 ms from now, unless the test floor is longer.
  retire_at_ns = ts + std::max<uint64_t>(3 * ngtcp2_conn_get_pto(qc),
                                         static_cast<uint64_t>(core->test_closing_floor_ms.load()) * NGTCP2_MILLISECONDS);
  // The reason is recorded before the packet leaves: once the peer knows of the close,
  // this side must report it too, and as its own.
  finish(why);
  if (n > 0) {
    // Copied before buf is moved away, and without the header room: on_packet repeats this packet
    // while the peer keeps sending.
    close_pkt.assign(buf.begin() + RelayLink::kSendHeader, buf.begin() + RelayLink::kSendHeader + n);
    close_sent_ns = ts;
    send_packet(std::move(buf), RelayLink::kSendHeader, static_cast<std::size_t>(n));
    if (int hold = core->test_close_hold_ms.load(); hold > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hold));
  }
  arm_timer();
}

// Ends the connection at once, with no close packet and no closing period. finish must come first,
// since retire clears the streams whose waiters it wakes.
void Conn::fail(CloseReason why) {
  if (state == State::Retired) return;
  finish(why);
  retire();
}

// Reports the end to everyone waiting, once: the first reason recorded wins and later calls return
// early. It leaves state and the endpoint's tables alone, which are the callers' and retire's
// work.
void Conn::finish(const CloseReason& why) {
  deadline.cancel();
  probe_timer.cancel();
  gone_timer.cancel();
  alive_timer.cancel();
  std::vector<std::function<void(const CloseReason&)>> waiters;
  std::deque<std::function<void(std::expected<BiStream, std::string>)>> accepts;
  {
    std::lock_guard lock(mu);
    if (close_reason) return;
    close_reason = why;
    waiters.swap(close_waiters);
    accepts.swap(accept_waiters);
    incoming.clear();
    cv.notify_all();
  }
  for (auto& [id, s] : streams) {
    std::vector<std::function<void()>> w;
    {
      std::lock_guard lock(s->mu);
      // A direction that had already ended keeps its result. With the fin sent and 1000 bytes
      // written, 1000 acked means success, 900 means connection lost.
      if (!s->recv_error && !s->fin_received) s->recv_error = quic_stream::kConnectionLost;
      if (!s->send_error && !(s->fin_sent && s->acked == s->written)) s->send_error = quic_stream::kConnectionLost;
      w = s->take_wakers();
    }
    // Run after s->mu is released, so a waker may lock the stream itself.
    wake(w);
  }
  std::string text = why.text();
  for (auto& w : waiters) post([w = std::move(w), why] { w(why); });
  for (auto& a : accepts) post([a = std::move(a), text] { a(std::unexpected(text)); });
  for (auto& o : pending_opens) post([h = std::move(o.handler), text] { h(std::unexpected(text)); });
  pending_opens.clear();
  // Nobody has received this connection yet, so the failure goes to the acceptor or the dialer
  // instead. This includes connections after_read refuses.
  if (!handed_out) {
    handed_out = true;
    if (server) {
      std::string peer;
      {
        std::lock_guard lock(mu);
        if (remote) peer = " from " + remote->to_hex();
      }
      core->deliver_incoming(std::unexpected("incoming connection" + peer + " failed: " + text));
    } else if (on_connected) {
      auto cb = std::move(on_connected);
      on_connected = nullptr;
      std::optional<CloseReason> close;
      // Only an application close by the peer is passed on in structured form, so a dialer can
      // read a refusal's code.
      if (why.kind == CloseReason::Kind::ClosedByPeer) close = why;
      post([cb = std::move(cb), text, close] { cb(std::unexpected(ConnectError{text, close})); });
    }
  }
}

void Conn::retire() {
  if (state == State::Retired) return;
  state = State::Retired;
  leave_handshake_budget();
  if (refused_seq) core->refused_closing.erase(std::exchange(refused_seq, 0));
  timer.cancel();
  deadline.cancel();
  probe_timer.cancel();
  gone_timer.cancel();
  alive_timer.cancel();
  if (probe_id) core->probes.erase(probe_id);
  for (auto& k : scids) {
    auto it = core->cids.find(k);
    // The entry may by now belong to another connection under the same id, so only our own is
    // erased.
    if (it != core->cids.end() && it->second.get() == this) core->cids.erase(it);
  }
  scids.clear();
  for (auto& k : retired_scids) {
    auto it = core->retired_cids.find(k);
    // This table holds plain pointers: an entry left behind would dangle once the object is gone.
    if (it != core->retired_cids.end() && it->second == this) core->retired_cids.erase(it);
  }
  retired_scids.clear();
  streams.clear();
  sendq.clear();
  stalled.clear();
  // Keeps the object alive until this function returns, as the erase may drop the last other
  // owner.
  auto me = shared_from_this();
  core->conns.erase(me);
  // ngtcp2 and TLS state go with the object; handles may still point here.
}

}  // namespace p2p_internal
