#pragma once
// QUIC transport settings: one function gives the values every endpoint of a node uses.

#include <chrono>
#include <cstdint>

namespace transport {

// Congestion controllers ngtcp2 offers.
enum class Congestion { Reno, Cubic, Bbr, Bbr2 };

struct TransportSettings {
  std::chrono::milliseconds idle_timeout{45'000};
  std::chrono::milliseconds keep_alive{5'000};
  uint64_t max_remote_bidi_streams = 256;  // renewed as the peer's streams close
  uint64_t max_remote_uni_streams = 0;
  uint64_t stream_receive_window = 256 * 1024;
  uint64_t connection_receive_window = 64 * 1024 * 1024;
  std::chrono::milliseconds handshake_timeout{15'000};
  uint32_t max_paths = 9;
  std::chrono::milliseconds path_probe_interval{4'000};
  std::chrono::milliseconds path_silence_limit{15'000};
  // A connection whose relay says the peer has no link there is closed once nothing came
  // from the peer for this long and no direct path answered within path_silence_limit; the
  // idle timeout covers connections that still have a path.
  std::chrono::milliseconds peer_gone_silence{10'000};
  // Relay links: ping when idle this long; redial when nothing came in for relay_dead_after.
  std::chrono::milliseconds relay_ping_idle{5'000};
  std::chrono::milliseconds relay_dead_after{15'000};
  // Each stream's receive window starts at stream_receive_window and doubles while the
  // reader keeps up with the sender, up to this.
  uint64_t stream_receive_window_max = 16 * 1024 * 1024;
  // BBR: measured ahead of CUBIC and Reno on every impaired path (CUBIC collapses under
  // latency plus loss), and level with BBR v2.
  Congestion congestion = Congestion::Bbr;
};

// The node's settings: idle 45 s, keep-alive 5 s, 256 peer
// streams, 256 KiB stream and 64 MiB connection windows, 15 s handshake, 9 paths probed
// every 4 s and dropped after 15 s of silence, no unidirectional streams; a connection closed
// when its relay says the peer is gone, it was silent 10 s and no direct path answers; stream windows
// grow to 16 MiB; relay links pinged after 5 s idle and redialed after 15 s of silence;
// BBR congestion control.
// For tests only, kConnWindowVar may shrink the connection receive window (see below).
TransportSettings transport_config();

// Tests set this to a byte count (at least kMinConnWindow) to shrink the connection
// receive window of every endpoint of the process, so that a few hundred short streams
// cross the window many times over; unset, it changes nothing.
inline constexpr const char* kConnWindowVar = "QUARN_TEST_CONN_WINDOW";
inline constexpr uint64_t kMinConnWindow = 64 * 1024;

}  // namespace transport

using transport::TransportSettings;
