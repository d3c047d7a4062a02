#include "hub/worker/tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "core/channel.h"
#include "core/logging.h"
#include "core/safe_path.h"
#include "core/thread.h"
#include "core/tunnel.h"
#include "core/zstd_layer.h"
#include "hub/server/fs_internal.h"
#include "hub/worker/peer_caps.h"
#include "hub/worker/worker.h"
#include "proto/frame.h"
#include "proto/io_error.h"
#include "proto/messages.h"
#include "proto/record.h"

namespace tunnel {
namespace {

constexpr std::string_view kTarget = "quarn_hub::worker::tunnel";

// "+22" and "22" give 22; anything else (empty, a lone '+', '-', other characters, above
// 65535) gives none.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

void set_port(SockAddr& a, std::uint16_t port) {
  if (a.addr.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(a.addr).sin_port = htons(port);
  if (a.addr.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(a.addr).sin6_port = htons(port);
}

std::optional<SockAddr> literal_v6(std::string_view host) {
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return std::nullopt;
  std::string inner(host.substr(1, host.size() - 2));
  SockAddr a;
  auto& in6 = reinterpret_cast<sockaddr_in6&>(a.addr);
  if (::inet_pton(AF_INET6, inner.c_str(), &in6.sin6_addr) != 1) return std::nullopt;
  in6.sin6_family = AF_INET6;
  a.len = sizeof(sockaddr_in6);
  return a;
}

// A host written as an address ("127.0.0.1", "::1" or "[::1]"): no lookup needed.
std::optional<SockAddr> literal_ip(std::string_view host) {
  if (auto v6 = literal_v6(host)) return v6;
  const std::string text(host);
  SockAddr a;
  auto& in4 = reinterpret_cast<sockaddr_in&>(a.addr);
  if (::inet_pton(AF_INET, text.c_str(), &in4.sin_addr) == 1) {
    in4.sin_family = AF_INET;
    a.len = sizeof(sockaddr_in);
    return a;
  }
  auto& in6 = reinterpret_cast<sockaddr_in6&>(a.addr);
  if (::inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

// An address target, answered at once; none for a name (or anything malformed).
std::optional<Addrs> literal_target(const std::string& target) {
  auto colon = target.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto port = parse_port(std::string_view(target).substr(colon + 1));
  auto ip = literal_ip(std::string_view(target).substr(0, colon));
  if (!port || !ip) return std::nullopt;
  set_port(*ip, *port);
  return Addrs{*ip};
}

// Waits for a non-blocking connect; 0 or the errno that ended it.
int finish_connect(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

// A Unix stream socket connected to path within timeout, or the error text. A listener
// whose backlog is full makes connect wait; a non-blocking connect would fail at once
// instead, so the wait is bounded by the send time-out, which bounds it on Unix sockets,
// and that option is cleared again once connected.
// Under a restricted policy the socket is reached through links of this user or root only
// (see safe_path): another user who can write the socket's directory could otherwise swap
// it for a link to any socket of ours, the control socket included.
std::expected<int, std::string> connect_unix(const std::string& path, bool any_link,
                                             std::chrono::milliseconds timeout) {
  if (path.find('\0') != std::string::npos) return std::unexpected("paths must not contain interior null bytes");
  sockaddr_un sa{};
  if (path.size() >= sizeof sa.sun_path) return std::unexpected("path must be shorter than SUN_LEN");
  std::string name = path;
  fs::Fd target;
  if (!any_link) {
    auto opened = safe_path::open(path, O_PATH | O_CLOEXEC);
    if (!opened) return std::unexpected(io_error::os_text(opened.error()));
    target = fs::Fd(*opened);
    name = safe_path::fd_path(*opened);
  }
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, name.data(), name.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(io_error::os_text(errno));
  auto set_send_timeout = [fd](std::chrono::microseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000000), static_cast<suseconds_t>(t.count() % 1000000)};
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    int err = ETIMEDOUT;
    if (left.count() > 0) {
      if (!set_send_timeout(left)) {
        err = errno;
      } else if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
        if (set_send_timeout(std::chrono::microseconds(0))) return fd;
        err = errno;
      } else if (errno == EINTR) {
        continue;
      } else {
        // A wait that ran out of time reports EAGAIN.
        err = errno == EAGAIN ? ETIMEDOUT : errno;
      }
    }
    ::close(fd);
    return std::unexpected(io_error::os_text(err));
  }
}

void warn(const std::string& text) { logging::warn(kTarget, text); }

}  // namespace

bool target_shape_ok(std::uint8_t kind, std::string_view target) {
  if (kind == 0x01) {
    auto colon = target.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    return parse_port(target.substr(colon + 1)).has_value();
  }
  if (kind == 0x02) return !target.empty() && target.front() == '/';
  return false;
}

std::optional<Addrs> resolve_target(const std::string& target) {
  auto colon = target.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string_view host = std::string_view(target).substr(0, colon);
  auto port = parse_port(std::string_view(target).substr(colon + 1));
  if (!port || host.empty()) return std::nullopt;
  if (auto v6 = literal_v6(host)) {
    set_port(*v6, *port);
    return Addrs{*v6};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(std::string(host).c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
  Addrs out;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    SockAddr a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    set_port(a, *port);
    out.push_back(a);
  }
  ::freeaddrinfo(res);
  return out;
}

std::optional<Addrs> resolve_target_bounded(const std::string& target) {
  // An address needs no resolver, so no thread: a mapped connection opens that much sooner.
  if (auto addrs = literal_target(target)) return addrs;
  return resolve_target_bounded(target, kResolveWait, resolve_target);
}

std::optional<Addrs> resolve_target_bounded(const std::string& target, std::chrono::milliseconds wait,
                                            std::function<std::optional<Addrs>(const std::string&)> resolve) {
  // A failed lookup travels as an empty list: both mean none.
  auto [tx, rx] = channel::bounded<Addrs>(1);
  // The thread is never cancelled: after the time limit it runs on until the lookup
  // returns, and its send finds the channel closed.
  auto t = thread::spawn("quarn-tunnel-resolve", [tx = std::move(tx), target, resolve = std::move(resolve)] {
    tx.try_send(resolve(target).value_or(Addrs{}));
  });
  if (!t) return std::nullopt;
  t->detach();
  auto got = rx.recv_until(std::chrono::steady_clock::now() + wait);
  if (!got || got->empty()) return std::nullopt;
  return got;
}

std::optional<int> connect_tcp(const Addrs& addrs, std::chrono::milliseconds timeout) {
  for (const auto& a : addrs) {
    int fd = ::socket(a.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    int err = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
      err = errno == EINPROGRESS ? finish_connect(fd, timeout) : errno;
    }
    // Back to blocking mode: the pump's reads and writes wait.
    if (err == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0) return fd;
    ::close(fd);
  }
  return std::nullopt;
}

void serve_tunnel_stream(BiStream stream, ConnFacts facts, std::shared_ptr<const ForwardPolicy> policy,
                         std::uint8_t kind) {
  // Declared first so it goes last: the slot and the process-wide count are released
  // only after the stream halves and sockets are gone.
  std::optional<peer_caps::PeerThreadGuard> guard;
  // Taken back from the connection when the thread ends, just before the guard releases.
  backstop::Handle backstop;
  auto send = std::make_unique<SendStream>(std::move(stream.send));
  auto recv = std::make_unique<RecvStream>(std::move(stream.recv));
  const std::string& peer = facts.fingerprint;

  auto slot = peer_caps::acquire_slot(*send, facts.peer, peer_caps::SlotKind::Tunnel, peer, facts.conn_number);
  if (!slot) return;
  guard.emplace(slot, peer);
  if (facts.rt) backstop = worker::reap_slot_on_close(facts, slot, nullptr);
  slot.reset();

  auto opener = frame::read_frame(*recv);
  if (!opener) return;
  if (opener->tag != Tag::TunnelOpen) {
    warn(fmt::format("tunnel stream opener was {}, expected TunnelOpen (peer={}); closing", tag::name(opener->tag),
                     peer));
    return;
  }
  auto desc = record::decode<TunnelTarget>(opener->payload);
  if (!desc) {
    warn(fmt::format("tunnel descriptor parse failed (peer={}); closing", peer));
    return;
  }
  if (!target_shape_ok(kind, desc->target)) {
    warn(fmt::format("tunnel target malformed for kind 0x{:02x} (peer={}); closing", kind, peer));
    return;
  }
  if (!policy->allows(desc->target)) {
    warn(fmt::format("forward-deny (peer={}) - target not in forwardAllow; closing", peer));
    return;
  }
  const std::uint32_t level = desc->compression_level;
  if (level < 1 || level > 22) {
    warn(fmt::format("tunnel rejected - compressionLevel out of range (peer={}); closing", peer));
    return;
  }

  const bool tcp = kind == 0x01;
  const std::string label = tcp ? "tunnel-tcp" : "tunnel-unix";
  int sock = -1;
  if (tcp) {
    auto addrs = resolve_target_bounded(desc->target);
    if (!addrs) {
      warn(fmt::format("tunnel-tcp resolve failed/timed out (peer={}); closing", peer));
      return;
    }
    auto fd = connect_tcp(*addrs, kConnectTimeout);
    if (!fd) {
      warn(fmt::format("tunnel-tcp connect failed/timed out (peer={}); closing", peer));
      return;
    }
    sock = *fd;
  } else {
    auto fd = connect_unix(desc->target, policy->allow_any, kConnectTimeout);
    if (!fd) {
      warn(fmt::format("tunnel-unix connect failed (peer={}): {}; closing", peer, fd.error()));
      return;
    }
    sock = *fd;
  }
  const int dup = ::fcntl(sock, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    warn(fmt::format("{} try_clone failed (peer={}); closing", label, peer));
    ::close(sock);
    return;
  }
  auto writer = ZstdAutoWriter::create(std::move(send), static_cast<std::int32_t>(level));
  if (!writer) {
    warn(fmt::format("{} zstd egress init failed (peer={}): {}; closing", label, peer, writer.error().message));
    ::close(sock);
    ::close(dup);
    return;
  }
  // The frame reader took exactly TunnelOpen's bytes: the decoder starts at the next one.
  auto reader = ZstdReader::create(std::move(recv));
  if (!reader) {
    warn(fmt::format("{} zstd ingress init failed (peer={}): {}; closing", label, peer, reader.error().message));
    ::close(sock);
    ::close(dup);
    return;
  }
  // The connection's close ends both directions, whatever the target does with the
  // half-close; the peer merely ending its sending only half-closes.
  auto cut = std::make_shared<Cut>();
  backstop::Handle cut_on_close;
  if (facts.backstops) cut_on_close = facts.backstops->add([cut] { cut->cut(); });
  // The peer's first bytes are usually here already: toward the target they go at once.
  pump_compressed(std::move(*reader), std::move(*writer), sock, dup, label, peer, static_cast<std::int32_t>(level),
                  cut, Lead::Ingress);
}

}  // namespace tunnel
