#include "relay/relay_hub.h"

#include <algorithm>

#include "relay/relay_link.h"

namespace relay_hub {

namespace {
// Refusals are logged once per source in this time.
constexpr auto kRefusalLogEvery = std::chrono::minutes(1);
}  // namespace

Hub::Admit Hub::admit(const std::string& source) {
  std::unique_lock lock(routes_mu_);
  auto& per_source = registered_by_source_[source];
  Admit verdict = Admit::Ok;
  if (per_source >= cfg.max_links_per_source) {
    verdict = Admit::SourceFull;
  } else if (registered_ >= cfg.max_links) {
    verdict = Admit::RelayFull;
  }
  if (verdict != Admit::Ok) {
    if (per_source == 0) registered_by_source_.erase(source);
    refused_links.fetch_add(1);
    return verdict;
  }
  ++per_source;
  ++registered_;
  return verdict;
}

void Hub::add_route(const std::shared_ptr<relay_link::Link>& link) {
  std::unique_lock lock(routes_mu_);
  auto& list = routes_[link->key()];
  list.push_back(link);
  if (list.size() == 2) {
    for (const auto& l : list) l->set_shared_key(true);
  } else if (list.size() > 2) {
    link->set_shared_key(true);
  }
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
    auto src = registered_by_source_.find(link.source());
    if (src != registered_by_source_.end() && --src->second == 0) registered_by_source_.erase(src);
  }
  if (list.empty()) {
    routes_.erase(it);
  } else if (list.size() == 1) {
    list.front()->set_shared_key(false);
  }
}

std::shared_ptr<relay_link::Link> Hub::route(const EndpointId& key, const EndpointId& from) const {
  std::shared_lock lock(routes_mu_);
  auto it = routes_.find(key);
  if (it == routes_.end()) return nullptr;
  const auto& list = it->second;
  if (list.size() == 1) return list.front();
  // Each connection stays on the link it speaks through: answering only on the newest
  // would starve every other link's connections.
  const std::shared_ptr<relay_link::Link>* best = &list.back();
  uint64_t best_stamp = 0;
  for (const auto& l : list) {
    if (uint64_t stamp = l->last_sent_to(from); stamp > best_stamp) {
      best_stamp = stamp;
      best = &l;
    }
  }
  return *best;
}

std::size_t Hub::registered() const {
  std::shared_lock lock(routes_mu_);
  return registered_;
}

bool Hub::enter_pending(const std::string& source, std::shared_ptr<relay_link::Link>& evicted) {
  std::lock_guard lock(pending_mu_);
  auto& mine = pending_by_source_[source];
  bool ok = mine.slots < cfg.max_pending_per_source;
  if (ok && pending_ >= cfg.max_pending) {
    Pending* most = nullptr;
    for (auto& [s, p] : pending_by_source_) {
      if (!most || p.slots > most->slots) most = &p;
    }
    ok = most->slots >= mine.slots + 2 && !most->links.empty();
    if (ok) {
      evicted = most->links.front().second.lock();
      most->links.pop_front();
      --most->slots;  // at least one left: it held two more than mine
      --pending_;
      refused_pending.fetch_add(1);
    }
  }
  if (!ok) {
    if (mine.slots == 0) pending_by_source_.erase(source);
    refused_pending.fetch_add(1);
    return false;
  }
  ++mine.slots;
  ++pending_;
  return true;
}

void Hub::add_pending(const std::shared_ptr<relay_link::Link>& link) {
  std::lock_guard lock(pending_mu_);
  pending_by_source_[link->source()].links.emplace_back(link.get(), link);
}

bool Hub::leave_pending(const relay_link::Link& link) {
  std::lock_guard lock(pending_mu_);
  auto it = pending_by_source_.find(link.source());
  if (it == pending_by_source_.end()) return false;
  auto& links = it->second.links;
  auto pos = std::find_if(links.begin(), links.end(), [&](const auto& l) { return l.first == &link; });
  if (pos == links.end()) return false;
  links.erase(pos);
  --pending_;
  if (--it->second.slots == 0) pending_by_source_.erase(it);
  return true;
}

std::size_t Hub::pending() const {
  std::lock_guard lock(pending_mu_);
  return pending_;
}

bool Hub::log_refusal(const std::string& source) {
  std::lock_guard lock(pending_mu_);
  auto now = std::chrono::steady_clock::now();
  // Many sources refused: forget the ones whose minute is over (at most once a minute).
  if (refusal_logged_.size() > 1024 && now - refusals_pruned_ >= kRefusalLogEvery) {
    refusals_pruned_ = now;
    std::erase_if(refusal_logged_, [&](const auto& e) { return now - e.second >= kRefusalLogEvery; });
  }
  auto [it, fresh] = refusal_logged_.try_emplace(source, now);
  if (fresh) return true;
  if (now - it->second < kRefusalLogEvery) return false;
  it->second = now;
  return true;
}

bool Hub::take_room(std::size_t n) {
  std::size_t cur = queued_.load(std::memory_order_relaxed);
  do {
    if (cur + n > cfg.max_queued_bytes) return false;
  } while (!queued_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

bool Hub::make_room(std::size_t n, std::size_t mine, const relay_link::Link& asking) {
  std::vector<std::pair<std::size_t, std::shared_ptr<relay_link::Link>>> longer;
  {
    std::lock_guard lock(long_mu_);
    for (const auto& [raw, weak] : long_) {
      if (raw == &asking) continue;
      // The copy may outlive the link's place in the hub; a link's destructor takes no hub lock.
      auto link = weak.lock();
      if (!link) continue;
      if (std::size_t q = link->queued_bytes(); q > mine) longer.emplace_back(q, std::move(link));
    }
  }
  if (longer.empty()) return take_room(n);
  std::sort(longer.begin(), longer.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // Freeing a little below the bound lets many frames pass before the next search.
  const std::size_t low = low_mark();
  for (const auto& [q, link] : longer) {
    std::size_t now = queued();
    if (now + n <= low) break;
    // Each long queue keeps at least half of itself, and never less than the asker's.
    std::size_t keep = std::max(mine, q / 2);
    if (q > keep) link->shed(std::min(now + n - low, q - keep));
  }
  return take_room(n);
}

void Hub::set_long(const std::shared_ptr<relay_link::Link>& link, bool is_long) {
  std::lock_guard lock(long_mu_);
  if (is_long) {
    long_.emplace(link.get(), link);
  } else {
    long_.erase(link.get());
  }
}

bool Hub::take_buffer(std::vector<uint8_t>& out, bool or_new) {
  {
    std::lock_guard lock(pool_mu_);
    if (!pool_.empty()) {
      out = std::move(pool_.back());
      pool_.pop_back();
      return true;
    }
  }
  if (!or_new) return false;
  out = {};
  out.reserve(kBufferSize);
  return true;
}

void Hub::give_buffer(std::vector<uint8_t> b) {
  if (b.capacity() < kBufferSize) return;
  b.clear();
  std::lock_guard lock(pool_mu_);
  if (pool_.size() < kPoolBuffers) pool_.push_back(std::move(b));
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
