#pragma once
// The two halves of a bidirectional QUIC stream. Each half has a blocking face (for plain
// threads; never call it on a runtime thread) and an asynchronous face (the handler runs
// on the endpoint's runtime). The halves are independent: one thread may read while
// another writes. Halves keep their connection alive.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "p2p/notify.h"
#include "proto/io_error.h"
#include "proto/stream.h"

namespace p2p_internal {
struct StreamState;
struct ConnHandle;
}  // namespace p2p_internal

namespace quic_stream {

// Texts of receive errors (kind BrokenPipe).
inline constexpr const char* kConnectionLost = "connection lost";
inline constexpr const char* kClosedStream = "closed stream";
inline constexpr const char* kZeroRttRejected = "0-RTT rejected";
inline constexpr const char* kBackstopFired = "conn-closed backstop fired";
// "stream reset by peer: error {code}" when the peer reset the stream.
// Send errors: "stopped by peer" (the peer's STOP_SENDING; ngtcp2 0.12 does not report
// its code), "connection lost", "closed stream".
inline constexpr const char* kStoppedByPeer = "stopped by peer";

class RecvStream final : public stream::ByteReader {
 public:
  RecvStream(std::shared_ptr<p2p_internal::StreamState> s, std::shared_ptr<p2p_internal::ConnHandle> c);
  // Dropping a half before the peer's FIN sends STOP_SENDING (code 0).
  ~RecvStream() override;
  RecvStream(RecvStream&&) noexcept = default;
  // The half assigned over is dropped first (STOP_SENDING as above).
  RecvStream& operator=(RecvStream&& other) noexcept;

  // Blocks until bytes arrive: n > 0, 0 at the peer's FIN, or a BrokenPipe error with one
  // of the texts above. Receive credit goes back to the peer only as bytes are read here.
  io_error::Result<std::size_t> read_some(std::span<uint8_t> buf) override;
  // Like read_some, but biased toward data: bytes already arrived are returned first; when
  // the read would have to wait and `wake` holds or receives its permit, the permit is
  // consumed and the read fails with BrokenPipe "conn-closed backstop fired", consuming
  // no data. With a deadline, a read still waiting then fails with TimedOut "read timed out".
  io_error::Result<std::size_t> read_or(std::span<uint8_t> buf, Notify& wake,
                                        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Like read_some with a time limit; TimedOut "read timed out" at the limit, consuming nothing.
  io_error::Result<std::size_t> read_for(std::span<uint8_t> buf, std::chrono::milliseconds limit);
  // Asynchronous face: handler gets the outcome of a read into buf (which must stay valid)
  // on the runtime, once data, FIN or an error is there.
  void async_read(std::span<uint8_t> buf, std::function<void(io_error::Result<std::size_t>)> handler);
  // Stops receiving (STOP_SENDING with code); later reads fail with "closed stream", and
  // so does a read waiting on another thread (or on the async face), at once.
  void stop(uint64_t code);
  // The QUIC stream id.
  int64_t id() const;

 private:
  std::shared_ptr<p2p_internal::StreamState> s_;
  std::shared_ptr<p2p_internal::ConnHandle> c_;
};

class SendStream final : public stream::ByteWriter {
 public:
  SendStream(std::shared_ptr<p2p_internal::StreamState> s, std::shared_ptr<p2p_internal::ConnHandle> c);
  // Dropping a half finishes it (FIN after every byte already written); it never resets.
  ~SendStream() override;
  SendStream(SendStream&&) noexcept = default;
  // The half assigned over is finished first, as when it is dropped.
  SendStream& operator=(SendStream&& other) noexcept;

  // Blocks until the stream's send buffer (bounded; bytes stay there until the peer has
  // acknowledged them) takes some of buf; returns how much. Fails on the peer's
  // STOP_SENDING or reset, on a local finish or close, or on connection loss.
  io_error::Result<std::size_t> write_some(std::span<const uint8_t> buf) override;
  // Hands everything written so far to the connection (writes go out without it, too).
  io_error::Result<void> flush() override;
  // Whether fewer than `bound` written bytes wait for the connection to send them (bytes
  // sent and not yet acknowledged do not count). Otherwise `wake` runs on the runtime once
  // they do, or once the stream fails or finishes. One waker at a time: a later call
  // replaces it.
  bool unsent_below(std::size_t bound, std::function<void()> wake) override;
  // Sends FIN after everything already written; a write waiting on another thread then
  // fails with "closed stream". Idempotent.
  io_error::Result<void> finish();
  // Abandons the stream with RESET_STREAM(code); writes, including one waiting on another
  // thread, fail with "closed stream", and wait_acked gives false, at once.
  void reset(uint64_t code);
  // Blocks until the peer acknowledged every byte and the FIN, or the limit; false at the limit
  // or on failure.
  bool wait_acked(std::chrono::milliseconds limit);
  // Asynchronous face: handler gets the outcome of writing some of buf (which must stay
  // valid) on the runtime.
  void async_write(std::span<const uint8_t> buf, std::function<void(io_error::Result<std::size_t>)> handler);
  int64_t id() const;

 private:
  std::shared_ptr<p2p_internal::StreamState> s_;
  std::shared_ptr<p2p_internal::ConnHandle> c_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

}  // namespace quic_stream

using quic_stream::BiStream;
using quic_stream::RecvStream;
using quic_stream::SendStream;
