// The ngtcp2 side of one QUIC connection: creation, packet input, the write loop, timers,
// streams and closing. Runs on the endpoint's strand only.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <arpa/inet.h>

#include <algorithm>
#include <utility>
#include <cstring>
#include <thread>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

#include "p2p/endpoint_internal.h"
#include "p2p/rawpk.h"

namespace p2p_internal {

namespace {

std::atomic<uint64_t> g_next_stable_id{1};

Conn* self(void* user_data) { return static_cast<Conn*>(user_data); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->qc; }

void cb_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  Conn* c = self(ud);
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->core->reset_secret.data(), c->core->reset_secret.size(),
                                                   cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  auto key = cid_key(cid->data, cid->datalen);
  c->scids.push_back(key);
  c->core->register_cid(key, c->shared_from_this());
  return 0;
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  Conn* c = self(ud);
  auto key = cid_key(cid->data, cid->datalen);
  c->core->cids.erase(key);
  std::erase(c->scids, key);
  auto& retired = c->core->retired_cids;
  retired[key] = c;
  c->retired_scids.push_back(std::move(key));
  if (c->retired_scids.size() > Core::kRetiredCidsKept) {
    auto it = retired.find(c->retired_scids.front());
    if (it != retired.end() && it->second == c) retired.erase(it);
    c->retired_scids.pop_front();
  }
  return 0;
}

int cb_handshake_completed(ngtcp2_conn*, void* ud) {
  Conn* c = self(ud);
  c->hs_completed = true;
  if (c->server) c->ev_accept = true;
  return 0;
}

int cb_handshake_confirmed(ngtcp2_conn*, void* ud) {
  Conn* c = self(ud);
  if (!c->server) c->ev_confirmed = true;
  return 0;
}

void wake(const std::vector<std::function<void()>>& wakers) {
  for (auto& w : wakers) w();
}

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

// The peer lost the connection (a restart): ngtcp2 drains it right after this.
int cb_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  self(ud)->stateless_reset = true;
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

int cb_recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) {
  self(ud)->in_datagrams.emplace_back(data, data + len);
  return 0;
}

int cb_path_validation(ngtcp2_conn*, uint32_t, const ngtcp2_path* path, ngtcp2_path_validation_result res, void* ud) {
  self(ud)->on_path_validated(path, res);
  return 0;
}

int cb_extend_local_bidi(ngtcp2_conn*, uint64_t, void* ud) {
  self(ud)->ev_opens = true;
  return 0;
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = cb_decrypt;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.handshake_completed = cb_handshake_completed;
  cb.handshake_confirmed = cb_handshake_confirmed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.stream_open = cb_stream_open;
  cb.acked_stream_data_offset = cb_acked;
  cb.stream_close = cb_stream_close;
  cb.recv_stateless_reset = cb_recv_stateless_reset;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_local_streams_bidi = cb_extend_local_bidi;
  cb.recv_datagram = cb_recv_datagram;
  cb.path_validation = cb_path_validation;
  return cb;
}

void fill_settings(ngtcp2_settings& s, const TransportSettings& t) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ns();
  s.handshake_timeout = static_cast<uint64_t>(t.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  s.max_stream_window = t.stream_receive_window;
  s.max_window = t.connection_receive_window;
  switch (t.congestion) {
    case transport::Congestion::Reno: s.cc_algo = NGTCP2_CC_ALGO_RENO; break;
    case transport::Congestion::Cubic: s.cc_algo = NGTCP2_CC_ALGO_CUBIC; break;
    case transport::Congestion::Bbr: s.cc_algo = NGTCP2_CC_ALGO_BBR; break;
    case transport::Congestion::Bbr2: s.cc_algo = NGTCP2_CC_ALGO_BBR2; break;
  }
  // Connections start on a relay path, which carries datagrams of any size up to 64 KiB
  // inside its TLS link: large packets cut the per-packet cost several times over.
  // (A direct path, when there is one, will need the UDP size again.)
  s.max_tx_udp_payload_size = kRelayPacketSize;
  s.no_tx_udp_payload_size_shaping = 1;
  // Path MTU discovery stays on, though our big pings size UDP packets (with shaping off
  // its probes size nothing): when a peer comes back to the path it left while this end
  // was still validating its new one, this ngtcp2 restarts discovery unasked, and with it
  // off asserts there and aborts the process.
  s.no_pmtud = 0;
  // An acknowledgement at most every 8 packets while data flows in order (ngtcp2's default
  // is 2): each one costs a send here and a wake-up at the sender. Loss and reordering are
  // still acknowledged at once, and the delayed-acknowledgement timer bounds the wait.
  s.ack_thresh = 8;
}

void fill_params(ngtcp2_transport_params& p, const TransportSettings& t) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = t.connection_receive_window;
  p.initial_max_streams_bidi = t.max_remote_bidi_streams;
  p.initial_max_streams_uni = t.max_remote_uni_streams;
  p.max_idle_timeout = static_cast<uint64_t>(t.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  p.active_connection_id_limit = 8;
  p.max_datagram_frame_size = 1200;
}

CloseReason peer_close(const ngtcp2_connection_close_error& e) {
  std::string reason(reinterpret_cast<const char*>(e.reason), e.reasonlen);
  if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    return {CloseReason::Kind::ClosedByPeer, e.error_code, reason};
  }
  if (reason.empty() && e.error_code >= 0x100 && e.error_code < 0x200) {
    auto alert = static_cast<gnutls_alert_description_t>(e.error_code - 0x100);
    const char* name = gnutls_alert_get_name(alert);
    reason = "peer sent TLS alert " + std::to_string(e.error_code - 0x100) + (name ? std::string(" (") + name + ")" : "");
  }
  if (reason.empty()) reason = "closed by peer";
  return {CloseReason::Kind::TransportError, e.error_code, reason};
}

}  // namespace

Conn::Conn(std::shared_ptr<Core> c, bool is_server)
    : core(std::move(c)),
      server(is_server),
      stable_id(g_next_stable_id.fetch_add(1)),
      timer(core->strand),
      deadline(core->strand),
      probe_timer(core->strand),
      gone_timer(core->strand) {
  ref.get_conn = get_conn;
  ref.user_data = this;
  const std::size_t alive = core->conn_objects.fetch_add(1, std::memory_order_relaxed) + 1;
  std::size_t peak = core->conn_objects_peak.load(std::memory_order_relaxed);
  while (alive > peak && !core->conn_objects_peak.compare_exchange_weak(peak, alive, std::memory_order_relaxed)) {
  }
}

Conn::~Conn() {
  core->conn_objects.fetch_sub(1, std::memory_order_relaxed);
  if (qc) ngtcp2_conn_del(qc);
  if (tls) gnutls_deinit(tls);
}

std::shared_ptr<ConnHandle> Conn::get_handle() {
  std::lock_guard lock(mu);
  auto h = handle.lock();
  if (!h) {
    h = std::make_shared<ConnHandle>(shared_from_this());
    handle = h;
  }
  return h;
}

ConnHandle::~ConnHandle() {
  auto c = conn;
  asio::post(c->core->strand, [c] {
    // Only when no newer handle exists: get_handle() may have made one since.
    {
      std::lock_guard lock(c->mu);
      if (!c->handle.expired()) return;
    }
    c->close_app(0, "", CloseReason{CloseReason::Kind::LocallyClosed, 0, ""});
  });
}

void Conn::post(std::function<void()> fn) { asio::post(core->rt->io(), std::move(fn)); }

void Conn::kick(bool here) {
  if (write_posted.exchange(true)) return;
  auto pass = [c = shared_from_this()] {
    c->write_posted = false;
    c->write();
  };
  if (!here) {
    asio::post(core->strand, std::move(pass));
    return;
  }
  // The bytes leave from the thread that has them when the strand is free: a hand-off to
  // a runtime thread costs a wake-up, and far more in its tail under load.
  if (inline_exec::run_here_if_free(core->strand, std::move(pass))) {
    core->inline_passes.fetch_add(1, std::memory_order_relaxed);
  }
}

std::shared_ptr<StreamState> Conn::stream(int64_t id) {
  auto it = streams.find(id);
  return it == streams.end() ? nullptr : it->second;
}

bool Conn::on_peer_key(const EndpointId& key) {
  {
    std::lock_guard lock(mu);
    remote = key;
  }
  if (!server && expected && *expected != key) return false;
  return true;
}

std::expected<void, std::string> Conn::init_client(const EndpointId& peer, const std::string& alpn) {
  expected = peer;
  relay_local = local_sa;
  relay_local_len = local_len;
  relay_remote = remote_sa;
  relay_remote_len = remote_len;
  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  randombytes_buf(dcid.data, dcid.datalen);
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, scid.datalen);
  ngtcp2_settings settings;
  fill_settings(settings, core->cfg.transport);
  ngtcp2_transport_params params;
  fill_params(params, core->cfg.transport);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_sa), local_len},
                   {reinterpret_cast<sockaddr*>(&remote_sa), remote_len},
                   nullptr};
  auto cb = make_callbacks(false);
  int rv = ngtcp2_conn_client_new(&qc, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, this);
  if (rv != 0) return std::unexpected(std::string("QUIC client: ") + ngtcp2_strerror(rv));
  auto s = rawpk::make_session(core->cfg.test_omit_client_key ? core->cred_nokey : core->cred, false, &ref, {alpn});
  if (!s) return std::unexpected(s.error());
  tls = *s;
  ngtcp2_conn_set_tls_native_handle(qc, tls);
  ngtcp2_conn_set_keep_alive_timeout(qc, static_cast<uint64_t>(core->cfg.transport.keep_alive.count()) * NGTCP2_MILLISECONDS);
  auto key = cid_key(scid.data, scid.datalen);
  scids.push_back(key);
  core->register_cid(key, shared_from_this());
  return {};
}

std::expected<void, std::string> Conn::init_server(const ngtcp2_pkt_hd& hd, const sockaddr* remote_addr, socklen_t len,
                                                   const uint8_t*, std::size_t) {
  std::memcpy(&remote_sa, remote_addr, len);
  remote_len = len;
  if (route.link) {
    relay_local = local_sa;
    relay_local_len = local_len;
    relay_remote = remote_sa;
    relay_remote_len = remote_len;
  }
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, scid.datalen);
  ngtcp2_settings settings;
  fill_settings(settings, core->cfg.transport);
  ngtcp2_transport_params params;
  fill_params(params, core->cfg.transport);
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, core->reset_secret.data(),
                                               core->reset_secret.size(), &scid);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_sa), local_len},
                   {reinterpret_cast<sockaddr*>(&remote_sa), remote_len},
                   nullptr};
  auto cb = make_callbacks(true);
  int rv = ngtcp2_conn_server_new(&qc, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, this);
  if (rv != 0) return std::unexpected(std::string("QUIC server: ") + ngtcp2_strerror(rv));
  auto s = rawpk::make_session(core->cred, true, &ref, core->cfg.alpns);
  if (!s) return std::unexpected(s.error());
  tls = *s;
  ngtcp2_conn_set_tls_native_handle(qc, tls);
  ngtcp2_conn_set_keep_alive_timeout(qc, static_cast<uint64_t>(core->cfg.transport.keep_alive.count()) * NGTCP2_MILLISECONDS);
  auto me = shared_from_this();
  for (auto key : {cid_key(hd.dcid.data, hd.dcid.datalen), cid_key(scid.data, scid.datalen)}) {
    scids.push_back(key);
    core->register_cid(key, me);
  }
  return {};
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

void Conn::handle_error(int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error e;
      ngtcp2_conn_get_connection_close_error(qc, &e);
      state = State::Draining;
      retire_at_ns = now_ns() + 3 * ngtcp2_conn_get_pto(qc);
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
      std::string text = "TLS alert " + std::to_string(alert) + (name ? std::string(" (") + name + ")" : "");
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

void Conn::leave_handshake_budget() {
  if (hs_source.empty()) return;
  auto it = core->handshakes.find(hs_source);
  if (it != core->handshakes.end() && --it->second == 0) core->handshakes.erase(it);
  core->pending.erase(hs_seq);
  hs_source.clear();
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
  retire_at_ns = ts + std::max<uint64_t>(3 * ngtcp2_conn_get_pto(qc),
                                         static_cast<uint64_t>(core->test_closing_floor_ms.load()) * NGTCP2_MILLISECONDS);
  // The reason is recorded before the packet leaves: once the peer knows of the close,
  // this side must report it too, and as its own.
  finish(why);
  if (n > 0) {
    close_pkt.assign(buf.begin() + RelayLink::kSendHeader, buf.begin() + RelayLink::kSendHeader + n);
    close_sent_ns = ts;
    send_packet(std::move(buf), RelayLink::kSendHeader, static_cast<std::size_t>(n));
    if (int hold = core->test_close_hold_ms.load(); hold > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hold));
  }
  arm_timer();
}

void Conn::fail(CloseReason why) {
  if (state == State::Retired) return;
  finish(why);
  retire();
}

void Conn::finish(const CloseReason& why) {
  deadline.cancel();
  probe_timer.cancel();
  gone_timer.cancel();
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
      if (!s->recv_error && !s->fin_received) s->recv_error = quic_stream::kConnectionLost;
      if (!s->send_error && !(s->fin_sent && s->acked == s->written)) s->send_error = quic_stream::kConnectionLost;
      w = s->take_wakers();
    }
    wake(w);
  }
  std::string text = why.text();
  for (auto& w : waiters) post([w = std::move(w), why] { w(why); });
  for (auto& a : accepts) post([a = std::move(a), text] { a(std::unexpected(text)); });
  for (auto& o : pending_opens) post([h = std::move(o.handler), text] { h(std::unexpected(text)); });
  pending_opens.clear();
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
  if (probe_id) core->probes.erase(probe_id);
  for (auto& k : scids) {
    auto it = core->cids.find(k);
    if (it != core->cids.end() && it->second.get() == this) core->cids.erase(it);
  }
  scids.clear();
  for (auto& k : retired_scids) {
    auto it = core->retired_cids.find(k);
    if (it != core->retired_cids.end() && it->second == this) core->retired_cids.erase(it);
  }
  retired_scids.clear();
  streams.clear();
  sendq.clear();
  stalled.clear();
  auto me = shared_from_this();
  core->conns.erase(me);
  // ngtcp2 and TLS state go with the object; handles may still point here.
}

}  // namespace p2p_internal
