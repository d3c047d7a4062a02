#include "hub/server/output_ring.h"

#include <algorithm>
#include <cstring>

namespace {
// The first allocation's least size: an idle shell's prompt costs a few hundred bytes,
// not a page.
constexpr std::uint64_t kFirstRoom = 256;
}  // namespace

// Nothing is allocated until the first output.
OutputRing::OutputRing(std::uint64_t capacity) : capacity_(std::max<std::uint64_t>(capacity, 1)) {}

void OutputRing::grow(std::uint64_t need) {
  if (need <= buf_.size() || buf_.size() == capacity_) return;
  std::uint64_t room = std::min(capacity_, std::max({need, buf_.size() * 2, kFirstRoom}));
  std::vector<std::uint8_t> next(room);
  // Unroll the held bytes to the front of the new buffer.
  const std::uint64_t first = std::min<std::uint64_t>(len_, buf_.size() - head_);
  std::memcpy(next.data(), buf_.data() + head_, first);
  std::memcpy(next.data() + first, buf_.data(), len_ - first);
  buf_ = std::move(next);
  head_ = 0;
}

void OutputRing::append(std::span<const std::uint8_t> chunk) {
  const std::uint64_t n = chunk.size();
  if (n == 0) return;
  total_ += n;
  // Only the newest `capacity_` bytes of a chunk can survive it.
  if (n >= capacity_) {
    chunk = chunk.subspan(n - capacity_);
    evicted_ += len_ + (n - capacity_);
    len_ = 0;
    head_ = 0;
  } else if (len_ + n > capacity_) {
    const std::uint64_t drop = len_ + n - capacity_;
    head_ = (head_ + drop) % buf_.size();
    len_ -= drop;
    evicted_ += drop;
  }
  grow(len_ + chunk.size());
  const std::uint64_t size = buf_.size();
  std::uint64_t tail = (head_ + len_) % size;
  std::uint64_t first = std::min<std::uint64_t>(chunk.size(), size - tail);
  std::memcpy(buf_.data() + tail, chunk.data(), first);
  std::memcpy(buf_.data(), chunk.data() + first, chunk.size() - first);
  len_ += chunk.size();
}

void OutputRing::copy_since(std::uint64_t from, std::vector<std::uint8_t>& out) const {
  const std::uint64_t skip = from - evicted_;
  const std::uint64_t n = len_ - skip;
  if (n == 0) return;
  const std::uint64_t size = buf_.size();
  const std::uint64_t start = (head_ + skip) % size;
  const std::uint64_t first = std::min(n, size - start);
  out.insert(out.end(), buf_.begin() + static_cast<std::ptrdiff_t>(start),
             buf_.begin() + static_cast<std::ptrdiff_t>(start + first));
  out.insert(out.end(), buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n - first));
}
