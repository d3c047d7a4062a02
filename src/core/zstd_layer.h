#pragma once
// The zstd layer of overlay streams between nodes. After a stream's plain preamble each
// direction is one zstd frame and nothing else: no header, length or flag of our own.
//
// LayerWriter / LayerReader carry control streams: the writer is flushed once per frame,
// never ends its zstd frame, and prints a statistics line on stderr every 256 KiB of
// input. ZstdAutoWriter / ZstdReader carry tunnel and file-map streams: the writer ends
// its frame when destroyed, so the far reader sees a clean end. A reader whose input ends
// inside a frame fails with UnexpectedEof "incomplete frame".
//
// Each object is used by one thread at a time; only the comp_out counter is shared.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "proto/io_error.h"
#include "proto/stream.h"

namespace zstd_layer {

inline constexpr const char* kIncompleteFrame = "incomplete frame";
inline constexpr const char* kWriterRefused = "writer will not accept any more data";
// Input bytes between two statistics lines (256 KiB).
inline constexpr std::uint64_t kStatsEvery = 0x40000;
// Compressed output buffered per writer before it goes to the inner writer.
inline constexpr std::size_t kOutBuffer = 32 * 1024;

// Bounds on the parameters behind every level, so that a writer at any level costs a few
// MB (level 22 alone would take some 800 MB) and a stream's two ends stay within 10 MB.
// A level whose own parameters are smaller keeps them. The reader refuses a frame that
// declares a window above kMaxReadWindowLog ("Frame requires too much memory for decoding").
inline constexpr int kMaxWindowLog = 19;  // 512 KiB
// What zstd's default level uses on a stream: peers writing at their default are read.
inline constexpr int kMaxReadWindowLog = 21;  // 2 MiB
inline constexpr int kMaxHashLog = 17;
inline constexpr int kMaxChainLog = 18;

// Bytes accepted by the inner writer; shared between a writer and whoever reports on it.
using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

// Forwards to inner and counts every byte it accepts into comp_out.
class CountingWriter final : public stream::ByteWriter {
 public:
  CountingWriter(std::unique_ptr<stream::ByteWriter> inner, Counter comp_out);

  io_error::Result<std::size_t> write_some(std::span<const std::uint8_t> buf) override;
  io_error::Result<void> flush() override;
  bool unsent_below(std::size_t bound, std::function<void()> wake) override;
  // Hands buffer[offset..] to inner, advancing offset past what it accepted. A refusal
  // (0 accepted) is WriteZero kWriterRefused; on error offset keeps the unsent part.
  io_error::Result<void> write_pending(std::span<const std::uint8_t> buffer, std::size_t& offset);

 private:
  std::unique_ptr<stream::ByteWriter> inner_;
  Counter comp_out_;
};

struct Encoder;  // the compression context and its output buffer

// Writer of a control stream at a zstd level. Flush makes everything written so far
// decodable at the far end; the frame is never ended, not even on destruction.
class LayerWriter final : public stream::ByteWriter {
 public:
  // Fails when libzstd refuses the context or the level (its error name as the text).
  static io_error::Result<LayerWriter> create(std::unique_ptr<stream::ByteWriter> inner, std::int32_t level);
  LayerWriter(LayerWriter&&) noexcept;
  LayerWriter& operator=(LayerWriter&&) noexcept;
  ~LayerWriter() override;

  // Compresses some of buf; returns how much was taken (0 only for an empty buf).
  io_error::Result<std::size_t> write_some(std::span<const std::uint8_t> buf) override;
  // Flushes the compressor and the inner writer, then prints
  // "quarnd: zstd overlay-control raw_in={} comp_out={} ratio={:.1}x" once raw_in has grown
  // by kStatsEvery since the last line.
  io_error::Result<void> flush() override;
  // The inner writer's, as of the last flush (compressed bytes wait here until then).
  bool unsent_below(std::size_t bound, std::function<void()> wake) override;

  std::uint64_t raw_in() const;
  std::uint64_t comp_out() const;

 private:
  explicit LayerWriter(std::unique_ptr<Encoder> enc);
  std::unique_ptr<Encoder> enc_;
  std::uint64_t reported_at_ = 0;
};

// Writer of a tunnel or file-map stream. Destruction ends the zstd frame (errors ignored;
// the inner writer is not flushed by it) and then drops the inner writer.
class ZstdAutoWriter final : public stream::ByteWriter {
 public:
  static io_error::Result<ZstdAutoWriter> create(std::unique_ptr<stream::ByteWriter> inner, std::int32_t level);
  ZstdAutoWriter(ZstdAutoWriter&&) noexcept;
  ZstdAutoWriter& operator=(ZstdAutoWriter&&) noexcept;
  ~ZstdAutoWriter() override;

  io_error::Result<std::size_t> write_some(std::span<const std::uint8_t> buf) override;
  io_error::Result<void> flush() override;

  std::uint64_t raw_in() const;
  // The inner writer's count so far (the frame's end, written at destruction, comes later).
  std::uint64_t comp_out() const;

  // Destruction then leaves the frame unended: the far reader gets what was flushed and
  // then "incomplete frame", never a clean end, for a source that failed rather than ended.
  void abandon();

 private:
  explicit ZstdAutoWriter(std::unique_ptr<Encoder> enc);
  std::unique_ptr<Encoder> enc_;
  bool abandoned_ = false;
};

struct Decoder;  // the decompression context and its input buffer

// Reader of a compressed direction: frames that follow one another read as one stream.
// 0 (end) only when the input ended right after a complete frame.
class ZstdReader final : public stream::ByteReader {
 public:
  static io_error::Result<ZstdReader> create(std::unique_ptr<stream::ByteReader> inner);
  ZstdReader(ZstdReader&&) noexcept;
  ZstdReader& operator=(ZstdReader&&) noexcept;
  ~ZstdReader() override;

  io_error::Result<std::size_t> read_some(std::span<std::uint8_t> buf) override;

 private:
  explicit ZstdReader(std::unique_ptr<Decoder> dec);
  std::unique_ptr<Decoder> dec_;
};

// The control stream's reader: the same reader (there is no pass-through form).
using LayerReader = ZstdReader;

// "quarnd: zstd overlay-control raw_in={} comp_out={} ratio={:.1}x" for these counts
// (comp_out shown as at least 1), without the line feed.
std::string control_stats_line(std::uint64_t raw_in, std::uint64_t comp_out);

// raw_in / max(comp_out, 1), in double precision.
double ratio(std::uint64_t raw_in, std::uint64_t comp_out);

}  // namespace zstd_layer

using zstd_layer::LayerReader;
using zstd_layer::LayerWriter;
using zstd_layer::ZstdAutoWriter;
using zstd_layer::ZstdReader;
