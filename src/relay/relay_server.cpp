#include "relay/relay_server.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/thread.h"
#include "p2p/relay_wire.h"
#include "proto/io_error.h"
#include "relay/relay_cert.h"
#include "relay/relay_hub.h"
#include "relay/relay_link.h"

namespace relay_server {

namespace {

constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
constexpr unsigned kMaxThreads = 4;
// Connections taken from the backlog, and probes answered, per turn.
constexpr int kAcceptBatch = 64;
constexpr int kReflectBatch = 64;
// Room for the one pktinfo message a reflection probe arrives with.
constexpr std::size_t kPktinfoSpace = CMSG_SPACE(std::max(sizeof(in_pktinfo), sizeof(in6_pktinfo)));
// How long stop() lets the links close before the threads stop under them.
constexpr auto kStopWait = std::chrono::seconds(3);
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
// Descriptors kept for everything but links: listeners, the log, the threads' own.
constexpr std::size_t kSpareFds = 16;

// The registered links the descriptor limit holds beside the pending ones (at least half
// of it): a relay whose links take every descriptor accepts nobody new.
std::size_t links_within_fd_limit(const Config& cfg) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return cfg.max_links;
  const auto fds = static_cast<std::size_t>(r.rlim_cur);
  const std::size_t room = fds > cfg.max_pending + kSpareFds ? fds - cfg.max_pending - kSpareFds : 0;
  return std::min(cfg.max_links, std::max(room, fds / 2));
}

// What links are counted by, per source: the peer's IPv4 address (also when it reaches an
// IPv6 socket mapped), or the /64 of its IPv6 address (one host commonly holds a whole /64).
std::string source_of(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, host, sizeof host);
  } else if (ss.ss_family == AF_INET6) {
    in6_addr a = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      inet_ntop(AF_INET, &a.s6_addr[12], host, sizeof host);
    } else {
      std::memset(&a.s6_addr[8], 0, 8);
      inet_ntop(AF_INET6, &a, host, sizeof host);
      return std::string(host) + "/64";
    }
  }
  return host;
}

// "ip:port", IPv6 in brackets. An IPv4 peer reaching an IPv6 socket is shown as the IPv4
// address it is: nodes read a reflected address of their IPv4 socket only in that form.
std::string addr_text(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in6->sin6_port));
  }
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  // fmt rather than "[" + std::string: g++ 12 at -O3 warns wrongly (-Wrestrict) on that.
  return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
}

// The TLS settings every link shares; freed after everything that uses them.
struct TlsShared {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t prio = nullptr;
  ~TlsShared() {
    if (prio) gnutls_priority_deinit(prio);
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

}  // namespace

struct Server::Impl {
  // Declared first, destroyed last: the links' sessions use it.
  TlsShared tls;
  Config cfg;
  uint16_t port = 0;
  asio::ip::tcp proto = asio::ip::tcp::v4();
  std::atomic<bool> stopping{false};

  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<relay_hub::Hub> hub;
  // The listening sockets and the back-off timer; their handlers run on `net`.
  std::optional<asio::strand<asio::io_context::executor_type>> net;
  std::optional<asio::ip::tcp::acceptor> acceptor;
  std::optional<asio::ip::udp::socket> udp;
  std::optional<asio::steady_timer> backoff;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;  // constant after start
  bool out_of_fds = false;           // net only

  ~Impl() {
    // What belongs to the io_context goes before it (links too), and all before tls.
    acceptor.reset();
    udp.reset();
    backoff.reset();
    net.reset();
    guard.reset();
    hub.reset();
    io.reset();
  }

  void wait_accept() {
    acceptor->async_wait(asio::ip::tcp::acceptor::wait_read, [this](const std::error_code& ec) {
      if (!ec && !stopping) accept_ready();
    });
  }

  void accept_ready() {
    for (int i = 0; i < kAcceptBatch; ++i) {
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      int fd = ::accept4(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&from), &from_len,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of descriptors or memory: the connection stays in the backlog, so waiting
          // for it again at once would spin. Wait for links to end.
          if (!out_of_fds) spdlog::warn("relay: accept: {}; backing off", io_error::os_text(err));
          out_of_fds = true;
          backoff->expires_after(kAcceptBackoff);
          backoff->async_wait([this](const std::error_code& ec) {
            if (!ec && !stopping) wait_accept();
          });
          return;
        }
        continue;
      }
      out_of_fds = false;
      std::string source = source_of(from);
      std::shared_ptr<relay_link::Link> evicted;
      if (stopping || !hub->enter_pending(source, evicted)) {
        ::close(fd);
        continue;
      }
      auto link = std::make_shared<relay_link::Link>(*hub, *io, proto, fd, std::move(source), addr_text(from));
      hub->add_pending(link);
      hub->add_live(link);
      link->start();
      if (evicted) evicted->close(std::string(relay_link::kGaveWay));
    }
    wait_accept();
  }

  void wait_probe() {
    udp->async_wait(asio::ip::udp::socket::wait_read, [this](const std::error_code& ec) {
      if (!ec && !stopping) probe_ready();
    });
  }

  void probe_ready() {
    uint8_t buf[1500];
    for (int i = 0; i < kReflectBatch; ++i) {
      sockaddr_storage from{};
      alignas(cmsghdr) char control[kPktinfoSpace];
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(udp->native_handle(), &msg, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0 || std::string_view(reinterpret_cast<char*>(buf), n) != relay_wire::kReflectRequest) continue;
      std::string text(relay_wire::kReflectAnswerPrefix);
      text += addr_text(from);
      // The answer leaves from the address the probe came to (its pktinfo, handed back):
      // a relay on a wildcard address with several addresses would otherwise answer from
      // whichever the route prefers, and the node takes answers only from the address it
      // asked. The interface is left to the route.
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_ifindex = 0;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
          reinterpret_cast<in6_pktinfo*>(CMSG_DATA(c))->ipi6_ifindex = 0;
        }
      }
      if (!CMSG_FIRSTHDR(&msg)) {
        msg.msg_control = nullptr;
        msg.msg_controllen = 0;
      }
      iov = {text.data(), text.size()};
      msg.msg_flags = 0;
      (void)::sendmsg(udp->native_handle(), &msg, MSG_DONTWAIT);
    }
    wait_probe();
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

std::expected<std::unique_ptr<Server>, std::string> Server::start(Config cfg) {
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium init failed"));
  auto impl = std::make_unique<Impl>();
  if (std::size_t fit = links_within_fd_limit(cfg); fit < cfg.max_links) {
    spdlog::warn("relay: the descriptor limit holds {} registered links; serving at most that many", fit);
    cfg.max_links = fit;
  }
  impl->cfg = cfg;
  auto cred = relay_cert::credentials(cfg);
  if (!cred) return std::unexpected(cred.error());
  impl->tls.cred = *cred;
  if (int rc = gnutls_priority_init(&impl->tls.prio, kPriority, nullptr); rc < 0) {
    return std::unexpected(std::string("TLS priorities: ") + gnutls_strerror(rc));
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (inet_pton(AF_INET, cfg.listen_host.c_str(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(cfg.port);
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, cfg.listen_host.c_str(), &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) == 1) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(cfg.port);
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    return std::unexpected("listen address is not an IP address: " + cfg.listen_host);
  }
  // An IPv6 address in brackets, as in the URL: its own colons would run into the port's.
  const std::string shown_host = family == AF_INET6 ? "[" + cfg.listen_host + "]" : cfg.listen_host;
  std::string where = shown_host + ":" + std::to_string(cfg.port);
  // TCP and UDP share one port number. With port 0 the system picks a free TCP port, whose
  // number may be taken for UDP by another process: another free TCP port is then tried,
  // the rejected ones held open meanwhile so that the system does not offer them again.
  constexpr int kPortTries = 16;
  int tcp_fd = -1;
  int udp_fd = -1;
  std::vector<int> rejected;
  struct CloseRejected {
    std::vector<int>& fds;
    ~CloseRejected() {
      for (int fd : fds) ::close(fd);
    }
  } close_rejected{rejected};
  for (int attempt = 1;; ++attempt) {
    if (family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(cfg.port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(cfg.port);
    }
    tcp_fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (tcp_fd < 0) return std::unexpected("tcp socket: " + io_error::os_text(errno));
    int one = 1;
    setsockopt(tcp_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(tcp_fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(tcp_fd, 128) != 0) {
      int err = errno;
      ::close(tcp_fd);
      return std::unexpected("bind tcp " + where + ": " + io_error::os_text(err));
    }
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    getsockname(tcp_fd, reinterpret_cast<sockaddr*>(&bound), &blen);
    impl->port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    if (family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(impl->port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(impl->port);
    }
    udp_fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (udp_fd >= 0) {
      // Each probe's destination address, for its answer's source (probe_ready).
      if (family == AF_INET) {
        setsockopt(udp_fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
      } else {
        setsockopt(udp_fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
      }
    }
    if (udp_fd >= 0 && ::bind(udp_fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) break;
    int err = errno;
    if (udp_fd >= 0) ::close(udp_fd);
    if (udp_fd >= 0 && err == EADDRINUSE && cfg.port == 0 && attempt < kPortTries) {
      rejected.push_back(tcp_fd);
      continue;
    }
    ::close(tcp_fd);
    return std::unexpected("bind udp " + shown_host + ":" + std::to_string(impl->port) + ": " + io_error::os_text(err));
  }

  unsigned threads = cfg.threads != 0 ? cfg.threads : std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
  impl->io = std::make_unique<asio::io_context>(static_cast<int>(threads));
  impl->hub = std::make_unique<relay_hub::Hub>(cfg, impl->tls.cred, impl->tls.prio);
  impl->proto = family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6();
  impl->net.emplace(asio::make_strand(*impl->io));
  impl->acceptor.emplace(*impl->net);
  impl->udp.emplace(*impl->net);
  impl->backoff.emplace(*impl->net);
  std::error_code ec;
  impl->acceptor->assign(impl->proto, tcp_fd, ec);
  if (ec) {
    ::close(tcp_fd);
    ::close(udp_fd);
    return std::unexpected("watch tcp " + where + ": " + ec.message());
  }
  impl->udp->assign(family == AF_INET ? asio::ip::udp::v4() : asio::ip::udp::v6(), udp_fd, ec);
  if (ec) {
    ::close(udp_fd);
    return std::unexpected("watch udp " + where + ": " + ec.message());
  }
  impl->guard.emplace(asio::make_work_guard(*impl->io));
  for (unsigned i = 0; i < threads; ++i) {
    auto t = thread::spawn("quarn-relay-io", [io = impl->io.get()] {
      // A handler that throws is logged and the thread goes on serving.
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          spdlog::error("relay: I/O thread: {}", e.what());
        }
      }
    });
    if (!t) {
      impl->guard.reset();
      impl->io->stop();
      for (auto& running : impl->threads) running.join();
      return std::unexpected("spawn I/O thread: " + t.error());
    }
    impl->threads.push_back(std::move(*t));
  }
  auto* raw = impl.get();
  asio::post(*impl->net, [raw] {
    raw->wait_accept();
    raw->wait_probe();
  });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::url() const {
  const auto& h = impl_->cfg.listen_host;
  bool v6 = h.find(':') != std::string::npos;
  return "https://" + (v6 ? "[" + h + "]" : h) + ":" + std::to_string(impl_->port);
}

uint16_t Server::port() const { return impl_->port; }

Stats Server::stats() const {
  Stats s;
  const auto& hub = *impl_->hub;
  s.links = hub.registered();
  s.pending = hub.pending();
  s.refused_pending = hub.refused_pending.load();
  s.timed_out = hub.timed_out.load();
  s.silent = hub.silent.load();
  s.dropped = hub.dropped.load();
  s.routed = hub.routed.load();
  s.auth_failures = hub.auth_failures.load();
  s.refused_links = hub.refused_links.load();
  s.held = hub.held.load();
  s.queued_bytes = hub.queued();
  s.noted_peers = hub.notes();
  return s;
}

void Server::stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  auto* impl = impl_.get();
  // Accepting ends first (on its strand, so no accept runs after), then every link closes;
  // the threads stop once they have (or after a while, the rest then ends with them).
  std::promise<void> closed;
  asio::post(*impl->net, [impl, &closed] {
    std::error_code ec;
    impl->acceptor->close(ec);
    impl->udp->close(ec);
    impl->backoff->cancel();
    closed.set_value();
  });
  closed.get_future().wait();
  for (auto& link : impl->hub->live()) link->close("relay stopping");
  impl->hub->wait_no_live(std::chrono::steady_clock::now() + kStopWait);
  impl->guard.reset();
  impl->io->stop();
  for (auto& t : impl->threads) t.join();
  impl->threads.clear();
}

}  // namespace relay_server
