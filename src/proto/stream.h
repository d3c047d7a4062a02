#pragma once
// Blocking byte streams under the frame reader and writer.

#include <cstddef>
#include <cstdint>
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

  // Writes buf whole or fails; a sink that takes nothing gives WriteZero "failed to write whole buffer".
  io_error::Result<void> write_all(std::span<const std::uint8_t> buf);
};

// Reads and writes a descriptor it does not own; interrupted calls are repeated.
class FdStream final : public ByteReader, public ByteWriter {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  io_error::Result<std::size_t> read_some(std::span<std::uint8_t> buf) override;
  io_error::Result<std::size_t> write_some(std::span<const std::uint8_t> buf) override;
  int fd() const { return fd_; }

 private:
  const int fd_;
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
