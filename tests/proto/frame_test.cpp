/*
 * Drives the frame reader and writer against in-memory streams. A frame is a four-byte big-endian
 * length, a tag byte and a body, and the length counts the tag as well as the body. The fixture's
 * Read hands bytes to a RecordingReader and keeps it in reader_, so a test can look afterwards at
 * how far the reading went and how much each request asked for. On the output side CountingWriter
 * shows how frames are grouped into calls, and LimitedWriter stands for a sink that stops
 * accepting.
 */
#include "proto/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "proto/wire.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Serves the bytes and records how large each read request was.
class RecordingReader final : public stream::ByteReader {
 public:
  explicit RecordingReader(Bytes bytes) : bytes_(std::move(bytes)) {}
  io_error::Result<std::size_t> read_some(std::span<std::uint8_t> buf) override {
    // The size asked for is recorded, not the size served, so a request that runs past the end
    // still shows in full. Once the bytes are used up n is 0, which the frame reader takes as end
    // of input.
    requests.push_back(buf.size());
    std::size_t n = std::min(buf.size(), bytes_.size() - pos_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  std::size_t consumed() const { return pos_; }
  std::vector<std::size_t> requests;

 private:
  Bytes bytes_;
  std::size_t pos_ = 0;
};

// A sink that takes at most `limit` bytes in all.
class LimitedWriter final : public stream::ByteWriter {
 public:
  explicit LimitedWriter(std::size_t limit) : limit_(limit) {}
  io_error::Result<std::size_t> write_some(std::span<const std::uint8_t> buf) override {
    // n never exceeds what is left, so written stops at limit_ and the subtraction does not wrap;
    // from then on each call returns 0.
    std::size_t n = std::min(buf.size(), limit_ - written);
    written += n;
    return n;
  }
  std::size_t written = 0;

 private:
  std::size_t limit_;
};

// len goes into the length field as given and so must include the tag: header(4, 4) announces tag
// 4 and three body bytes.
Bytes header(std::uint32_t len, std::uint8_t tag) {
  return {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
          static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len), tag};
}

class FrameTest : public ::testing::Test {
 protected:
  // Each call replaces reader_, so consumed() and requests describe the latest read only.
  io_error::Result<Frame> Read(Bytes bytes) {
    reader_ = std::make_unique<RecordingReader>(std::move(bytes));
    return frame::read_frame(*reader_);
  }
  std::unique_ptr<RecordingReader> reader_;
};

TEST_F(FrameTest, EmptyBodyRoundTripsAsFiveBytes) {
  auto f = Read({0, 0, 0, 1, 0xA4});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->tag, Tag::ShedBusy);
  EXPECT_TRUE(f->payload.empty());
  // Zero capacity shows that an empty body costs no allocation.
  EXPECT_EQ(f->payload.capacity(), 0u);

  stream::VectorWriter w;
  ASSERT_TRUE(frame::write_frame(w, Tag::ShedBusy, {}));
  EXPECT_EQ(w.bytes(), (Bytes{0, 0, 0, 1, 0xA4}));
}

TEST_F(FrameTest, BodyRoundTrips) {
  stream::VectorWriter w;
  Bytes body = {'{', '}'};
  ASSERT_TRUE(frame::write_frame(w, Tag::PairHello, body));
  EXPECT_EQ(w.bytes(), (Bytes{0, 0, 0, 3, 14, '{', '}'}));
  auto f = Read(w.bytes());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->tag, Tag::PairHello);
  EXPECT_EQ(f->payload, body);
}

struct BadHeader {
  Bytes bytes;
  io_error::Kind kind;
  std::string text;
  // Shows where reading has to stop: after 4 bytes when the length is bad, before the tag is read,
  // and after 5 when the tag is unknown, before any body is read.
  std::size_t consumed;
};

// FrameTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class FrameHeaderTest : public FrameTest, public ::testing::WithParamInterface<BadHeader> {};

TEST_P(FrameHeaderTest, FailsWithTextAndStopsReading) {
  const auto& c = GetParam();
  auto f = Read(c.bytes);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, c.kind);
  EXPECT_EQ(f.error().message, c.text);
  EXPECT_EQ(reader_->consumed(), c.consumed);
}

// The length 0x01000001 is one above the limit of 0x01000000. In the last row the length 3
// promises a tag and two body bytes but only one follows, so all six bytes are consumed before the
// failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameHeaderTest,
    ::testing::Values(
        BadHeader{{0, 0, 0, 0, 9}, io_error::Kind::InvalidData, "zero-length frame", 4},
        BadHeader{{0x01, 0, 0, 0x01, 1}, io_error::Kind::InvalidData, "frame exceeds MAX_FRAME", 4},
        BadHeader{{0, 0, 0, 2, 0x0F, 7}, io_error::Kind::InvalidData, "unknown frame tag 0x0f", 5},
        BadHeader{{0, 0, 0, 2, 0x8E, 7}, io_error::Kind::InvalidData, "unknown frame tag 0x8e", 5},
        BadHeader{{0, 0, 0, 2, 0x00, 7}, io_error::Kind::InvalidData, "unknown frame tag 0x00", 5},
        BadHeader{{0, 0, 0, 2, 0xFF, 7}, io_error::Kind::InvalidData, "unknown frame tag 0xff", 5},
        BadHeader{{}, io_error::Kind::UnexpectedEof, "failed to fill whole buffer", 0},
        BadHeader{{0, 0}, io_error::Kind::UnexpectedEof, "failed to fill whole buffer", 2},
        BadHeader{{0, 0, 0, 3, 1, 'x'}, io_error::Kind::UnexpectedEof, "failed to fill whole buffer", 6}));

TEST_F(FrameTest, LargestLengthIsAccepted) {
  // The length field holds MAX_FRAME itself, so the limit is inclusive; the tag takes one byte of
  // it and MAX_BODY is the rest.
  Bytes bytes = header(wire::MAX_FRAME, 2);
  bytes.resize(bytes.size() + wire::MAX_BODY, 'a');
  auto f = Read(std::move(bytes));
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->payload.size(), wire::MAX_BODY);
}

TEST_F(FrameTest, BodyArrivesInChunksOf64KiB) {
  // The length is one more than the body because of the tag. The requests are 4 for the length, 1
  // for the tag, three full chunks making 196'608, and the remaining 3'392.
  Bytes bytes = header(200'001, 2);
  bytes.resize(bytes.size() + 200'000, 'b');
  ASSERT_TRUE(Read(std::move(bytes)));
  EXPECT_EQ(reader_->requests, (std::vector<std::size_t>{4, 1, 65'536, 65'536, 65'536, 3'392}));
}

TEST_F(FrameTest, ShortBodyFailsAndAllocatesOnlyWhatArrived) {
  Bytes bytes = header(wire::MAX_FRAME, 2);
  bytes.resize(bytes.size() + 100'000, 'c');
  auto f = Read(std::move(bytes));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, io_error::Kind::UnexpectedEof);
  EXPECT_EQ(f.error().message, "failed to fill whole buffer");
  // Two full chunks and the start of the third were asked for, never the announced 16 MiB.
  EXPECT_LE(*std::max_element(reader_->requests.begin(), reader_->requests.end()), wire::READ_CHUNK);
}

// Counts calls: every write_all_pieces is one call however many pieces it carries.
class CountingWriter final : public stream::ByteWriter {
 public:
  io_error::Result<std::size_t> write_some(std::span<const std::uint8_t> buf) override {
    bytes.insert(bytes.end(), buf.begin(), buf.end());
    ++calls;
    return buf.size();
  }
  io_error::Result<void> write_all_pieces(std::span<const std::span<const std::uint8_t>> pieces) override {
    for (auto p : pieces) bytes.insert(bytes.end(), p.begin(), p.end());
    ++calls;
    return {};
  }
  io_error::Result<void> flush() override {
    ++flushes;
    return {};
  }
  Bytes bytes;
  int calls = 0, flushes = 0;
};

TEST_F(FrameTest, FramesGoOutInOneCallAndStopBeforeAnOversizedOne) {
  const Bytes big(wire::MAX_BODY + 1);
  // The third frame is one byte over the limit. The fourth is valid again and shows that writing
  // stops at the bad frame instead of skipping it.
  std::vector<FrameRef> frames{frame::make(Tag::ShedBusy, {}), frame::make(Tag::Input, {1, 2, 3}),
                               frame::make(Tag::Input, big), frame::make(Tag::ShedBusy, {})};
  CountingWriter w;
  ASSERT_TRUE(frame::write_frames(w, std::span(frames).first(2)));
  // 164 is 0xA4, the tag byte of ShedBusy; the second frame has length 4 for its tag and three
  // body bytes.
  Bytes want = header(1, 164);
  for (auto b : header(4, 4)) want.push_back(b);
  want.insert(want.end(), {1, 2, 3});
  EXPECT_EQ(w.bytes, want);
  EXPECT_EQ(w.calls, 1);
  EXPECT_EQ(w.flushes, 1);

  // An error from write_frames does not mean that nothing was sent: the two frames ahead of the
  // oversized one have already reached the sink.
  CountingWriter cut;
  auto r = frame::write_frames(cut, frames);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "frame exceeds MAX_FRAME");
  EXPECT_EQ(cut.bytes, want) << "the frames before it are written, nothing after";
}

TEST_F(FrameTest, BufferedReaderReadsASmallFrameInOneRequest) {
  Bytes bytes = header(4, 4);
  bytes.insert(bytes.end(), {7, 8, 9});
  for (auto b : header(1, 164)) bytes.push_back(b);
  RecordingReader raw(bytes);
  stream::BufferedReader in(raw);
  // Both frames are read before either is checked, so a payload that the second read overwrote
  // would show. Together they are 8 + 5 = 13 bytes, which one request brings in.
  auto a = frame::read_frame(in);
  auto b = frame::read_frame(in);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->payload, (Bytes{7, 8, 9}));
  EXPECT_EQ(b->tag, Tag::ShedBusy);
  // Compared before the final read, which may turn to raw again once the buffered bytes are used
  // up.
  EXPECT_EQ(raw.requests, (std::vector<std::size_t>{stream::BufferedReader::kCapacity}));
  EXPECT_FALSE(frame::read_frame(in));
}

TEST_F(FrameTest, LargeBodiesReadBackToBackStayWhole) {
  // A large body, a larger one and then a much smaller one, so that bytes or a size left over from
  // an earlier read would show.
  for (std::size_t size : {std::size_t{1} << 20, std::size_t{3} << 20, std::size_t{70'000}}) {
    Bytes bytes = header(static_cast<std::uint32_t>(size + 1), 4);
    // 7 is odd, so the pattern runs through all 256 byte values before it repeats, and bytes lost
    // or shifted by a few places break the comparison.
    for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7));
    // Read gets a copy, because bytes is still needed for the comparison, where the + 5 skips
    // length and tag.
    auto f = Read(bytes);
    ASSERT_TRUE(f) << size;
    ASSERT_EQ(f->payload.size(), size);
    EXPECT_TRUE(std::equal(f->payload.begin(), f->payload.end(), bytes.begin() + 5)) << size;
  }
}

TEST_F(FrameTest, WriterRefusesOversizedBodyAndWritesNothing) {
  // One byte over the limit. The size has to be checked before the header goes out, or a peer
  // would be left with the start of a frame that never follows.
  Bytes body(wire::MAX_BODY + 1);
  stream::VectorWriter w;
  auto r = frame::write_frame(w, Tag::Input, body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, io_error::Kind::InvalidInput);
  EXPECT_EQ(r.error().message, "frame exceeds MAX_FRAME");
  EXPECT_TRUE(w.bytes().empty());

  // One byte less brings the body to MAX_BODY, and with the tag the length is 0x01000000, written
  // as 1, 0, 0, 0.
  body.pop_back();
  ASSERT_TRUE(frame::write_frame(w, Tag::Input, body));
  EXPECT_EQ(Bytes(w.bytes().begin(), w.bytes().begin() + 5), (Bytes{1, 0, 0, 0, 4}));
}

TEST_F(FrameTest, SinkThatStopsTakingBytesFailsWithWriteZero) {
  // The frame needs 5 + 10 = 15 bytes and the sink takes 7. After that it returns 0, which has to
  // end the write with an error, since retrying would loop forever.
  LimitedWriter w(7);
  Bytes body(10, 'x');
  auto r = frame::write_frame(w, Tag::Input, body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, io_error::Kind::WriteZero);
  EXPECT_EQ(r.error().message, "failed to write whole buffer");
}

TEST_F(FrameTest, PrefixedReaderServesReadAheadBytesFirst) {
  Bytes tail = {0xA4};
  stream::SpanReader tail_reader(tail);
  // The prefix holds just the length and the tail just the tag, so the frame is whole only if
  // reading carries on from one into the other.
  stream::PrefixedReader r(Bytes{0, 0, 0, 1}, tail_reader);
  auto f = frame::read_frame(r);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->tag, Tag::ShedBusy);
}

}  // namespace
