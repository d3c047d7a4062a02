#pragma once
// A one-shot wake-up with one stored permit: notify() given while nobody waits is kept for
// the next wait, which consumes it. Any thread may notify; waiters are the p2p layer's
// biased reads (RecvStream::read_or) and plain waits.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace notify {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Stores the permit (at most one) and wakes the waiters.
  void notify();
  // Consumes the permit when there is one.
  bool try_take();
  // Waits for the permit and consumes it; false at the limit.
  bool wait_for(std::chrono::milliseconds limit);

  // For waiters that also wait on something else: waker runs (on the notifying thread)
  // at every notify() until removed. Returns a key for remove_waker.
  uint64_t add_waker(std::function<void()> waker);
  void remove_waker(uint64_t key);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool permit_ = false;                                // guarded by mu_
  uint64_t next_key_ = 1;                              // guarded by mu_
  std::map<uint64_t, std::function<void()>> wakers_;  // guarded by mu_
};

}  // namespace notify

using notify::Notify;
