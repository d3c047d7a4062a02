#include "p2p/window_tuner.h"

#include <algorithm>

namespace window_tuner {

uint64_t WindowTuner::on_consumed(uint64_t n, uint64_t now_ns, uint64_t srtt_ns) {
  if (!started_) {
    started_ = true;
    epoch_start_ns_ = now_ns;
  }
  epoch_bytes_ += n;
  if (epoch_bytes_ < window_ / 2) return n;
  uint64_t grow = 0;
  // Half a window in under two round trips: the sender was waiting for credit.
  if (srtt_ns > 0 && now_ns - epoch_start_ns_ < 2 * srtt_ns && window_ < max_) {
    grow = std::min(window_, max_ - window_);
    window_ += grow;
  }
  epoch_start_ns_ = now_ns;
  epoch_bytes_ = 0;
  return n + grow;
}

}  // namespace window_tuner
