#pragma once
// The control connections that receive pushed events, and the broadcast that feeds them.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "core/outbound.h"

namespace status {

// How long one push keeps offering a frame to a full client, and how often.
struct PushTiming {
  std::chrono::milliseconds deadline{2000};
  std::chrono::milliseconds retry{5};
};

// Registered senders in registration order. The lock is held only to copy or edit the list.
class PushList {
 public:
  // Appends the sender under the next id (the first is 0) and returns that id.
  std::uint64_t add(outbound::Sender sender);
  // Removes every entry with that id; an unknown id changes nothing.
  void remove(std::uint64_t id);
  std::vector<std::pair<std::uint64_t, outbound::Sender>> copy() const;
  void remove_all(const std::vector<std::uint64_t>& ids);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::uint64_t, outbound::Sender>> senders_;  // guarded by mu_
  std::uint64_t next_id_ = 0;                                        // guarded by mu_
};

// Offers one frame to every registered sender. A sender whose queue stays full past
// the deadline, or whose writer is gone, is taken off the list for good. Nothing is
// counted. Can hold the calling thread up to the deadline per full sender.
void broadcast_push(PushList& list, const FrameRef& frame, const PushTiming& timing);

}  // namespace status
