/*
 * Pushes frames to a copy of the locked list, so clients can register or leave while a slow one is
 * waited for. Senders that fail are noted by id and removed together at the end.
 */
#include "hub/node_pool/status.h"

#include <algorithm>
#include <thread>

namespace status {

std::uint64_t PushList::add(outbound::Sender sender) {
  std::lock_guard lock(mu_);
  // Ids are not reused, so a removal that comes late cannot hit a newer sender.
  std::uint64_t id = next_id_++;
  senders_.emplace_back(id, std::move(sender));
  return id;
}

void PushList::remove(std::uint64_t id) { remove_all({id}); }

std::vector<std::pair<std::uint64_t, outbound::Sender>> PushList::copy() const {
  std::lock_guard lock(mu_);
  return senders_;
}

void PushList::remove_all(const std::vector<std::uint64_t>& ids) {
  std::lock_guard lock(mu_);
  std::erase_if(senders_, [&](const auto& e) { return std::find(ids.begin(), ids.end(), e.first) != ids.end(); });
}

std::size_t PushList::size() const {
  std::lock_guard lock(mu_);
  return senders_.size();
}

void broadcast_push(PushList& list, const FrameRef& frame, const PushTiming& timing) {
  std::vector<std::uint64_t> dead;
  for (const auto& [id, sender] : list.copy()) {
    // The time runs per sender, and the first try precedes the check, so even a zero deadline
    // allows one offer.
    auto deadline = std::chrono::steady_clock::now() + timing.deadline;
    for (;;) {
      auto r = sender.try_send(frame);
      if (r == channel::SendResult::Sent) break;
      if (r == channel::SendResult::Closed || std::chrono::steady_clock::now() >= deadline) {
        dead.push_back(id);
        break;
      }
      std::this_thread::sleep_for(timing.retry);
    }
  }
  if (!dead.empty()) list.remove_all(dead);
}

}  // namespace status
