/*
 * Keeps recent output and the exit result of each session in memory, bounded in bytes and frames,
 * for readers that poll. Pushes fill a session's buffer, retiring records how it ended and then
 * clears out old retired sessions, and a read copies everything out. Each buffer carries a
 * generation number that decides whether a late call still belongs to it. The buffers are guarded
 * by a shared mutex: changes take it exclusively, while reads and additions to the atomic drop
 * counters can share it. One store is published for the whole process.
 */
#include "hub/mcp.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "core/start_clock.h"

namespace {

std::uint64_t uptime_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(start_clock::uptime()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// REQUIRES: mu_ is held exclusively, as this may insert. The buffer lives on the heap, so the
// reference stays good until the entry is erased.
McpPollStore::Buffer& McpPollStore::find_or_create(const uuid::Uuid& id) {
  auto& slot = buffers_[id];
  if (!slot) {
    slot = std::make_unique<Buffer>();
    slot->created_ms = uptime_ms();
  }
  return *slot;
}

// Empties the buffer in place for a new generation. Clearing retired_at also makes the session
// live again for gc_dead_locked. REQUIRES: mu_ is held exclusively.
void McpPollStore::reset(Buffer& b, std::uint64_t generation) {
  b.frames.clear();
  b.evicted_bytes = 0;
  b.held_bytes = 0;
  b.retired_at.reset();
  b.exit_code.reset();
  b.exit_info.reset();
  b.dropped.store(0, std::memory_order_relaxed);
  b.created_ms = uptime_ms();
  b.last_push_ms = 0;
  b.bytes_pushed = 0;
  b.generation = generation;
}

// False means the call comes from an older generation and must be ignored. With the buffer at 4, a
// call for 3 is refused, one for 4 goes on, and one for 5 wipes the buffer first.
bool McpPollStore::apply_generation(Buffer& b, std::uint64_t generation) {
  if (generation < b.generation) return false;
  if (generation > b.generation) reset(b, generation);
  return true;
}

void McpPollStore::push(const uuid::Uuid& id, std::uint64_t generation, std::span<const std::uint8_t> chunk,
                        std::uint64_t offset) {
  // A push never waits for the lock: when it is taken, the chunk is given up and its bytes are
  // counted as dropped.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    dropped_total_.fetch_add(chunk.size(), std::memory_order_relaxed);
    // A shared lock can still be had when only readers caused the failure. If a writer holds the
    // lock, the loss shows in dropped_total_ alone.
    std::shared_lock read(mu_, std::try_to_lock);
    if (read.owns_lock()) {
      if (auto it = buffers_.find(id); it != buffers_.end()) {
        it->second->dropped.fetch_add(chunk.size(), std::memory_order_relaxed);
      }
    }
    return;
  }
  Buffer& b = find_or_create(id);
  if (!apply_generation(b, generation)) return;
  // The head of an oversized chunk is evicted before it is stored: the frame still ends at
  // `offset` and covers the bytes it holds.
  std::span<const std::uint8_t> kept = chunk;
  if (kept.size() > MAX_BYTES) {
    b.evicted_bytes += kept.size() - MAX_BYTES;
    kept = kept.last(MAX_BYTES);
  }
  // Ends at the latest with an empty queue: held_bytes is then 0 and kept is at most MAX_BYTES.
  while (!b.frames.empty() && (b.frames.size() >= MAX_FRAMES || b.held_bytes + kept.size() > MAX_BYTES)) {
    b.evicted_bytes += b.frames.front().data.size();
    b.held_bytes -= b.frames.front().data.size();
    b.frames.pop_front();
  }
  // The frame records the eviction total after making room for itself, including any head cut from
  // this chunk.
  b.frames.push_back(OutputFrame{{kept.begin(), kept.end()}, offset, b.evicted_bytes});
  b.held_bytes += kept.size();
  // At least 1, because reset uses 0 for a buffer that has had no push.
  b.last_push_ms = std::max<std::uint64_t>(uptime_ms(), 1);
  // Counts the whole chunk, cut head included, so short of saturation bytes_pushed equals
  // held_bytes plus evicted_bytes.
  b.bytes_pushed = saturating_add(b.bytes_pushed, chunk.size());
}

void McpPollStore::begin_generation(const uuid::Uuid& id, std::uint64_t generation) {
  std::unique_lock lock(mu_);
  Buffer& b = find_or_create(id);
  // A session that begins is the newest under its uuid, whatever its number: local spawns
  // and node links count generations apart, so a lower one can well be the later session.
  if (generation != b.generation || b.retired_at) reset(b, generation);
}

void McpPollStore::add_dropped(const uuid::Uuid& id, std::uint64_t generation, std::uint64_t n) {
  if (n == 0) return;
  {
    // The usual case needs only the shared lock, since dropped is atomic. A newer generation needs
    // a reset, so it goes on to the exclusive lock.
    std::shared_lock read(mu_, std::try_to_lock);
    if (read.owns_lock()) {
      if (auto it = buffers_.find(id); it != buffers_.end()) {
        Buffer& b = *it->second;
        if (generation == b.generation) {
          b.dropped.fetch_add(n, std::memory_order_relaxed);
          return;
        }
        if (generation < b.generation) return;
      }
    }
  }
  std::unique_lock lock(mu_);
  // Looked up again because the entry may have changed or gone between the two locks. An unknown
  // session is not created just to count losses.
  auto it = buffers_.find(id);
  if (it == buffers_.end()) return;
  if (!apply_generation(*it->second, generation)) return;
  it->second->dropped.fetch_add(n, std::memory_order_relaxed);
}

void McpPollStore::retire_session(const uuid::Uuid& id, std::uint64_t generation, std::int32_t exit_code,
                                  ExitInfo info) {
  std::unique_lock lock(mu_);
  const Clock::time_point now = now_();
  // Creates the buffer when there is none, so the exit of a session without output can still be
  // read.
  Buffer& b = find_or_create(id);
  if (apply_generation(b, generation)) {
    // The first retirement fixes the time and the exit code; a repeat cannot extend the session's
    // time to live.
    if (!b.retired_at) {
      b.retired_at = now;
      b.exit_code = exit_code;
    }
    // A later report wins only with more output: after one with 100 bytes, one with 80 or 100
    // changes nothing.
    if (!b.exit_info || info.output_bytes > b.exit_info->output_bytes) b.exit_info = info;
  }
  gc_dead_locked(now);
}

// Removes retired sessions that are too old, then the oldest beyond MAX_RETIRED; live ones are
// never touched. REQUIRES: mu_ is held exclusively.
void McpPollStore::gc_dead_locked(Clock::time_point now) {
  // Most retirements find nothing to remove: scan first, collect only when needed.
  std::size_t retired = 0;
  bool needed = false;
  for (const auto& [id, b] : buffers_) {
    if (!b->retired_at) continue;
    if (now - *b->retired_at >= RETIRED_TTL || ++retired > MAX_RETIRED) {
      needed = true;
      break;
    }
  }
  if (!needed) return;
  std::erase_if(buffers_, [&](const auto& e) { return e.second->retired_at && now - *e.second->retired_at >= RETIRED_TTL; });
  std::vector<std::pair<Clock::time_point, uuid::Uuid>> left;
  for (const auto& [id, b] : buffers_) {
    if (b->retired_at) left.emplace_back(*b->retired_at, id);
  }
  if (left.size() <= MAX_RETIRED) return;
  std::sort(left.begin(), left.end());
  // The check above keeps this subtraction from wrapping. With MAX_RETIRED + 2 sessions left, the
  // two that retired first go.
  for (std::size_t i = 0; i < left.size() - MAX_RETIRED; ++i) buffers_.erase(left[i].second);
}

// Copies the frames under the shared lock, so the view stays valid when the buffer is later
// changed or erased.
std::optional<PollView> McpPollStore::read(const uuid::Uuid& id) const {
  std::shared_lock lock(mu_);
  auto it = buffers_.find(id);
  if (it == buffers_.end()) return std::nullopt;
  const Buffer& b = *it->second;
  return PollView{b.exit_info,
                  {b.frames.begin(), b.frames.end()},
                  b.exit_code,
                  b.retired_at.has_value(),
                  b.evicted_bytes,
                  b.generation,
                  b.dropped.load(std::memory_order_relaxed),
                  b.created_ms,
                  b.last_push_ms,
                  b.bytes_pushed};
}

namespace mcp {
namespace {
std::once_flag installed;
std::shared_ptr<McpPollStore> owner;   // written once under `installed`, never reset
std::atomic<McpPollStore*> current{nullptr};
}  // namespace

void install_poll_store(std::shared_ptr<McpPollStore> store) {
  std::call_once(installed, [&] {
    owner = std::move(store);
    // The release pairs with the acquire in poll_store: a thread that sees the pointer also sees
    // the finished store, without taking a lock.
    current.store(owner.get(), std::memory_order_release);
  });
}

// Null until a store is installed. The caller does not own the result; owner keeps it alive.
McpPollStore* poll_store() { return current.load(std::memory_order_acquire); }

}  // namespace mcp
