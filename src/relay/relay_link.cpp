#include "relay/relay_link.h"

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string_view>

#include <asio/bind_executor.hpp>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <spdlog/spdlog.h>

#include "proto/io_error.h"
#include "relay/relay_hub.h"

namespace relay_link {

using relay_wire::FrameType;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes read, and written, per turn before the link yields its thread to other links.
constexpr std::size_t kReadBudget = 128 * 1024;
constexpr std::size_t kWriteBudget = 1024 * 1024;
constexpr std::size_t kChunk = relay_hub::Hub::kBufferSize;
static_assert(kChunk >= relay_wire::kHeaderLen + relay_wire::kMaxPayload);
// An idle link's first chunk: room for the frames of a registration, or a PONG.
constexpr std::size_t kFirstChunk = 1000;
constexpr std::size_t kMaxHead = 8192;
constexpr std::size_t kMaxFrame = relay_wire::kHeaderLen + relay_wire::kMaxPayload;
// About how many of a source's last bytes tell whether backed-up destinations take most.
constexpr std::size_t kRecentWindow = 1024 * 1024;
// Decrypted records land in a buffer of the thread's, which holds the largest frame and a
// record beside it; a link keeps only what is left of an incomplete frame.
constexpr std::size_t kScratch = 256 * 1024;
// The plaintext of one record (TLS's largest), and the room its ciphertext needs at most.
constexpr std::size_t kRecordPlain = 16 * 1024;
constexpr std::size_t kRecordRoom = kRecordPlain + 256;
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

// The I/O thread's read-ahead buffer, lent to one link's read turn at a time.
thread_local std::unique_ptr<uint8_t[]> t_read_ahead;
// Links given frames during the current read turn on this thread, woken at its end; null
// outside a turn.
thread_local std::vector<std::shared_ptr<relay_link::Link>>* t_woken = nullptr;

}  // namespace

Link::Link(relay_hub::Hub& hub, asio::io_context& io, asio::ip::tcp proto, int fd, std::string source,
           std::string peer_text)
    : hub_(hub),
      notes_(hub.note_count()),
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

Link::~Link() {
  gnutls_deinit(session_);
  // Any noted after finish(); the hub may be gone already (links end with the io_context).
  notes_->fetch_sub(sent_to_.size(), std::memory_order_relaxed);
}

class Link::ReadTurn {
 public:
  explicit ReadTurn(Link& l) : l_(l), owner_(l.in_ == nullptr) {
    if (!owner_) return;  // nested in a turn of the same link
    if (!t_read_ahead) t_read_ahead = std::make_unique_for_overwrite<uint8_t[]>(kReadAhead);
    l.in_ = t_read_ahead.get();
    l.in_pos_ = 0;
    l.in_end_ = l.raw_.size();  // never more than kReadAhead: it is a turn's leftover
    if (!l.raw_.empty()) std::memcpy(l.in_, l.raw_.data(), l.raw_.size());
    l.raw_ = {};
    t_woken = &woken_;
  }
  ~ReadTurn() {
    if (!owner_) return;
    if (!l_.done_ && l_.in_pos_ < l_.in_end_) l_.raw_.assign(l_.in_ + l_.in_pos_, l_.in_ + l_.in_end_);
    l_.in_ = nullptr;
    l_.in_pos_ = l_.in_end_ = 0;
    t_woken = nullptr;
    // Runs after this handler on this thread, most often: the data is still in its cache.
    for (auto& link : woken_) asio::defer(link->strand_, [link] { link->flush(); });
  }
  ReadTurn(const ReadTurn&) = delete;
  ReadTurn& operator=(const ReadTurn&) = delete;

 private:
  Link& l_;
  const bool owner_;
  std::vector<std::shared_ptr<Link>> woken_;
};

// After the handshake, records gather in obuf_ and leave together (flush); until then they
// go out at once. Sends with MSG_NOSIGNAL: a peer gone away gives EPIPE, not SIGPIPE.
ssize_t Link::push(void* self, const void* data, std::size_t len) {
  auto* l = static_cast<Link*>(self);
  if (l->gather_) {
    auto* p = static_cast<const uint8_t*>(data);
    l->obuf_.insert(l->obuf_.end(), p, p + len);
    return static_cast<ssize_t>(len);
  }
  return ::send(l->sock_.native_handle(), data, len, MSG_NOSIGNAL);
}

// REQUIRES: inside a ReadTurn (GnuTLS reads only in handshake() and read_ready()).
ssize_t Link::pull(void* self, void* data, std::size_t len) {
  auto* l = static_cast<Link*>(self);
  if (!l->in_) return ::recv(l->sock_.native_handle(), data, len, 0);
  if (l->in_pos_ == l->in_end_) {
    ssize_t n = ::recv(l->sock_.native_handle(), l->in_, kReadAhead, 0);
    if (n <= 0) return n;
    l->in_pos_ = 0;
    l->in_end_ = static_cast<std::size_t>(n);
  }
  std::size_t k = std::min(len, l->in_end_ - l->in_pos_);
  std::memcpy(data, l->in_ + l->in_pos_, k);
  l->in_pos_ += k;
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

Link::Taken Link::take(std::initializer_list<std::span<const uint8_t>> parts) {
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  auto drop = [&] {
    hub_.dropped.fetch_add(1, std::memory_order_relaxed);
    return Taken::No;
  };
  std::unique_lock lock(qmu_);
  if (closed_) return Taken::No;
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
      return closed_ ? Taken::No : drop();
    }
  }
  if (qhead_ == queue_.size() || queue_.back().bytes.size() + n > queue_.back().bytes.capacity()) {
    Chunk c;
    // A busy link takes full chunks (from the pool when it has one); an idle one a small
    // chunk unless a pooled one is at hand.
    if (!hub_.take_buffer(c.bytes, flushing_)) c.bytes.reserve(std::max(kFirstChunk, n));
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
  // Full for a frame of the largest size: the next one could not be taken.
  const bool backed_up = queued_frames_ >= hub_.cfg.queue_frames || q + kMaxFrame > kMaxQueuedBytes ||
                         (q >= kHoldQueue && hub_.crowded());
  const Taken taken = backed_up ? Taken::BackedUp : Taken::Yes;
  if (flushing_) return taken;
  flushing_ = true;
  lock.unlock();
  schedule_flush();
  return taken;
}

void Link::schedule_flush() {
  if (t_woken) {
    t_woken->push_back(shared_from_this());
  } else {
    asio::post(strand_, [self = shared_from_this()] { self->flush(); });
  }
}

void Link::release_locked(std::size_t n) {
  const std::size_t q = queued_bytes() - n;
  queued_bytes_.store(q, std::memory_order_relaxed);
  hub_.give_back(n);
  if (long_ && q < relay_hub::Hub::kLongQueue) {
    long_ = false;
    hub_.set_long(shared_from_this(), false);
    wake_locked();
  }
}

bool Link::hold(const std::shared_ptr<Link>& source) {
  std::lock_guard lock(qmu_);
  // Invariant: sources are held only while the queue is long, so that it becoming short
  // (release_locked) or closed wakes them all.
  if (closed_ || !long_) return false;
  std::erase_if(held_sources_, [](const std::weak_ptr<Link>& w) { return w.expired(); });
  for (const auto& w : held_sources_) {
    if (!w.owner_before(source) && !source.owner_before(w)) return true;
  }
  held_sources_.push_back(source);
  return true;
}

void Link::wake_locked() {
  for (const auto& w : held_sources_) {
    if (auto s = w.lock()) asio::post(s->strand_, [s] { s->resume(false); });
  }
  held_sources_ = {};
}

// Neither read nor watched until resume(): what the source sends meanwhile waits in the
// kernel's buffers and then in its own.
void Link::start_hold() {
  deadline_ = Clock::now() + hub_.cfg.hold_limit;
  arm_timer(deadline_);
}

void Link::resume(bool ran_out) {
  if (done_ || !held_) return;
  held_ = false;
  free_turn_ = ran_out;
  hold_ran_out_ = ran_out;
  if (ran_out) sent_recent_ = backed_recent_ = 0;  // the share is measured from here
  read_ready();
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
  ReadTurn turn(*this);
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
  gather_ = true;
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
  if (held_) return;  // resume() reads again
  ReadTurn turn(*this);
  struct EndFreeTurn {
    bool& free;
    ~EndFreeTurn() { free = false; }
  } end_free_turn{free_turn_};
  // Records GnuTLS made while reading (an alert) go out after the turn.
  struct SendMade {
    Link& l;
    ~SendMade() {
      if (!l.done_ && l.ooff_ < l.obuf_.size()) l.schedule_flush();
    }
  } send_made{*this};
  // Records are decrypted into the thread's buffer behind what is left of the last frame,
  // and frames are taken from there; only an incomplete frame at the end of the turn stays
  // with the link (rbuf_).
  thread_local std::unique_ptr<uint8_t[]> scratch;
  if (!scratch) scratch = std::make_unique_for_overwrite<uint8_t[]>(kScratch);
  uint8_t* buf = scratch.get();
  std::size_t start = 0;
  std::size_t end = rbuf_.size();
  if (end > 0) std::memcpy(buf, rbuf_.data(), end);
  rbuf_ = {};
  struct KeepRest {
    Link& l;
    const uint8_t* buf;
    std::size_t& start;
    std::size_t& end;
    ~KeepRest() {
      if (!l.done_ && start < end) l.rbuf_.assign(buf + start, buf + end);
    }
  } keep_rest{*this, buf, start, end};
  // A hold left whole frames behind: they go first.
  if (end > 0) start += consume(buf, end);
  if (start == end) start = end = 0;
  if (held_) {
    start_hold();
    return;
  }
  std::size_t total = 0;
  while (!done_ && phase_ != Phase::Closing) {
    if (kScratch - end < kRecordPlain) {
      std::memmove(buf, buf + start, end - start);  // less than one frame
      end -= start;
      start = 0;
    }
    const bool between_frames = start == end;
    ssize_t n = gnutls_record_recv(session_, buf + end, kScratch - end);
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
    auto got = static_cast<std::size_t>(n);
    total += got;
    end += got;
    const std::size_t used = consume(buf + start, end - start);
    start += used;
    // Only a frame begun or finished counts against silence: a frame dribbled in a byte at
    // a time holds its buffer no longer than the silence limit.
    if (between_frames || used > 0) last_rx_ = Clock::now();
    if (start == end) start = end = 0;
    if (held_) {
      start_hold();
      return;
    }
    if (total >= kReadBudget) {
      // More may sit inside GnuTLS, where no socket event announces it.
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
  while (!done_ && phase_ != Phase::Closing && !held_) {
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
  counted_pending_ = false;
  if (!hub_.leave_pending(*this)) {
    // Its slot went to another address while it registered: close() follows.
    finish(std::string(kGaveWay));
    return;
  }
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
      auto to = hub_.route(dst, key_);
      if (!to) {
        enqueue(relay_wire::frame(FrameType::PeerGone, {dst.bytes}));
        break;
      }
      if (shared_key_.load(std::memory_order_relaxed)) note_sent_to(dst);
      // SEND(dst ‖ d) becomes RECV(src ‖ d) of the same length.
      std::array<uint8_t, relay_wire::kHeaderLen> head;
      relay_wire::put_header(head.data(), FrameType::Recv, payload_len);
      const Taken taken = to->take({head, key_.bytes, send->datagram});
      if (taken != Taken::No) hub_.routed.fetch_add(1, std::memory_order_relaxed);
      const auto n = static_cast<uint32_t>(relay_wire::kHeaderLen + payload_len);
      if (sent_recent_ >= kRecentWindow) {
        // Older frames weigh less.
        sent_recent_ /= 2;
        backed_recent_ /= 2;
      }
      sent_recent_ += n;
      if (taken == Taken::Yes) break;
      backed_recent_ += n;
      // After a hold ran out, held again only while backed-up destinations take most of
      // what this source sends: the rest of a busy link's traffic does not wait for one
      // stalled peer of it.
      const bool mostly_backed = !hold_ran_out_ || 2 * backed_recent_ >= sent_recent_;
      if (!free_turn_ && mostly_backed && to->hold(shared_from_this())) {
        held_ = true;
        hub_.held.fetch_add(1, std::memory_order_relaxed);
      }
      break;
    }
    case FrameType::Ping:
      enqueue(relay_wire::frame(FrameType::Pong, {payload}));
      break;
    default:
      break;
  }
}

void Link::set_shared_key(bool shared) {
  shared_key_.store(shared, std::memory_order_relaxed);
  if (!shared) forget_sent();
}

void Link::note_sent_to(const EndpointId& dst) {
  const uint64_t stamp = hub_.next_stamp();
  std::lock_guard lock(sent_mu_);
  if (auto it = sent_to_.find(dst); it != sent_to_.end()) {
    it->second = stamp;
    return;
  }
  if (sent_to_.size() >= kMaxRecentPeers) {
    hub_.give_notes(sent_to_.size());
    sent_to_ = {};
  }
  // With every note taken, this peer is answered on the newest link, as before any note.
  if (hub_.take_note()) sent_to_.emplace(dst, stamp);
}

void Link::forget_sent() {
  std::lock_guard lock(sent_mu_);
  hub_.give_notes(sent_to_.size());
  sent_to_ = {};
}

uint64_t Link::last_sent_to(const EndpointId& dst) const {
  std::lock_guard lock(sent_mu_);
  auto it = sent_to_.find(dst);
  return it == sent_to_.end() ? 0 : it->second;
}

bool Link::send_out() {
  while (ooff_ < obuf_.size()) {
    ssize_t n = ::send(sock_.native_handle(), obuf_.data() + ooff_, obuf_.size() - ooff_, MSG_NOSIGNAL);
    if (n >= 0) {
      ooff_ += static_cast<std::size_t>(n);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      wait_write();
    } else {
      finish("link write: " + io_error::os_text(err));
    }
    return false;
  }
  obuf_.clear();
  ooff_ = 0;
  return true;
}

// Encrypts queued frames into obuf_ (records of up to kRecordPlain bytes), sends what it
// gathered in one write, and goes on until the queue is empty or the socket full.
void Link::flush() {
  if (done_ || write_waiting_) return;  // a wait for writability calls again
  std::size_t written = 0;
  for (;;) {
    written += obuf_.size() - ooff_;
    if (!send_out()) return;
    if (encrypted_ > 0) {
      std::lock_guard lock(qmu_);
      release_locked(encrypted_);
      encrypted_ = 0;
    }
    if (written >= kWriteBudget) {
      asio::post(strand_, [self = shared_from_this()] { self->flush(); });
      return;
    }
    if (obuf_.capacity() < kChunk) {
      obuf_ = {};  // (empty: sent) a small one GnuTLS made outside a flush
      hub_.take_buffer(obuf_, true);
    }
    bool idle = false;
    while (!idle && obuf_.size() + kRecordRoom <= obuf_.capacity()) {
      if (woff_ == wbuf_.size()) {
        std::vector<uint8_t> done = std::move(wbuf_);
        wbuf_ = {};
        woff_ = 0;
        encrypted_ += done.size();  // counted as queued until sent
        std::unique_lock lock(qmu_);
        if (qhead_ == queue_.size()) {
          // Idle again: hold no buffer.
          queue_ = {};
          qhead_ = 0;
          flushing_ = false;
          idle = true;
        } else {
          auto& c = queue_[qhead_++];
          queued_frames_ -= c.frames;
          wbuf_ = std::move(c.bytes);
          c = {};
          compact_locked();
        }
        lock.unlock();
        hub_.give_buffer(std::move(done));
        continue;
      }
      const std::size_t n = std::min(wbuf_.size() - woff_, kRecordPlain);
      ssize_t rc = gnutls_record_send(session_, wbuf_.data() + woff_, n);
      if (rc < 0) {
        finish(std::string("link write: ") + gnutls_strerror(static_cast<int>(rc)));
        return;
      }
      woff_ += static_cast<std::size_t>(rc);
    }
    if (idle) {
      if (!send_out()) return;
      if (encrypted_ > 0) {
        std::lock_guard lock(qmu_);
        release_locked(encrypted_);
        encrypted_ = 0;
      }
      hub_.give_buffer(std::move(obuf_));
      obuf_ = {};
      if (phase_ == Phase::Closing) finish(close_why_);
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
  if (held_) {
    // Held, the link is not read: not silent.
    if (now < deadline_) {
      arm_timer(deadline_);
      return;
    }
    resume(true);
    if (done_) return;
  }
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
    wake_locked();
    queue_ = {};
    qhead_ = 0;
    queued_frames_ = 0;
  }
  wbuf_ = {};
  rbuf_ = {};
  raw_ = {};
  obuf_ = {};
  if (phase_ == Phase::Registered) {
    hub_.remove_route(*this);
    set_shared_key(false);
    spdlog::info("relay: link {} of {} closed: {}", peer_, fingerprint(key_), why);
  } else {
    spdlog::info("relay: link {} refused: {}", peer_, why);
  }
  if (counted_pending_) {
    counted_pending_ = false;
    hub_.leave_pending(*this);
  }
  timer_.cancel();
  std::error_code ec;
  sock_.close(ec);  // GnuTLS is not called again: every handler checks done_ first
  hub_.remove_live(*this);
}

}  // namespace relay_link
