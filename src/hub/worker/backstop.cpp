/*
 * Keeps the hooks of one connection so that each runs at most once. A hook leaves the map either
 * with all the others in fire or alone in remove, both under mu_, and is called with the lock
 * released, so it may call back into this object.
 */
#include "hub/worker/backstop.h"

#include <utility>
#include <vector>

namespace backstop {

Handle Backstops::add(std::function<void()> hook) {
  std::unique_lock lock(mu_);
  if (fired_) {
    lock.unlock();
    hook();
    // An empty handle: the hook has run and nothing is left to take back.
    return {};
  }
  const std::uint64_t id = next_id_++;
  hooks_.emplace(id, std::move(hook));
  return Handle(shared_from_this(), id);
}

void Backstops::fire() {
  std::unordered_map<std::uint64_t, std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    due.swap(hooks_);
  }
  for (auto& [id, hook] : due) hook();
}

std::size_t Backstops::held() const {
  std::lock_guard lock(mu_);
  return hooks_.size();
}

void Backstops::remove(std::uint64_t id) {
  std::function<void()> gone;
  {
    std::lock_guard lock(mu_);
    auto it = hooks_.find(id);
    if (it == hooks_.end()) return;
    gone = std::move(it->second);
    hooks_.erase(it);
  }
  // Destroyed here, outside the lock: it may hold the last reference to a slot.
}

Handle& Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    // Assigning over a live handle takes its old hook back, unrun.
    if (owner_) owner_->remove(id_);
    owner_ = std::move(o.owner_);
    id_ = o.id_;
  }
  return *this;
}

Handle::~Handle() {
  if (owner_) owner_->remove(id_);
}

}  // namespace backstop
