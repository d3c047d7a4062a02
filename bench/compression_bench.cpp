// What bounding the parameters behind each zstd level costs in ratio: the size a stream
// writer (bounded window, hash and chain) makes of a source-tree tarball and of log text,
// against plain libzstd at the same level with the level's own parameters, both fed the
// same 256 KiB pieces into one frame of unknown size. Counters: bounded_bytes,
// unbounded_bytes and size_ratio (bounded / unbounded; 1.0 means nothing lost).

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdio>
#include <random>
#include <string>

#include <fmt/format.h>

#include "core/zstd_layer.h"
#include "proto/stream.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kPiece = 256 * 1024;

// `tar cf - src` of this source tree.
const Bytes& source_tarball() {
  static const Bytes tar = [] {
    Bytes out;
    const std::string cmd = fmt::format("tar cf - -C '{}' src", QUARN_SOURCE_DIR);
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      std::uint8_t buf[65536];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.insert(out.end(), buf, buf + n);
      ::pclose(p);
    }
    return out;
  }();
  return tar;
}

// Daemon-style log lines: timestamps, levels, targets, peers and counters that vary.
const Bytes& log_text() {
  static const Bytes text = [] {
    static constexpr const char* kLines[] = {
        "INFO quarn_hub::worker: overlay accept conn#{} peer={}",
        "INFO quarn_hub::worker::peer_caps: peer slot released on thread exit (peer={1} kind=tunnel)",
        "WARN quarn_hub::perf: slow remote write: node link congested or wedged node={1} what=input elapsed_ms={0}",
        "INFO quarn_hub::worker::filemap: filemap subscribe pushed {0} bytes (peer={1})",
        "INFO quarn_hub::server::lifecycle: client connected sink={0}",
        "WARN quarn_hub::worker::tunnel: tunnel-tcp connect failed/timed out (peer={1}); closing",
    };
    std::mt19937_64 rng(11);
    std::string out;
    std::uint64_t ms = 1'765'000'000'000;
    while (out.size() < 4 * 1024 * 1024) {
      ms += rng() % 5000;
      const std::string peer = fmt::format("{:08x}", rng() % 64);
      out += fmt::format("2026-12-14T{:02}:{:02}:{:02}.{:03}Z ", ms / 3'600'000 % 24, ms / 60'000 % 60, ms / 1000 % 60,
                         ms % 1000);
      out += fmt::format(fmt::runtime(kLines[rng() % std::size(kLines)]), rng() % 100'000, peer);
      out += '\n';
    }
    return Bytes(out.begin(), out.end());
  }();
  return text;
}

// Counts what it is given, so the size outlives the writer that owns it.
class CountingSink final : public stream::ByteWriter {
 public:
  explicit CountingSink(std::size_t& total) : total_(total) {}
  io_error::Result<std::size_t> write_some(std::span<const std::uint8_t> buf) override {
    total_ += buf.size();
    return buf.size();
  }

 private:
  std::size_t& total_;
};

std::size_t bounded_size(const Bytes& data, int level) {
  std::size_t size = 0;
  auto w = ZstdAutoWriter::create(std::make_unique<CountingSink>(size), level);
  if (!w) return 0;
  for (std::size_t pos = 0; pos < data.size(); pos += kPiece) {
    if (!w->write_all(std::span(data).subspan(pos, std::min(kPiece, data.size() - pos)))) return 0;
  }
  { ZstdAutoWriter done = std::move(*w); }  // ends the frame
  return size;
}

std::size_t unbounded_size(const Bytes& data, int level) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  Bytes out(ZSTD_compressBound(data.size()) + 1024);
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  for (std::size_t pos = 0; pos < data.size(); pos += kPiece) {
    ZSTD_inBuffer in{data.data() + pos, std::min(kPiece, data.size() - pos), 0};
    while (in.pos < in.size) ZSTD_compressStream2(c, &o, &in, ZSTD_e_continue);
  }
  ZSTD_inBuffer none{nullptr, 0, 0};
  while (ZSTD_compressStream2(c, &o, &none, ZSTD_e_end) > 0) {
  }
  ZSTD_freeCCtx(c);
  return o.pos;
}

void run(benchmark::State& state, const Bytes& data) {
  const int level = static_cast<int>(state.range(0));
  std::size_t bounded = 0, unbounded = 0;
  for (auto _ : state) {
    bounded = bounded_size(data, level);
    state.PauseTiming();
    unbounded = unbounded_size(data, level);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["input_bytes"] = static_cast<double>(data.size());
  state.counters["bounded_bytes"] = static_cast<double>(bounded);
  state.counters["unbounded_bytes"] = static_cast<double>(unbounded);
  state.counters["size_ratio"] = static_cast<double>(bounded) / static_cast<double>(std::max<std::size_t>(unbounded, 1));
}

void BM_BoundedLevelSourceTarball(benchmark::State& state) { run(state, source_tarball()); }
void BM_BoundedLevelLogText(benchmark::State& state) { run(state, log_text()); }

BENCHMARK(BM_BoundedLevelSourceTarball)->Arg(3)->Arg(19)->Arg(22)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BoundedLevelLogText)->Arg(3)->Arg(19)->Arg(22)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
