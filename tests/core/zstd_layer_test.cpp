/*
 * Drives the compressing writers and the reader over in-memory ends. SinkWriter puts what a writer
 * emits into a Sink shared with the test, so the bytes outlive the writer, and ChunkReader feeds
 * bytes back in pieces of a chosen size. ZstdAutoWriter ends its frame when it is destroyed, so
 * tests that need a complete frame close the writer's scope before they read the sink; LayerWriter
 * leaves its frame open and its output is read after a flush. Further tests hold the output
 * against plain libzstd, bound the heap use and check the statistics line.
 */
#include "core/zstd_layer.h"

#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>
#include <malloc.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A sink whose bytes the test keeps after the writer took ownership of it; it can be
// told to refuse everything.
struct Sink {
  Bytes bytes;
  bool refuse = false;
  int flushes = 0;
};
class SinkWriter final : public stream::ByteWriter {
 public:
  explicit SinkWriter(std::shared_ptr<Sink> s) : s_(std::move(s)) {}
  io_error::Result<std::size_t> write_some(std::span<const std::uint8_t> buf) override {
    // Taking zero bytes is no error at this level; the layer above turns it into WriteZero, which
    // the refusing-writer test expects.
    if (s_->refuse) return 0;
    s_->bytes.insert(s_->bytes.end(), buf.begin(), buf.end());
    return buf.size();
  }
  io_error::Result<void> flush() override {
    ++s_->flushes;
    return {};
  }

 private:
  std::shared_ptr<Sink> s_;
};

// Reads bytes it owns, at most `step` per call.
class ChunkReader final : public stream::ByteReader {
 public:
  ChunkReader(Bytes b, std::size_t step) : b_(std::move(b)), step_(step) {}
  io_error::Result<std::size_t> read_some(std::span<std::uint8_t> buf) override {
    // Once pos_ reaches the end, n is 0, which the reader above takes as end of input. With 10
    // bytes left, a step of 13 and room for 8, a call gives 8 and the next gives 2.
    std::size_t n = std::min({buf.size(), b_.size() - pos_, step_});
    std::copy_n(b_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  Bytes b_;
  std::size_t pos_ = 0;
  std::size_t step_;
};

// Half random, half repetitive, so the compressor has work of both kinds.
Bytes sample(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  // Blocks of 4096 alternate, the repetitive one first: bytes 0 to 4095 count modulo 61 and 4096
  // to 8191 are random. A sample of 4096 bytes or fewer is therefore the same for every seed.
  for (std::size_t i = 0; i < n; ++i) b[i] = (i / 4096) % 2 ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(i % 61);
  return b;
}

class ZstdLayerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();

  std::unique_ptr<stream::ByteWriter> inner() { return std::make_unique<SinkWriter>(sink); }

  // The default step of 1 MiB in practice leaves the piece size to the buffer the reader passes
  // down; a small step makes frame headers and blocks arrive split.
  ZstdReader reader(Bytes compressed, std::size_t step = 1 << 20) {
    auto r = ZstdReader::create(std::make_unique<ChunkReader>(std::move(compressed), step));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  // Everything the reader yields until it ends or fails; the failure's text in *error.
  static Bytes read_all(ZstdReader& r, std::string* error, std::size_t step = 7000) {
    Bytes out;
    Bytes buf(step);
    for (;;) {
      auto n = r.read_some(buf);
      if (!n) {
        // Left untouched on a clean end, so callers pass an empty string and expect it to be empty
        // still. The bytes decoded before the failure are returned as well.
        if (error) *error = n.error().message;
        // A cut stream is the one failure allowed here. Tests of foreign or refused frames call
        // read_some themselves, since their errors are of another sort.
        EXPECT_EQ(n.error().kind, io_error::Kind::UnexpectedEof) << n.error().message;
        return out;
      }
      if (*n == 0) return out;
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }

  // Compresses data at level 3 into one complete frame. The inner scope matters: the writer's
  // destructor writes the frame's end, so the sink must not be read before it has run.
  Bytes auto_frame(const Bytes& data) {
    auto s = std::make_shared<Sink>();
    {
      auto w = ZstdAutoWriter::create(std::make_unique<SinkWriter>(s), 3);
      EXPECT_TRUE(w.has_value());
      EXPECT_TRUE(w->write_all(data).has_value());
    }
    return s->bytes;
  }
};

TEST_F(ZstdLayerTest, RandomWriteAndReadSizesRoundTrip) {
  std::mt19937 rng(7);
  for (int level : {1, 3, 9}) {
    SCOPED_TRACE(level);
    auto data = sample(300'000, static_cast<unsigned>(level));
    auto s = std::make_shared<Sink>();
    {
      auto w = ZstdAutoWriter::create(std::make_unique<SinkWriter>(s), level);
      ASSERT_TRUE(w.has_value());
      for (std::size_t pos = 0; pos < data.size();) {
        // Between 1 and 20,000 bytes, cut down to what remains for the last piece. The generator
        // has a fixed seed, so a failing run repeats with the same sizes.
        std::size_t n = std::min<std::size_t>(data.size() - pos, 1 + rng() % 20'000);
        ASSERT_TRUE(w->write_all(std::span(data).subspan(pos, n)).has_value());
        if (rng() % 3 == 0) {
          ASSERT_TRUE(w->flush().has_value());
        }
        pos += n;
      }
    }
    // Input pieces of 1 to 5000 bytes and output buffers of 1 to 9000 are drawn apart from the
    // write sizes, so no boundary on one side lines up with the other by design.
    auto r = reader(s->bytes, 1 + rng() % 5000);
    std::string err;
    EXPECT_EQ(read_all(r, &err, 1 + rng() % 9000), data);
    EXPECT_EQ(err, "");
  }
}

TEST_F(ZstdLayerTest, ControlWriterFlushMakesEverythingReadableButNeverEndsTheFrame) {
  auto data = sample(50'000, 1);
  {
    auto w = LayerWriter::create(inner(), 3);
    ASSERT_TRUE(w.has_value());
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(w->write_all(std::span(data).subspan(i * 1000, 1000)).has_value());
      ASSERT_TRUE(w->flush().has_value());
    }
  }
  // Fifty layer flushes gave fifty inner ones. The writer is gone by now, so its destruction added
  // none.
  EXPECT_EQ(sink->flushes, 50);
  // No frame end anywhere: the bytes never form a complete frame.
  EXPECT_TRUE(ZSTD_isError(ZSTD_findFrameCompressedSize(sink->bytes.data(), sink->bytes.size())));
  auto r = reader(sink->bytes);
  std::string err;
  EXPECT_EQ(read_all(r, &err), data);
  EXPECT_EQ(err, zstd_layer::kIncompleteFrame);
}

TEST_F(ZstdLayerTest, FlushedBytesDecodeBeforeAnyFurtherWrite) {
  auto w = LayerWriter::create(inner(), 3);
  ASSERT_TRUE(w.has_value());
  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(w->write_all(hello).has_value());
  ASSERT_TRUE(w->flush().has_value());
  // The reader gets a copy of the sink as it stands while the writer is still open. Asking for
  // just five bytes keeps it from running on to the end of input, which would be an incomplete
  // frame.
  auto r = reader(sink->bytes);
  Bytes got(5);
  ASSERT_TRUE(r.read_exact(got).has_value());
  EXPECT_EQ(got, hello);
}

TEST_F(ZstdLayerTest, ConcatenatedFramesReadAsOneStream) {
  auto a = sample(70'000, 2), b = sample(1000, 3);
  Bytes both = auto_frame(a);
  auto fb = auto_frame(b);
  both.insert(both.end(), fb.begin(), fb.end());
  // With a step of 1 the seam between the frames falls between two reads; with 1 MiB one read may
  // hold the end of the first frame and the start of the second, and the rest must not be dropped.
  for (std::size_t step : {std::size_t{1}, std::size_t{13}, std::size_t{1} << 20}) {
    auto r = reader(both, step);
    std::string err;
    Bytes want = a;
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(read_all(r, &err), want) << step;
    EXPECT_EQ(err, "") << step;
  }
}

TEST_F(ZstdLayerTest, EndOfInputInsideAFrameIsIncompleteFrame) {
  auto whole = auto_frame(sample(20'000, 4));
  // A cut at 0 means no input at all, which must fail too and not pass for an empty stream. A cut
  // at 3 lies inside the four-byte magic number, and the last one loses a single byte.
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, whole.size() / 2, whole.size() - 1}) {
    auto r = reader(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
    std::string err;
    read_all(r, &err);
    EXPECT_EQ(err, "incomplete frame") << "cut at " << cut;
  }
}

TEST_F(ZstdLayerTest, AutoWriterDroppedUnusedLeavesAnEmptyCompleteFrame) {
  // An unused writer still emits a frame, and that is how the reader tells an empty stream from
  // one that never arrived.
  auto empty = auto_frame({});
  EXPECT_FALSE(empty.empty());
  auto r = reader(empty);
  std::string err;
  EXPECT_TRUE(read_all(r, &err).empty());
  EXPECT_EQ(err, "");
  Bytes buf(10);
  EXPECT_EQ(r.read_some(buf).value(), 0u);  // stays at its end
}

TEST_F(ZstdLayerTest, ForeignBytesFailWithTheLibrarysText) {
  auto r = reader(Bytes(64, 0x41));
  Bytes buf(100);
  auto n = r.read_some(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message, "Unknown frame descriptor");
}

TEST_F(ZstdLayerTest, EmptyWriteTakesNothingAndCountsNothing) {
  auto w = LayerWriter::create(inner(), 3);
  ASSERT_TRUE(w.has_value());
  // Zero is the right answer to an empty write, unlike the zero for a non-empty one that ends in
  // WriteZero.
  EXPECT_EQ(w->write_some({}).value(), 0u);
  EXPECT_EQ(w->raw_in(), 0u);
  EXPECT_EQ(w->comp_out(), 0u);
}

TEST_F(ZstdLayerTest, RefusingInnerWriterKeepsTheBytesForTheNextFlush) {
  auto w = LayerWriter::create(inner(), 3);
  ASSERT_TRUE(w.has_value());
  auto data = sample(10'000, 5);
  ASSERT_TRUE(w->write_all(data).has_value());
  sink->refuse = true;
  auto f = w->flush();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().kind, io_error::Kind::WriteZero);
  EXPECT_EQ(f.error().message, "writer will not accept any more data");
  sink->refuse = false;
  ASSERT_TRUE(w->flush().has_value());
  // After the retry the count matches the sink exactly, so the failed flush neither lost bytes nor
  // counted them twice.
  EXPECT_EQ(w->comp_out(), sink->bytes.size());
  auto r = reader(sink->bytes);
  Bytes got(data.size());
  ASSERT_TRUE(r.read_exact(got).has_value());
  EXPECT_EQ(got, data);
}

// Lines the control writer printed while f ran.
template <class F>
std::vector<std::string> stats_lines(F f) {
  testing::internal::CaptureStderr();
  f();
  std::string out = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  // Each search resumes at the newline that ended the last match. If a line has no newline, end is
  // npos, substr takes the rest and the next search ends the loop.
  for (std::size_t at = 0; (at = out.find("quarnd: zstd overlay-control", at)) != std::string::npos;) {
    auto end = out.find('\n', at);
    lines.push_back(out.substr(at, end - at));
    at = end;
  }
  return lines;
}

TEST_F(ZstdLayerTest, StatisticsLineEvery256KiBOfInputCheckedAtFlush) {
  auto w = LayerWriter::create(inner(), 3);
  ASSERT_TRUE(w.has_value());
  // Each call adds 102400 bytes: two make 204800, below 262144, and the third makes 307200, which
  // prints the first line.
  auto chunk = sample(100 * 1024, 6);
  auto write_flush = [&] {
    ASSERT_TRUE(w->write_all(chunk).has_value());
    ASSERT_TRUE(w->flush().has_value());
  };
  EXPECT_TRUE(stats_lines(write_flush).empty());
  EXPECT_TRUE(stats_lines(write_flush).empty());
  auto third = stats_lines(write_flush);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].rfind("quarnd: zstd overlay-control raw_in=307200 comp_out=" + std::to_string(w->comp_out()) +
                               " ratio=",
                           0),
            0u)
      << third[0];
  // The next line needs another 262144 bytes past 307200.
  EXPECT_TRUE(stats_lines(write_flush).empty());
  EXPECT_TRUE(stats_lines(write_flush).empty());
  EXPECT_EQ(stats_lines(write_flush).size(), 1u);  // 614400 >= 307200 + 262144

  auto one = LayerWriter::create(inner(), 3);
  // One write of 307200 bytes passes the mark by itself and still gives one line, as the check
  // happens at the flush.
  auto big = sample(300 * 1024, 7);
  EXPECT_EQ(stats_lines([&] {
              ASSERT_TRUE(one->write_all(big).has_value());
              ASSERT_TRUE(one->flush().has_value());
            }).size(),
            1u);
}

// Bytes the allocator holds for the program; 0 where it cannot tell (under ASan).
std::size_t heap_in_use() {
  // hblkhd counts blocks served by mmap, where glibc puts large allocations; without it the big
  // compression buffers could go unseen.
  const auto m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

TEST_F(ZstdLayerTest, EveryLevelStaysWithinTenMegabytesEitherSideAndWritesPlainFrames) {
  constexpr std::size_t kBound = 10 * 1000 * 1000;
  const auto data = sample(1536 * 1024, 5);  // three windows' worth
  for (int level = 1; level <= 22; ++level) {
    SCOPED_TRACE(level);
    auto s = std::make_shared<Sink>();
    const std::size_t before = heap_in_use();
    std::size_t writer_peak = 0;
    {
      auto w = ZstdAutoWriter::create(std::make_unique<SinkWriter>(s), level);
      ASSERT_TRUE(w.has_value());
      ASSERT_TRUE(w->write_all(data).has_value());
      ASSERT_TRUE(w->flush().has_value());
      // Taken while the writer is alive, so its working memory counts. The sink has grown since
      // the first reading too, which is why the bound below adds its size.
      writer_peak = heap_in_use();
    }
    // The frame declares a window the reader accepts, and plain libzstd decodes it.
    ZSTD_frameHeader fh{};
    // Zero means the header was complete; a positive result would ask for more input.
    ASSERT_EQ(ZSTD_getFrameHeader(&fh, s->bytes.data(), s->bytes.size()), 0u);
    EXPECT_LE(fh.windowSize, 1ull << zstd_layer::kMaxWindowLog);
    Bytes plain(data.size());
    EXPECT_EQ(ZSTD_decompress(plain.data(), plain.size(), s->bytes.data(), s->bytes.size()), data.size());
    EXPECT_EQ(plain, data);

    const std::size_t reader_before = heap_in_use();
    std::size_t reader_peak = 0;
    {
      auto r = reader(s->bytes);
      Bytes out(data.size());
      std::size_t got = 0;
      while (got < out.size()) {
        auto n = r.read_some(std::span(out).subspan(got));
        ASSERT_TRUE(n.has_value() && *n > 0);
        got += *n;
      }
      reader_peak = heap_in_use();
      EXPECT_EQ(out, data);
    }
    // Comes after the frame and data checks, so these have run for level 1 even where memory
    // cannot be measured.
    if (before == 0) GTEST_SKIP() << "the allocator does not report its use here";
    // The reader's own copy of the data is not its cost.
    EXPECT_LE(writer_peak - before, kBound + s->bytes.size());
    EXPECT_LE(reader_peak - reader_before, kBound + data.size());
  }
}

// One frame as plain libzstd writes it on a stream: continued first, so its size is
// unknown and the level's whole window is declared. Returns the declared window size.
std::uint64_t plain_frame(const Bytes& data, int level, int window_log, Bytes& frame) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);  // 0: the level's own
  frame.assign(ZSTD_compressBound(data.size()) + 64, 0);
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  // Passing the input with ZSTD_e_continue first keeps the library from learning the total size,
  // which would let it shrink the window. ZSTD_e_end returns 0 only once the whole frame is in the
  // buffer.
  const bool ok = !ZSTD_isError(ZSTD_compressStream2(c, &out, &in, ZSTD_e_continue)) &&
                  ZSTD_compressStream2(c, &out, &in, ZSTD_e_end) == 0;
  ZSTD_freeCCtx(c);
  frame.resize(out.pos);
  ZSTD_frameHeader fh{};
  // A failure gives 0, so callers that require a size above some bound catch it with the same
  // assertion.
  return ok && ZSTD_getFrameHeader(&fh, frame.data(), frame.size()) == 0 ? fh.windowSize : 0;
}

// A peer that writes plain zstd at the library's default level, with its own window.
TEST_F(ZstdLayerTest, AFrameAtTheLibrarysDefaultLevelIsRead) {
  const auto data = sample(64 * 1024, 3);
  Bytes frame;
  ASSERT_GT(plain_frame(data, ZSTD_CLEVEL_DEFAULT, 0, frame), 1ull << zstd_layer::kMaxWindowLog)
      << "wider than this node's own writers";

  auto r = reader(frame);
  Bytes got;
  Bytes buf(8192);
  for (;;) {
    auto n = r.read_some(buf);
    ASSERT_TRUE(n.has_value()) << n.error().message;
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(got, Bytes(data.begin(), data.end()));
}

TEST_F(ZstdLayerTest, AFrameAskingForALargerWindowFailsWithTheLibrarysText) {
  // What a writer with a larger window sends (level 22 unbounded declares 128 MiB).
  Bytes frame;
  // One step more in the log doubles the window, so this is the smallest power of two past the
  // reader's limit. The data is only 4096 bytes: the declared window is what gets refused.
  ASSERT_GT(plain_frame(sample(4096, 2), 1, zstd_layer::kMaxReadWindowLog + 1, frame),
            1ull << zstd_layer::kMaxReadWindowLog);

  auto r = reader(frame);
  Bytes buf(8192);
  auto n = r.read_some(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message, "Frame requires too much memory for decoding");
}

TEST(ZstdStatsLine, RatioHasOneDigitAndCompOutAtLeastOne) {
  struct Row {
    std::uint64_t raw, comp;
    const char* want;
  };
  // The ratio divides by at least 1, so 5 bytes in and none out read 5.0x and nothing is divided
  // by zero; 262144 over 1000 is 262.144 and prints as 262.1x.
  for (const Row& row : {
           Row{300'000, 100'000, "quarnd: zstd overlay-control raw_in=300000 comp_out=100000 ratio=3.0x"},
           Row{262'144, 1000, "quarnd: zstd overlay-control raw_in=262144 comp_out=1000 ratio=262.1x"},
           Row{340, 100, "quarnd: zstd overlay-control raw_in=340 comp_out=100 ratio=3.4x"},
           Row{0, 0, "quarnd: zstd overlay-control raw_in=0 comp_out=1 ratio=0.0x"},
           Row{5, 0, "quarnd: zstd overlay-control raw_in=5 comp_out=1 ratio=5.0x"},
       }) {
    EXPECT_EQ(zstd_layer::control_stats_line(row.raw, row.comp), row.want);
  }
}

}  // namespace

// Contexts of dropped streams serve later ones: whatever state a stream left its context in
// (a control frame never ended, a frame cut off, a refused frame, another level), the next
// writer writes a plain frame of its own and the next reader reads one from its start.
TEST_F(ZstdLayerTest, ContextsLeftByDroppedStreamsServeTheNextStreamsCleanly) {
  const auto data = sample(300'000, 8);
  Bytes refused;
  ASSERT_GT(plain_frame(sample(4096, 2), 1, zstd_layer::kMaxReadWindowLog + 1, refused), 0u);
  const Bytes whole = auto_frame(data);
  // Later rounds start with what the earlier ones left behind, so a context is tried after each
  // kind of use.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    {
      auto s = std::make_shared<Sink>();
      // Level 19 here and level 3 in auto_frame: a level left over from the dropped writer must
      // not carry on.
      auto control = LayerWriter::create(std::make_unique<SinkWriter>(s), 19);
      ASSERT_TRUE(control.has_value());
      ASSERT_TRUE(control->write_all(data).has_value());
      ASSERT_TRUE(control->flush().has_value());
    }
    {
      auto cut = reader(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2)));
      Bytes buf(1000);
      // One read of 1000 bytes stops the decoder in the middle of a frame before the reader is
      // dropped.
      ASSERT_TRUE(cut.read_some(buf).has_value());
      auto bad = reader(refused);
      ASSERT_FALSE(bad.read_some(buf).has_value());
    }
    const Bytes frame = auto_frame(data);
    Bytes plain(data.size());
    EXPECT_EQ(ZSTD_decompress(plain.data(), plain.size(), frame.data(), frame.size()), data.size());
    EXPECT_EQ(plain, data);
    auto r = reader(frame, 4096);
    std::string err;
    EXPECT_EQ(read_all(r, &err), data);
    EXPECT_EQ(err, "");
  }
}
