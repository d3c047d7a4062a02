// The setup of one QUIC connection: its ngtcp2 callbacks, settings and transport
// parameters, the TLS session, connection ids and handshake events; the handles users hold
// and the kicks that run its write pass. Packet input is in quic_conn_read.cpp, streams in
// quic_conn_streams.cpp, closing in quic_conn_close.cpp, the send side in quic_write.cpp.
// Runs on the endpoint's strand, but for handles and kicks.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <utility>
#include <cstring>

#include <asio/post.hpp>

#include "p2p/quic_conn_internal.h"
#include "p2p/rawpk.h"

namespace p2p_internal {

namespace {

std::atomic<uint64_t> g_next_stable_id{1};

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

// The peer lost the connection (a restart): ngtcp2 drains it right after this.
int cb_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  self(ud)->stateless_reset = true;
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

}  // namespace

Conn::Conn(std::shared_ptr<Core> c, bool is_server)
    : core(std::move(c)),
      server(is_server),
      stable_id(g_next_stable_id.fetch_add(1)),
      timer(core->strand),
      deadline(core->strand),
      probe_timer(core->strand),
      gone_timer(core->strand),
      alive_timer(core->strand) {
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

}  // namespace p2p_internal
