#include "overlay/overlay_client.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/identity.h"
#include "core/logging.h"
#include "core/pair.h"
#include "core/thread.h"
#include "p2p/transport.h"
#include "proto/utf8.h"

namespace overlay_client {
namespace {

constexpr std::string_view kTarget = "quarn_core::overlay_client";

// The single-use hand-over between the overlay thread and the caller that started it.
struct Handover {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::expected<SharedOverlay, std::string>> message;  // guarded by mu
  bool sender_done = false;    // the thread will send nothing more; guarded by mu
  bool receiver_gone = false;  // the caller stopped waiting; guarded by mu

  // False when nobody waits any more: the message comes back to be dropped by the sender.
  bool send(std::expected<SharedOverlay, std::string> m) {
    std::lock_guard lock(mu);
    sender_done = true;
    if (receiver_gone) return false;
    message = std::move(m);
    cv.notify_all();
    return true;
  }
  void sender_exited() {
    std::lock_guard lock(mu);
    sender_done = true;
    cv.notify_all();
  }
};

// What ends a bound endpoint's thread: the registry gives up the endpoint's last shared
// handle here, and the thread closes it and ends, taking the runtime with it.
struct Keeper {
  std::mutex mu;
  std::condition_variable cv;
  SharedOverlayRef released;  // guarded by mu
  bool done = false;          // guarded by mu

  void release(SharedOverlayRef overlay) {
    std::lock_guard lock(mu);
    released = std::move(overlay);
    done = true;
    cv.notify_all();
  }
};

// Body of "quarn-overlay-client".
void overlay_thread_main(RelayUrl relay, SecretKey key, bool insecure, std::chrono::milliseconds online_limit,
                         std::shared_ptr<Handover> handover, std::shared_ptr<Keeper> keeper) {
  struct ExitSignal {  // reports an end without a message, however the body ends
    std::shared_ptr<Handover> h;
    ~ExitSignal() { h->sender_exited(); }
  } exit_signal{handover};

  auto rt = Runtime::create("quarn-overlay-rt", 2);
  if (!rt) {
    handover->send(std::unexpected(fmt::format("overlay runtime failed: {}", rt.error())));
    return;
  }
  auto ep = bind_overlay_endpoint(*rt, relay, key, insecure, online_limit);
  if (!ep) {
    handover->send(std::unexpected(ep.error()));
    return;  // the runtime shuts down with its last handle
  }
  if (!handover->send(SharedOverlay{*ep, *rt})) {
    // The caller gave up: nobody will use this endpoint.
    ep->close(3s);
    return;
  }
  // This thread owns the endpoint until the registry releases it (an idle endpoint giving
  // way to another relay), which may be never.
  SharedOverlayRef last;
  {
    std::unique_lock lock(keeper->mu);
    keeper->cv.wait(lock, [&] { return keeper->done; });
    last = std::move(keeper->released);
  }
  logging::debug(kTarget, "idle shared endpoint released", {{"relay", relay.to_string()}});
  ep->close(3s);
  // The runtime's threads are joined here, off the runtime, as its last handles go.
}

std::expected<SharedOverlay, std::string> build_owned(const RelayUrl& relay, const SecretKey& key, bool insecure,
                                                      BindLimits limits, std::shared_ptr<Keeper> keeper) {
  auto handover = std::make_shared<Handover>();
  auto t = thread::spawn(kThreadName, [relay, key, insecure, online = limits.online, handover, keeper] {
    overlay_thread_main(relay, key, insecure, online, handover, keeper);
  });
  if (!t) return std::unexpected(fmt::format("spawn overlay client thread: {}", t.error()));
  t->detach();

  std::unique_lock lock(handover->mu);
  bool done = handover->cv.wait_for(lock, limits.handover,
                                    [&] { return handover->message.has_value() || handover->sender_done; });
  if (!done) {
    handover->receiver_gone = true;
    return std::unexpected(kBindTimedOut);
  }
  if (!handover->message) return std::unexpected(kThreadExited);
  return std::move(*handover->message);
}

struct Slot {
  std::mutex mu;
  SharedOverlayRef overlay;        // guarded by mu
  std::shared_ptr<Keeper> keeper;  // guarded by mu; ends the thread of overlay
  // Binds that failed, and the last one's text: callers that waited for one take its
  // outcome rather than binding again in turn (n waiters would wait n limits).
  std::atomic<std::uint64_t> failures{0};  // written under mu
  std::string failure;                     // guarded by mu
};

// An endpoint nobody holds but the registry, and no connection uses: it may give way.
// REQUIRES: the registry's lock and the slot's are held.
bool idle(const Slot& slot) { return slot.overlay.use_count() == 1 && slot.overlay->endpoint.connections() == 0; }

// Process-wide, created on first use and never destroyed (threads may outlive main).
struct Registry {
  std::mutex mu;
  std::map<std::pair<std::string, bool>, std::shared_ptr<Slot>> slots;  // guarded by mu
};
std::atomic<Registry*> g_registry{nullptr};
std::once_flag g_registry_once;

Registry& registry() {
  std::call_once(g_registry_once, [] { g_registry.store(new Registry()); });
  return *g_registry.load();
}

}  // namespace

std::expected<SharedOverlayRef, std::string> shared_overlay(const RelayUrl& relay, const SecretKey& key, bool insecure,
                                                            BindLimits limits) {
  const std::string text = relay.to_string();
  std::shared_ptr<Slot> slot;
  std::vector<std::pair<SharedOverlayRef, std::shared_ptr<Keeper>>> released;
  bool refused = false;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mu);
    const std::pair<std::string, bool> pair{text, insecure};
    auto it = reg.slots.find(pair);
    if (it == reg.slots.end()) {
      if (reg.slots.size() >= kMaxRelays) {
        // Pairs whose bind failed hold nothing and go; so do idle endpoints, closed by their
        // threads once the lock is released. A slot a caller holds stays (it may be binding).
        std::erase_if(reg.slots, [&](const auto& e) {
          if (e.second.use_count() != 1) return false;
          std::unique_lock held(e.second->mu, std::try_to_lock);
          if (!held.owns_lock()) return false;
          Slot& s = *e.second;
          if (!s.overlay) return true;
          if (!idle(s)) return false;
          released.emplace_back(std::move(s.overlay), std::move(s.keeper));
          return true;
        });
      }
      if (reg.slots.size() >= kMaxRelays) refused = true;
      else it = reg.slots.emplace(pair, std::make_shared<Slot>()).first;
    }
    if (!refused) slot = it->second;
  }
  for (auto& [overlay, keeper] : released) keeper->release(std::move(overlay));
  if (refused) return std::unexpected(fmt::format(fmt::runtime(kTooManyRelays), kMaxRelays));
  // Held for the whole bind, so callers for this pair wait for one outcome.
  const std::uint64_t failures = slot->failures.load();
  std::lock_guard lock(slot->mu);
  if (slot->overlay) return slot->overlay;
  if (slot->failures.load() != failures) return std::unexpected(slot->failure);
  auto keeper = std::make_shared<Keeper>();
  auto built = build_owned(relay, key, insecure, limits, keeper);
  if (!built) {
    slot->failure = built.error();
    slot->failures.fetch_add(1);
    return std::unexpected(built.error());
  }
  slot->overlay = std::make_shared<const SharedOverlay>(std::move(*built));
  slot->keeper = std::move(keeper);
  return slot->overlay;
}

std::expected<SharedOverlay, std::string> build_shared_overlay(const RelayUrl& relay, const SecretKey& key,
                                                               bool insecure, BindLimits limits) {
  // Nothing releases an endpoint built outside the registry: its thread keeps it.
  return build_owned(relay, key, insecure, limits, std::make_shared<Keeper>());
}

std::expected<Endpoint, std::string> bind_overlay_endpoint(std::shared_ptr<Runtime> rt, const RelayUrl& relay,
                                                           const SecretKey& key, bool insecure,
                                                           std::chrono::milliseconds online_limit) {
  EndpointConfig cfg;
  cfg.secret = key;
  cfg.alpns = {std::string(kAlpn)};
  cfg.home_relay = relay;
  cfg.insecure_relay = insecure;
  cfg.transport = transport::transport_config();
  // Nothing accepts streams here: a stream the dialed node opened would sit unread,
  // holding what it sent.
  cfg.transport.max_remote_bidi_streams = 0;
  // Only dials go out here and nothing accepts: a connection admitted here would wait
  // unaccepted for good, holding whatever its streams send.
  cfg.admission = [](const EndpointId&) -> std::optional<endpoint::Refusal> {
    return endpoint::Refusal{admission::kRefusedCode, admission::kRefusedReason};
  };
  auto ep = Endpoint::bind(std::move(rt), std::move(cfg));
  if (!ep) return std::unexpected(ep.error());
  if (!ep->wait_online(online_limit)) {
    ep->close(3s);
    return std::unexpected(kOnlineTimedOut);
  }
  return *ep;
}

void close_endpoint(const Endpoint& endpoint, std::chrono::milliseconds limit) { endpoint.close(limit); }

void close_shared_overlays() {
  Registry* reg = g_registry.load();
  if (!reg) return;
  std::vector<SharedOverlayRef> bound;
  {
    std::lock_guard lock(reg->mu);
    for (auto& [key, slot] : reg->slots) {
      // A slot whose bind is under way is waited for (at most its 15 s).
      std::lock_guard slot_lock(slot->mu);
      if (slot->overlay) bound.push_back(slot->overlay);
    }
  }
  for (const auto& o : bound) close_endpoint(o->endpoint);
}

// ---- Dial targets ----

std::expected<RemoteDial, std::string> RemoteDial::parse(std::string_view worker, std::string_view relay,
                                                         bool insecure) {
  auto w = utf8::trim(worker);
  if (auto id = identity::parse_endpoint_id(w); !id) return std::unexpected(fmt::format("bad worker EndpointId: {}", id.error()));
  auto r = utf8::trim(relay);
  if (auto url = RelayUrl::parse(r); !url) return std::unexpected(fmt::format("bad relay url: {}", url.error()));
  return RemoteDial{std::string(w), std::string(r), insecure};
}

WatchStop& WatchStop::operator=(WatchStop&& o) noexcept {
  if (this != &o) {
    fire();
    stopped_ = std::move(o.stopped_);
  }
  return *this;
}

void WatchStop::fire() {
  if (stopped_) stopped_->store(true);
}

void watch_dialed_connection(const Connection& connection, std::shared_ptr<std::atomic<bool>> stop, std::uint64_t conn,
                             std::string peer, std::shared_ptr<std::atomic<bool>> closed) {
  // The handler lives inside the connection: capturing the connection would keep it alive.
  connection.on_closed([stop = std::move(stop), conn, peer = std::move(peer),
                        closed = std::move(closed)](const CloseReason&) {
    if (stop->load()) return;
    logging::debug(kTarget, "dialer: conn closed", {{"conn", conn}, {"peer", peer}});
    closed->store(true);
    closed->notify_all();  // the pool's close supervisor sleeps on the flag
  });
}

std::expected<std::pair<std::unique_ptr<stream::ByteReader>, std::unique_ptr<stream::ByteWriter>>, std::string>
write_kind_byte(BiStream stream) {
  const std::uint8_t kind = kControlStream;
  if (auto w = stream.send.write_all(std::span(&kind, 1)); !w) {
    return std::unexpected(fmt::format("write kind byte: {}", w.error().message));
  }
  if (auto f = stream.send.flush(); !f) return std::unexpected(fmt::format("flush kind byte: {}", f.error().message));
  return std::pair<std::unique_ptr<stream::ByteReader>, std::unique_ptr<stream::ByteWriter>>{
      std::make_unique<RecvStream>(std::move(stream.recv)), std::make_unique<SendStream>(std::move(stream.send))};
}

std::expected<RemoteLink, std::string> dial_control_stream(const SharedOverlay& overlay, const EndpointId& worker,
                                                           const RelayUrl& relay, DialLimits limits) {
  auto conn = overlay.endpoint.connect(worker, relay, kAlpn, limits.connect);
  if (!conn) {
    const auto& e = conn.error();
    // The layer's own limit and a handshake that timed out are both "no connection in time".
    if (e.text == "timed out" || (e.close && e.close->kind == CloseReason::Kind::TimedOut)) {
      return std::unexpected(kRemoteDialTimedOut);
    }
    return std::unexpected(fmt::format("connect failed (worker rejected key or unreachable): {}", e.text));
  }
  auto bi = conn->open_bi(limits.open);
  if (!bi) {
    if (bi.error() == "timed out") return std::unexpected(kOpenStreamTimedOut);
    return std::unexpected(fmt::format("open_bi: {}", bi.error()));
  }
  const std::string peer = identity::fingerprint(worker.to_hex());
  const std::uint64_t id = conn->stable_id();
  logging::debug(kTarget, "dialer: control stream opened", {{"conn", id}, {"peer", peer}});

  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  WatchStop watch_stop(stopped);  // a failure below ends the watch as this goes out of scope
  watch_dialed_connection(*conn, stopped, id, peer, closed);

  std::expected<std::pair<std::unique_ptr<stream::ByteReader>, std::unique_ptr<stream::ByteWriter>>, std::string>
      halves;
  try {
    halves = write_kind_byte(std::move(*bi));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("kind-byte task panicked: {}", e.what()));
  }
  if (!halves) return std::unexpected(halves.error());
  return RemoteLink{*conn, std::move(halves->first), std::move(halves->second), overlay.runtime, closed,
                    std::move(watch_stop)};
}

std::expected<RemoteLink, std::string> connect_remote(const RemoteDial& dial, DialLimits limits) {
  auto worker = identity::parse_endpoint_id(utf8::trim(dial.worker));
  if (!worker) return std::unexpected(fmt::format("bad worker EndpointId: {}", worker.error()));
  auto relay = RelayUrl::parse(utf8::trim(dial.relay));
  if (!relay) return std::unexpected(fmt::format("bad relay url: {}", relay.error()));
  auto key = identity::load_or_create_quarn_key();
  if (!key) return std::unexpected(key.error());
  auto overlay = shared_overlay(*relay, SecretKey{key->seed()}, dial.insecure);
  if (!overlay) return std::unexpected(overlay.error());
  return dial_control_stream(**overlay, EndpointId{*worker}, *relay, limits);
}

}  // namespace overlay_client
