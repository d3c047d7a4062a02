// The endpoint's UDP socket: reading datagram trains in batches and telling QUIC packets,
// probes and the relay's reflection answers apart; sending datagrams one by one or as GSO
// trains.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

#include "p2p/endpoint_internal.h"
#include "p2p/relay_wire.h"

namespace p2p_internal {

void Core::local_udp_sockaddr(sockaddr_storage& out, socklen_t& len) const {
  std::memset(&out, 0, sizeof out);
  auto* in = reinterpret_cast<sockaddr_in*>(&out);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  len = sizeof(sockaddr_in);
}

void Core::start_udp_read() {
  udp.async_wait(asio::ip::udp::socket::wait_read,
                 asio::bind_executor(strand, [self = shared_from_this()](const std::error_code& ec) {
                   if (ec || self->closing) return;
                   self->on_udp_readable();
                 }));
}

void Core::on_udp_readable() {
  const bool more = read_udp();
  flush_dirty();
  if (!more) {
    start_udp_read();
    return;
  }
  // The rest waits behind what else the strand has queued (a relay lane's packets): a socket
  // that a flood keeps full would otherwise hold the strand for good. Not a new wait: the
  // reactor reports only new datagrams, and those left would wait for the next one.
  asio::post(strand, [self = shared_from_this()] {
    if (!self->closing) self->on_udp_readable();
  });
}

bool Core::read_udp() {
  // Slots hold a whole coalesced (GRO) datagram train; pages are touched only as used.
  if (!rx) rx = std::make_unique_for_overwrite<uint8_t[]>(kRxBatch * kRxSlot);
  mmsghdr msgs[kRxBatch];
  iovec iov[kRxBatch];
  sockaddr_storage from[kRxBatch];
  alignas(cmsghdr) char control[kRxBatch][CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(timespec))];
  for (std::size_t round = 0; round < kRxRounds; ++round) {
    for (std::size_t i = 0; i < kRxBatch; ++i) {
      iov[i] = {rx.get() + i * kRxSlot, kRxSlot};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_control = control[i];
      msgs[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    int got = recvmmsg(udp.native_handle(), msgs, kRxBatch, MSG_DONTWAIT, nullptr);
    if (got <= 0) return false;
    if (test_block_udp) continue;
    // The kernel stamps a datagram's arrival on the wall clock: its age, moved to the steady one.
    const uint64_t now = now_ns();
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    for (int i = 0; i < got; ++i) {
      const uint8_t* base = rx.get() + static_cast<std::size_t>(i) * kRxSlot;
      std::size_t total = msgs[i].msg_len;
      // A train of equal segments (the last may be shorter) when the kernel coalesced them.
      std::size_t seg = total;
      uint64_t received = now;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm; cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
        if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_TIMESTAMPNS) {
          timespec at{};
          std::memcpy(&at, CMSG_DATA(cm), sizeof at);
          const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               wall - std::chrono::seconds(at.tv_sec) - std::chrono::nanoseconds(at.tv_nsec))
                               .count();
          // A wall clock set back makes the datagram look new, one set forward old for a moment.
          if (age > 0) received = now - std::min(now, static_cast<uint64_t>(age));
        }
#ifdef UDP_GRO
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int v = 0;
          std::memcpy(&v, CMSG_DATA(cm), sizeof v);
          if (v > 0) seg = static_cast<std::size_t>(v);
        }
#endif
      }
      auto* sa = reinterpret_cast<sockaddr*>(&from[i]);
      socklen_t salen = msgs[i].msg_hdr.msg_namelen;
      for (std::size_t off = 0; off < total; off += seg) {
        if (unsigned every = test_lose_every.load(std::memory_order_relaxed); every && ++test_received % every == 0) continue;
        on_udp_datagram(sa, salen, {base + off, std::min(seg, total - off)}, received);
      }
    }
    if (static_cast<std::size_t>(got) < kRxBatch) return false;
  }
  return true;
}

void Core::on_udp_datagram(const sockaddr* from, socklen_t len, std::span<const uint8_t> d, uint64_t received) {
  auto kind = classify_udp(d, [this](std::string_view cid) { return cids.contains(cid); });
  if (kind == UdpKind::Reflection) {
    on_reflection(from, len,
                  std::string_view(reinterpret_cast<const char*>(d.data()), d.size())
                      .substr(relay_wire::kReflectAnswerPrefix.size()));
    return;
  }
  if (kind == UdpKind::Probe) {
    auto it = probes.find(probe_conn_id(d.first<kProbeLen>()));
    if (it != probes.end()) {
      if (auto c = it->second.lock()) c->on_probe(d, from, len);
    }
    return;
  }
  if (test_lose_sized.load(std::memory_order_relaxed)) {
    std::lock_guard lock(test_lose_mu);
    if (test_lose_size && test_lose_size(d.size())) return;
  }
  Route r;
  std::memcpy(&r.direct, from, len);
  r.direct_len = len;
  handle_packet(r, from, len, d.data(), d.size(), received);
}

bool Core::send_udp_batch(const sockaddr* to, socklen_t len, const uint8_t* data, std::size_t total, std::size_t seg) {
  if (!udp.is_open() || test_block_udp) return true;
  if (gso && total > seg) {
    iovec iov{const_cast<uint8_t*>(data), total};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to);
    msg.msg_namelen = len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t seg16 = static_cast<uint16_t>(seg);
    std::memcpy(CMSG_DATA(cm), &seg16, sizeof seg16);
    if (::sendmsg(udp.native_handle(), &msg, MSG_DONTWAIT) >= 0) return true;
    const int err = errno;  // route_room's own calls may change errno
    // Segments beyond the route's MTU now (it shrank, or a router on the way reported a
    // smaller one): the caller sizes its packets to the route.
    if (err == EINVAL || err == EMSGSIZE) {
      const std::size_t room = route_room(to, len);
      if (seg > kUdpBasePacketSize || (room && seg > room)) return false;
    }
    if (err != EIO && err != EINVAL && err != ENOPROTOOPT) return true;  // lost; QUIC recovers
    gso = false;
  }
  for (std::size_t off = 0; off < total; off += seg) send_udp(to, len, data + off, std::min(seg, total - off));
  return true;
}

void Core::send_udp(const sockaddr* to, socklen_t len, const uint8_t* data, std::size_t n) {
  if (!udp.is_open() || test_block_udp) return;
  // Best effort: a datagram the kernel cannot take now is lost, and QUIC recovers it.
  (void)::sendto(udp.native_handle(), data, n, MSG_DONTWAIT, to, len);
}

const std::vector<sockaddr_in>& Core::interface_candidates(uint64_t now) {
  if (candidates_ns && now - candidates_ns < kCandidatesFreshNs) return candidates;
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return candidates;
  candidates_ns = now;
  candidates.clear();
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    sockaddr_in c = *reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    c.sin_port = htons(port);
    std::memset(c.sin_zero, 0, sizeof c.sin_zero);
    candidates.push_back(c);
  }
  freeifaddrs(ifs);
  return candidates;
}

void Core::ask_reflection(const sockaddr_storage& relay) {
  if (relay.ss_family != AF_INET) return;  // the direct socket is IPv4
  reflections.asked(reinterpret_cast<const sockaddr_in&>(relay), now_ns());
  send_udp(reinterpret_cast<const sockaddr*>(&relay), sizeof(sockaddr_in),
           reinterpret_cast<const uint8_t*>(relay_wire::kReflectRequest.data()), relay_wire::kReflectRequest.size());
}

void Core::on_reflection(const sockaddr* from, socklen_t len, std::string_view answer) {
  if (!reflections.answer(from, len, answer, now_ns())) return;
  // Connections that already told their peers their addresses tell them again.
  std::vector<std::shared_ptr<Conn>> list(conns.begin(), conns.end());
  for (auto& conn : list) conn->announce_candidates();
}

}  // namespace p2p_internal
