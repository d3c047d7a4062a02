#include "core/outbound.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/lanes.h"
#include "proto/wire.h"

namespace outbound {

std::size_t wire_size(const Frame& f) { return f.payload.size() + 5; }

namespace {

// The queue whose frames this thread sends as replies of its jobs (JobReplies).
thread_local const void* t_job_queue = nullptr;
// The key of the frames of a connection's jobs.
constexpr std::uint64_t kJobKey = 1;
// Set in every session's key, and in no other.
constexpr std::uint64_t kSessionBit = std::uint64_t{1} << 63;
// The queue whose frames this thread sends as answers about one session, and its key.
thread_local const void* t_session_queue = nullptr;
thread_local std::uint64_t t_session_key = 0;
// Or, for answers about several sessions, their keys.
thread_local const std::vector<std::uint64_t>* t_session_keys = nullptr;

}  // namespace

std::uint64_t session_key(std::span<const std::uint8_t, 16> session) {
  std::uint64_t k = 0;
  for (std::size_t i = 0; i < session.size(); ++i) k ^= std::uint64_t{session[i]} << (8 * (i % 8));
  return k | kSessionBit;
}

class State {
 public:
  State(std::size_t capacity, std::size_t byte_capacity, int socket)
      : capacity_(capacity), byte_capacity_(byte_capacity), socket_(socket) {}

  SendResult offer(const std::shared_ptr<State>& self, FrameRef& frame, Claim& claim, std::uint64_t output_key) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return SendResult::Closed;
      if (socket_ >= 0 && !writing_ && lanes_.empty() && frame->payload.size() <= wire::MAX_BODY) {
        writing_ = true;
        claim.s_ = self;
        claim.frame_ = std::move(frame);
        return SendResult::Sent;
      }
    }
    return try_send(frame, output_key, output_key != 0);
  }

  // The claimant's write: what the socket takes now; the rest, or all of it when
  // `try_write` is false, goes to the front of the queue for the writer.
  void finish_claim(FrameRef frame, bool try_write) {
    const std::size_t total = wire_size(*frame);
    std::size_t sent = 0;
    if (try_write) {
      const auto header = frame::header_of(frame->tag, frame->payload.size());
      iovec iov[2] = {{const_cast<std::uint8_t*>(header.data()), header.size()},
                      {const_cast<std::uint8_t*>(frame->payload.data()), frame->payload.size()}};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = frame->payload.empty() ? 1 : 2;
      ssize_t n;
      do {
        n = ::sendmsg(socket_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      // A failing socket leaves the frame to the writer, which meets the same failure.
      if (n > 0) sent = static_cast<std::size_t>(n);
    }
    bool wake;
    {
      std::lock_guard lock(mu_);
      if (sent < total) {
        // Invariant: only a claim leaves a frame begun, and it claims an empty queue, so
        // the front is never begun already.
        lanes_.push_front(std::move(frame), total);
        head_sent_ = sent;
        bytes_ += total - sent;
      }
      writing_ = false;
      wake = !lanes_.empty() || closed_ || senders_ == 0;
    }
    if (wake) items_cv_.notify_one();
  }

  // `output`: a chunk of session `key`'s output, bulk while that session has much waiting.
  SendResult try_send(FrameRef& frame, std::uint64_t key, bool output) {
    const std::size_t size = wire_size(*frame);
    {
      std::lock_guard lock(mu_);
      if (closed_) return SendResult::Closed;
      const bool heavy = output && backlog_.heavy(key);
      if (full_for(size, heavy)) return SendResult::Full;
      push(std::move(frame), size, heavy, key);
    }
    items_cv_.notify_one();
    return SendResult::Sent;
  }

  SendResult send(FrameRef& frame, bool bulk) {
    const std::size_t size = wire_size(*frame);
    {
      std::unique_lock lock(mu_);
      ++room_waiters_;
      room_cv_.wait(lock, [&] { return closed_ || !(bulk ? full_for_bulk(size) : full_for(size)); });
      --room_waiters_;
      if (closed_) return SendResult::Closed;
      push(std::move(frame), size, bulk, 0);
    }
    items_cv_.notify_one();
    return SendResult::Sent;
  }

  bool wait_for_room(std::optional<Clock::time_point> deadline, std::size_t size) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return closed_ || !full_for(size); };
    ++room_waiters_;
    if (deadline) room_cv_.wait_until(lock, *deadline, ready);
    else room_cv_.wait(lock, ready);
    --room_waiters_;
    return !closed_ && !full_for(size);
  }

  std::optional<FrameRef> recv(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !lanes_.empty() || senders_ == 0 || closed_; };
    if (deadline) {
      if (!items_cv_.wait_until(lock, *deadline, ready)) return std::nullopt;
    } else {
      items_cv_.wait(lock, ready);
    }
    return pop(lock);
  }

  std::optional<FrameRef> try_recv() {
    std::unique_lock lock(mu_);
    return pop(lock);
  }

  bool take(const std::shared_ptr<State>& self, Batch& batch, std::size_t most, stream::ByteWriter* paced) {
    std::unique_lock lock(mu_);
    paced_ = paced != nullptr;
    // Sessions' output handed to the stream counts until the stream says it holds little.
    if (paced && backlog_.handed() && !gate_.asked()) {
      gate_.ask(*paced, lock, wake_of(self));
      if (!gate_.asked()) backlog_.sent();
    }
    for (;;) {
      // A claimant holding the write turn may still hand a frame back.
      if (!writing_) {
        if (lanes_.empty()) {
          if (senders_ == 0 || closed_) {
            closed_ = true;
            return false;
          }
        } else if (lanes_.next(gate_.open(paced))) {
          break;
        } else if (gate_.ask(*paced, lock, wake_of(self))) {
          if (!gate_.asked()) backlog_.sent();
          continue;
        }
      }
      items_cv_.wait(lock);
    }
    writing_ = true;
    batch.first_sent = head_sent_;
    head_sent_ = 0;
    // A bulk frame ends the batch: whatever is queued behind it may pass the next one.
    while (batch.frames.size() < most && lanes_.next(gate_.open(paced))) {
      auto item = lanes_.pop(gate_.open(paced));
      taken(item, paced != nullptr);
      batch.bytes += item.bytes;
      batch.frames.push_back(std::move(item.value));
      if (item.bulk) {
        gate_.used();
        break;
      }
    }
    batch.bytes -= batch.first_sent;
    // Their bytes stay counted until written, but their places are free now.
    wake_room(lock);
    return true;
  }

  void written(Batch& batch, std::size_t n) {
    std::size_t size = 0;
    for (std::size_t i = batch.released; i < batch.released + n; ++i) {
      size += wire_size(*batch.frames[i]);
      // A large frame's memory goes before its room is given: the byte bound holds for
      // memory too.
      batch.frames[i].reset();
    }
    if (batch.released == 0 && n > 0) size -= batch.first_sent;
    batch.released += n;
    batch.bytes -= size;
    std::unique_lock lock(mu_);
    bytes_ -= size;
    wake_room(lock);
  }

  void done(Batch& batch, bool written) {
    std::unique_lock lock(mu_);
    // Closed before the turn is given back, so no claimant writes to a socket that is
    // about to close.
    if (!written) closed_ = true;
    writing_ = false;
    bytes_ -= batch.bytes;
    batch.bytes = 0;
    batch.first_sent = 0;
    batch.released = 0;
    wake_room(lock);
    if (!written) room_cv_.notify_all();
  }

  // The paced stream has sent enough for a further bulk frame.
  void open_bulk() {
    {
      std::lock_guard lock(mu_);
      gate_.opened();
      backlog_.sent();
    }
    items_cv_.notify_all();
  }

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void drop_sender() {
    {
      std::lock_guard lock(mu_);
      --senders_;
    }
    items_cv_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    items_cv_.notify_all();
    room_cv_.notify_all();
  }
  bool disconnected() {
    std::lock_guard lock(mu_);
    return senders_ == 0 || closed_;
  }
  void seal() {
    std::lock_guard lock(mu_);
    sealed_ = true;
  }
  bool sealed() {
    std::lock_guard lock(mu_);
    return sealed_;
  }
  // A further sender, unless the queue is sealed, closed or has none left.
  bool add_sender_if_open() {
    std::lock_guard lock(mu_);
    if (sealed_ || closed_ || senders_ == 0) return false;
    ++senders_;
    return true;
  }

 private:
  // REQUIRES: mu_ held. A frame that does not fit in frames or bytes; an empty queue
  // takes any frame, so one larger than the byte bound still goes out alone. `heavy`: a
  // chunk of a session with much waiting, which leaves the bounds' reserve to others.
  bool full_for(std::size_t size, bool heavy = false) const {
    const std::size_t held_bytes = backlog_.exempt_bytes();
    const std::size_t held_items = backlog_.exempt_items();
    const std::size_t counted = bytes_ - held_bytes;
    const std::size_t frames = capacity_ - (heavy ? lanes::Backlog::reserve(capacity_) : 0);
    const std::size_t bytes = byte_capacity_ - (heavy ? lanes::Backlog::reserve(byte_capacity_) : 0);
    return lanes_.size() - held_items >= frames || (counted > 0 && counted + std::max<std::size_t>(size, 1) > bytes);
  }
  // The same for a bulk frame, which may take only half the queue: replies and output
  // always find room beside a transfer. REQUIRES: mu_ held.
  bool full_for_bulk(std::size_t size) const {
    const std::size_t bulk = lanes_.bulk_bytes();
    return full_for(size) || lanes_.bulk_items() >= capacity_ / 2 || (bulk > 0 && bulk + size > byte_capacity_ / 2);
  }
  // REQUIRES: mu_ held and the frame fits. `key` 0: the thread's answers' key, if any.
  void push(FrameRef&& frame, std::size_t size, bool bulk, std::uint64_t key) {
    if (key == 0 && !bulk && t_session_queue == this && t_session_keys) {
      bytes_ += size;
      const auto& keys = *t_session_keys;
      lanes_.push_after(std::move(frame), size,
                        [&](std::uint64_t k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); });
      return;
    }
    if (key == 0 && t_session_queue == this) key = t_session_key;
    if (key == 0 && t_job_queue == this) key = kJobKey;
    bytes_ += size;
    if (key & kSessionBit) backlog_.queued(key, size, bulk && paced_);
    lanes_.push(std::move(frame), size, bulk, key);
  }
  // An item left the queue; a session's, handed to a paced stream, counts on there.
  // REQUIRES: mu_ held.
  void taken(const lanes::Lanes<FrameRef>::Item& item, bool paced) {
    if (item.key & kSessionBit) backlog_.taken(item.key, item.bytes, item.bulk, paced);
  }
  std::function<void()> wake_of(const std::shared_ptr<State>& self) {
    return [weak = std::weak_ptr<State>(self)] {
      if (auto s = weak.lock()) s->open_bulk();
    };
  }
  // REQUIRES: lock holds mu_. Releases it.
  std::optional<FrameRef> pop(std::unique_lock<std::mutex>& lock) {
    if (lanes_.empty()) return std::nullopt;
    auto item = lanes_.pop(true);
    taken(item, false);
    bytes_ -= wire_size(*item.value);
    wake_room(lock);
    return std::move(item.value);
  }
  // REQUIRES: lock holds mu_. Releases it.
  void wake_room(std::unique_lock<std::mutex>& lock) {
    const bool waiters = room_waiters_ > 0;
    lock.unlock();
    if (waiters) room_cv_.notify_all();
  }

  const std::size_t capacity_;
  const std::size_t byte_capacity_;
  const int socket_;  // -1: frames are never claimed
  std::mutex mu_;
  std::condition_variable items_cv_;  // the receiver waits on it for frames
  std::condition_variable room_cv_;   // senders wait on it for room
  lanes::Lanes<FrameRef> lanes_;      // guarded by mu_
  std::size_t bytes_ = 0;             // guarded by mu_: queued, or taken and not yet written
  std::size_t head_sent_ = 0;         // guarded by mu_: bytes of the front frame written by a claim
  bool writing_ = false;              // guarded by mu_: the writer or a claimant holds the write turn
  lanes::BulkGate gate_;              // guarded by mu_
  lanes::Backlog backlog_;        // guarded by mu_: sessions' output waiting
  bool paced_ = false;            // guarded by mu_: the writer paces its stream
  std::size_t room_waiters_ = 0;      // guarded by mu_
  std::size_t senders_ = 0;           // guarded by mu_
  bool closed_ = false;               // guarded by mu_: the receiver is gone
  bool sealed_ = false;               // guarded by mu_: its owner is closing; no new weak holders
};

Sender::Sender(std::shared_ptr<State> s) : s_(std::move(s)) { s_->add_sender(); }
Sender::Sender(const Sender& o) : s_(o.s_) { s_->add_sender(); }
Sender& Sender::operator=(Sender o) noexcept {
  std::swap(s_, o.s_);
  return *this;
}
Sender::~Sender() {
  if (s_) s_->drop_sender();
}

SendResult Sender::try_send(FrameRef frame, std::uint64_t key) const { return s_->try_send(frame, key, false); }
SendResult Sender::try_send_output(FrameRef frame, std::uint64_t key) const { return s_->try_send(frame, key, true); }
SendResult Sender::offer(FrameRef frame, Claim& claim) const { return s_->offer(s_, frame, claim, 0); }
SendResult Sender::offer_output(FrameRef frame, std::uint64_t key, Claim& claim) const {
  return s_->offer(s_, frame, claim, key);
}

Claim::~Claim() {
  if (s_) s_->finish_claim(std::move(frame_), false);
}

void Claim::write() {
  if (!s_) return;
  auto s = std::move(s_);
  s->finish_claim(std::move(frame_), true);
}
SendResult Sender::send(FrameRef frame) const { return s_->send(frame, false); }
SendResult Sender::send_bulk(FrameRef frame) const { return s_->send(frame, true); }

JobReplies::JobReplies(const void* queue) : outer_(std::exchange(t_job_queue, queue)) {}
JobReplies::~JobReplies() { t_job_queue = outer_; }
SessionReplies::SessionReplies(const void* queue, std::uint64_t key)
    : outer_queue_(std::exchange(t_session_queue, queue)),
      outer_key_(std::exchange(t_session_key, key)),
      outer_keys_(std::exchange(t_session_keys, nullptr)) {}
SessionReplies::SessionReplies(const void* queue, std::vector<std::uint64_t> keys)
    : keys_(std::move(keys)),
      outer_queue_(std::exchange(t_session_queue, keys_.empty() ? t_session_queue : queue)),
      outer_key_(std::exchange(t_session_key, keys_.empty() ? t_session_key : keys_.size() == 1 ? keys_.front() : 0)),
      outer_keys_(std::exchange(t_session_keys, keys_.size() > 1 ? &keys_ : keys_.empty() ? t_session_keys : nullptr)) {}
SessionReplies::~SessionReplies() {
  t_session_queue = outer_queue_;
  t_session_key = outer_key_;
  t_session_keys = outer_keys_;
}
void Sender::seal() const { s_->seal(); }
bool Sender::sealed() const { return s_->sealed(); }

std::optional<Sender> WeakSender::lock() const {
  auto s = s_.lock();
  if (!s || !s->add_sender_if_open()) return std::nullopt;
  return Sender(std::move(s), Sender::Adopt{});
}
bool Sender::wait_for_room(std::optional<Clock::time_point> deadline, std::size_t size) const {
  return s_->wait_for_room(deadline, size);
}

Receiver::Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
Receiver::~Receiver() {
  if (s_) s_->close();
}
std::optional<FrameRef> Receiver::recv() { return s_->recv(std::nullopt); }
std::optional<FrameRef> Receiver::recv_until(Clock::time_point deadline) { return s_->recv(deadline); }
std::optional<FrameRef> Receiver::try_recv() { return s_->try_recv(); }
bool Receiver::take(Batch& batch, std::size_t most, stream::ByteWriter* paced) {
  return s_->take(s_, batch, most, paced);
}
void Receiver::written(Batch& batch, std::size_t n) { s_->written(batch, n); }
void Receiver::done(Batch& batch, bool written) { s_->done(batch, written); }
bool Receiver::disconnected() { return s_->disconnected(); }
void Receiver::close() { s_->close(); }

std::pair<Sender, Receiver> make(std::size_t capacity, std::size_t byte_capacity, int socket) {
  auto s = std::make_shared<State>(capacity, byte_capacity, socket);
  return {Sender(s), Receiver(s)};
}

}  // namespace outbound
