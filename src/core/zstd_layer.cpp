#include "core/zstd_layer.h"

// For ZSTD_getCParams: the parameters a level stands for, to bound them.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zstd_layer {

using io_error::Kind;

namespace {

std::unexpected<IoError> zstd_error(std::size_t code) { return io_error::fail(Kind::Other, ZSTD_getErrorName(code)); }

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Contexts of streams that ended, kept for the next ones: a new context allocates and
// first touches its tables (about a megabyte) when it first compresses, which cost a new
// tunnel more than its whole round trip; a kept one is only reset. At most kKept of each
// kind stay idle. Plain atomic slots, so nothing needs destroying at exit.
template <class Ctx>
class Kept {
 public:
  // A kept context, or null.
  Ctx* take() {
    for (auto& slot : slots_) {
      if (Ctx* c = slot.exchange(nullptr)) return c;
    }
    return nullptr;
  }
  // False when every slot is taken: the caller frees the context.
  bool keep(Ctx* c) {
    for (auto& slot : slots_) {
      Ctx* none = nullptr;
      if (slot.compare_exchange_strong(none, c)) return true;
    }
    return false;
  }

 private:
  static constexpr std::size_t kKept = 2;
  std::array<std::atomic<Ctx*>, kKept> slots_{};
};

// A decompression context with the buffer its input is read into: at ZSTD_DStreamInSize()
// the buffer is above the allocator's mapping threshold, so a new one costs fresh pages.
struct DecodeSpace {
  explicit DecodeSpace(ZSTD_DCtx* d) : dctx(d), input(ZSTD_DStreamInSize()) {}
  ~DecodeSpace() { ZSTD_freeDCtx(dctx); }
  DecodeSpace(const DecodeSpace&) = delete;
  DecodeSpace& operator=(const DecodeSpace&) = delete;
  ZSTD_DCtx* dctx;
  std::vector<std::uint8_t> input;
};

constinit Kept<ZSTD_CCtx> kept_cctx;
constinit Kept<DecodeSpace> kept_decode;

// A context with every parameter at its default: a kept one reset, else a new one.
ZSTD_CCtx* fresh_cctx() {
  if (ZSTD_CCtx* c = kept_cctx.take()) {
    ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
    return c;
  }
  return ZSTD_createCCtx();
}

std::unique_ptr<DecodeSpace> fresh_decode() {
  if (DecodeSpace* d = kept_decode.take()) {
    ZSTD_DCtx_reset(d->dctx, ZSTD_reset_session_and_parameters);
    return std::unique_ptr<DecodeSpace>(d);
  }
  ZSTD_DCtx* d = ZSTD_createDCtx();
  if (!d) return nullptr;
  return std::make_unique<DecodeSpace>(d);
}

void release(ZSTD_CCtx* c) {
  if (c && !kept_cctx.keep(c)) ZSTD_freeCCtx(c);
}

// The slot owns what it keeps.
void release(std::unique_ptr<DecodeSpace> d) {
  if (d && kept_decode.keep(d.get())) (void)d.release();
}

}  // namespace

double ratio(std::uint64_t raw_in, std::uint64_t comp_out) {
  return static_cast<double>(raw_in) / static_cast<double>(std::max<std::uint64_t>(comp_out, 1));
}

std::string control_stats_line(std::uint64_t raw_in, std::uint64_t comp_out) {
  return fmt::format("quarnd: zstd overlay-control raw_in={} comp_out={} ratio={:.1f}x", raw_in,
                     std::max<std::uint64_t>(comp_out, 1), ratio(raw_in, comp_out));
}

// ---- CountingWriter ----

CountingWriter::CountingWriter(std::unique_ptr<stream::ByteWriter> inner, Counter comp_out)
    : inner_(std::move(inner)), comp_out_(std::move(comp_out)) {}

io_error::Result<std::size_t> CountingWriter::write_some(std::span<const std::uint8_t> buf) {
  auto n = inner_->write_some(buf);
  if (n) comp_out_->fetch_add(*n);
  return n;
}

io_error::Result<void> CountingWriter::flush() { return inner_->flush(); }

bool CountingWriter::unsent_below(std::size_t bound, std::function<void()> wake) {
  return inner_->unsent_below(bound, std::move(wake));
}

io_error::Result<void> CountingWriter::write_pending(std::span<const std::uint8_t> buffer, std::size_t& offset) {
  while (offset < buffer.size()) {
    auto n = write_some(buffer.subspan(offset));
    if (!n) {
      if (n.error().kind == Kind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return io_error::fail(Kind::WriteZero, kWriterRefused);
    offset += *n;
  }
  return {};
}

// ---- Encoder: what both writers share ----

struct Encoder {
  Encoder(ZSTD_CCtx* c, std::unique_ptr<stream::ByteWriter> w, Counter counter)
      : cctx(c), inner(std::move(w), counter), comp_out(std::move(counter)), buffer(kOutBuffer) {}
  ~Encoder() { release(cctx); }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  static io_error::Result<std::unique_ptr<Encoder>> create(std::unique_ptr<stream::ByteWriter> inner,
                                                           std::int32_t level) {
    ZSTD_CCtx* c = fresh_cctx();
    if (!c) return io_error::fail(Kind::Other, "zstd: cannot allocate a compression context");
    // The level first: it resets the parameters set after it to the level's own.
    const ZSTD_compressionParameters own = ZSTD_getCParams(level, ZSTD_CONTENTSIZE_UNKNOWN, 0);
    const std::pair<ZSTD_cParameter, int> params[] = {
        {ZSTD_c_compressionLevel, level},
        {ZSTD_c_windowLog, std::min(static_cast<int>(own.windowLog), kMaxWindowLog)},
        {ZSTD_c_hashLog, std::min(static_cast<int>(own.hashLog), kMaxHashLog)},
        {ZSTD_c_chainLog, std::min(static_cast<int>(own.chainLog), kMaxChainLog)},
    };
    for (const auto& [param, value] : params) {
      std::size_t r = ZSTD_CCtx_setParameter(c, param, value);
      if (ZSTD_isError(r)) {
        release(c);
        return zstd_error(r);
      }
    }
    return std::make_unique<Encoder>(c, std::move(inner), std::make_shared<std::atomic<std::uint64_t>>(0));
  }

  io_error::Result<void> drain() {
    auto r = inner.write_pending(std::span(buffer.data(), filled), offset);
    if (r) filled = offset = 0;
    return r;
  }

  // One compression step in mode over in, into the emptied buffer. REQUIRES: drained.
  io_error::Result<std::size_t> step(ZSTD_inBuffer& in, ZSTD_EndDirective mode) {
    ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
    std::size_t hint = ZSTD_compressStream2(cctx, &out, &in, mode);
    filled = out.pos;
    offset = 0;
    if (ZSTD_isError(hint)) return zstd_error(hint);
    return hint;
  }

  io_error::Result<std::size_t> write(std::span<const std::uint8_t> buf) {
    if (buf.empty()) return 0;
    for (;;) {
      if (auto d = drain(); !d) return std::unexpected(d.error());
      ZSTD_inBuffer in{buf.data(), buf.size(), 0};
      auto hint = step(in, ZSTD_e_continue);
      if (!hint) return std::unexpected(hint.error());
      if (in.pos > 0) {
        raw_in = add_saturating(raw_in, in.pos);
        return in.pos;
      }
      if (filled == 0) return 0;  // neither input taken nor output made: nothing will change
    }
  }

  // Flush (ZSTD_e_flush) or end of frame (ZSTD_e_end), writing the buffer out after each step.
  io_error::Result<void> finish_block(ZSTD_EndDirective mode) {
    for (;;) {
      if (auto d = drain(); !d) return d;
      ZSTD_inBuffer in{nullptr, 0, 0};
      auto left = step(in, mode);
      if (!left) return std::unexpected(left.error());
      if (auto d = drain(); !d) return d;
      if (*left == 0) return {};
    }
  }

  io_error::Result<void> flush() {
    if (auto r = finish_block(ZSTD_e_flush); !r) return r;
    return inner.flush();
  }

  ZSTD_CCtx* cctx;
  CountingWriter inner;
  Counter comp_out;
  std::vector<std::uint8_t> buffer;
  std::size_t filled = 0;  // compressed bytes in buffer
  std::size_t offset = 0;  // of them, already handed to inner
  std::uint64_t raw_in = 0;
};

// ---- LayerWriter ----

LayerWriter::LayerWriter(std::unique_ptr<Encoder> enc) : enc_(std::move(enc)) {}
LayerWriter::LayerWriter(LayerWriter&&) noexcept = default;
LayerWriter& LayerWriter::operator=(LayerWriter&&) noexcept = default;
LayerWriter::~LayerWriter() = default;

io_error::Result<LayerWriter> LayerWriter::create(std::unique_ptr<stream::ByteWriter> inner, std::int32_t level) {
  auto enc = Encoder::create(std::move(inner), level);
  if (!enc) return std::unexpected(enc.error());
  return LayerWriter(std::move(*enc));
}

io_error::Result<std::size_t> LayerWriter::write_some(std::span<const std::uint8_t> buf) { return enc_->write(buf); }

io_error::Result<void> LayerWriter::flush() {
  if (auto r = enc_->flush(); !r) return r;
  std::uint64_t raw = enc_->raw_in;
  if (raw > reported_at_ && raw - reported_at_ >= kStatsEvery) {
    reported_at_ = raw;
    // Diagnostic only: a failed print is ignored.
    std::fprintf(stderr, "%s\n", control_stats_line(raw, enc_->comp_out->load()).c_str());
  }
  return {};
}

bool LayerWriter::unsent_below(std::size_t bound, std::function<void()> wake) {
  return enc_->inner.unsent_below(bound, std::move(wake));
}

std::uint64_t LayerWriter::raw_in() const { return enc_->raw_in; }
std::uint64_t LayerWriter::comp_out() const { return enc_->comp_out->load(); }

// ---- ZstdAutoWriter ----

ZstdAutoWriter::ZstdAutoWriter(std::unique_ptr<Encoder> enc) : enc_(std::move(enc)) {}
ZstdAutoWriter::ZstdAutoWriter(ZstdAutoWriter&&) noexcept = default;
ZstdAutoWriter& ZstdAutoWriter::operator=(ZstdAutoWriter&& o) noexcept {
  if (this != &o) {
    if (enc_ && !abandoned_) (void)enc_->finish_block(ZSTD_e_end);
    enc_ = std::move(o.enc_);
    abandoned_ = o.abandoned_;
  }
  return *this;
}

ZstdAutoWriter::~ZstdAutoWriter() {
  // The far reader sees a clean end only after the frame's end; a failure leaves it
  // with "incomplete frame", which is all it could learn anyway.
  if (enc_ && !abandoned_) (void)enc_->finish_block(ZSTD_e_end);
}

void ZstdAutoWriter::abandon() { abandoned_ = true; }

io_error::Result<ZstdAutoWriter> ZstdAutoWriter::create(std::unique_ptr<stream::ByteWriter> inner,
                                                        std::int32_t level) {
  auto enc = Encoder::create(std::move(inner), level);
  if (!enc) return std::unexpected(enc.error());
  return ZstdAutoWriter(std::move(*enc));
}

io_error::Result<std::size_t> ZstdAutoWriter::write_some(std::span<const std::uint8_t> buf) {
  return enc_->write(buf);
}
io_error::Result<void> ZstdAutoWriter::flush() { return enc_->flush(); }
std::uint64_t ZstdAutoWriter::raw_in() const { return enc_->raw_in; }
std::uint64_t ZstdAutoWriter::comp_out() const { return enc_->comp_out->load(); }

// ---- ZstdReader ----

struct Decoder {
  enum class State { Reading, PastEnd, Finished };

  Decoder(std::unique_ptr<DecodeSpace> sp, std::unique_ptr<stream::ByteReader> r)
      : space(std::move(sp)), dctx(space->dctx), inner(std::move(r)), input(space->input) {}
  ~Decoder() { release(std::move(space)); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  io_error::Result<std::size_t> read(std::span<std::uint8_t> buf) {
    if (state == State::Finished || buf.empty()) return 0;
    bool first = true;
    for (;;) {
      if (state == State::PastEnd) {
        if (frame_done) {
          state = State::Finished;
          return 0;
        }
        return io_error::fail(Kind::UnexpectedEof, kIncompleteFrame);
      }
      ZSTD_inBuffer in{nullptr, 0, 0};
      if (first) {
        // Output the decoder still holds from the last call comes out first.
        first = false;
      } else {
        if (pos == filled) {
          auto n = inner->read_some(input);
          if (!n) {
            if (n.error().kind == Kind::Interrupted) continue;
            return std::unexpected(n.error());
          }
          if (*n == 0) {
            state = State::PastEnd;
            continue;
          }
          pos = 0;
          filled = *n;
        }
        in = ZSTD_inBuffer{input.data(), filled, pos};
        if (frame_done) {
          ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
          frame_done = false;
        }
      }
      ZSTD_outBuffer out{buf.data(), buf.size(), 0};
      std::size_t hint = ZSTD_decompressStream(dctx, &out, &in);
      if (ZSTD_isError(hint)) return zstd_error(hint);
      if (hint == 0) frame_done = true;
      if (in.src == input.data()) pos = in.pos;
      if (out.pos > 0) return out.pos;
    }
  }

  std::unique_ptr<DecodeSpace> space;
  ZSTD_DCtx* dctx;  // space's
  std::unique_ptr<stream::ByteReader> inner;
  std::span<std::uint8_t> input;  // space's
  std::size_t pos = 0, filled = 0;  // input[pos..filled) not yet decoded
  State state = State::Reading;
  bool frame_done = false;  // the last input fed completed a frame
};

ZstdReader::ZstdReader(std::unique_ptr<Decoder> dec) : dec_(std::move(dec)) {}
ZstdReader::ZstdReader(ZstdReader&&) noexcept = default;
ZstdReader& ZstdReader::operator=(ZstdReader&&) noexcept = default;
ZstdReader::~ZstdReader() = default;

io_error::Result<ZstdReader> ZstdReader::create(std::unique_ptr<stream::ByteReader> inner) {
  auto space = fresh_decode();
  if (!space) return io_error::fail(Kind::Other, "zstd: cannot allocate a decompression context");
  if (std::size_t r = ZSTD_DCtx_setParameter(space->dctx, ZSTD_d_windowLogMax, kMaxReadWindowLog); ZSTD_isError(r)) {
    release(std::move(space));
    return zstd_error(r);
  }
  return ZstdReader(std::make_unique<Decoder>(std::move(space), std::move(inner)));
}

io_error::Result<std::size_t> ZstdReader::read_some(std::span<std::uint8_t> buf) { return dec_->read(buf); }

}  // namespace zstd_layer
