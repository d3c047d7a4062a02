#pragma once
// The newest output of one session, addressed by stream offsets: the ring holds the bytes
// with offsets [evicted, total_written). Offsets start at 0 and are never reset.
//
// The bytes live in blocks that are only ever appended to and dropped whole, never
// rewritten, so a View of the held bytes shares the blocks instead of copying them: an
// attach takes one under the lock and copies a large scrollback after releasing it,
// while the session's output goes on being appended.
//
// Not locked: the session keeps it behind its `ring` mutex.

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

class OutputRing {
 public:
  // Bytes the first block holds at least; blocks grow with what is held, up to MAX_BLOCK.
  static constexpr std::uint64_t FIRST_BLOCK = 256;
  static constexpr std::uint64_t MAX_BLOCK = 64 * 1024;

  struct Block {
    std::unique_ptr<std::uint8_t[]> data;
    std::uint64_t room = 0;
  };

  // A run of held bytes that stays valid and unchanged whatever the ring does next.
  // Every block but the last is full.
  class View {
   public:
    std::uint64_t size() const { return size_; }
    // Appends the bytes to out.
    void copy_to(std::vector<std::uint8_t>& out) const;

   private:
    friend class OutputRing;
    std::vector<std::shared_ptr<const Block>> blocks_;
    std::uint64_t skip_ = 0;  // bytes of the first block before the run
    std::uint64_t size_ = 0;
  };

  // A capacity of 0 is kept as 1.
  explicit OutputRing(std::uint64_t capacity);

  // Appends a chunk, dropping the oldest bytes beyond the capacity.
  void append(std::span<const std::uint8_t> chunk);

  // The held bytes with offsets [from, total_written); costs one reference per block.
  // REQUIRES: evicted() <= from <= total_written().
  View view_since(std::uint64_t from) const;

  // Appends the held bytes with offsets [from, total_written) to out.
  // REQUIRES: evicted() <= from <= total_written().
  void copy_since(std::uint64_t from, std::vector<std::uint8_t>& out) const { view_since(from).copy_to(out); }

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t total_written() const { return total_; }
  std::uint64_t evicted() const { return evicted_; }
  // Invariant: size() == total_written() - evicted() <= capacity().
  std::uint64_t size() const { return len_; }

 private:
  // Drops the oldest n held bytes, and the blocks left with none.
  void drop_front(std::uint64_t n);

  std::uint64_t capacity_;
  std::deque<std::shared_ptr<Block>> blocks_;  // the first holds the oldest byte
  std::uint64_t head_ = 0;                     // index of the oldest byte in blocks_.front()
  std::uint64_t tail_used_ = 0;                // bytes written into blocks_.back()
  std::uint64_t len_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t evicted_ = 0;
};
