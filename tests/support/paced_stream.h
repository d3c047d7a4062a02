#pragma once
// A writer's stream for queue tests that pace what they hand it.

#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <utility>

#include "proto/stream.h"

namespace support {

// A stream that holds `unsent` bytes until told it has sent them.
class PacedStream final : public stream::ByteWriter {
 public:
  io_error::Result<std::size_t> write_some(std::span<const std::uint8_t> buf) override { return buf.size(); }
  bool unsent_below(std::size_t bound, std::function<void()> wake) override {
    std::lock_guard lock(mu_);
    ++asked_;
    if (unsent_ < bound) return true;
    wake_ = std::move(wake);
    return false;
  }
  void hold(std::size_t unsent) {
    std::lock_guard lock(mu_);
    unsent_ = unsent;
  }
  // Everything leaves: a waiting writer hears of it.
  void sent() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      unsent_ = 0;
      wake = std::exchange(wake_, nullptr);
    }
    if (wake) wake();
  }
  int asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::size_t unsent_ = 0;       // guarded by mu_
  std::function<void()> wake_;  // guarded by mu_
  int asked_ = 0;               // guarded by mu_
};

}  // namespace support
