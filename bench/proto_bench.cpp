// Frame I/O and record codec costs.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "proto/frame.h"
#include "proto/messages.h"

namespace {

// Reads the same bytes over and over without copying them anywhere first.
class LoopReader final : public stream::ByteReader {
 public:
  // Keeps a reference, so the vector must outlive the reader and stay unchanged.
  explicit LoopReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  io_error::Result<std::size_t> read_some(std::span<std::uint8_t> buf) override {
    // Wraps only at the exact end, so a read never spans the seam: with 10 bytes and pos_ at 8, a
    // request for 4 returns 2 and the next starts at 0. Looping over one encoded frame therefore
    // never reports end of input.
    if (pos_ == bytes_.size()) pos_ = 0;
    std::size_t n = std::min(buf.size(), bytes_.size() - pos_);
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t pos_ = 0;
};

// Overwrites one buffer, like a socket that always has room.
class SinkWriter final : public stream::ByteWriter {
 public:
  explicit SinkWriter(std::size_t cap) : buf_(cap) {}
  io_error::Result<std::size_t> write_some(std::span<const std::uint8_t> buf) override {
    // Starts over when the piece does not fit in what is left: with a capacity of 80 and pos_ at
    // 70, a 64-byte piece goes to offset 0. No single piece may exceed the capacity, which is why
    // callers size it above the body.
    if (pos_ + buf.size() > buf_.size()) pos_ = 0;
    std::memcpy(buf_.data() + pos_, buf.data(), buf.size());
    pos_ += buf.size();
    return buf.size();
  }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
};

void BM_FrameWriteRead(benchmark::State& state) {
  std::vector<std::uint8_t> body(static_cast<std::size_t>(state.range(0)), 'x');
  stream::VectorWriter encoded;
  (void)frame::write_frame(encoded, Tag::PtyOutput, body);
  // The reader replays the frame encoded once above, not what the loop writes, so writing and
  // reading stay independent.
  LoopReader reader(encoded.bytes());
  SinkWriter writer(body.size() + 16);
  for (auto _ : state) {
    auto r = frame::write_frame(writer, Tag::PtyOutput, body);
    auto f = frame::read_frame(reader);
    benchmark::DoNotOptimize(f);
    benchmark::DoNotOptimize(r);
  }
  // Counts the body once per iteration, although it is both written and read.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FrameWriteRead)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_Memcpy(benchmark::State& state) {
  std::vector<std::uint8_t> src(static_cast<std::size_t>(state.range(0)), 'x');
  std::vector<std::uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    // Makes the compiler treat memory as observed, so the copies are not dropped as unused.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(1 << 20);

// A 1 MiB frame written and read back, beside a 1 MiB memcpy timed in the same
// iteration, so the ratio holds however busy the machine is. Run on its own threads
// too, whose malloc arenas give freed pages back as a daemon's connection threads do.
void BM_FrameRoundTripVsMemcpy(benchmark::State& state) {
  constexpr std::size_t kSize = 1 << 20;
  std::vector<std::uint8_t> body(kSize, 'x');
  std::vector<std::uint8_t> dst(kSize);
  stream::VectorWriter encoded;
  (void)frame::write_frame(encoded, Tag::PtyOutput, body);
  LoopReader reader(encoded.bytes());
  SinkWriter writer(kSize + 16);
  double frame_ns = 0, copy_ns = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = frame::write_frame(writer, Tag::PtyOutput, body);
    auto f = frame::read_frame(reader);
    benchmark::DoNotOptimize(f);
    benchmark::DoNotOptimize(r);
    // One timestamp ends the frame part and starts the copy, leaving no gap between the two.
    auto t1 = std::chrono::steady_clock::now();
    std::memcpy(dst.data(), body.data(), kSize);
    benchmark::ClobberMemory();
    auto t2 = std::chrono::steady_clock::now();
    frame_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    copy_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  // The sum is in nanoseconds; dividing by 1000 and averaging over iterations gives microseconds
  // per round trip.
  state.counters["frame_us"] = benchmark::Counter(frame_ns / 1000, benchmark::Counter::kAvgIterations);
  state.counters["memcpy_us"] = benchmark::Counter(copy_ns / 1000, benchmark::Counter::kAvgIterations);
  // Built from each thread's totals, then averaged over threads because counters are summed across
  // them: ratios of 1.2 and 1.4 add up to 2.6 and are reported as 1.3.
  state.counters["ratio"] = benchmark::Counter(copy_ns > 0 ? frame_ns / copy_ns : 0, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_FrameRoundTripVsMemcpy);
// Buffers, reader and writer are locals, so each of the two threads works on its own set.
BENCHMARK(BM_FrameRoundTripVsMemcpy)->Threads(2);

const std::string kHello = R"({"id":1,"op":"hello","proto":4,"appPid":4242,"compressionLevel":3})";

void BM_HelloDecode(benchmark::State& state) {
  for (auto _ : state) {
    auto h = record::decode<Hello>(kHello);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_HelloDecode);

void BM_HelloEncode(benchmark::State& state) {
  // Carries the same values as kHello, so encoding and decoding are measured on matching records.
  Hello h{1, "hello", 4, 4242, 3};
  for (auto _ : state) {
    auto b = record::encode(h);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_HelloEncode);

// Twenty fields: HelloOk with a nested SystemInfo.
std::string twenty_fields() {
  // Positional initialization, so these values depend on the order in which HelloOk declares its
  // fields; the rest are set by name.
  HelloOk ok{1, 4, 100, 3};
  ok.epoch = "0190a0d4-6ac4-7b3c-8f3e-1234567890ab";
  ok.sink_id = 17;
  ok.daemon_version = "0.8.5";
  ok.supports_mapping = true;
  ok.mcp_port = 8123;
  ok.daemon_build = "196a0072-dirty.20260723T2045Z";
  ok.system = SystemInfo{"linux", "x86_64", "Debian", "12", "Debian GNU/Linux 12", "6.1.0", "Xeon", "GenuineIntel",
                         3000, 4, 8, 25'000'000'000, 123456};
  return record::to_json(ok);
}

void BM_TwentyFieldDecode(benchmark::State& state) {
  // Serialized once before the loop, so only decoding is timed.
  std::string body = twenty_fields();
  for (auto _ : state) {
    auto r = record::decode<HelloOk>(body);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TwentyFieldDecode);

void BM_TwentyFieldEncode(benchmark::State& state) {
  // Gets its record by decoding the JSON form, outside the timed loop; the dereference relies on
  // that decode succeeding.
  auto ok = *record::decode<HelloOk>(twenty_fields());
  for (auto _ : state) {
    auto b = record::encode(ok);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_TwentyFieldEncode);

}  // namespace
