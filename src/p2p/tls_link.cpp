#include "p2p/tls_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "proto/io_error.h"

namespace tls_link {

namespace {

constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
// The read buffer starts small (an idle link costs little) and doubles while reads fill it.
constexpr std::size_t kReadStart = 4 * 1024;
constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::size_t kMaxHead = 8192;
constexpr std::size_t kWriteSlice = 256 * 1024;  // bytes whose records are sent together
// Room for a slice's records (each adds at most this many bytes to its 16 KiB).
constexpr std::size_t kRecordOverhead = 256;
constexpr std::size_t kGatherRoom = kWriteSlice + (kWriteSlice / (16 * 1024) + 1) * kRecordOverhead;
// A link that has been writing little lets a larger gathering buffer go.
constexpr std::size_t kSmallWrite = 16 * 1024;
// How long one address has to connect alone before the next is tried beside it (the
// Connection Attempt Delay of Happy Eyeballs).
constexpr auto kAttemptDelay = std::chrono::milliseconds(250);
constexpr std::string_view kConnectTimedOut = "connect timed out";

// The link whose writer runs on this thread and gathers records (TlsLink::write_all).
thread_local const void* t_gathering = nullptr;

using Clock = std::chrono::steady_clock;

std::string addr_text(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return fmt::format("{}:{}", host, port);
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  port = ntohs(in6->sin6_port);
  // fmt rather than "[" + std::string: g++ 12 at -O3 warns wrongly (-Wrestrict) on that.
  return fmt::format("[{}]:{}", host, port);
}

void set_timeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = t.count() / 1000;
  tv.tv_usec = (t.count() % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One connect in flight: its socket and the address it goes to.
struct Attempt {
  int fd;
  const addrinfo* ai;
};

struct AddrinfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using Addrs = std::unique_ptr<addrinfo, AddrinfoFree>;

// The host's addresses in the resolver's order. Bounded by the resolver's own time-outs.
std::expected<Addrs, std::string> lookup(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) return std::unexpected("resolve " + host + ": " + gai_strerror(rc));
  return Addrs(res);
}

// Connects to the first of the addresses that answers. The attempts are staggered in the
// resolver's order, kAttemptDelay apart (sooner when one fails), and run side by side: an
// address that drops SYNs (an unrouted IPv6 first, a dead record beside a live one) costs
// that delay, not the whole deadline.
std::expected<int, std::string> tcp_connect(const addrinfo* res, const std::string& host, uint16_t port,
                                            Clock::time_point deadline, std::string& peer) {
  std::string last = "no address";
  std::vector<Attempt> pending;
  std::vector<pollfd> polled;
  const addrinfo* next = res;
  auto next_at = Clock::now();
  int won = -1;
  while (won < 0) {
    const auto now = Clock::now();
    if (now >= deadline) {
      if (!pending.empty()) last = std::string(kConnectTimedOut);
      break;
    }
    if (next && (pending.empty() || now >= next_at)) {
      const addrinfo* ai = next;
      next = next->ai_next;
      int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        last = io_error::os_text(errno);
        continue;
      }
      if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
        pending.push_back({fd, ai});
        won = static_cast<int>(pending.size()) - 1;
        break;
      }
      if (errno != EINPROGRESS) {
        last = io_error::os_text(errno);
        ::close(fd);
        continue;
      }
      pending.push_back({fd, ai});
      next_at = now + kAttemptDelay;
      continue;
    }
    if (pending.empty()) break;  // every address failed
    auto until = next ? std::min(next_at, deadline) : deadline;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    polled.clear();
    for (const auto& a : pending) polled.push_back({a.fd, POLLOUT, 0});
    int pr = ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long>(wait, 0)));
    if (pr < 0 && errno != EINTR) {
      last = io_error::os_text(errno);
      break;
    }
    // Walked backwards so that erasing keeps the remaining indexes of polled in step.
    for (std::size_t i = polled.size(); pr > 0 && i-- > 0;) {
      if (polled[i].revents == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(pending[i].fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err == 0) {
        won = static_cast<int>(i);
        break;
      }
      last = io_error::os_text(err);
      ::close(pending[i].fd);
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
      next_at = Clock::now();  // a refused address hands its turn on at once
    }
  }
  for (int i = 0; i < static_cast<int>(pending.size()); ++i) {
    if (i != won) ::close(pending[i].fd);
  }
  if (won < 0) {
    // An IPv6 host in brackets, as in its URL: its own colons would run into the port's.
    const bool v6 = host.find(':') != std::string::npos;
    return std::unexpected(fmt::format("connect {}{}{}:{}: {}", v6 ? "[" : "", host, v6 ? "]" : "", port, last));
  }
  const int fd = pending[won].fd;
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  peer = addr_text(pending[won].ai->ai_addr);
  return fd;
}

std::expected<void, std::string> handshake(gnutls_session_t s, Clock::time_point deadline) {
  int rc;
  do {
    rc = gnutls_handshake(s);
    if (rc < 0 && Clock::now() >= deadline) return std::unexpected(std::string("TLS handshake timed out"));
  } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
  if (rc < 0) {
    std::string text = std::string("TLS handshake: ") + gnutls_strerror(rc);
    if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
      unsigned status = gnutls_session_get_verify_cert_status(s);
      gnutls_datum_t out{};
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
        text += std::string(": ") + reinterpret_cast<const char*>(out.data);
        gnutls_free(out.data);
      }
    }
    return std::unexpected(text);
  }
  return {};
}


// Credentials for dialing relays: one with the system roots, one without checks. Made
// once and never freed (nothing joins on them at exit); the roots are loaded only when needed.
gnutls_certificate_credentials_t client_cred(bool insecure) {
  if (insecure) {
    static gnutls_certificate_credentials_t open = [] {
      gnutls_certificate_credentials_t c = nullptr;
      gnutls_certificate_allocate_credentials(&c);
      return c;
    }();
    return open;
  }
  static gnutls_certificate_credentials_t secure = [] {
    gnutls_certificate_credentials_t c = nullptr;
    gnutls_certificate_allocate_credentials(&c);
    gnutls_certificate_set_x509_system_trust(c);
    return c;
  }();
  return secure;
}

}  // namespace

TlsLink::TlsLink(int fd, gnutls_session_t s, std::string peer)
    : fd_(fd), session_(s), peer_(std::move(peer)), rbuf_(kReadStart) {}

TlsLink::~TlsLink() {
  gnutls_deinit(session_);
  ::close(fd_);
}

std::expected<std::unique_ptr<TlsLink>, std::string> TlsLink::dial(const RelayUrl& url, bool insecure,
                                                                   std::chrono::milliseconds timeout) {
  auto addrs = lookup(url.host, url.port);
  if (!addrs) return std::unexpected(addrs.error());
  const auto deadline = Clock::now() + timeout;
  std::string peer;
  auto fd = tcp_connect(addrs->get(), url.host, url.port, deadline, peer);
  if (!fd) return std::unexpected(fd.error());
  set_timeouts(*fd, timeout);
  gnutls_session_t s = nullptr;
  gnutls_init(&s, GNUTLS_CLIENT);
  gnutls_priority_set_direct(s, kPriority, nullptr);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, client_cred(insecure));
  in6_addr probe6;
  in_addr probe4;
  bool is_ip = inet_pton(AF_INET, url.host.c_str(), &probe4) == 1 || inet_pton(AF_INET6, url.host.c_str(), &probe6) == 1;
  if (!is_ip) gnutls_server_name_set(s, GNUTLS_NAME_DNS, url.host.data(), url.host.size());
  if (!insecure) gnutls_session_set_verify_cert(s, url.host.c_str(), 0);
  std::unique_ptr<TlsLink> link(new TlsLink(*fd, s, peer));
  link->dial_deadline_ = deadline;
  socklen_t peer_len = sizeof link->reflection_addr_;
  getpeername(*fd, reinterpret_cast<sockaddr*>(&link->reflection_addr_), &peer_len);
  if (link->reflection_addr_.ss_family != AF_INET) {
    // A dual-stack host mostly reaches the relay over IPv6; its IPv4 address still answers
    // reflection probes on the same port.
    for (const addrinfo* ai = addrs->get(); ai; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET) continue;
      std::memcpy(&link->reflection_addr_, ai->ai_addr, sizeof(sockaddr_in));
      break;
    }
  }
  link->set_transport();
  // Bytes that trickle in keep each read short of the socket's timeout: the deadline bounds
  // the whole exchange.
  link->set_deadline(deadline);
  if (auto h = handshake(s, deadline); !h) return std::unexpected(h.error());
  auto req = relay_wire::upgrade_request(url.host);
  if (auto w = link->write_all({reinterpret_cast<const uint8_t*>(req.data()), req.size()}); !w) {
    return std::unexpected(w.error());
  }
  std::string head;
  if (auto r = link->read_http_head(head); !r) return std::unexpected("relay upgrade: " + r.error());
  if (head.rfind("HTTP/1.1 101", 0) != 0) {
    return std::unexpected("relay upgrade refused: " + relay_wire::shown_text(relay_wire::first_line(head)));
  }
  set_timeouts(*fd, std::chrono::milliseconds(0));
  link->set_deadline(Clock::time_point::max());
  return link;
}

void TlsLink::set_transport() {
  gnutls_transport_set_ptr(session_, this);
  gnutls_transport_set_pull_function(session_, &TlsLink::pull);
  gnutls_transport_set_push_function(session_, &TlsLink::push);
}

ssize_t TlsLink::pull(void* self, void* data, std::size_t len) {
  auto* l = static_cast<TlsLink*>(self);
  if (l->raw_pos_ == l->raw_end_) {
    if (!l->dont_wait_ && l->deadline_ != Clock::time_point::max()) {
      // Past the deadline the read fails as a socket timeout does (GnuTLS: try again).
      pollfd p{l->fd_, POLLIN, 0};
      int pr;
      do {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(l->deadline_ - Clock::now()).count();
        pr = ::poll(&p, 1, static_cast<int>(std::clamp<long>(left, 0, 60'000)));
      } while ((pr < 0 && errno == EINTR) || (pr == 0 && Clock::now() < l->deadline_));
      if (pr == 0) {
        errno = EAGAIN;
        return -1;
      }
    }
    if (l->raw_.empty()) l->raw_.resize(kReadStart);
    ssize_t n = ::recv(l->fd_, l->raw_.data(), l->raw_.size(), l->dont_wait_ ? MSG_DONTWAIT : 0);
    if (n <= 0) return n;
    l->raw_pos_ = 0;
    l->raw_end_ = static_cast<std::size_t>(n);
    // A read that fills the buffer: more is coming, read more at once next time.
    if (l->raw_end_ == l->raw_.size() && l->raw_.size() < kReadChunk) l->raw_.resize(std::min(2 * l->raw_.size(), kReadChunk));
  }
  std::size_t k = std::min(len, l->raw_end_ - l->raw_pos_);
  std::memcpy(data, l->raw_.data() + l->raw_pos_, k);
  l->raw_pos_ += k;
  if (l->raw_pos_ == l->raw_end_ && l->raw_end_ < kReadStart / 2) {
    // A quiet link keeps no buffer.
    l->raw_ = {};
    l->raw_pos_ = l->raw_end_ = 0;
  }
  return static_cast<ssize_t>(k);
}

// The writer's records gather in wout_ and leave in one send (write_all); anything GnuTLS
// sends on another thread goes at once. Sends with MSG_NOSIGNAL: a write to a closed peer
// fails with EPIPE instead of raising SIGPIPE in a process that did not ignore it.
ssize_t TlsLink::push(void* self, const void* data, std::size_t len) {
  auto* l = static_cast<TlsLink*>(self);
  if (t_gathering == l) {
    auto* p = static_cast<const uint8_t*>(data);
    l->wout_.insert(l->wout_.end(), p, p + len);
    return static_cast<ssize_t>(len);
  }
  return ::send(l->fd_, data, len, MSG_NOSIGNAL);
}

void TlsLink::set_user_timeout(std::chrono::milliseconds t) {
  unsigned ms = static_cast<unsigned>(t.count());
  setsockopt(fd_, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
}

std::array<uint8_t, 32> TlsLink::exporter() const {
  std::array<uint8_t, 32> out{};
  gnutls_prf_rfc5705(session_, relay_wire::kExporterLabel.size(), relay_wire::kExporterLabel.data(), 0, nullptr,
                     out.size(), reinterpret_cast<char*>(out.data()));
  return out;
}

std::expected<void, std::string> TlsLink::fill(std::size_t need) {
  if (rend_ - rpos_ >= need) return {};
  if (rpos_ > 0) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  if (rbuf_.size() < need) rbuf_.resize(need);
  while (rend_ < need) {
    ssize_t n = gnutls_record_recv(session_, rbuf_.data() + rend_, rbuf_.size() - rend_);
    if (n == 0) return std::unexpected(std::string("link closed by peer"));
    if (n < 0) {
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
        if (Clock::now() >= deadline_) return std::unexpected(std::string("timed out"));
        continue;
      }
      if (n == GNUTLS_E_PREMATURE_TERMINATION) return std::unexpected(std::string("link closed by peer"));
      return std::unexpected(std::string("link read: ") + gnutls_strerror(static_cast<int>(n)));
    }
    if (rend_ + static_cast<std::size_t>(n) == rbuf_.size() && rbuf_.size() < kReadChunk) {
      rbuf_.resize(std::min(rbuf_.size() * 2, kReadChunk));
    }
    rend_ += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::string> TlsLink::read_http_head(std::string& head) {
  for (;;) {
    std::string_view have(reinterpret_cast<const char*>(rbuf_.data()) + rpos_, rend_ - rpos_);
    auto end = have.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      head.assign(have.substr(0, end + 4));
      rpos_ += end + 4;
      return {};
    }
    if (have.size() > kMaxHead) return std::unexpected(std::string("HTTP head too long"));
    if (auto f = fill(rend_ - rpos_ + 1); !f) return f;
  }
}

bool TlsLink::frame_ready() {
  for (;;) {
    relay_wire::Head head;
    auto status = relay_wire::next_head({rbuf_.data() + rpos_, rend_ - rpos_}, head);
    // (A frame too long is an error read_frame reports at once.)
    if (status == relay_wire::HeadStatus::TooLong ||
        (status == relay_wire::HeadStatus::Ready && rend_ - rpos_ >= relay_wire::kHeaderLen + head.len)) {
      return true;
    }
    // Decrypts what has arrived, without waiting for more.
    if (rpos_ > 0) {
      std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = 0;
    }
    if (rbuf_.size() - rend_ < kReadStart) {
      rbuf_.resize(std::max(rend_ + kReadStart, std::min(rbuf_.size() * 2, kReadChunk)));
    }
    dont_wait_ = true;
    ssize_t n = gnutls_record_recv(session_, rbuf_.data() + rend_, rbuf_.size() - rend_);
    dont_wait_ = false;
    // Nothing more at hand, or an end the next read reports.
    if (n <= 0) return false;
    rend_ += static_cast<std::size_t>(n);
  }
}

std::expected<relay_wire::FrameType, std::string> TlsLink::read_frame_into(std::vector<uint8_t>& into,
                                                                          std::size_t headroom) {
  if (auto f = fill(relay_wire::kHeaderLen); !f) return std::unexpected(f.error());
  // Zeroed: the compiler cannot tell that fill() left a whole header to read.
  relay_wire::Head head{};
  if (relay_wire::next_head({rbuf_.data() + rpos_, rend_ - rpos_}, head) == relay_wire::HeadStatus::TooLong) {
    return std::unexpected("frame too long: " + std::to_string(head.len));
  }
  if (auto f = fill(relay_wire::kHeaderLen + head.len); !f) return std::unexpected(f.error());
  const uint8_t* p = rbuf_.data() + rpos_ + relay_wire::kHeaderLen;
  into.resize(headroom);
  into.insert(into.end(), p, p + head.len);  // no zero fill first
  rpos_ += relay_wire::kHeaderLen + head.len;
  return head.type;
}

std::expected<Frame, std::string> TlsLink::read_frame() {
  Frame f;
  auto t = read_frame_into(f.payload);
  if (!t) return std::unexpected(t.error());
  f.type = *t;
  return f;
}

std::expected<void, std::string> TlsLink::write_all(std::span<const uint8_t> bytes) {
  std::lock_guard lock(write_mu_);
  struct Gather {
    explicit Gather(const void* l) { t_gathering = l; }
    ~Gather() { t_gathering = nullptr; }
  } gather(this);
  if (wout_.capacity() < kGatherRoom && bytes.size() > kSmallWrite) wout_.reserve(kGatherRoom);
  std::size_t off = 0;
  while (off < bytes.size()) {
    // The records of one slice leave in one send rather than one each.
    std::size_t end = std::min(bytes.size(), off + kWriteSlice);
    wout_.clear();
    while (off < end) {
      ssize_t n = gnutls_record_send(session_, bytes.data() + off, end - off);
      if (n < 0) return std::unexpected(std::string("link write: ") + gnutls_strerror(static_cast<int>(n)));
      off += static_cast<std::size_t>(n);
    }
    for (std::size_t sent = 0; sent < wout_.size();) {
      ssize_t n = ::send(fd_, wout_.data() + sent, wout_.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected("link write: " + io_error::os_text(errno));
      sent += static_cast<std::size_t>(n);
    }
  }
  wout_.clear();
  if (bytes.size() <= kSmallWrite && wout_.capacity() > 4 * kSmallWrite) wout_ = {};
  return {};
}

void TlsLink::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace tls_link
