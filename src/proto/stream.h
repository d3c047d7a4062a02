#pragma once
// Blocking byte streams under the frame reader and writer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "proto/io_error.h"

namespace stream {

// A source of bytes. read_some returns 0 only at end of stream.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual io_error::Result<std::size_t> read_some(std::span<std::uint8_t> buf) = 0;

  // Fills buf whole or fails; end of stream first gives UnexpectedEof "failed to fill whole buffer".
  io_error::Result<void> read_exact(std::span<std::uint8_t> buf);
};

// A sink of bytes. write_some returns 0 when the sink takes no more.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual io_error::Result<std::size_t> write_some(std::span<const std::uint8_t> buf) = 0;
  virtual io_error::Result<void> flush() { return {}; }

  // For writers that keep bytes of their own until the transport takes them (a QUIC
  // stream's send buffer): true when fewer than `bound` such bytes wait now; otherwise
  // false, and `wake` is called once, on any thread, when they do or the writer fails.
  // Writers without such a buffer are always below.
  virtual bool unsent_below(std::size_t bound, std::function<void()> wake) {
    (void)bound;
    (void)wake;
    return true;
  }

  // Writes buf whole or fails; a sink that takes nothing gives WriteZero "failed to write whole buffer".
  io_error::Result<void> write_all(std::span<const std::uint8_t> buf);

  // Writes every piece whole, in order, with the errors of write_all. A sink that can
  // take several pieces in one call (a socket) overrides it.
  virtual io_error::Result<void> write_all_pieces(std::span<const std::span<const std::uint8_t>> pieces);
};

// Reads and writes a descriptor it does not own; interrupted calls are repeated.
class FdStream final : public ByteReader, public ByteWriter {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  io_error::Result<std::size_t> read_some(std::span<std::uint8_t> buf) override;
  io_error::Result<std::size_t> write_some(std::span<const std::uint8_t> buf) override;
  // One sendmsg (or writev) for as many pieces as the system takes at once.
  io_error::Result<void> write_all_pieces(std::span<const std::span<const std::uint8_t>> pieces) override;
  int fd() const { return fd_; }

 private:
  const int fd_;
};

// Reads through a buffer from a stream it does not own, so a small frame costs one read
// of the stream instead of one per field. A request at least as large as the buffer
// goes straight to the stream once the buffer is empty. Bytes read ahead belong to this
// reader: the stream must not be read past it.
class BufferedReader final : public ByteReader {
 public:
  static constexpr std::size_t kCapacity = 16384;
  explicit BufferedReader(ByteReader& in) : in_(in) {}
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;
  io_error::Result<std::size_t> read_some(std::span<std::uint8_t> buf) override;

 private:
  ByteReader& in_;
  std::unique_ptr<std::uint8_t[]> buf_;  // allocated on first use
  std::size_t pos_ = 0, end_ = 0;        // buffered bytes are [pos_, end_)
};

// Reads from a byte span it does not own.
class SpanReader final : public ByteReader {
 public:
  explicit SpanReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  io_error::Result<std::size_t> read_some(std::span<std::uint8_t> buf) override;
  std::size_t consumed() const { return pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Bytes read ahead by someone else, then the rest of an underlying stream (borrowed).
class PrefixedReader final : public ByteReader {
 public:
  PrefixedReader(std::vector<std::uint8_t> prefix, ByteReader& rest) : prefix_(std::move(prefix)), rest_(rest) {}
  io_error::Result<std::size_t> read_some(std::span<std::uint8_t> buf) override;

 private:
  std::vector<std::uint8_t> prefix_;
  std::size_t pos_ = 0;
  ByteReader& rest_;
};

// Appends everything written to a vector.
class VectorWriter final : public ByteWriter {
 public:
  io_error::Result<std::size_t> write_some(std::span<const std::uint8_t> buf) override;
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace stream
