// Output delivery of a session while another client attaches to its full 16 MiB
// scrollback: how long each chunk of output waits on the ring, the latency every attached
// client sees. Three phases, interleaved in one run:
//   quiet:      nobody attaches (the reference);
//   attach:     another thread attaches with sinceOffset 0 over and over;
//   under_lock: another thread copies the whole scrollback while holding the ring, as an
//               attach used to, so the two can be compared on the same machine and load.
// Counters per phase: the worst wait and the 99th percentile in microseconds, the time all
// chunks of the phase waited in milliseconds, and the worst wait and that total as ratios
// against quiet. The worst wait is the stall every attached client sees.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/outbound.h"
#include "hub/server/session.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kRing = 16ull << 20;
constexpr std::size_t kChunk = 4096;
constexpr int kChunksPerPhase = 20000;

enum class Phase { Quiet, Attach, UnderLock };

struct Waits {
  std::vector<double> us;
  double p99() {
    std::sort(us.begin(), us.end());
    return us.empty() ? 0 : us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  double worst() const { return us.empty() ? 0 : *std::max_element(us.begin(), us.end()); }
  double total_ms() const { return std::accumulate(us.begin(), us.end(), 0.0) / 1000; }
};

// Delivers kChunksPerPhase chunks to s, timing each, while `phase` runs beside them.
Waits run_phase(Session& s, const uuid::Uuid& id, outbound::Receiver& viewer, Phase phase) {
  std::vector<std::uint8_t> chunk(kChunk, 'x');
  std::atomic<bool> stop{false};
  std::thread beside([&] {
    std::uint64_t sink = 100;
    while (!stop.load()) {
      if (phase == Phase::Attach) {
        auto [tx, rx] = outbound::make();
        auto snap = s.attach_with_replay(id, 0, tx, sink);
        benchmark::DoNotOptimize(snap);
        s.remove_sink(sink++);
      } else if (phase == Phase::UnderLock) {
        static const std::vector<std::uint8_t> held(kRing, 'x');
        std::vector<std::uint8_t> copy;
        s.test_with_ring_held([&] {
          // What an attach did before: a fresh buffer the size of the scrollback, filled
          // from 16 MiB of held bytes with the ring held.
          copy.reserve(16 + kRing);
          copy.assign(16, 0);
          copy.insert(copy.end(), held.begin(), held.end());
        });
        benchmark::DoNotOptimize(copy);
      } else {
        break;
      }
    }
  });
  Waits w;
  w.us.reserve(kChunksPerPhase);
  for (int i = 0; i < kChunksPerPhase; ++i) {
    const auto t0 = Clock::now();
    s.deliver_output(id, chunk);
    w.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    while (viewer.try_recv()) {
    }
  }
  stop = true;
  beside.join();
  return w;
}

void BM_OutputWhileAttachingToA16MiBScrollback(benchmark::State& state) {
  Session s(SessionInit{.kind = "term", .ring_capacity = kRing});
  uuid::Uuid id{};
  id[0] = 1;
  std::vector<std::uint8_t> fill(1 << 20, 'y');
  for (int i = 0; i < 16; ++i) s.deliver_output(id, fill);
  auto [viewer_tx, viewer] = outbound::make();
  if (!s.attach_sink(viewer_tx, 1)) return state.SkipWithError("attach");

  Waits quiet, attach, under_lock;
  for (auto _ : state) {
    for (auto [phase, into] : {std::pair{Phase::Quiet, &quiet}, std::pair{Phase::Attach, &attach},
                               std::pair{Phase::UnderLock, &under_lock}}) {
      auto w = run_phase(s, id, viewer, phase);
      into->us.insert(into->us.end(), w.us.begin(), w.us.end());
    }
  }
  for (auto [name, w] : {std::pair{"quiet", &quiet}, std::pair{"attach", &attach}, std::pair{"under_lock", &under_lock}}) {
    const std::string n = name;
    state.counters[n + "_p99_us"] = w->p99();
    state.counters[n + "_max_us"] = w->worst();
    state.counters[n + "_total_ms"] = w->total_ms();
    if (w != &quiet) {
      state.counters[n + "_max_ratio"] = quiet.worst() > 0 ? w->worst() / quiet.worst() : 0;
      state.counters[n + "_total_ratio"] = quiet.total_ms() > 0 ? w->total_ms() / quiet.total_ms() : 0;
    }
  }
}
BENCHMARK(BM_OutputWhileAttachingToA16MiBScrollback)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
