#include "relay/relay_link.h"

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <spdlog/spdlog.h>

#include "relay/relay_hub.h"

namespace relay_link {

using relay_wire::FrameType;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes read, and written, per turn before the link yields its thread to other links.
constexpr std::size_t kReadBudget = 256 * 1024;
constexpr std::size_t kWriteBudget = 1024 * 1024;
// Queued frames are gathered into chunks of this size, which also holds any one frame.
constexpr std::size_t kChunk = 128 * 1024 - 64;
static_assert(kChunk >= relay_wire::kHeaderLen + relay_wire::kMaxPayload);
// An idle link's first chunk: room for the frames of a registration, or a PONG.
constexpr std::size_t kFirstChunk = 1000;
constexpr std::size_t kMaxHead = 8192;
// Decrypted records land in a buffer of the thread's; a link keeps only what is left of an
// incomplete frame.
constexpr std::size_t kScratch = 64 * 1024;
// AUTH_FAIL reasons of a registration past the caps.
constexpr std::string_view kSourceFull = "too many links from this address";
constexpr std::string_view kRelayFull = "relay full";

std::string fingerprint(const EndpointId& id) { return id.to_hex().substr(0, 12); }

// Ciphertext is read ahead in this size: GnuTLS asks for each record's header and body
// apart, which would otherwise be two reads per record.
constexpr std::size_t kReadAhead = 64 * 1024;

std::span<const uint8_t> span_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

bool again(ssize_t rc) { return rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED; }

}  // namespace

Link::Link(relay_hub::Hub& hub, asio::io_context& io, asio::ip::tcp proto, int fd, std::string source,
           std::string peer_text)
    : hub_(hub),
      strand_(asio::make_strand(io)),
      sock_(strand_),
      timer_(strand_),
      source_(std::move(source)),
      peer_(std::move(peer_text)) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::error_code ec;
  sock_.assign(proto, fd, ec);
  if (ec) ::close(fd);  // start() sees the socket closed and ends the link
  gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NO_TICKETS | GNUTLS_NONBLOCK);
  gnutls_priority_set(session_, hub_.prio);
  gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, hub_.cred);
  gnutls_certificate_server_set_request(session_, GNUTLS_CERT_IGNORE);
  // The registration deadline bounds the handshake; GnuTLS keeps no clock of its own here.
  gnutls_handshake_set_timeout(session_, 0);
  gnutls_transport_set_ptr(session_, this);
  gnutls_transport_set_push_function(session_, &Link::push);
  gnutls_transport_set_pull_function(session_, &Link::pull);
}

Link::~Link() { gnutls_deinit(session_); }

// Sends with MSG_NOSIGNAL: a peer gone away gives EPIPE, not SIGPIPE.
ssize_t Link::push(void* self, const void* data, std::size_t len) {
  return ::send(static_cast<Link*>(self)->sock_.native_handle(), data, len, MSG_NOSIGNAL);
}

ssize_t Link::pull(void* self, void* data, std::size_t len) {
  auto* l = static_cast<Link*>(self);
  if (l->raw_pos_ == l->raw_end_) {
    if (l->raw_.empty()) l->raw_.resize(kReadAhead);
    ssize_t n = ::recv(l->sock_.native_handle(), l->raw_.data(), l->raw_.size(), 0);
    if (n <= 0) return n;
    l->raw_pos_ = 0;
    l->raw_end_ = static_cast<std::size_t>(n);
  }
  std::size_t k = std::min(len, l->raw_end_ - l->raw_pos_);
  std::memcpy(data, l->raw_.data() + l->raw_pos_, k);
  l->raw_pos_ += k;
  if (l->raw_pos_ == l->raw_end_ && l->raw_end_ < kReadAhead / 2) {
    l->raw_ = {};  // a quiet link keeps no buffer
    l->raw_pos_ = l->raw_end_ = 0;
  }
  return static_cast<ssize_t>(k);
}

void Link::start() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    if (!self->sock_.is_open()) {
      self->finish("socket could not be watched");
      return;
    }
    self->deadline_ = Clock::now() + self->hub_.cfg.registration_timeout;
    self->arm_timer(self->deadline_);
    self->handshake();
  });
}

void Link::close(std::string why) {
  asio::post(strand_, [self = shared_from_this(), why = std::move(why)] { self->finish(why); });
}

bool Link::enqueue(std::initializer_list<std::span<const uint8_t>> parts) {
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  auto drop = [&] {
    hub_.dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  };
  std::unique_lock lock(qmu_);
  if (closed_) return false;
  auto full = [&] { return queued_frames_ >= hub_.cfg.queue_frames || queued_bytes() + n > kMaxQueuedBytes; };
  if (full()) return drop();
  if (!hub_.take_room(n)) {
    // All queues together are full: room comes from longer queues than this one.
    const std::size_t mine = queued_bytes() + n;
    lock.unlock();
    if (!hub_.make_room(n, mine, *this)) return drop();
    lock.lock();
    if (closed_ || full()) {
      hub_.give_back(n);
      return closed_ ? false : drop();
    }
  }
  if (qhead_ == queue_.size() || queue_.back().bytes.size() + n > queue_.back().bytes.capacity()) {
    Chunk c;
    if (spare_.capacity() >= kChunk) {
      c.bytes = std::move(spare_);
      c.bytes.clear();
    } else {
      // Idle links stay small; a busy one reuses the storage of the chunk it wrote last.
      c.bytes.reserve(flushing_ ? kChunk : std::max(kFirstChunk, n));
    }
    queue_.push_back(std::move(c));
  }
  auto& chunk = queue_.back();
  for (auto p : parts) chunk.bytes.insert(chunk.bytes.end(), p.begin(), p.end());
  ++chunk.frames;
  ++queued_frames_;
  const std::size_t q = queued_bytes() + n;
  queued_bytes_.store(q, std::memory_order_relaxed);
  if (!long_ && q >= relay_hub::Hub::kLongQueue) {
    long_ = true;
    hub_.set_long(shared_from_this(), true);
  }
  if (flushing_) return true;
  flushing_ = true;
  lock.unlock();
  asio::post(strand_, [self = shared_from_this()] { self->flush(); });
  return true;
}

void Link::release_locked(std::size_t n) {
  const std::size_t q = queued_bytes() - n;
  queued_bytes_.store(q, std::memory_order_relaxed);
  hub_.give_back(n);
  if (long_ && q < relay_hub::Hub::kLongQueue) {
    long_ = false;
    hub_.set_long(shared_from_this(), false);
  }
}

void Link::compact_locked() {
  if (qhead_ == queue_.size()) {
    queue_.clear();
    qhead_ = 0;
  } else if (qhead_ >= 64 && 2 * qhead_ >= queue_.size()) {
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(qhead_));
    qhead_ = 0;
  }
}

std::size_t Link::shed(std::size_t want) {
  std::lock_guard lock(qmu_);
  std::size_t freed = 0;
  std::size_t frames = 0;
  while (qhead_ < queue_.size() && freed < want) {
    auto& c = queue_[qhead_++];
    freed += c.bytes.size();
    frames += c.frames;
    c = {};
  }
  compact_locked();
  queued_frames_ -= frames;
  if (freed > 0) release_locked(freed);
  hub_.dropped.fetch_add(frames, std::memory_order_relaxed);
  return freed;
}

void Link::handshake() {
  int rc = GNUTLS_E_AGAIN;
  // Warning alerts are not fatal: the handshake goes on (a few times at most).
  for (int i = 0; i < 8; ++i) {
    rc = gnutls_handshake(session_);
    if (rc >= 0 || again(rc) || gnutls_error_is_fatal(rc) != 0) break;
  }
  if (again(rc)) {
    if (gnutls_record_get_direction(session_) == 1) {
      wait_write();
    } else {
      wait_read();
    }
    return;
  }
  if (rc < 0) {
    finish(std::string("TLS handshake: ") + gnutls_strerror(rc));
    return;
  }
  phase_ = Phase::Upgrade;
  read_ready();
}

void Link::wait_read() { wait(false); }
void Link::wait_write() { wait(true); }

void Link::wait(bool for_write) {
  bool& waiting = for_write ? write_waiting_ : read_waiting_;
  if (waiting) return;
  waiting = true;
  const auto what = for_write ? asio::ip::tcp::socket::wait_write : asio::ip::tcp::socket::wait_read;
  sock_.async_wait(what, asio::bind_executor(strand_, [self = shared_from_this(), for_write](const std::error_code& ec) {
                     (for_write ? self->write_waiting_ : self->read_waiting_) = false;
                     if (self->done_) return;
                     if (ec) {
                       self->finish("link wait: " + ec.message());
                     } else if (self->phase_ == Phase::Handshake) {
                       self->handshake();
                     } else if (for_write) {
                       self->flush();
                     } else {
                       self->read_ready();
                     }
                   }));
}

void Link::read_ready() {
  thread_local std::vector<uint8_t> scratch;
  if (scratch.empty()) scratch.resize(kScratch);
  std::size_t total = 0;
  while (!done_ && phase_ != Phase::Closing) {
    ssize_t n = gnutls_record_recv(session_, scratch.data(), scratch.size());
    if (n == GNUTLS_E_AGAIN) {
      wait_read();
      return;
    }
    if (n == GNUTLS_E_INTERRUPTED) continue;
    if (n == 0 || n == GNUTLS_E_PREMATURE_TERMINATION) {
      finish("link closed by peer");
      return;
    }
    if (n < 0) {
      finish(std::string("link read: ") + gnutls_strerror(static_cast<int>(n)));
      return;
    }
    last_rx_ = Clock::now();
    auto got = static_cast<std::size_t>(n);
    total += got;
    if (rbuf_.empty()) {
      std::size_t used = consume(scratch.data(), got);
      if (!done_ && used < got) rbuf_.assign(scratch.data() + used, scratch.data() + got);
    } else {
      rbuf_.insert(rbuf_.end(), scratch.data(), scratch.data() + got);
      std::size_t used = consume(rbuf_.data(), rbuf_.size());
      if (used == rbuf_.size()) {
        rbuf_ = {};
      } else {
        rbuf_.erase(rbuf_.begin(), rbuf_.begin() + static_cast<std::ptrdiff_t>(used));
      }
    }
    if (total >= kReadBudget) {
      // More may sit decrypted inside GnuTLS, where no socket event announces it.
      asio::post(strand_, [self = shared_from_this()] {
        if (!self->done_) self->read_ready();
      });
      return;
    }
  }
}

std::size_t Link::consume(const uint8_t* data, std::size_t len) {
  std::size_t at = 0;
  if (phase_ == Phase::Upgrade) {
    std::string_view have(reinterpret_cast<const char*>(data), len);
    auto end = have.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (len > kMaxHead) finish("upgrade request: HTTP head too long");
      return 0;
    }
    if (!on_head(have.substr(0, end + 4))) return len;
    at = end + 4;
  }
  while (!done_ && phase_ != Phase::Closing) {
    relay_wire::Head head;
    auto status = relay_wire::next_head({data + at, len - at}, head);
    if (status == relay_wire::HeadStatus::NeedMore) break;
    if (status == relay_wire::HeadStatus::TooLong) {
      finish("frame too long: " + std::to_string(head.len));
      break;
    }
    if (len - at < relay_wire::kHeaderLen + head.len) break;
    if (phase_ == Phase::Auth) {
      on_auth(head.type, {data + at + relay_wire::kHeaderLen, head.len});
    } else {
      on_frame(head.type, data + at, head.len);
    }
    at += relay_wire::kHeaderLen + head.len;
  }
  return at;
}

bool Link::on_head(std::string_view head) {
  if (!relay_wire::is_upgrade_request(head)) {
    enqueue(span_of(relay_wire::kNotFoundAnswer));
    closing_after_flush("not a relay upgrade request: " + std::string(relay_wire::first_line(head)));
    return false;
  }
  enqueue(span_of(relay_wire::kUpgradeAnswer));
  randombytes_buf(challenge_.data(), challenge_.size());
  enqueue(relay_wire::frame(FrameType::Hello, {challenge_}));
  phase_ = Phase::Auth;
  return true;
}

void Link::on_auth(FrameType type, std::span<const uint8_t> payload) {
  auto parsed = relay_wire::parse_auth(payload);
  if (type != FrameType::Auth || !parsed) {
    hub_.auth_failures.fetch_add(1);
    static constexpr std::string_view kExpected = "expected AUTH";
    enqueue(relay_wire::frame(FrameType::AuthFail, {span_of(kExpected)}));
    closing_after_flush(std::string(kExpected));
    return;
  }
  std::memcpy(key_.bytes.data(), parsed->key.data(), 32);
  std::array<uint8_t, 64> sig;
  std::memcpy(sig.data(), parsed->sig.data(), 64);
  std::array<uint8_t, 32> exporter{};
  gnutls_prf_rfc5705(session_, relay_wire::kExporterLabel.size(), relay_wire::kExporterLabel.data(), 0, nullptr,
                     exporter.size(), reinterpret_cast<char*>(exporter.data()));
  if (!endpoint_id::verify(key_, relay_wire::auth_message(challenge_, exporter), sig)) {
    hub_.auth_failures.fetch_add(1);
    spdlog::warn("relay: link {} refused: bad signature for {}", peer_, fingerprint(key_));
    static constexpr std::string_view kBad = "bad signature";
    enqueue(relay_wire::frame(FrameType::AuthFail, {span_of(kBad)}));
    closing_after_flush(std::string(kBad));
    return;
  }
  register_key();
}

void Link::register_key() {
  const auto verdict = hub_.admit(source_);
  if (verdict != relay_hub::Hub::Admit::Ok) {
    const std::string_view why = verdict == relay_hub::Hub::Admit::SourceFull ? kSourceFull : kRelayFull;
    if (hub_.log_refusal(source_)) {
      spdlog::warn("relay: links from {} refused: {} (logged once a minute)", source_, why);
    }
    enqueue(relay_wire::frame(FrameType::AuthFail, {span_of(why)}));
    closing_after_flush(std::string(why));
    return;
  }
  // AUTH_OK goes before anything routed to the link.
  enqueue(relay_wire::frame(FrameType::AuthOk, {}));
  phase_ = Phase::Registered;
  counted_pending_ = false;
  hub_.leave_pending(source_);
  // A dead peer then fails the kernel's retransmissions instead of holding them for minutes.
  auto ms = static_cast<unsigned>(hub_.cfg.silence_limit.count());
  setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
  last_rx_ = Clock::now();
  hub_.add_route(shared_from_this());
  arm_timer(last_rx_ + hub_.cfg.silence_limit);
  spdlog::info("relay: link {} registered {}", peer_, fingerprint(key_));
}

void Link::on_frame(FrameType type, const uint8_t* frame, std::size_t payload_len) {
  std::span<const uint8_t> payload(frame + relay_wire::kHeaderLen, payload_len);
  switch (type) {
    case FrameType::Send: {
      auto send = relay_wire::parse_routed(payload);
      if (!send) break;
      EndpointId dst;
      std::memcpy(dst.bytes.data(), send->key.data(), 32);
      auto to = hub_.route(dst);
      if (!to) {
        enqueue(relay_wire::frame(FrameType::PeerGone, {dst.bytes}));
        break;
      }
      // SEND(dst ‖ d) becomes RECV(src ‖ d) of the same length.
      std::array<uint8_t, relay_wire::kHeaderLen> head;
      relay_wire::put_header(head.data(), FrameType::Recv, payload_len);
      if (to->enqueue({head, key_.bytes, send->datagram})) hub_.routed.fetch_add(1, std::memory_order_relaxed);
      break;
    }
    case FrameType::Ping:
      enqueue(relay_wire::frame(FrameType::Pong, {payload}));
      break;
    default:
      break;
  }
}

void Link::flush() {
  if (done_ || write_waiting_) return;  // a wait for writability calls again
  std::size_t written = 0;
  for (;;) {
    if (!send_again_ && woff_ == wbuf_.size()) {
      std::unique_lock lock(qmu_);
      if (!wbuf_.empty()) release_locked(wbuf_.size());
      woff_ = 0;
      if (qhead_ == queue_.size()) {
        // Idle again: hold no buffer.
        queue_ = {};
        qhead_ = 0;
        spare_ = {};
        flushing_ = false;
        lock.unlock();
        wbuf_ = {};
        if (phase_ == Phase::Closing) finish(close_why_);
        return;
      }
      auto& c = queue_[qhead_++];
      queued_frames_ -= c.frames;
      if (spare_.capacity() < kChunk && wbuf_.capacity() >= kChunk) spare_ = std::move(wbuf_);
      wbuf_ = std::move(c.bytes);
      c = {};
      compact_locked();
    }
    // After AGAIN, GnuTLS holds the record: the call is repeated without data.
    ssize_t rc = send_again_ ? gnutls_record_send(session_, nullptr, 0)
                             : gnutls_record_send(session_, wbuf_.data() + woff_, wbuf_.size() - woff_);
    if (again(rc)) {
      send_again_ = true;
      wait_write();
      return;
    }
    send_again_ = false;
    if (rc < 0) {
      finish(std::string("link write: ") + gnutls_strerror(static_cast<int>(rc)));
      return;
    }
    woff_ += static_cast<std::size_t>(rc);
    written += static_cast<std::size_t>(rc);
    if (written >= kWriteBudget) {
      asio::post(strand_, [self = shared_from_this()] { self->flush(); });
      return;
    }
  }
}

void Link::closing_after_flush(std::string why) {
  phase_ = Phase::Closing;
  close_why_ = std::move(why);
}

void Link::arm_timer(Clock::time_point at) {
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
    if (!ec) self->on_timer();
  });
}

// Wakes may be stale (the timer was re-armed after this one fired): the state decides.
void Link::on_timer() {
  if (done_) return;
  auto now = Clock::now();
  if (phase_ != Phase::Registered) {
    if (now >= deadline_) {
      hub_.timed_out.fetch_add(1);
      finish("not registered in time");
    }
    return;
  }
  auto quiet_until = last_rx_ + hub_.cfg.silence_limit;
  if (now >= quiet_until) {
    hub_.silent.fetch_add(1);
    finish("silent for " + std::to_string(hub_.cfg.silence_limit.count()) + " ms");
    return;
  }
  arm_timer(quiet_until);
}

void Link::finish(const std::string& why) {
  if (done_) return;
  done_ = true;
  auto self = shared_from_this();  // the hub may hold the last reference
  {
    std::lock_guard lock(qmu_);
    closed_ = true;
    release_locked(queued_bytes());
    queue_ = {};
    qhead_ = 0;
    queued_frames_ = 0;
    spare_ = {};
  }
  wbuf_ = {};
  rbuf_ = {};
  raw_ = {};
  if (phase_ == Phase::Registered) {
    hub_.remove_route(*this);
    spdlog::info("relay: link {} of {} closed: {}", peer_, fingerprint(key_), why);
  } else {
    spdlog::info("relay: link {} refused: {}", peer_, why);
  }
  if (counted_pending_) {
    counted_pending_ = false;
    hub_.leave_pending(source_);
  }
  timer_.cancel();
  std::error_code ec;
  sock_.close(ec);  // GnuTLS is not called again: every handler checks done_ first
  hub_.remove_live(*this);
}

}  // namespace relay_link
