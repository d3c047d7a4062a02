// Packets into one QUIC connection: ngtcp2 reads them, a decrypt callback notes what each
// carried, and what the read brought about (an accepted or confirmed handshake, datagrams,
// room for more streams) is acted on after it. Runs on the endpoint's strand only.

#include <algorithm>
#include <cstring>

#include <ngtcp2/ngtcp2_crypto.h>

#include "p2p/quic_conn_internal.h"

namespace p2p_internal {

namespace {

// What decrypting the packet being read showed. The decrypt callback names no connection:
// set around ngtcp2_conn_read_pkt on the thread that reads.
struct ReadWatch {
  bool relayed_as_direct = false;  // see Conn::read_relayed
  bool decrypted = false;
  bool carries_more = false;  // decrypted, and more than path checks and padding
};
thread_local ReadWatch* t_read_watch = nullptr;

// Whether a packet's frames are only PATH_CHALLENGE, PATH_RESPONSE and PADDING (RFC 9000
// types): all a peer sends on a path it does not send on otherwise, to check it.
bool path_checks_only(const uint8_t* p, std::size_t n) {
  constexpr uint8_t kPadding = 0x00;
  constexpr uint8_t kPathChallenge = 0x1a;
  constexpr uint8_t kPathResponse = 0x1b;
  constexpr std::size_t kPathData = 8;
  for (std::size_t i = 0; i < n;) {
    if (p[i] == kPadding) {
      ++i;
    } else if ((p[i] == kPathChallenge || p[i] == kPathResponse) && n - i > kPathData) {
      i += 1 + kPathData;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int cb_decrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
               const uint8_t* ciphertext, size_t ciphertextlen, const uint8_t* nonce, size_t noncelen, const uint8_t* aad,
               size_t aadlen) {
  int rv = ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
  ReadWatch* w = t_read_watch;
  if (rv != 0 || !w) return rv;
  const std::size_t n = ciphertextlen > aead->max_overhead ? ciphertextlen - aead->max_overhead : 0;
  const bool checks = path_checks_only(dest, n);
  // Path checks that came another way than they were sent would be answered on the wrong
  // path: dropped, as ngtcp2 drops every packet from a path it does not know.
  if (w->relayed_as_direct && checks) return NGTCP2_ERR_DECRYPT;
  w->decrypted = true;
  w->carries_more = !checks;
  return 0;
}

bool Conn::on_packet(const sockaddr* local, socklen_t local_len, const sockaddr* from, socklen_t len,
                     const uint8_t* data, std::size_t n, uint64_t ts, bool relayed_as_direct) {
  if (state == State::Closing) {
    // Answer the peer's packets with our close again, at most every 100 ms.
    if (!close_pkt.empty() && ts - close_sent_ns > 100 * NGTCP2_MILLISECONDS) {
      close_sent_ns = ts;
      std::vector<uint8_t> f(RelayLink::kSendHeader + close_pkt.size());
      std::memcpy(f.data() + RelayLink::kSendHeader, close_pkt.data(), close_pkt.size());
      send_packet(std::move(f), RelayLink::kSendHeader, close_pkt.size());
    }
    return false;
  }
  if (state != State::Handshake && state != State::Open) return false;
  sockaddr_storage remote_copy{}, local_copy{};
  std::memcpy(&remote_copy, from, len);
  std::memcpy(&local_copy, local, local_len);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_copy), local_len},
                   {reinterpret_cast<sockaddr*>(&remote_copy), len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  // The PTO as the peer may be leaving the current path: a second check's limit counts it.
  if (server && !on_current_path(from, len)) leave_pto = std::max(leave_pto, ngtcp2_conn_get_pto(qc));
  ReadWatch watch{.relayed_as_direct = relayed_as_direct};
  const bool was_relay = current_path_is_relay();
  sockaddr_storage was{};
  socklen_t was_len = 0;
  if (server) {
    const ngtcp2_path* cur = ngtcp2_conn_get_path(qc);
    was_len = static_cast<socklen_t>(cur->remote.addrlen);
    std::memcpy(&was, cur->remote.addr, was_len);
  }
  t_read_watch = &watch;
  int rv = ngtcp2_conn_read_pkt(qc, &path, &pi, data, n, ts);
  t_read_watch = nullptr;
  if (server && !on_current_path(reinterpret_cast<sockaddr*>(&was), was_len)) path_changed_ns = ts;
  if (hold_pending) {
    hold_pending = false;
    hold_off_path = true;
    hold_until_ns = ts + 3 * std::max(hold_pto, leave_pto) + hold_pto;
    if (rv == 0) {
      // The check that follows sends its first challenges in this write.
      hold_sorting = true;
      hold_sent_off = false;
      hold_sent_check = false;
      write();
      hold_sorting = false;
      if (hold_sent_off && !hold_sent_check) {
        hold_off_path = false;
        leave_pto = 0;
      }
    }
  }
  if (rv != 0) {
    handle_error(rv);
  } else {
    last_rx_ns = ts;
    if (watch.decrypted && !relayed_as_direct && !Core::is_relay_addr(from)) udp_rx_ns = ts;
    after_read();
    // Back on the relay from a direct path that fell silent, as when either host moved to
    // another address: what either end announced since (its new address, once its relay
    // reflected it) went out on that path and was lost, and nothing would announce it again.
    if (!was_relay && current_path_is_relay()) announce_candidates();
  }
  // Outside ngtcp2's callbacks and before this batch's write: a stream reaches its acceptor
  // without another trip through the runtime.
  if (!accepted.empty()) {
    auto ready = std::move(accepted);
    accepted.clear();
    for (auto& a : ready) a();
  }
  return rv == 0 && watch.carries_more;
}

bool Conn::reads_relayed_as_direct() const {
  return !server && state == State::Open && qc && !migrating && !current_path_is_relay();
}

void Conn::read_relayed(const uint8_t* data, std::size_t n, uint64_t ts) {
  const ngtcp2_path* cur = ngtcp2_conn_get_path(qc);
  sockaddr_storage local{}, remote{};
  std::memcpy(&local, cur->local.addr, cur->local.addrlen);
  std::memcpy(&remote, cur->remote.addr, cur->remote.addrlen);
  const bool sent_here = on_packet(reinterpret_cast<sockaddr*>(&local), cur->local.addrlen,
                                   reinterpret_cast<sockaddr*>(&remote), cur->remote.addrlen, data, n, ts, true);
  if (!sent_here || !reads_relayed_as_direct()) return;
  const uint64_t limit = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(core->cfg.transport.path_silence_limit).count());
  if (ts - udp_rx_ns < std::min(limit / kRelayHeardQuietDivisor, kRelayHeardQuietMaxNs)) return;
  // The peer sends over the relay and nothing comes by UDP: the direct path fails towards
  // this end. Back to the relay now rather than at the silence limit.
  back_to_relay(ts);
}

void Conn::after_read() {
  if (ev_accept) {
    ev_accept = false;
    state = State::Open;
    leave_handshake_budget();
    std::optional<EndpointId> peer;
    {
      std::lock_guard lock(mu);
      peer = remote;
    }
    if (!peer) {
      close_app(1, "no peer key", {CloseReason::Kind::LocallyClosed, 1, "no peer key"});
      core->hold_refused_close(shared_from_this());
      return;
    }
    if (route.link && route.peer != *peer) {
      // The relay's sender and the key proven inside QUIC differ.
      close_app(1, "relay source mismatch", {CloseReason::Kind::LocallyClosed, 1, "relay source mismatch"});
      core->hold_refused_close(shared_from_this());
      return;
    }
    std::optional<Refusal> refusal;
    if (core->cfg.admission) refusal = core->cfg.admission(*peer);
    if (refusal) {
      close_app(refusal->code, refusal->reason, {CloseReason::Kind::LocallyClosed, refusal->code, refusal->reason});
      core->hold_refused_close(shared_from_this());
      return;
    }
    handed_out = true;
    core->deliver_incoming(Connection(get_handle()));
    core->check_others_of(*peer, *this);
    start_direct();
  }
  if (ev_confirmed) {
    ev_confirmed = false;
    state = State::Open;
    deadline.cancel();
    if (on_connected && !handed_out) {
      handed_out = true;
      auto h = get_handle();
      auto cb = std::move(on_connected);
      on_connected = nullptr;
      post([cb = std::move(cb), h] { cb(Connection(h)); });
    }
    start_direct();
  }
  if (!in_datagrams.empty()) handle_datagrams();
  if (ev_opens) {
    ev_opens = false;
    process_opens();
  }
}

}  // namespace p2p_internal
