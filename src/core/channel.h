#pragma once
// A bounded multi-producer queue. Producers try_send and never block; the one consumer
// blocks in recv and learns when every Sender is gone or the Receiver closed the channel.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace channel {

enum class SendResult { Sent, Full, Closed };

template <class T>
class State {
 public:
  explicit State(std::size_t capacity) : capacity_(capacity) {}

  SendResult try_send(T value) { return try_push(value); }

  // As try_send, but `value` is moved from only when it was sent. `limit` (at most the
  // capacity) makes the queue Full for this item at fewer items.
  SendResult try_push(T& value) { return try_push(value, capacity_); }
  SendResult try_push(T& value, std::size_t limit) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return SendResult::Closed;
      if (items_.size() >= std::min(limit, capacity_)) return SendResult::Full;
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
    return SendResult::Sent;
  }

  // Blocks until the queue has room, the receiver is gone, or the deadline passes.
  void wait_for_room(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    ++room_waiters_;
    room_cv_.wait_until(lock, deadline, [&] { return items_.size() < capacity_ || closed_; });
    --room_waiters_;
  }

  // Blocks until an item arrives or no item can arrive any more; the deadline, when
  // given, bounds the wait.
  std::optional<T> recv(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !items_.empty() || senders_ == 0 || closed_; };
    if (deadline) {
      if (!cv_.wait_until(lock, *deadline, ready)) return std::nullopt;
    } else {
      cv_.wait(lock, ready);
    }
    if (items_.empty()) return std::nullopt;
    return pop(lock);
  }

  std::optional<T> try_recv() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    return pop(lock);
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
    cv_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    room_cv_.notify_all();
  }
  bool disconnected() {
    std::lock_guard lock(mu_);
    return senders_ == 0 || closed_;
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  // REQUIRES: lock holds mu_ and items_ is not empty. Releases the lock.
  T pop(std::unique_lock<std::mutex>& lock) {
    T v = std::move(items_.front());
    items_.pop_front();
    const bool waiters = room_waiters_ > 0;
    lock.unlock();
    if (waiters) room_cv_.notify_all();
    return v;
  }

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable room_cv_;  // a sender waits for room on it
  std::deque<T> items_;   // guarded by mu_
  std::size_t room_waiters_ = 0;  // guarded by mu_
  std::size_t senders_ = 0;  // guarded by mu_
  bool closed_ = false;      // guarded by mu_: the receiver is gone
};

// A producer handle; copies count as further senders.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<State<T>> s) : s_(std::move(s)) { s_->add_sender(); }
  Sender(const Sender& o) : s_(o.s_) { s_->add_sender(); }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() {
    if (s_) s_->drop_sender();
  }

  SendResult try_send(T value) const { return s_->try_send(std::move(value)); }
  // Moves from `value` only when it was sent.
  SendResult try_push(T& value) const { return s_->try_push(value); }
  // As try_push, Full once the queue holds `limit` items: the room above is kept for others.
  SendResult try_push(T& value, std::size_t limit) const { return s_->try_push(value, limit); }
  // Blocks until there is room, the receiver is gone, or the deadline passes.
  void wait_for_room(std::chrono::steady_clock::time_point deadline) const { s_->wait_for_room(deadline); }
  // Identity of the queue, for comparing senders.
  const void* id() const { return s_.get(); }

 private:
  std::shared_ptr<State<T>> s_;
};

// The consumer handle; dropping it closes the channel so senders see Closed.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<State<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (s_) s_->close();
  }

  // Next item, or nothing once every sender is gone and the queue is drained.
  std::optional<T> recv() { return s_->recv(); }
  // Next item, or nothing at the deadline or once nothing more can come.
  std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline) { return s_->recv(deadline); }
  std::optional<T> try_recv() { return s_->try_recv(); }
  // True once every sender is gone (or the channel was closed).
  bool disconnected() { return s_->disconnected(); }
  void close() { s_->close(); }

 private:
  std::shared_ptr<State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto s = std::make_shared<State<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace channel
