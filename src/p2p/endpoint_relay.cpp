// The endpoint's relay lane: a link per relay, what its reader hands the strand (bounded),
// the virtual addresses that stand for relayed senders, and peers a relay reports gone.

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <asio/post.hpp>

#include "p2p/endpoint_internal.h"
#include "core/logging.h"

namespace p2p_internal {

void Core::local_relay_sockaddr(sockaddr_storage& out, socklen_t& len) const {
  std::memset(&out, 0, sizeof out);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(1);
  in6->sin6_addr.s6_addr[0] = 0x01;  // 100::/64, the discard-only prefix: never a real peer
  in6->sin6_addr.s6_addr[2] = 0x01;
  len = sizeof(sockaddr_in6);
}

bool Core::is_relay_addr(const sockaddr* a) {
  if (a->sa_family != AF_INET6) return false;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
  return in6->sin6_addr.s6_addr[0] == 0x01 && in6->sin6_addr.s6_addr[1] == 0 && in6->sin6_addr.s6_addr[2] == 0x02;
}

void Core::relay_sockaddr(RelayLink* link, const EndpointId& peer, sockaddr_storage& out, socklen_t& len) {
  auto [it, fresh] = vindex.try_emplace({link, peer}, next_v);
  if (fresh) {
    ++next_v;
    // Every sender a relay names gets an address, most of them for datagrams that make no
    // connection: the addresses no connection uses go once there are many.
    if (vindex.size() > vindex_prune_at) {
      std::set<std::pair<RelayLink*, EndpointId>> used;
      for (const auto& c : conns) {
        if (c->route.link) used.emplace(c->route.link.get(), c->route.peer);
      }
      std::erase_if(vindex, [&](const auto& e) { return e.first != it->first && !used.contains(e.first); });
      vindex_prune_at = std::max(kVindexPruneMin, 2 * vindex.size());
    }
  }
  uint32_t v = it->second;
  std::memset(&out, 0, sizeof out);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(1);
  in6->sin6_addr.s6_addr[0] = 0x01;
  in6->sin6_addr.s6_addr[2] = 0x02;
  in6->sin6_addr.s6_addr[12] = static_cast<uint8_t>(v >> 24);
  in6->sin6_addr.s6_addr[13] = static_cast<uint8_t>(v >> 16);
  in6->sin6_addr.s6_addr[14] = static_cast<uint8_t>(v >> 8);
  in6->sin6_addr.s6_addr[15] = static_cast<uint8_t>(v);
  len = sizeof(sockaddr_in6);
}

std::shared_ptr<RelayLink> Core::link_for(const RelayUrl& url) {
  auto key = url.to_string();
  if (auto it = links.find(key); it != links.end()) return it->second;
  bool home = cfg.home_relay && *cfg.home_relay == url;
  std::weak_ptr<Core> weak = weak_from_this();
  auto holder = std::make_shared<std::weak_ptr<RelayLink>>();
  relay_client::Callbacks cb;
  cb.on_state = [weak, home](bool up, const sockaddr_storage& relay) {
    auto c = weak.lock();
    if (!c) return;
    if (home) c->set_online(up);
    if (up && home) asio::post(c->strand, [c, relay] { c->ask_reflection(relay); });
  };
  cb.on_recv = [weak, holder](std::vector<relay_client::Datagram> batch) {
    auto c = weak.lock();
    if (!c) return;
    // The strand may fall behind the link's reader: what waits for it is bounded.
    std::size_t bytes = 0;
    for (auto& d : batch) bytes += d.bytes.size();  // what the buffers hold
    if (c->relay_inflight.fetch_add(bytes) + bytes > kRelayInflightLimit) {
      c->relay_inflight.fetch_sub(bytes);
      c->relay_inflight_drops.fetch_add(batch.size());
      return;
    }
    asio::post(c->strand, [c, holder, bytes, batch = std::move(batch), received = now_ns()]() mutable {
      c->relay_inflight.fetch_sub(bytes);
      if (auto l = holder->lock()) c->on_relay_batch(l, std::move(batch), received);
    });
  };
  cb.on_peer_gone = [weak, holder](const EndpointId& dst) {
    auto c = weak.lock();
    if (!c) return;
    // Reports that a relay repeats faster than the strand takes them do not pile up either.
    if (c->peer_gone_inflight.fetch_add(1) >= kPeerGoneInflightLimit) {
      c->peer_gone_inflight.fetch_sub(1);
      return;
    }
    asio::post(c->strand, [c, holder, dst] {
      c->peer_gone_inflight.fetch_sub(1);
      if (auto l = holder->lock()) c->on_peer_gone(l, dst);
    });
  };
  auto link = std::make_shared<RelayLink>(url, cfg.insecure_relay, cfg.secret, std::move(cb),
                                          relay_client::Liveness{cfg.transport.relay_ping_idle, cfg.transport.relay_dead_after});
  *holder = link;
  links.emplace(key, link);
  {
    std::lock_guard lock(mu);
    all_links.push_back(link);
  }
  start_link(link);
  return link;
}

void Core::start_link(const std::shared_ptr<RelayLink>& link) {
  if (link->start()) return;
  // No thread for it now (the process at its limit): a link kept without one would never
  // come up, and an endpoint waiting to be online would wait for good. Tried again after a
  // pause; a link closed meanwhile is not started.
  logging::warn(kEndpointTarget, "relay link thread did not start; trying again", {{"relay", link->url().to_string()}});
  auto timer = std::make_shared<asio::steady_timer>(strand, kLinkStartRetry);
  timer->async_wait([weak = weak_from_this(), link, timer](const std::error_code& ec) {
    auto c = weak.lock();
    if (!c || ec) return;
    c->start_link(link);
  });
}

void Core::on_relay_batch(const std::shared_ptr<RelayLink>& link, std::vector<relay_client::Datagram> batch,
                          uint64_t received) {
  if (closing) return;
  for (auto& d : batch) {
    sockaddr_storage ss;
    socklen_t len;
    relay_sockaddr(link.get(), d.peer, ss, len);
    Route r;
    r.link = link;
    r.peer = d.peer;
    auto bytes = d.data();
    handle_packet(r, reinterpret_cast<sockaddr*>(&ss), len, bytes.data(), bytes.size(), received);
    link->recycle(std::move(d.bytes));
  }
  flush_dirty();
}

void Core::on_peer_gone(const std::shared_ptr<RelayLink>& link, const EndpointId& dst) {
  std::vector<std::shared_ptr<Conn>> dials, open;
  for (auto& c : conns) {
    if (c->route.link != link || c->route.peer != dst) continue;
    if (!c->server && c->state == Conn::State::Handshake) dials.push_back(c);
    if (c->state == Conn::State::Open) open.push_back(c);
  }
  std::string why = "peer " + dst.to_hex() + " is not connected to relay " + link->url().to_string();
  for (auto& c : dials) c->fail({CloseReason::Kind::Unreachable, 0, why});
  for (auto& c : open) c->on_peer_gone(why);
}

}  // namespace p2p_internal
