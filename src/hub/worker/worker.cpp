/*
 * Runs the overlay's sessions on one long-lived thread and turns each accepted connection into
 * streams served by threads of their own. spawn_overlay creates the runtime and enters
 * accept_loop, which binds an endpoint, accepts connections until it ends, backs off and starts
 * again. on_accepted registers a connection and attaches its close callbacks before its Acceptor
 * starts, so teardown is in place before a stream can claim anything. The Acceptor reads one kind
 * byte per stream and dispatch_stream picks the server. Registry and PairState, reached through
 * WorkerContext, are shared by the overlay thread, the runtime's callbacks and the serving
 * threads.
 */
#include "hub/worker/worker.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "core/console.h"
#include "core/logging.h"
#include "core/parked.h"
#include "core/thread.h"
#include "hub/worker/admission.h"
#include "hub/worker/control_stream.h"
#include "hub/worker/filemap.h"
#include "hub/worker/tunnel.h"
#include "p2p/endpoint.h"

namespace worker {
namespace {

constexpr std::string_view kTarget = "quarn_hub::worker";

// A detached plain thread over a move-only body.
template <class F>
bool spawn_detached(F body) {
  // The shared box makes the closure copyable although the body, which owns a stream, can only be
  // moved. A false return means the body never ran and its stream is dropped with the box.
  auto boxed = std::make_shared<F>(std::move(body));
  auto t = thread::spawn("", [boxed] { (*boxed)(); });
  if (!t) return false;
  t->detach();
  return true;
}

// The registry's record of one accepted connection.
class OverlayPeerConn final : public PeerConnHandle {
 public:
  explicit OverlayPeerConn(Connection conn) : conn_(std::move(conn)) {}
  // The same number on_accepted takes from the connection and watch_connection later unregisters
  // by, so the registry can tell apart several connections of one peer.
  std::uint64_t conn_number() const override { return conn_.stable_id(); }
  PeerPaths paths() const override {
    const PathSnapshot snap = conn_.paths();
    PeerPaths out;
    out.selected = snap.selected;
    for (const auto& p : snap.paths) {
      PeerPath row;
      row.id = p.id;
      // Two-way mapping: whatever is not Direct is reported as Relay.
      row.kind = p.kind == connection::PathInfo::Kind::Direct ? PeerPath::Kind::Direct : PeerPath::Kind::Relay;
      row.relay_url = p.relay_url;
      row.ip = p.ip;
      row.port = p.port;
      row.rtt = p.rtt;
      out.paths.push_back(std::move(row));
    }
    return out;
  }
  const Connection& conn() const { return conn_; }

 private:
  const Connection conn_;
};

// Closes every connection of a peer the owner removed from peers.json: its open streams
// and tunnels end with them, and its next handshake is refused.
void close_revoked_peer(const Registry& registry, const PeerId& peer) {
  for (const auto& handle : registry.peer_conns(peer)) {
    if (auto* rec = dynamic_cast<OverlayPeerConn*>(handle.get())) {
      // The registry entry is not removed here: the close callback set by watch_connection does
      // that.
      rec->conn().close(admission::kRefusedCode, admission::kRefusedReason);
    }
  }
}

std::size_t allowlist_size(const PairState& pair) {
  // Readers share the lock; the size is a snapshot and may be outdated as soon as it is returned.
  std::shared_lock lock(pair.allowlist()->mu);
  return pair.allowlist()->keys.size();
}

// One connection's stream acceptor: strictly one stream at a time, the next accepted
// only once the previous one's kind byte is read or has failed. Runs on the runtime
// through the streams' asynchronous faces (and a read that never waits), so it never
// blocks a runtime thread.
class Acceptor : public std::enable_shared_from_this<Acceptor> {
 public:
  Acceptor(ConnFacts facts, WorkerContext ctx) : facts_(std::move(facts)), ctx_(std::move(ctx)) {}

  void next() {
    // The callback's self is what keeps the acceptor alive between streams. After a failed accept
    // no further callback is registered, so the last reference goes and the acceptor ends.
    facts_.conn.async_accept_bi([self = shared_from_this()](std::expected<BiStream, std::string> s) {
      if (!s) {
        if (admission::logs_line(self->ctx_.pair->is_allowed(self->facts_.peer))) {
          logging::warn(kTarget, fmt::format("overlay accept_bi failed: {}", s.error()));
        }
        return;
      }
      self->read_kind(std::move(*s));
    });
  }

 private:
  void read_kind(BiStream s) {
    // The kind byte came with the stream's opening as a rule: taken here at once, the
    // stream reaches its thread without another trip through the runtime.
    auto now = s.recv.read_for(std::span(kind_), std::chrono::milliseconds(0));
    // TimedOut from the zero wait just means the byte is not here yet. Any other outcome is final,
    // be it a byte, the end of the stream or an error, and is handled at once.
    if (now || now.error().kind != io_error::Kind::TimedOut) {
      on_kind(std::move(s), std::move(now));
      return;
    }
    // The stream must outlive this call while the read is pending, so it moves into the member;
    // the buffer kind_ lives as long, since the callback holds self.
    pending_.emplace(std::move(s));
    pending_->recv.async_read(std::span(kind_), [self = shared_from_this()](io_error::Result<std::size_t> n) {
      // Taken out and cleared before on_kind, which asks for the next stream: that one may need
      // pending_ for itself.
      BiStream s = std::move(*self->pending_);
      self->pending_.reset();
      self->on_kind(std::move(s), std::move(n));
    });
  }

  void on_kind(BiStream s, io_error::Result<std::size_t> n) {
    // Zero bytes means the peer finished the stream before sending its kind. Such a stream is
    // logged and dropped without ending the connection, since next() runs in both cases.
    if (!n || *n == 0) {
      const std::string why = n ? "failed to fill whole buffer" : n.error().message;
      if (admission::logs_line(ctx_.pair->is_allowed(facts_.peer))) {
        logging::warn(kTarget, fmt::format("overlay stream kind read failed: read kind byte: {}", why));
      }
    } else {
      dispatch_stream(kind_[0], std::move(s), facts_, ctx_);
    }
    // Comes last because kind_ is reused: dispatch_stream received the byte by value and has
    // already handed the stream on.
    next();
  }

  const ConnFacts facts_;
  const WorkerContext ctx_;
  std::array<std::uint8_t, 1> kind_{};
  std::optional<BiStream> pending_;  // the stream whose kind byte is being read
};

}  // namespace

// Unset or empty gives the default port, "4500" gives 4500, and "0" gives none. "70000", "80x" and
// "+80" are refused with a warning and fall back to the default.
std::optional<std::uint16_t> overlay_port() {
  const char* v = std::getenv(kOverlayPortVar);
  if (!v || !*v) return kOverlayPort;
  std::string_view text(v);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port > 65535) {
    logging::warn(kTarget, fmt::format("ignoring {}={:?}: not a port number", kOverlayPortVar, text));
    return kOverlayPort;
  }
  if (port == 0) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::chrono::seconds next_backoff(std::chrono::seconds current) { return std::min(current * 2, kMaxBackoff); }

// Consecutive faults wait 1 s, 2 s, 4 s and so on up to kMaxBackoff. A session that ended without
// a fault resets the wait to 1 s, and the doubling after the sleep still applies, so a fault right
// after it waits 2 s. A shutdown set during the sleep is noticed at the top of the next turn.
void accept_loop(const ShutdownFlag& shutdown, const LoopHooks& hooks) {
  auto backoff = std::chrono::seconds(1);
  for (;;) {
    if (shutdown.is_set()) return;
    auto r = hooks.run_session();
    if (r) {
      if (shutdown.is_set()) return;
      logging::info(kTarget, "overlay endpoint closed; reconnecting\u2026");
      backoff = std::chrono::seconds(1);
    } else {
      logging::warn(kTarget, fmt::format("overlay fault: {}; reconnecting in {}s", r.error(), backoff.count()));
    }
    hooks.sleep(backoff);
    backoff = next_backoff(backoff);
  }
}

// An error means that nothing was bound; the admission and welcome hooks come from one AuthHook
// over the same allowlist and pairing state.
std::expected<Endpoint, std::string> bind_endpoint(const OverlaySettings& settings, const WorkerContext& ctx,
                                                   const std::shared_ptr<Runtime>& rt) {
  EndpointConfig cfg;
  cfg.secret = SecretKey{settings.signing_key.seed()};
  cfg.alpns = {endpoint::kAlpn};
  cfg.home_relay = settings.relay_url;
  cfg.insecure_relay = settings.insecure_relay;
  cfg.transport = transport::transport_config();
  const AuthHook auth(ctx.pair->allowlist(), ctx.pair);
  cfg.admission = auth.as_hook();
  cfg.welcomed = auth.as_welcome();
  cfg.udp_port = overlay_port();
  auto ep = Endpoint::bind(rt, std::move(cfg));
  if (!ep) return std::unexpected(ep.error());
  // Published before anything is accepted, because dispatch_stream passes this id to every control
  // stream.
  ctx.pair->set_worker_id(ep->id().bytes);
  return ep;
}

void serve_endpoint(const Endpoint& ep, const WorkerContext& ctx, const std::shared_ptr<Runtime>& rt) {
  // No limit: while the relay is unreachable the session stays bound and accepts nothing.
  if (!ep.wait_online(std::nullopt)) {
    ep.close();
    return;
  }
  logging::info(kTarget, fmt::format("overlay online as {} ({} authorized peer(s))",
                                     identity::fingerprint(ep.id().bytes), allowlist_size(*ctx.pair)));
  // Lives as long as the session, so a new session starts with a fresh allowance of refusal lines.
  logging::Throttle refusals(AuthHook::kLoggedRefusals, AuthHook::kLoggedRefusalsPeriod);
  for (;;) {
    // Three outcomes: none when the endpoint has ended, an error for one refused connection, which
    // leaves the loop running, or an admitted connection.
    auto in = ep.accept();
    if (!in) {
      ep.close();
      return;
    }
    if (!*in) {
      // A value means this line may be written, and tells how many were suppressed before it; that
      // number is logged first so the gap shows.
      if (auto dropped = refusals.admit()) {
        if (*dropped > 0) {
          logging::warn(kTarget, fmt::format("overlay refused {} more connection(s) without logging them", *dropped));
        }
        logging::warn(kTarget, fmt::format("overlay connection refused: {}", in->error()));
      }
      continue;
    }
    on_accepted(std::move(**in), ctx, rt);
  }
}

// A bind failure is the one error reported. An endpoint that closes later, even before it came
// online, counts as a normal end, so accept_loop resets its backoff.
std::expected<void, std::string> run_overlay_session(const OverlaySettings& settings, const WorkerContext& ctx,
                                                     const std::shared_ptr<Runtime>& rt) {
  auto ep = bind_endpoint(settings, ctx, rt);
  if (!ep) return std::unexpected(ep.error());
  serve_endpoint(*ep, ctx, rt);
  return {};
}

void on_accepted(Connection conn, const WorkerContext& ctx, const std::shared_ptr<Runtime>& rt) {
  const PeerId peer = conn.remote_id().bytes;
  std::string fp = identity::fingerprint(peer);
  const std::uint64_t n = conn.stable_id();
  // While a pairing window is open anyone who knows the node's id gets this far, with as
  // many fresh keys as they like: lines about such connections come a burst at a time.
  const bool allowlisted = ctx.pair->is_allowed(peer);
  if (admission::logs_line(allowlisted)) logging::info(kTarget, fmt::format("overlay accept conn#{} peer={}", n, fp));
  // Registered before watch_connection attaches the close callback, so the removal cannot run
  // ahead of the entry it removes.
  auto evicted = ctx.registry->register_peer_conn(peer, std::make_shared<OverlayPeerConn>(conn));
  for (const auto& old : evicted) {
    logging::info(kTarget, fmt::format("overlay peer={} over PEER_CONN_CAP; closing oldest conn#{}", fp,
                                       old->conn_number()));
    if (auto* rec = dynamic_cast<OverlayPeerConn*>(old.get())) rec->conn().close(kPeerConnCapCode, kPeerConnCapReason);
  }
  // Gets copies of conn and fp, as both are moved into ConnFacts below.
  watch_connection(conn, ctx.registry, peer, n, fp, allowlisted);
  if (!allowlisted) hold_for_window(conn, peer, ctx.pair);
  // Shared by the close callback and every stream's facts. It is attached before streams are
  // accepted, so a slot claimed by a serving thread can register its reaper on a list that the
  // close will fire.
  auto backstops = std::make_shared<backstop::Backstops>();
  conn.on_closed([backstops](const CloseReason&) { backstops->fire(); });
  accept_streams(ConnFacts{std::move(conn), peer, n, std::move(fp), rt, std::move(backstops)}, ctx);
}

void hold_for_window(const Connection& conn, const PeerId& peer, const std::shared_ptr<PairState>& pair) {
  // A key authorized meanwhile by other means keeps its connection.
  auto close = [conn, peer, allowlist = pair->allowlist()] {
    bool listed = false;
    {
      std::shared_lock lock(allowlist->mu);
      listed = allowlist->keys.contains(peer);
    }
    // The lock is already released here, so nothing that closing sets off runs under it.
    if (!listed) conn.close(admission::kRefusedCode, admission::kRefusedReason);
  };
  auto ticket = pair->admit_stranger(peer, close);
  if (!ticket) {
    // The window that admitted it closed between the handshake and here.
    close();
    return;
  }
  // The ticket ties the stranger's entry to this connection, and the entry is dropped once the
  // connection closes.
  conn.on_closed([pair, t = *ticket](const CloseReason&) { pair->forget_stranger(t); });
}

void watch_connection(const Connection& conn, std::shared_ptr<Registry> registry, const PeerId& peer,
                      std::uint64_t conn_number, std::string fingerprint, bool allowlisted) {
  conn.on_closed([registry = std::move(registry), peer, conn_number, fp = std::move(fingerprint),
                  allowlisted](const CloseReason& r) {
    // Done before the logging check, so a throttled line never leaves a dead connection
    // registered. The allowlisted flag dates from the accept: a peer authorized since then is
    // still logged as a stranger.
    registry->unregister_peer_conn(peer, conn_number);
    if (!admission::logs_line(allowlisted)) return;
    logging::info(kTarget, fmt::format("overlay conn#{} peer={} closed: {}", conn_number, fp, r.text()));
  });
}

void accept_streams(ConnFacts facts, WorkerContext ctx) {
  // Must be created as a shared_ptr for shared_from_this to work; after this returns, the pending
  // accept callback owns it.
  std::make_shared<Acceptor>(std::move(facts), std::move(ctx))->next();
}

void dispatch_stream(std::uint8_t kind, BiStream stream, const ConnFacts& facts, const WorkerContext& ctx) {
  // Asked again for every stream rather than carried over from on_accepted, since the answer can
  // change while the connection lasts.
  const bool allowlisted = ctx.pair->admits_now(facts.peer);
  bool started = false;
  switch (kind) {
    case kKindControl:
      // Control streams are started for strangers too, with the flag passed along, as pairing
      // needs one. Each stream gets its own Notify, so a wake concerns a single thread.
      started = spawn_detached([args = control_stream::Args{std::move(stream), facts, std::make_shared<Notify>(),
                                                            ctx.pair->worker_id(), allowlisted, ctx}]() mutable {
        control_stream::serve_conn_bridged(std::move(args));
      });
      break;
    case kKindTcpTunnel:
    case kKindUnixTunnel:
    case kKindFileMap:
      // A pairing window admits a connection for pairing only: tunnels and file maps are
      // for peers in the allowlist.
      if (!allowlisted) {
        if (admission::logs_line(false)) {
          logging::warn(kTarget, fmt::format("stream kind 0x{:02x} from a peer outside the allowlist; closing stream "
                                             "(conn#{} peer={})",
                                             kind, facts.conn_number, facts.fingerprint));
        }
        // Returning destroys the stream, and no thread was started or slot claimed for it.
        return;
      }
      if (kind == kKindFileMap) {
        started = spawn_detached([s = std::move(stream), facts, policy = ctx.filemap]() mutable {
          filemap::serve_filemap_stream(std::move(s), std::move(facts), std::move(policy));
        });
      } else {
        // A tunnel's first bytes wait for its thread: a parked one takes it at once.
        started = parked::shared()
                      .run([s = std::move(stream), facts, policy = ctx.forward, kind]() mutable {
                        tunnel::serve_tunnel_stream(std::move(s), std::move(facts), std::move(policy), kind);
                      })
                      .has_value();
      }
      break;
    default:
      if (admission::logs_line(allowlisted)) {
        logging::warn(kTarget, fmt::format("unknown stream kind 0x{:02x}; closing stream", kind));
      }
      return;
  }
  if (!started) {
    // The body never ran, and a tunnel claims its slot inside its body, so there is no count to
    // give back.
    logging::warn(kTarget, fmt::format("cannot start a serving thread for stream kind 0x{:02x}; closing stream "
                                       "(conn#{} peer={})",
                                       kind, facts.conn_number, facts.fingerprint));
  }
}

// Frees a slot when the connection closes, even if its thread is still blocked elsewhere. The
// caller keeps the returned handle for as long as the reaper should stay registered. The
// process-wide count is untouched: the guard lowers it when the thread really ends.
backstop::Handle reap_slot_on_close(const ConnFacts& facts, std::shared_ptr<peer_caps::PeerSlotInner> slot,
                                    std::shared_ptr<Notify> wake) {
  return facts.backstops->add([slot = std::move(slot), wake = std::move(wake), n = facts.conn_number,
                               fp = facts.fingerprint] {
    // False when the thread's guard released first; then there is nobody to wake and nothing to
    // log.
    if (!slot->release()) return;
    // Fails a control thread's waiting read; tunnels pass null, as their pump is cut by a separate
    // backstop.
    if (wake) wake->notify();
    const auto kind = slot->kind();
    std::string_view target = kind == peer_caps::SlotKind::Control  ? "quarn_hub::worker"
                              : kind == peer_caps::SlotKind::Tunnel ? "quarn_hub::worker::tunnel"
                                                                    : "quarn_hub::worker::filemap";
    logging::info(target, fmt::format("peer slot reaped by conn-closed backstop (conn#{} peer={} kind={})", n, fp,
                                      peer_caps::label(kind)));
  });
}

void spawn_overlay(OverlaySettings settings, WorkerContext ctx) {
  // Installed before the thread starts, so no connection is accepted without it, and before ctx is
  // moved into the thread's closure.
  ctx.pair->set_revoked_hook([registry = ctx.registry](const identity::EndpointId& peer) {
    close_revoked_peer(*registry, peer);
  });
  auto t = thread::spawn("quarn-overlay", [settings = std::make_shared<OverlaySettings>(std::move(settings)),
                                           ctx = std::move(ctx)] {
    // Created once and reused by all sessions. If this fails the thread ends and the process goes
    // on without an overlay.
    auto rt = Runtime::create("quarn-ovl-rt", 2);
    if (!rt) {
      logging::error(kTarget, fmt::format("overlay runtime failed: {}", rt.error()));
      return;
    }
    // Capturing by reference works because accept_loop runs within this scope and the hooks do not
    // outlive it.
    LoopHooks hooks{
        [&] { return run_overlay_session(*settings, ctx, *rt); },
        [](std::chrono::seconds d) { std::this_thread::sleep_for(d); },
    };
    accept_loop(*ctx.shutdown, hooks);
  });
  if (!t) {
    std::string text = fmt::format("spawn quarn-overlay thread: {}", t.error());
    logging::error(kTarget, text);
    console::print(stderr, "quarnd: {}\n", text);
    // _exit runs no exit handlers or static destructors, so pending log lines have to be flushed
    // by hand.
    logging::flush();
    ::_exit(1);
  }
  t->detach();
}

}  // namespace worker
