#include "hub/server/output_ring.h"

#include <algorithm>
#include <cstring>

// Nothing is allocated until the first output.
OutputRing::OutputRing(std::uint64_t capacity) : capacity_(std::max<std::uint64_t>(capacity, 1)) {}

void OutputRing::drop_front(std::uint64_t n) {
  len_ -= n;
  evicted_ += n;
  head_ += n;
  // The tail block stays even when emptied: later bytes go after its written ones, which
  // a view may still be reading.
  while (blocks_.size() > 1 && head_ >= blocks_.front()->room) {
    head_ -= blocks_.front()->room;
    blocks_.pop_front();
  }
}

void OutputRing::append(std::span<const std::uint8_t> chunk) {
  const std::uint64_t n = chunk.size();
  if (n == 0) return;
  total_ += n;
  // Only the newest `capacity_` bytes of a chunk can survive it.
  if (n >= capacity_) {
    evicted_ += n - capacity_;
    chunk = chunk.subspan(n - capacity_);
    drop_front(len_);
  } else if (len_ + n > capacity_) {
    drop_front(len_ + n - capacity_);
  }
  while (!chunk.empty()) {
    if (blocks_.empty() || tail_used_ == blocks_.back()->room) {
      // An idle shell's prompt costs a few hundred bytes, not a block of the largest size.
      const std::uint64_t room = std::clamp(len_, FIRST_BLOCK, MAX_BLOCK);
      auto b = std::make_shared<Block>();
      b->data = std::make_unique_for_overwrite<std::uint8_t[]>(room);
      b->room = room;
      blocks_.push_back(std::move(b));
      tail_used_ = 0;
    }
    Block& tail = *blocks_.back();
    const std::uint64_t take = std::min<std::uint64_t>(chunk.size(), tail.room - tail_used_);
    std::memcpy(tail.data.get() + tail_used_, chunk.data(), take);
    tail_used_ += take;
    len_ += take;
    chunk = chunk.subspan(take);
  }
}

OutputRing::View OutputRing::view_since(std::uint64_t from) const {
  View v;
  v.size_ = total_ - from;
  if (v.size_ == 0) return v;
  std::uint64_t skip = head_ + (from - evicted_);
  auto it = blocks_.begin();
  while (skip >= (*it)->room) {
    skip -= (*it)->room;
    ++it;
  }
  v.skip_ = skip;
  v.blocks_.assign(it, blocks_.end());
  return v;
}

void OutputRing::View::copy_to(std::vector<std::uint8_t>& out) const {
  std::uint64_t left = size_;
  std::uint64_t skip = skip_;
  for (const auto& b : blocks_) {
    const std::uint64_t take = std::min(left, b->room - skip);
    out.insert(out.end(), b->data.get() + skip, b->data.get() + skip + take);
    left -= take;
    skip = 0;
    if (left == 0) break;
  }
}
