#include "p2p/quic_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <asio/post.hpp>

#include "p2p/endpoint_internal.h"

namespace quic_stream {

using p2p_internal::ConnHandle;
using p2p_internal::StreamState;

namespace {

using io_error::Kind;

constexpr uint64_t kCreditStep = 32 * 1024;

// True when a read would not wait. REQUIRES: s.mu held.
bool readable(const StreamState& s) { return s.rq_bytes > 0 || s.fin_received || s.recv_error || s.recv_stopped; }

// Takes what a read gives now. REQUIRES: lock holds s.mu and readable(s).
io_error::Result<std::size_t> take(std::unique_lock<std::mutex>& lock, const std::shared_ptr<StreamState>& s,
                                   const std::shared_ptr<ConnHandle>& c, std::span<uint8_t> buf) {
  if (s->recv_stopped) return io_error::fail(Kind::BrokenPipe, kClosedStream);
  if (s->rq_bytes > 0) {
    // Bytes that went straight into buf while the reader waited come first.
    std::size_t n = std::exchange(s->direct_n, 0);
    while (n < buf.size() && !s->rq.empty()) {
      auto& front = s->rq.front();
      std::size_t k = std::min(buf.size() - n, front.size() - s->rq_off);
      std::memcpy(buf.data() + n, front.data() + s->rq_off, k);
      n += k;
      s->rq_off += k;
      if (s->rq_off == front.size()) {
        s->pool.give(std::move(front));
        s->rq.pop_front();
        s->rq_off = 0;
      }
    }
    s->rq_bytes -= n;
    // Credit goes back in steps (each costs a trip to the strand); a step stays well below
    // the window, so the peer never stalls on what is held back.
    uint64_t step = s->credit_step
                        ? s->credit_step
                        : std::min<uint64_t>(kCreditStep, c->conn->core->cfg.transport.stream_receive_window / 4);
    bool cross = s->unreported < step && s->unreported + n >= step;
    s->unreported += n;
    // The stream's last bytes go back at once: no later read would return them.
    bool last = s->rq_bytes == 0 && (s->fin_received || s->recv_error);
    // Once half the connection's window is taken, every read gives its bytes back: readers
    // that keep bytes back below their step (a grown stream's step can pass the whole
    // window) must never leave the peer without credit while they wait for more.
    const auto& conn = *c->conn;
    bool pressed = conn.rx_window_used.load(std::memory_order_relaxed) >= conn.core->cfg.transport.connection_receive_window / 2;
    lock.unlock();
    if (cross || last || pressed) c->conn->queue_credit(s);
    return n;
  }
  bool owed = s->unreported > 0;
  io_error::Result<std::size_t> end = std::size_t{0};
  if (!s->fin_received) end = io_error::fail(Kind::BrokenPipe, *s->recv_error);
  lock.unlock();
  if (owed) c->conn->queue_credit(s);
  return end;
}

}  // namespace

RecvStream::RecvStream(std::shared_ptr<StreamState> s, std::shared_ptr<ConnHandle> c) : s_(std::move(s)), c_(std::move(c)) {}

RecvStream::~RecvStream() {
  if (s_) stop(0);
}

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    if (s_) stop(0);
    s_ = std::move(other.s_);
    c_ = std::move(other.c_);
  }
  return *this;
}

int64_t RecvStream::id() const { return s_->id; }

void RecvStream::stop(uint64_t code) {
  uint64_t owed = 0;
  bool shutdown = false;
  std::vector<std::function<void()>> w;
  {
    std::lock_guard lock(s_->mu);
    if (s_->recv_stopped) return;  // its bytes went back then
    s_->recv_stopped = true;
    // A read waiting on another thread ends now: the peer may never answer the stop.
    w = s_->take_wakers();
    // Whatever the stream holds or read without reporting goes back to the connection
    // however the stream ended: after FIN or a reset nothing else would return it.
    shutdown = !s_->fin_received && !s_->recv_error;
    owed = s_->rq_bytes + s_->unreported;
    for (auto& chunk : s_->rq) s_->pool.give(std::move(chunk));
    s_->rq.clear();
    s_->rq_bytes = 0;
    s_->rq_off = 0;
    s_->direct_n = 0;
    s_->unreported = 0;
  }
  for (auto& wake : w) wake();
  if (!shutdown && owed == 0) return;
  auto conn = c_->conn;
  int64_t id = s_->id;
  asio::post(conn->core->strand, [conn, id, code, owed, shutdown] { conn->stop_recv(id, code, owed, shutdown); });
}

namespace {

// Lends buf to the strand while the reader waits on s.cv: bytes arriving then are copied
// straight into it. The loan ends before the reader's lock is given up for good.
// REQUIRES: the lock on s.mu held at construction and destruction; the reader takes the
// lent bytes (take) before the loan ends, or none arrived.
class Lend {
 public:
  Lend(StreamState& s, std::span<uint8_t> buf) : s_(s) { s_.direct = buf; }
  ~Lend() { s_.direct = {}; }
  Lend(const Lend&) = delete;
  Lend& operator=(const Lend&) = delete;

 private:
  StreamState& s_;
};

}  // namespace

io_error::Result<std::size_t> RecvStream::read_some(std::span<uint8_t> buf) {
  if (buf.empty()) return std::size_t{0};
  std::unique_lock lock(s_->mu);
  if (!readable(*s_)) {
    Lend lend(*s_, buf);
    s_->cv.wait(lock, [&] { return readable(*s_); });
  }
  return take(lock, s_, c_, buf);
}

io_error::Result<std::size_t> RecvStream::read_for(std::span<uint8_t> buf, std::chrono::milliseconds limit) {
  if (buf.empty()) return std::size_t{0};
  std::unique_lock lock(s_->mu);
  if (!readable(*s_)) {
    Lend lend(*s_, buf);
    if (!s_->cv.wait_for(lock, limit, [&] { return readable(*s_); })) {
      return io_error::fail(Kind::TimedOut, "read timed out");
    }
  }
  return take(lock, s_, c_, buf);
}

io_error::Result<std::size_t> RecvStream::read_or(std::span<uint8_t> buf, Notify& wake,
                                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto s = s_;
  uint64_t key = wake.add_waker([s] {
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  });
  io_error::Result<std::size_t> result = std::size_t{0};
  {
    std::unique_lock lock(s_->mu);
    for (;;) {
      if (readable(*s_)) {
        result = buf.empty() ? io_error::Result<std::size_t>(std::size_t{0}) : take(lock, s_, c_, buf);
        break;
      }
      if (wake.try_take()) {
        result = io_error::fail(Kind::BrokenPipe, kBackstopFired);
        break;
      }
      if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        result = io_error::fail(Kind::TimedOut, "read timed out");
        break;
      }
      Lend lend(*s_, buf);
      if (deadline) {
        s_->cv.wait_until(lock, *deadline);
      } else {
        s_->cv.wait(lock);
      }
    }
  }
  wake.remove_waker(key);
  return result;
}

void RecvStream::async_read(std::span<uint8_t> buf, std::function<void(io_error::Result<std::size_t>)> handler) {
  struct Op : std::enable_shared_from_this<Op> {
    std::shared_ptr<StreamState> s;
    std::shared_ptr<ConnHandle> c;
    std::span<uint8_t> buf;
    std::function<void(io_error::Result<std::size_t>)> handler;
    void attempt() {
      std::unique_lock lock(s->mu);
      if (!readable(*s)) {
        s->recv_waker = [self = shared_from_this()] {
          asio::post(self->c->conn->core->rt->io(), [self] { self->attempt(); });
        };
        return;
      }
      auto r = buf.empty() ? io_error::Result<std::size_t>(std::size_t{0}) : take(lock, s, c, buf);
      if (lock.owns_lock()) lock.unlock();
      handler(std::move(r));
    }
  };
  auto op = std::make_shared<Op>();
  op->s = s_;
  op->c = c_;
  op->buf = buf;
  op->handler = std::move(handler);
  asio::post(c_->conn->core->rt->io(), [op] { op->attempt(); });
}

SendStream::SendStream(std::shared_ptr<StreamState> s, std::shared_ptr<ConnHandle> c) : s_(std::move(s)), c_(std::move(c)) {}

SendStream::~SendStream() {
  if (s_) (void)finish();
}

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    if (s_) (void)finish();
    s_ = std::move(other.s_);
    c_ = std::move(other.c_);
  }
  return *this;
}

int64_t SendStream::id() const { return s_->id; }

namespace {

// Appends as much of buf as the send buffer takes and the connection's budget gives (all
// the buffer takes when `charged`: first bytes). May append nothing when other streams took
// the budget since the caller looked. REQUIRES: s.mu held.
std::size_t append(StreamState& s, std::span<const uint8_t> buf, bool charged = false) {
  std::size_t n = std::min(s.own_room(), buf.size());
  if (charged) {
    s.budget->charge(n);
  } else {
    n = s.budget->take(n, s.written - s.acked);
  }
  std::size_t done = 0;
  if (!s.sq.empty()) {
    auto& last = s.sq.back();
    // Appending within capacity never moves bytes that ngtcp2 may still reference.
    std::size_t k = std::min(n, last.capacity() - last.size());
    last.insert(last.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k));
    done = k;
  }
  while (done < n) {
    // Chunks of one size, so acknowledged ones are reused.
    std::vector<uint8_t> chunk = s.pool.take();
    std::size_t k = std::min(n - done, p2p_internal::kChunkCapacity);
    chunk.insert(chunk.end(), buf.begin() + static_cast<std::ptrdiff_t>(done),
                 buf.begin() + static_cast<std::ptrdiff_t>(done + k));
    if (s.sq.empty()) s.sq_base = s.written + done;
    s.sq.push_back(std::move(chunk));
    done += k;
  }
  s.written += n;
  return n;
}

// A stream with nothing unacknowledged takes what there is: a chunk at least.
bool writable_now(const StreamState& s, std::size_t want) {
  const std::size_t room = s.send_room();
  return s.send_error || s.fin_requested ||
         (room > 0 && (room >= std::min(want, p2p_internal::kSendLowWater) || s.written == s.acked));
}

// True when a write of want bytes would not wait: room for all of it, or the low-water
// amount of room, or a failure to report. A writer short of the connection's budget (not
// of its own buffer) is listed to be woken when other streams' bytes are acknowledged.
// REQUIRES: s.mu held.
bool writable(StreamState& s, std::size_t want) {
  if (writable_now(s, want)) return true;
  if (s.own_room() < std::min(want, p2p_internal::kSendLowWater)) return false;  // its own acknowledgements wake it
  s.budget->wait(s);
  return writable_now(s, want);  // room freed before the listing is seen here
}

io_error::Result<std::size_t> write_now(StreamState& s, std::span<const uint8_t> buf) {
  if (s.send_error) return io_error::fail(Kind::BrokenPipe, *s.send_error);
  if (s.fin_requested) return io_error::fail(Kind::BrokenPipe, kClosedStream);
  return append(s, buf);
}

}  // namespace

io_error::Result<std::size_t> SendStream::write_some(std::span<const uint8_t> buf) {
  if (buf.empty()) return std::size_t{0};
  io_error::Result<std::size_t> r;
  bool light;
  {
    std::unique_lock lock(s_->mu);
    s_->send_need = std::min(buf.size(), p2p_internal::kSendLowWater);
    do {
      s_->cv.wait(lock, [&] { return writable(*s_, buf.size()); });
      const bool sent_all = s_->sent == s_->written;
      r = write_now(*s_, buf);
      light = s_->send_light(sent_all);
    } while (r && *r == 0);  // other streams took the budget meanwhile
  }
  if (r) {
    c_->conn->send_scan = true;
    c_->conn->kick(light);
  }
  return r;
}

io_error::Result<void> SendStream::flush() {
  bool light;
  {
    std::lock_guard lock(s_->mu);
    light = s_->send_light(true);  // what is pending goes with this pass either way
  }
  c_->conn->send_scan = true;
  c_->conn->kick(light);
  std::lock_guard lock(s_->mu);
  if (s_->send_error) return io_error::fail(Kind::BrokenPipe, *s_->send_error);
  return {};
}

bool SendStream::unsent_below(std::size_t bound, std::function<void()> wake) {
  std::lock_guard lock(s_->mu);
  if (s_->send_error || s_->fin_requested || s_->closed || s_->written - s_->sent < bound) {
    s_->drain_waker = nullptr;
    return true;
  }
  s_->drain_bound = bound;
  s_->drain_waker = std::move(wake);
  return false;
}

io_error::Result<void> SendStream::finish() {
  bool light;
  std::vector<std::function<void()>> w;
  {
    std::lock_guard lock(s_->mu);
    if (s_->fin_requested) return {};
    if (s_->send_error) return io_error::fail(Kind::BrokenPipe, *s_->send_error);
    light = s_->send_light(s_->sent == s_->written);
    s_->fin_requested = true;
    w = s_->take_wakers();  // a write waiting on another thread fails now
  }
  for (auto& wake : w) wake();
  c_->conn->send_scan = true;
  c_->conn->kick(light);
  return {};
}

void SendStream::reset(uint64_t code) {
  std::vector<std::function<void()>> w;
  {
    std::lock_guard lock(s_->mu);
    if (s_->send_error) return;
    s_->send_error = kClosedStream;
    s_->fin_requested = true;
    // A write or wait_acked on another thread ends now: nothing acknowledges a reset
    // stream's bytes any more.
    w = s_->take_wakers();
  }
  for (auto& wake : w) wake();
  auto conn = c_->conn;
  int64_t id = s_->id;
  asio::post(conn->core->strand, [conn, id, code] { conn->reset_send(id, code); });
}

bool SendStream::wait_acked(std::chrono::milliseconds limit) {
  std::unique_lock lock(s_->mu);
  s_->cv.wait_for(lock, limit, [&] { return (s_->fin_sent && s_->acked == s_->written) || s_->closed || s_->send_error; });
  return s_->fin_sent && s_->acked == s_->written && !s_->send_error;
}

void SendStream::async_write(std::span<const uint8_t> buf, std::function<void(io_error::Result<std::size_t>)> handler) {
  struct Op : std::enable_shared_from_this<Op> {
    std::shared_ptr<StreamState> s;
    std::shared_ptr<ConnHandle> c;
    std::span<const uint8_t> buf;
    std::function<void(io_error::Result<std::size_t>)> handler;
    void attempt() {
      io_error::Result<std::size_t> r;
      bool light;
      {
        std::unique_lock lock(s->mu);
        if (!writable(*s, buf.size())) {
          s->send_need = std::min(buf.size(), p2p_internal::kSendLowWater);
          s->send_waker = [self = shared_from_this()] {
            asio::post(self->c->conn->core->rt->io(), [self] { self->attempt(); });
          };
          return;
        }
        const bool sent_all = s->sent == s->written;
        r = buf.empty() ? io_error::Result<std::size_t>(std::size_t{0}) : write_now(*s, buf);
        light = s->send_light(sent_all);
        if (r && *r == 0 && !buf.empty()) {
          // Other streams took the budget since writable() looked: wait for it again.
          s->send_waker = [self = shared_from_this()] {
            asio::post(self->c->conn->core->rt->io(), [self] { self->attempt(); });
          };
          if (writable(*s, buf.size())) {
            s->send_waker = nullptr;
            lock.unlock();
            asio::post(c->conn->core->rt->io(), [self = shared_from_this()] { self->attempt(); });
          }
          return;
        }
      }
      if (r && *r > 0) {
        c->conn->send_scan = true;
        c->conn->kick(light);
      }
      handler(std::move(r));
    }
  };
  auto op = std::make_shared<Op>();
  op->s = s_;
  op->c = c_;
  op->buf = buf;
  op->handler = std::move(handler);
  asio::post(c_->conn->core->rt->io(), [op] { op->attempt(); });
}

}  // namespace quic_stream

std::size_t p2p_internal::preload(StreamState& s, std::span<const uint8_t> bytes) {
  return quic_stream::append(s, bytes, true);
}
