#pragma once
// The tunnel pump: joins a local TCP or Unix socket to an overlay stream whose two
// directions are zstd-compressed. Ingress (stream to socket) and egress (socket to stream)
// run until each has ended on its own, so a half-closed tunnel keeps moving bytes the other
// way: one on the calling thread, the other on a parked thread (core/parked.h). Both ends of a
// tunnel run it: the worker toward its target, a mapping toward the client it accepted.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/zstd_layer.h"

namespace tunnel {

// Chunk size of each direction.
inline constexpr std::size_t kChunk = 8192;
// Egress input compressed at most between two flushes while the socket keeps data ready.
inline constexpr std::size_t kFlushEvery = 0x40000;
// Egress input between two egress statistics lines (256 KiB).
inline constexpr std::uint64_t kEgressStatsEvery = 0x40000;

// Ends both directions of a pump from outside, when its overlay connection is gone: the
// local socket is shut down both ways, so the ingress and egress threads each stop and
// close their handles, even toward a target that would never close. Safe from any thread.
class Cut {
 public:
  Cut() = default;
  Cut(const Cut&) = delete;
  Cut& operator=(const Cut&) = delete;
  ~Cut();

  // Shuts down the socket of the pump it is armed on; a pump armed later starts cut.
  void cut();
  // Called by the pump: keeps its own handle of the socket (so a cut never reaches a
  // descriptor number already reused) until disarm.
  void arm(int sock);
  void disarm();

 private:
  std::mutex mu_;
  // Guarded by mu_.
  bool cut_ = false;
  int sock_ = -1;
};

// Which direction a pump runs on its calling thread: the one that carries a connection's
// first bytes (toward the target), so they never wait for a thread to start.
enum class Lead { Egress, Ingress };

// Prints "quarnd: {label} zstd ON (peer={peer}) level={level}", runs both directions and,
// after both have ended, "quarnd: {label} zstd close (peer=...) egress raw_in= comp_out=
// ratio=x ingress plaintext_out=". Takes ownership of everything: local_read and
// local_write are two descriptors of one socket (the caller duplicates it), used for
// receiving and for sending (and shutting down the sending side). label is "tunnel-tcp" or
// "tunnel-unix". `lead` runs on the calling thread, the other direction on a parked
// thread, awaited before this returns; when no thread can start it throws
// std::runtime_error("failed to spawn thread: ..."), with everything released, which ends
// the calling thread under its guard.
// `cut`, when given, is armed on the socket while the pump runs.
void pump_compressed(ZstdReader reader, ZstdAutoWriter writer, int local_read, int local_write, std::string label,
                     std::string peer, std::int32_t level, std::shared_ptr<Cut> cut = nullptr,
                     Lead lead = Lead::Egress);

// For a process about to exit or exec: the socket of every pump whose ingress still runs
// is set to reset at its last close, so the exit ends a cut stream with a reset rather
// than the FIN of a finished one. Pumps keep running; safe from any thread.
void reset_unfinished_at_exit();

// Stream to socket in kChunk steps until the reader ends. At the stream's end (FIN) it
// shuts down the socket's sending side; when the stream fails instead, the socket is
// reset (RST once its last descriptor closes). Then closes local_write. Returns the bytes
// delivered, or 0 after any error.
std::uint64_t pump_ingress(ZstdReader reader, int local_write);

// Socket to stream: every chunk received is written and flushed at once. Prints
// "quarnd: {label} zstd egress raw_in={} comp_out={} ratio={:.1f}x (peer={peer})" each
// time another kEgressStatsEvery bytes have gone through. Stops at the socket's end or
// any error, then drops the writer (ending the frame and the stream's sending side) and
// closes local_read. A socket that fails (a reset) leaves the frame unended, so the far
// reader fails after the bytes that came instead of seeing a clean end. Returns (raw_in,
// comp_out) read before the frame's end was written.
std::pair<std::uint64_t, std::uint64_t> pump_egress(ZstdAutoWriter writer, int local_read, std::string label,
                                                   std::string peer);

}  // namespace tunnel
