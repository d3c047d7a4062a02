#pragma once
// Serves server (sessions' output) and node_pool (remote automation sessions).
// The poll store: per session, the newest output as a bounded list of chunks, for
// automation clients that poll instead of staying attached. One store per process.
//
// The output reader must never wait here: push only tries the write lock and counts what
// it could not store. Callers hold no session lock while calling in.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "proto/uuid.h"

// A session's figures at its exit.
struct ExitInfo {
  std::uint64_t started_ms = 0;
  std::uint64_t last_output_ms = 0;
  std::uint64_t output_bytes = 0;
  bool operator==(const ExitInfo&) const = default;
};

struct OutputFrame {
  std::vector<std::uint8_t> data;
  std::uint64_t offset = 0;          // stream offset just past this chunk
  std::uint64_t evicted_before = 0;  // the buffer's evicted bytes right after this push
};

// What a reader sees of one session's buffer.
struct PollView {
  std::optional<ExitInfo> exit_info;
  std::vector<OutputFrame> frames;  // push order; offsets increase within a generation
  std::optional<std::int32_t> exit_code;
  bool retired = false;
  std::uint64_t evicted_bytes = 0;
  std::uint64_t generation = 0;
  std::uint64_t dropped = 0;
  std::uint64_t created_ms = 0;
  std::uint64_t last_push_ms = 0;
  std::uint64_t bytes_pushed = 0;
};

class McpPollStore {
 public:
  using Clock = std::chrono::steady_clock;
  // Frames kept per session; older ones are evicted and counted.
  static constexpr std::size_t MAX_FRAMES = 256;
  // Data bytes kept per session; older frames are evicted and counted the same way. A
  // local session's chunks are at most 4 KiB, but a linked node's output frames may be
  // as large as a frame goes: of a chunk larger than this only its newest bytes are kept.
  static constexpr std::size_t MAX_BYTES = std::size_t{4} << 20;
  // Retired buffers kept beyond their age limit, newest retirements first.
  static constexpr std::size_t MAX_RETIRED = 64;
  static constexpr auto RETIRED_TTL = std::chrono::seconds(300);

  // `now` is the monotonic clock retirement ages are measured on; tests replace it.
  explicit McpPollStore(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}
  McpPollStore(const McpPollStore&) = delete;
  McpPollStore& operator=(const McpPollStore&) = delete;

  // Stores one chunk; never waits. A busy lock drops the chunk and counts it.
  void push(const uuid::Uuid& id, std::uint64_t generation, std::span<const std::uint8_t> chunk,
            std::uint64_t offset);
  // Starts the session's content afresh unless it already runs under that generation.
  void begin_generation(const uuid::Uuid& id, std::uint64_t generation);
  // Counts bytes a producer lost; never creates a buffer.
  void add_dropped(const uuid::Uuid& id, std::uint64_t generation, std::uint64_t n);
  // Marks the session ended, then removes buffers retired long enough ago or beyond the cap.
  void retire_session(const uuid::Uuid& id, std::uint64_t generation, std::int32_t exit_code, ExitInfo info);

  // A copy of the session's buffer, if it has one.
  std::optional<PollView> read(const uuid::Uuid& id) const;
  // Bytes push could not store because the lock was busy, over all sessions.
  std::uint64_t dropped_total() const { return dropped_total_.load(std::memory_order_relaxed); }

  // Taken exclusively for the length of a test that simulates a busy store.
  std::shared_mutex& lock_for_test() { return mu_; }

 private:
  struct Buffer {
    std::optional<ExitInfo> exit_info;
    std::deque<OutputFrame> frames;
    std::optional<std::int32_t> exit_code;
    std::optional<Clock::time_point> retired_at;
    std::uint64_t evicted_bytes = 0;
    std::size_t held_bytes = 0;  // data bytes of `frames`
    std::uint64_t generation = 0;
    std::atomic<std::uint64_t> dropped{0};  // also added to under the shared lock
    std::uint64_t created_ms = 0;
    std::uint64_t last_push_ms = 0;
    std::uint64_t bytes_pushed = 0;
  };

  // REQUIRES: the write lock is held.
  Buffer& find_or_create(const uuid::Uuid& id);
  static void reset(Buffer& b, std::uint64_t generation);
  // false: the operation belongs to an older generation and is ignored.
  static bool apply_generation(Buffer& b, std::uint64_t generation);
  void gc_dead_locked(Clock::time_point now);

  const std::function<Clock::time_point()> now_;
  mutable std::shared_mutex mu_;
  std::map<uuid::Uuid, std::unique_ptr<Buffer>> buffers_;  // guarded by mu_
  std::atomic<std::uint64_t> dropped_total_{0};
};

namespace mcp {

// Installs the process-wide store once; a later call drops its argument.
void install_poll_store(std::shared_ptr<McpPollStore> store);

// The installed store, or null. Once installed it lives as long as the process.
McpPollStore* poll_store();

}  // namespace mcp
