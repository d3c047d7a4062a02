// Stream state shared by the strand and the threads using a stream's halves: the chunk
// pool, a connection's send budget, a stream's acknowledgements and wakers.

#include <algorithm>

#include "p2p/endpoint_internal.h"

namespace p2p_internal {

std::vector<uint8_t> ChunkPool::take() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      auto c = std::move(free_.back());
      free_.pop_back();
      return c;
    }
  }
  std::vector<uint8_t> c;
  c.reserve(kChunkCapacity);
  return c;
}

void ChunkPool::give(std::vector<uint8_t>&& chunk) {
  if (chunk.capacity() != kChunkCapacity) return;
  chunk.clear();
  std::lock_guard lock(mu_);
  if (free_.size() < kPoolChunks) free_.push_back(std::move(chunk));
}

std::vector<std::function<void()>> StreamState::take_wakers() {
  cv.notify_all();
  std::vector<std::function<void()>> out;
  if (recv_waker) out.push_back(std::move(recv_waker));
  if (send_waker) out.push_back(std::move(send_waker));
  // The drain waker only once it has drained or never will: acknowledgements alone do not
  // make a writer's bytes leave.
  if (drain_waker && (send_error || fin_requested || closed)) out.push_back(std::exchange(drain_waker, nullptr));
  if (auto d = take_drained()) out.push_back(std::move(d));
  recv_waker = nullptr;
  send_waker = nullptr;
  return out;
}

uint64_t StreamState::ack_to(uint64_t to) {
  if (to <= acked) return 0;
  const uint64_t n = to - acked;
  acked = to;
  return budget_returned ? 0 : n;
}

uint64_t StreamState::return_budget() {
  if (budget_returned) return 0;
  budget_returned = true;
  return written - acked;
}

std::size_t SendBudget::room(uint64_t own) const {
  const uint64_t held = held_.load();
  const std::size_t left = held < kConnSendBudget ? static_cast<std::size_t>(kConnSendBudget - held) : 0;
  return own == 0 ? std::max(left, kChunkCapacity) : left;
}

std::size_t SendBudget::take(std::size_t want, uint64_t own) {
  uint64_t cur = held_.load();
  for (;;) {
    const std::size_t left = cur < kConnSendBudget ? static_cast<std::size_t>(kConnSendBudget - cur) : 0;
    const std::size_t n = std::min(want, own == 0 ? std::max(left, kChunkCapacity) : left);
    if (n == 0) return 0;
    if (held_.compare_exchange_weak(cur, cur + n)) return n;
  }
}

void SendBudget::give(uint64_t n) {
  if (n == 0) return;
  const uint64_t now = held_.fetch_sub(n) - n;
  // Invariant: a writer lists itself before it looks at held_ again, and this looks at
  // any_waiting_ after changing held_: one of the two sees the other (both sequentially
  // consistent), so no writer sleeps through the room it waits for.
  if (!any_waiting_.load()) return;
  // A writer asks for kSendLowWater at most: less room would wake it only to wait again.
  if (now + kSendLowWater > kConnSendBudget) return;
  std::vector<std::weak_ptr<StreamState>> list;
  {
    std::lock_guard lock(mu_);
    list.swap(waiting_);
    any_waiting_ = false;
  }
  for (auto& entry : list) {
    auto s = entry.lock();
    if (!s) continue;
    std::vector<std::function<void()>> wakers;
    {
      std::lock_guard lock(s->mu);
      s->budget_waiting = false;
      wakers = s->take_wakers();
    }
    for (auto& w : wakers) w();
  }
}

void SendBudget::wait(StreamState& s) {
  if (s.budget_waiting) return;
  s.budget_waiting = true;
  std::lock_guard lock(mu_);
  waiting_.push_back(s.weak_from_this());
  any_waiting_ = true;
}

}  // namespace p2p_internal
