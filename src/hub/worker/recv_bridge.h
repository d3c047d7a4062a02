#pragma once
// The blocking reader of a control stream's serving thread: reads the stream, biased
// toward data already arrived, and fails with "conn-closed backstop fired" once the
// stream's wake-up signal fired while it would have to wait. The signal holds one permit,
// so a wake given while the thread was busy elsewhere fails its next waiting read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "p2p/notify.h"
#include "p2p/quic_stream.h"
#include "proto/stream.h"

// When a read that has to wait gives up; none: never. Set by the stream's serving thread,
// the only thread that reads through the bridge.
using ReadDeadline = std::optional<std::chrono::steady_clock::time_point>;

class InterruptibleRecvBridge final : public stream::ByteReader {
 public:
  // wake is shared with the stream's backstop, its only sender; deadline (none: reads are
  // never timed) with whoever bounds the reads of a peer outside the allowlist.
  InterruptibleRecvBridge(RecvStream recv, std::shared_ptr<Notify> wake,
                          std::shared_ptr<ReadDeadline> deadline = nullptr)
      : recv_(std::move(recv)), wake_(std::move(wake)), deadline_(std::move(deadline)) {}

  // n > 0, 0 at the peer's FIN, a BrokenPipe error: the stream's own ("stream reset by
  // peer: error {}", "connection lost", "closed stream", "0-RTT rejected") or
  // "conn-closed backstop fired", or TimedOut "read timed out" past the deadline. Plain
  // threads only.
  io_error::Result<std::size_t> read_some(std::span<std::uint8_t> buf) override {
    return recv_.read_or(buf, *wake_, deadline_ ? *deadline_ : std::nullopt);
  }

 private:
  RecvStream recv_;
  std::shared_ptr<Notify> wake_;
  std::shared_ptr<ReadDeadline> deadline_;
};
