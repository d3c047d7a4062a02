#pragma once
// The newest output of one session, addressed by stream offsets: the ring holds the bytes
// with offsets [evicted, total_written). Offsets start at 0 and are never reset.
//
// Not locked: the session keeps it behind its `ring` mutex.

#include <cstdint>
#include <span>
#include <vector>

class OutputRing {
 public:
  // Bytes the buffer starts with; it grows on demand up to the capacity.
  static constexpr std::uint64_t INITIAL_BYTES = 4096;

  // A capacity of 0 is kept as 1.
  explicit OutputRing(std::uint64_t capacity);

  // Appends a chunk, dropping the oldest bytes beyond the capacity.
  void append(std::span<const std::uint8_t> chunk);

  // Appends the held bytes with offsets [from, total_written) to out.
  // REQUIRES: evicted() <= from <= total_written().
  void copy_since(std::uint64_t from, std::vector<std::uint8_t>& out) const;

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t total_written() const { return total_; }
  std::uint64_t evicted() const { return evicted_; }
  // Invariant: size() == total_written() - evicted() <= capacity().
  std::uint64_t size() const { return len_; }

 private:
  void grow(std::uint64_t need);

  std::uint64_t capacity_;
  std::vector<std::uint8_t> buf_;  // circular; its size is the room allocated so far
  std::uint64_t head_ = 0;         // index of the oldest byte in buf_
  std::uint64_t len_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t evicted_ = 0;
};
