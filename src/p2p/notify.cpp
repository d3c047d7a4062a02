/*
 * Keeps a single permit that notify() sets and one try_take() or successful wait_for() consumes,
 * so repeated notifies before a take merge into one.
 */
#include "p2p/notify.h"

#include <vector>

namespace notify {

void Notify::notify() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    permit_ = true;
    // Copied so wakers run without mu_ and may call back in; one removed meanwhile can still run.
    for (auto& [k, w] : wakers_) wake.push_back(w);
  }
  cv_.notify_all();
  for (auto& w : wake) w();
}

bool Notify::try_take() {
  std::lock_guard lock(mu_);
  bool had = permit_;
  permit_ = false;
  return had;
}

bool Notify::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // A permit already set returns at once, without waiting.
  if (!cv_.wait_for(lock, limit, [&] { return permit_; })) return false;
  permit_ = false;
  return true;
}

uint64_t Notify::add_waker(std::function<void()> waker) {
  std::lock_guard lock(mu_);
  uint64_t k = next_key_++;
  wakers_.emplace(k, std::move(waker));
  return k;
}

void Notify::remove_waker(uint64_t key) {
  std::lock_guard lock(mu_);
  wakers_.erase(key);
}

}  // namespace notify
