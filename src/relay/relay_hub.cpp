#include "relay/relay_hub.h"

#include <algorithm>

#include "relay/relay_link.h"

namespace relay_hub {

void Hub::add_route(const std::shared_ptr<relay_link::Link>& link) {
  std::unique_lock lock(routes_mu_);
  routes_[link->key()].push_back(link);
  ++registered_;
}

void Hub::remove_route(const relay_link::Link& link) {
  std::unique_lock lock(routes_mu_);
  auto it = routes_.find(link.key());
  if (it == routes_.end()) return;
  auto& list = it->second;
  auto pos = std::find_if(list.begin(), list.end(), [&](const auto& l) { return l.get() == &link; });
  if (pos != list.end()) {
    list.erase(pos);
    --registered_;
  }
  if (list.empty()) routes_.erase(it);
}

std::shared_ptr<relay_link::Link> Hub::route(const EndpointId& key) const {
  std::shared_lock lock(routes_mu_);
  auto it = routes_.find(key);
  return it == routes_.end() ? nullptr : it->second.back();
}

std::size_t Hub::registered() const {
  std::shared_lock lock(routes_mu_);
  return registered_;
}

bool Hub::enter_pending(const std::string& source) {
  std::lock_guard lock(pending_mu_);
  auto& per_source = pending_by_source_[source];
  if (pending_ >= cfg.max_pending || per_source >= cfg.max_pending_per_source) {
    if (per_source == 0) pending_by_source_.erase(source);
    refused_pending.fetch_add(1);
    return false;
  }
  ++per_source;
  ++pending_;
  return true;
}

void Hub::leave_pending(const std::string& source) {
  std::lock_guard lock(pending_mu_);
  --pending_;
  auto it = pending_by_source_.find(source);
  if (it != pending_by_source_.end() && --it->second == 0) pending_by_source_.erase(it);
}

std::size_t Hub::pending() const {
  std::lock_guard lock(pending_mu_);
  return pending_;
}

void Hub::add_live(std::shared_ptr<relay_link::Link> link) {
  std::lock_guard lock(live_mu_);
  const auto* raw = link.get();
  live_.emplace(raw, std::move(link));
}

void Hub::remove_live(const relay_link::Link& link) {
  std::shared_ptr<relay_link::Link> last;  // released after the lock: it may be the last holder
  {
    std::lock_guard lock(live_mu_);
    auto it = live_.find(&link);
    if (it == live_.end()) return;
    last = std::move(it->second);
    live_.erase(it);
    if (live_.empty()) live_cv_.notify_all();
  }
}

std::vector<std::shared_ptr<relay_link::Link>> Hub::live() const {
  std::lock_guard lock(live_mu_);
  std::vector<std::shared_ptr<relay_link::Link>> out;
  out.reserve(live_.size());
  for (const auto& [raw, link] : live_) out.push_back(link);
  return out;
}

bool Hub::wait_no_live(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(live_mu_);
  return live_cv_.wait_until(lock, deadline, [&] { return live_.empty(); });
}

}  // namespace relay_hub
