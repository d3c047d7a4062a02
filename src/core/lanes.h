#pragma once
// The order in which a writer takes the items of its queue when some of them are bulk
// (chunks of a file transfer). Other items pass queued bulk items, so a small request or
// reply behind a transfer waits for the chunk being written, not for every chunk queued
// before it; bulk items keep their order among themselves.
//
// Items of one key (a client's requests on a node link, the replies of a connection's
// jobs) never pass each other: once a key has an item in the bulk lane, its later items
// queue there too, and the bulk lane's first item waits while items of its key queued
// before it are still in the other lane. Key 0 orders nothing. An item about several keys
// (push_after) goes after every item of theirs queued before it.
//
// Bulk does not starve: once other items of kFairShare bytes have passed waiting bulk
// items, the next bulk item goes first.
//
// Not thread-safe: the owning queue guards it with its own lock.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "proto/stream.h"

namespace lanes {

// Bytes of other items that may pass waiting bulk items before one of those goes.
inline constexpr std::size_t kFairShare = 256 * 1024;
// Bytes a writer's stream may still hold unsent when it is handed a bulk item: enough to
// keep the stream busy while the next one is prepared, little ahead of the items that
// pass bulk ones.
inline constexpr std::size_t kBulkUnsent = 256 * 1024;

template <class T>
class Lanes {
 public:
  struct Item {
    T value;
    std::size_t bytes = 0;
    std::uint64_t key = 0;
    bool bulk = false;
    std::uint64_t seq = 0;  // the order items were queued in
    bool follows = false;   // waits for every item of the other lane queued before it
  };

  void push(T value, std::size_t bytes, bool bulk, std::uint64_t key) {
    const bool behind = bulk || (key != 0 && in_bulk_.contains(key));
    if (behind) {
      if (bulk_.empty()) passed_ = 0;
      if (key != 0) ++in_bulk_[key];
      if (bulk) {
        ++bulk_items_;
        bulk_bytes_ += bytes;
      }
      bulk_.push_back(Item{std::move(value), bytes, key, bulk, ++seq_});
    } else {
      if (key != 0) ++in_other_[key];
      other_.push_back(Item{std::move(value), bytes, key, false, ++seq_});
    }
  }
  // A non-bulk item that goes after every item queued before it of the keys `about` holds
  // true for (an answer about several sessions). Behind those in the bulk lane, it also
  // waits there for the other lane's earlier items, theirs among them.
  template <class About>
  void push_after(T value, std::size_t bytes, About about) {
    const bool behind = std::any_of(in_bulk_.begin(), in_bulk_.end(), [&](const auto& e) { return about(e.first); });
    if (!behind) return push(std::move(value), bytes, false, 0);
    if (bulk_.empty()) passed_ = 0;
    bulk_.push_back(Item{std::move(value), bytes, 0, false, ++seq_, true});
  }
  // An item that goes before every other (the rest of one a writer began).
  void push_front(T value, std::size_t bytes) {
    other_.push_front(Item{std::move(value), bytes, 0, false});
    pinned_ = true;
  }

  bool empty() const { return other_.empty() && bulk_.empty(); }
  std::size_t size() const { return other_.size() + bulk_.size(); }
  // Bulk items queued, and their bytes.
  std::size_t bulk_items() const { return bulk_items_; }
  std::size_t bulk_bytes() const { return bulk_bytes_; }

  // The item that goes next, or null when none may go: the bulk lane's items wait while
  // `bulk_open` is false (its non-bulk items do not).
  const Item* next(bool bulk_open) const {
    const int lane = pick(bulk_open);
    if (lane < 0) return nullptr;
    return lane == 0 ? &other_.front() : &bulk_.front();
  }
  // Takes next(bulk_open). REQUIRES: it is not null.
  Item pop(bool bulk_open) {
    if (pick(bulk_open) == 0) {
      Item it = std::move(other_.front());
      other_.pop_front();
      pinned_ = false;
      if (!bulk_.empty()) passed_ += it.bytes;
      drop(in_other_, it.key);
      return it;
    }
    Item it = std::move(bulk_.front());
    bulk_.pop_front();
    passed_ = 0;
    drop(in_bulk_, it.key);
    if (it.bulk) {
      --bulk_items_;
      bulk_bytes_ -= it.bytes;
    }
    return it;
  }

 private:
  // 0: the other lane, 1: the bulk lane, -1: nothing may go.
  int pick(bool bulk_open) const {
    if (bulk_.empty()) return other_.empty() ? -1 : 0;
    const Item& head = bulk_.front();
    // Its key's earlier items first; one about several keys waits for all earlier ones.
    const bool held = (head.key != 0 && in_other_.contains(head.key)) ||
                      (head.follows && !other_.empty() && other_.front().seq < head.seq);
    const bool ready = !held && (!head.bulk || bulk_open);
    if (other_.empty()) return ready ? 1 : -1;
    return pinned_ || !ready || passed_ < kFairShare ? 0 : 1;
  }
  static void drop(std::map<std::uint64_t, std::size_t>& counts, std::uint64_t key) {
    if (key == 0) return;
    auto it = counts.find(key);
    if (it != counts.end() && --it->second == 0) counts.erase(it);
  }

  std::deque<Item> other_;
  std::deque<Item> bulk_;  // bulk items and the items of their keys queued behind them
  std::map<std::uint64_t, std::size_t> in_other_, in_bulk_;  // items per key in each lane
  std::size_t bulk_items_ = 0, bulk_bytes_ = 0;
  std::size_t passed_ = 0;  // bytes of other items taken while bulk ones waited
  std::uint64_t seq_ = 0;   // the last item's seq
  bool pinned_ = false;     // other_'s first item goes next
};

// Per key, the bytes of its items waiting on a writer: queued, or handed to the writer's
// paced stream since the stream last said it holds little unsent (BulkGate). A queue holds
// back a key's further items in the bulk lane once it has more than a burst waiting; those
// it counts against its bounds only past what the stream would have buffered. Such a key
// is refused a reserve short of each bound, so a key with little waiting (another client's
// keys, another session's echo) still finds room once it has filled the rest. Guarded by
// the owning queue's lock, like Lanes.
class Backlog {
 public:
  // Bytes of a key's items that may wait before its further ones are held back.
  static constexpr std::size_t kBurst = 64 * 1024;
  // Held-back bytes that count against a queue's bounds only past this much: about what the
  // stream would have buffered otherwise, so they are refused no sooner than before.
  static constexpr std::size_t kHeld = std::size_t{4} << 20;
  // The part of a bound a heavy key may not take: a sixty-fourth, so it is refused hardly
  // sooner than before.
  static constexpr std::size_t reserve(std::size_t bound) { return bound / 64; }

  bool heavy(std::uint64_t key) const {
    std::size_t waiting = 0;
    for (const auto* counts : {&queued_, &handed_}) {
      if (auto it = counts->find(key); it != counts->end()) waiting += it->second;
    }
    return waiting > kBurst;
  }
  // An item of `key` was queued; `held`: held back for the paced stream.
  void queued(std::uint64_t key, std::size_t bytes, bool held) {
    queued_[key] += bytes;
    if (held) {
      ++held_items_;
      held_bytes_ += bytes;
    }
  }
  // It left the queue (`held` as queued); handed to a paced stream, it counts on there.
  void taken(std::uint64_t key, std::size_t bytes, bool held, bool paced) {
    if (held && held_items_ > 0) {
      --held_items_;
      held_bytes_ -= std::min(held_bytes_, bytes);
    }
    auto it = queued_.find(key);
    if (it != queued_.end() && (it->second -= std::min(it->second, bytes)) == 0) queued_.erase(it);
    if (paced) handed_[key] += bytes;
  }
  // The stream said it holds little unsent.
  void sent() { handed_.clear(); }
  bool handed() const { return !handed_.empty(); }
  // What of the held-back items a queue does not count against its bounds: as many as kHeld
  // bytes hold at their mean size (taken as at least kHeldItemBytes), so the exemption
  // stands for kHeld of memory whether the items are small echoes or a flood's 4 KiB reads.
  std::size_t exempt_items() const {
    if (held_items_ == 0) return 0;
    return std::min(held_items_, kHeld / std::max(kHeldItemBytes, held_bytes_ / held_items_));
  }
  std::size_t exempt_bytes() const { return std::min(held_bytes_, kHeld); }

 private:
  static constexpr std::size_t kHeldItemBytes = 512;

  std::unordered_map<std::uint64_t, std::size_t> queued_, handed_;
  std::size_t held_items_ = 0, held_bytes_ = 0;
};

// Whether a paced writer may hand its stream a bulk item now: only while the stream holds
// less than kBulkUnsent unsent. Guarded by the owning queue's lock, like Lanes.
class BulkGate {
 public:
  // Bulk items may go: nothing paces the writer, or its stream said it has room.
  bool open(const stream::ByteWriter* paced) const { return !paced || open_; }
  // A bulk item went: the stream is asked again before the next.
  void used() { open_ = false; }
  // Only bulk items wait. Asks the stream, once, to call `wake` when it holds little
  // enough; false when it was asked already (the writer waits for `wake`). The lock is let
  // go meanwhile: the wake-up takes it, and may come before the answer.
  bool ask(stream::ByteWriter& paced, std::unique_lock<std::mutex>& lock, std::function<void()> wake) {
    if (asked_) return false;
    asked_ = true;
    lock.unlock();
    const bool below = paced.unsent_below(kBulkUnsent, std::move(wake));
    lock.lock();
    if (below) opened();
    return true;
  }
  // The stream's wake-up, under the lock.
  void opened() {
    asked_ = false;
    open_ = true;
  }
  bool asked() const { return asked_; }

 private:
  bool asked_ = false;  // the stream will call the wake-up
  bool open_ = false;   // it has sent enough for one more bulk item
};

}  // namespace lanes
