#pragma once
// Receive-window auto-tuning of one stream. The window starts at the configured size and
// doubles, up to a maximum, whenever the reader consumes half of it within two round
// trips: then the window, not the reader, limits the sender. Credit still goes back only
// for consumed bytes (plus the growth), so a slow reader keeps its back-pressure.

#include <cstdint>

namespace window_tuner {

class WindowTuner {
 public:
  // REQUIRES: 0 < initial <= max.
  WindowTuner(uint64_t initial, uint64_t max) : window_(initial), max_(max) {}

  // The reader consumed n more bytes at now_ns (any monotonic clock, in ns), with srtt_ns
  // the connection's smoothed round-trip time. Gives the credit to return to the peer: n,
  // plus the window's growth when it grows.
  uint64_t on_consumed(uint64_t n, uint64_t now_ns, uint64_t srtt_ns);

  uint64_t window() const { return window_; }

 private:
  uint64_t window_;
  const uint64_t max_;
  bool started_ = false;
  uint64_t epoch_start_ns_ = 0;  // when the current half-window began
  uint64_t epoch_bytes_ = 0;     // consumed since then
};

}  // namespace window_tuner

using window_tuner::WindowTuner;
