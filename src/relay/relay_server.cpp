#include "relay/relay_server.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/thread.h"
#include "p2p/relay_wire.h"
#include "p2p/tls_link.h"
#include "proto/io_error.h"

namespace relay_server {

using relay_wire::FrameType;

namespace {

constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// The address part of a peer's "ip:port" text: pending links are counted per address.
std::string source_of(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, host, sizeof host);
  } else if (ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, host, sizeof host);
  }
  return host;
}

std::string fingerprint(const EndpointId& id) { return id.to_hex().substr(0, 12); }

// One accepted link; shared by its reader thread, its writer thread and the routing map.
struct Link {
  std::unique_ptr<TlsLink> tls;
  EndpointId key;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> queue;  // guarded by mu
  bool done = false;                       // guarded by mu
  std::size_t capacity = 0;
  std::atomic<uint64_t> last_rx_ns{0};     // when the last frame came in
};

std::expected<gnutls_certificate_credentials_t, std::string> make_cred(const Config& cfg) {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_certificate_allocate_credentials(&cred);
  if (!cfg.self_signed) {
    int rc = gnutls_certificate_set_x509_key_file(cred, cfg.cert_file.c_str(), cfg.key_file.c_str(), GNUTLS_X509_FMT_PEM);
    if (rc < 0) {
      gnutls_certificate_free_credentials(cred);
      return std::unexpected("load certificate " + cfg.cert_file + ": " + gnutls_strerror(rc));
    }
    return cred;
  }
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_crt_init(&crt);
  int rc = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rc >= 0) {
    time_t now = time(nullptr);
    uint8_t serial[8];
    randombytes_buf(serial, sizeof serial);
    serial[0] &= 0x7f;
    gnutls_x509_crt_set_version(crt, 3);
    gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    gnutls_x509_crt_set_activation_time(crt, now - 3600);
    gnutls_x509_crt_set_expiration_time(crt, now + 365 * 24 * 3600);
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cfg.listen_host.data(),
                                  static_cast<unsigned>(cfg.listen_host.size()));
    in6_addr a6;
    in_addr a4;
    if (inet_pton(AF_INET, cfg.listen_host.c_str(), &a4) == 1) {
      gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, &a4, sizeof a4, GNUTLS_FSAN_APPEND);
    } else if (inet_pton(AF_INET6, cfg.listen_host.c_str(), &a6) == 1) {
      gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, &a6, sizeof a6, GNUTLS_FSAN_APPEND);
    } else {
      gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, cfg.listen_host.data(),
                                           static_cast<unsigned>(cfg.listen_host.size()), GNUTLS_FSAN_APPEND);
    }
    gnutls_x509_crt_set_key(crt, key);
    gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE);
    gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0);
    rc = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  }
  if (rc >= 0) rc = gnutls_certificate_set_x509_key(cred, &crt, 1, key);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  if (rc < 0) {
    gnutls_certificate_free_credentials(cred);
    return std::unexpected(std::string("self-signed certificate: ") + gnutls_strerror(rc));
  }
  return cred;
}

}  // namespace

struct Server::Impl {
  Config cfg;
  gnutls_certificate_credentials_t cred = nullptr;
  int tcp_fd = -1;
  int udp_fd = -1;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::thread reflector;

  mutable std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu: the registered links of each key, oldest first; the last one serves.
  std::map<EndpointId, std::vector<std::shared_ptr<Link>>> routes;
  std::size_t registered = 0;                          // guarded by mu: links in routes
  std::map<std::string, std::size_t> pending_by_source;  // guarded by mu: accepted, not yet registered
  std::size_t pending = 0;                               // guarded by mu
  std::multiset<int> serving;                          // guarded by mu: sockets of running link threads (a number may repeat while one closes)
  std::size_t running = 0;                             // guarded by mu: link threads alive
  std::atomic<uint64_t> dropped{0}, routed{0}, auth_failures{0}, refused_pending{0}, timed_out{0}, silent{0};

  ~Impl() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }

  bool enqueue(Link& l, std::vector<uint8_t> frame) {
    {
      std::lock_guard lock(l.mu);
      if (l.done) return false;
      if (l.queue.size() >= l.capacity) {
        dropped.fetch_add(1);
        return false;
      }
      l.queue.push_back(std::move(frame));
    }
    l.cv.notify_one();
    return true;
  }

  // Also watches the link's silence: one that sends nothing for the silence limit is shut
  // down, which ends its reader.
  void writer(std::shared_ptr<Link> l) {
    std::vector<uint8_t> buf;
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(cfg.silence_limit);
    for (;;) {
      buf.clear();
      {
        std::unique_lock lock(l->mu);
        for (;;) {
          if (!l->queue.empty() || l->done) break;
          uint64_t quiet_until = l->last_rx_ns.load() + static_cast<uint64_t>(limit.count());
          uint64_t now = now_ns();
          if (now >= quiet_until) {
            silent.fetch_add(1);
            lock.unlock();
            l->tls->shutdown();
            return;
          }
          l->cv.wait_for(lock, std::chrono::nanoseconds(quiet_until - now));
        }
        if (l->done) return;
        // One frame goes out as it is; several are gathered into one write.
        if (l->queue.size() == 1) {
          buf.swap(l->queue.front());
          l->queue.pop_front();
        }
        while (!l->queue.empty() && buf.size() < 256 * 1024) {
          auto& f = l->queue.front();
          buf.insert(buf.end(), f.begin(), f.end());
          l->queue.pop_front();
        }
      }
      if (!l->tls->write_all(buf)) {
        l->tls->shutdown();
        return;
      }
    }
  }

  // Ends the pending state of a link from `source` (registered or gone). Idempotent.
  void leave_pending(const std::string& source, bool& counted) {
    if (!counted) return;
    counted = false;
    std::lock_guard lock(mu);
    --pending;
    auto it = pending_by_source.find(source);
    if (it != pending_by_source.end() && --it->second == 0) pending_by_source.erase(it);
  }

  void serve(int fd, const std::string& source) {
    bool counted = true;
    struct Leave {
      Impl* self;
      const std::string& source;
      bool& counted;
      ~Leave() { self->leave_pending(source, counted); }
    } leave{this, source, counted};
    // The registration deadline covers the TLS handshake, the upgrade and AUTH together.
    auto tls = TlsLink::accept(fd, cred, cfg.registration_timeout);
    if (!tls) {
      if (tls.error().find("timed out") != std::string::npos || tls.error().find("pull function") != std::string::npos) {
        timed_out.fetch_add(1);
      }
      spdlog::info("relay: link refused: {}", tls.error());
      return;
    }
    auto link = std::make_shared<Link>();
    link->tls = std::move(*tls);
    link->capacity = cfg.queue_frames;
    std::array<uint8_t, 32> challenge;
    randombytes_buf(challenge.data(), challenge.size());
    if (!link->tls->write_all(relay_wire::frame(FrameType::Hello, {challenge}))) return;
    auto auth = link->tls->read_frame();
    if (!auth) {
      if (auth.error() == "link timed out") timed_out.fetch_add(1);
      spdlog::info("relay: link {} dropped before AUTH: {}", link->tls->peer_text(), auth.error());
      return;
    }
    auto parsed = relay_wire::parse_auth(auth->payload);
    if (auth->type != FrameType::Auth || !parsed) {
      auth_failures.fetch_add(1);
      (void)link->tls->write_all(relay_wire::frame(FrameType::AuthFail, {std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>("expected AUTH"), 13)}));
      return;
    }
    std::memcpy(link->key.bytes.data(), parsed->key.data(), 32);
    std::array<uint8_t, 64> sig;
    std::memcpy(sig.data(), parsed->sig.data(), 64);
    auto exporter = link->tls->exporter();
    auto msg = relay_wire::auth_message(challenge, exporter);
    if (!endpoint_id::verify(link->key, msg, sig)) {
      auth_failures.fetch_add(1);
      spdlog::warn("relay: link {} refused: bad signature for {}", link->tls->peer_text(), fingerprint(link->key));
      static constexpr std::string_view kBad = "bad signature";
      (void)link->tls->write_all(
          relay_wire::frame(FrameType::AuthFail, {std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kBad.data()), kBad.size())}));
      return;
    }
    if (!link->tls->write_all(relay_wire::frame(FrameType::AuthOk, {}))) return;
    link->tls->clear_deadline();
    link->tls->set_user_timeout(cfg.silence_limit);
    link->last_rx_ns = now_ns();
    leave_pending(source, counted);
    std::thread w;
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      routes[link->key].push_back(link);
      ++registered;
      if (auto t = thread::spawn("quarn-relay-wr", [this, link] { writer(link); })) w = std::move(*t);
    }
    spdlog::info("relay: link {} registered {}", link->tls->peer_text(), fingerprint(link->key));
    std::string why = read_loop(*link);
    {
      // An older link of the same key, still alive, serves it again.
      std::lock_guard lock(mu);
      auto it = routes.find(link->key);
      if (it != routes.end()) {
        auto& list = it->second;
        auto pos = std::find(list.begin(), list.end(), link);
        if (pos != list.end()) {
          list.erase(pos);
          --registered;
        }
        if (list.empty()) routes.erase(it);
      }
    }
    {
      std::lock_guard lock(link->mu);
      link->done = true;
    }
    link->cv.notify_all();
    link->tls->shutdown();
    if (w.joinable()) w.join();
    spdlog::info("relay: link {} of {} closed: {}", link->tls->peer_text(), fingerprint(link->key), why);
  }

  std::string read_loop(Link& link) {
    // Frames are read with room for a header in front, so a SEND becomes its RECV in place
    // and moves to the destination's queue without another copy.
    constexpr std::size_t kRoom = relay_wire::kHeaderLen;
    std::vector<uint8_t> buf;
    for (;;) {
      auto type = link.tls->read_frame_into(buf, kRoom);
      if (!type) return type.error();
      std::span<const uint8_t> payload(buf.data() + kRoom, buf.size() - kRoom);
      link.last_rx_ns.store(now_ns(), std::memory_order_relaxed);
      switch (*type) {
        case FrameType::Send: {
          auto send = relay_wire::parse_routed(payload);
          if (!send) break;
          EndpointId dst;
          std::memcpy(dst.bytes.data(), send->key.data(), 32);
          std::shared_ptr<Link> to;
          {
            std::lock_guard lock(mu);
            auto it = routes.find(dst);
            if (it != routes.end()) to = it->second.back();
          }
          if (!to) {
            (void)enqueue(link_self(link), relay_wire::frame(FrameType::PeerGone, {dst.bytes}));
            break;
          }
          // Rewrite in place: SEND(dst ‖ d) becomes RECV(src ‖ d) of the same length.
          std::size_t len = payload.size();
          relay_wire::put_header(buf.data(), FrameType::Recv, len);
          std::memcpy(buf.data() + kRoom, link.key.bytes.data(), 32);
          if (enqueue(*to, std::move(buf))) routed.fetch_add(1);
          buf = {};
          break;
        }
        case FrameType::Ping:
          (void)enqueue(link_self(link), relay_wire::frame(FrameType::Pong, {payload}));
          break;
        default:
          break;
      }
    }
  }

  Link& link_self(Link& l) { return l; }

  void accept_loop() {
    bool out_of_fds = false;
    for (;;) {
      pollfd p{tcp_fd, POLLIN, 0};
      int pr = ::poll(&p, 1, 200);
      if (stopping) return;
      if (pr <= 0) continue;
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      int fd = ::accept4(tcp_fd, reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of descriptors or memory: the connection stays in the backlog, so polling
          // again at once would spin. Wait for links to end.
          if (!out_of_fds) spdlog::warn("relay: accept: {}; backing off", io_error::os_text(err));
          out_of_fds = true;
          std::this_thread::sleep_for(kAcceptBackoff);
        }
        continue;
      }
      out_of_fds = false;
      std::string source = source_of(from);
      std::lock_guard lock(mu);
      auto& per_source = pending_by_source[source];
      if (pending >= cfg.max_pending || per_source >= cfg.max_pending_per_source) {
        if (per_source == 0) pending_by_source.erase(source);
        refused_pending.fetch_add(1);
        ::close(fd);
        continue;
      }
      ++per_source;
      ++pending;
      serving.insert(fd);
      ++running;
      auto t = thread::spawn("quarn-relay-link", [this, fd, source] {
        serve(fd, source);
        std::lock_guard l(mu);
        serving.erase(serving.find(fd));
        --running;
        cv.notify_all();
      });
      if (t) {
        t->detach();
      } else {
        serving.erase(serving.find(fd));
        --running;
        --pending;
        if (--pending_by_source[source] == 0) pending_by_source.erase(source);
        ::close(fd);
      }
    }
  }

  void reflect_loop() {
    uint8_t buf[1500];
    for (;;) {
      pollfd p{udp_fd, POLLIN, 0};
      int pr = ::poll(&p, 1, 200);
      if (stopping) return;
      if (pr <= 0) continue;
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(udp_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0 || std::string_view(reinterpret_cast<char*>(buf), n) != relay_wire::kReflectRequest) continue;
      char host[INET6_ADDRSTRLEN] = {};
      std::string text(relay_wire::kReflectAnswerPrefix);
      if (from.ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&from);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        fmt::format_to(std::back_inserter(text), "{}:{}", host, ntohs(in->sin_port));
      } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&from);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        // fmt rather than "[" + std::string: g++ 12 at -O3 warns wrongly (-Wrestrict) on that.
        fmt::format_to(std::back_inserter(text), "[{}]:{}", host, ntohs(in6->sin6_port));
      }
      (void)::sendto(udp_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

std::expected<std::unique_ptr<Server>, std::string> Server::start(Config cfg) {
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium init failed"));
  auto impl = std::make_unique<Impl>();
  impl->cfg = cfg;
  auto cred = make_cred(cfg);
  if (!cred) return std::unexpected(cred.error());
  impl->cred = *cred;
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
  std::string where = cfg.listen_host + ":" + std::to_string(cfg.port);
  impl->tcp_fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->tcp_fd < 0) return std::unexpected("tcp socket: " + io_error::os_text(errno));
  int one = 1;
  setsockopt(impl->tcp_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(impl->tcp_fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(impl->tcp_fd, 128) != 0) {
    int err = errno;
    ::close(impl->tcp_fd);
    return std::unexpected("bind tcp " + where + ": " + io_error::os_text(err));
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  getsockname(impl->tcp_fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  impl->port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  if (family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(impl->port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(impl->port);
  }
  impl->udp_fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (impl->udp_fd < 0 || ::bind(impl->udp_fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    ::close(impl->tcp_fd);
    if (impl->udp_fd >= 0) ::close(impl->udp_fd);
    return std::unexpected("bind udp " + cfg.listen_host + ":" + std::to_string(impl->port) + ": " + io_error::os_text(err));
  }
  auto* raw = impl.get();
  auto a = thread::spawn("quarn-relay-acc", [raw] { raw->accept_loop(); });
  if (!a) return std::unexpected("spawn accept thread: " + a.error());
  impl->acceptor = std::move(*a);
  auto r = thread::spawn("quarn-relay-udp", [raw] { raw->reflect_loop(); });
  if (!r) return std::unexpected("spawn reflect thread: " + r.error());
  impl->reflector = std::move(*r);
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
  {
    std::lock_guard lock(impl_->mu);
    s.links = impl_->registered;
    s.pending = impl_->pending;
  }
  s.refused_pending = impl_->refused_pending.load();
  s.timed_out = impl_->timed_out.load();
  s.silent = impl_->silent.load();
  s.dropped = impl_->dropped.load();
  s.routed = impl_->routed.load();
  s.auth_failures = impl_->auth_failures.load();
  return s;
}

void Server::stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  if (impl_->reflector.joinable()) impl_->reflector.join();
  {
    // Wake every link thread, in its handshake or not, and wait for all of them to end:
    // they use the server's state.
    std::unique_lock lock(impl_->mu);
    for (int fd : impl_->serving) ::shutdown(fd, SHUT_RDWR);
    impl_->cv.wait(lock, [&] { return impl_->running == 0; });
  }
  ::close(impl_->tcp_fd);
  ::close(impl_->udp_fd);
}

}  // namespace relay_server
