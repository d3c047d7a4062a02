// Whether the peer of an open connection still answers, asked when the same key dials
// again (see kAnswerWaitMinNs). Runs on the endpoint's strand only.

#include <algorithm>
#include <chrono>

#include "p2p/quic_conn_internal.h"

namespace p2p_internal {

void Conn::check_alive() {
  if (state != State::Open || alive_check_ns != 0) return;
  const uint64_t ts = now_ns();
  alive_check_ns = ts;
  // ngtcp2 0.12 has no call that sends a PING: its keep-alive sends one, so the keep-alive
  // is made due for this one write pass. The PING is ack-eliciting, so a live peer answers
  // within a round trip and its ack delay.
  ngtcp2_conn_set_keep_alive_timeout(qc, 1);
  write();
  ngtcp2_conn_set_keep_alive_timeout(
      qc, static_cast<uint64_t>(core->cfg.transport.keep_alive.count()) * NGTCP2_MILLISECONDS);
  if (state != State::Open) return;
  arm_timer();
  const uint64_t wait = std::max(kAnswerWaitMinNs, kAnswerWaitPtos * ngtcp2_conn_get_pto(qc));
  alive_timer.expires_after(std::chrono::nanoseconds(wait));
  alive_timer.async_wait([w = weak_from_this()](const std::error_code& ec) {
    auto c = w.lock();
    if (ec || !c || c->state != State::Open) return;
    const uint64_t began = std::exchange(c->alive_check_ns, 0);
    if (c->last_rx_ns >= began) return;
    c->fail({CloseReason::Kind::TimedOut, 0, "no answer once the peer dialed again"});
  });
}

}  // namespace p2p_internal
