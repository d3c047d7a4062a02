// TCP mappings: two real daemons behind a loopback relay, A linked to B, and A's local
// ports mapped (MapAdd) onto a sink and an echo server beside B.
// - one TCP stream through the mapping against `ssh -L` (a private sshd) and plain
//   loopback TCP to the same sink;
// - connection set-up (connect, one byte out and its echo back) through the mapping
//   against the same through `ssh -L` and straight to the echo server (median, p99).
//   build/release/bench/mapping_bench --benchmark_counters_tabular=true
//   QUARN_BENCH_BYTES=256M (default 1G)  QUARN_BENCH_ROUNDS=3 (median; default 1)
//   QUARN_BENCH_CONNECTS=100 (default 500, interleaved)

#include <benchmark/benchmark.h>

#include "overlay_fixture.h"

namespace {

using namespace overlay_bench;
using nodes::Json;
namespace tags = nodes::tags;

LinkedNodes& world() {
  static LinkedNodes w(R"({"forwardAllowAny":true})");
  return w;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_MappingThroughput(benchmark::State& state) {
  auto& w = world();
  if (!w.ok) return state.SkipWithError("the link A->B never came online");
  const std::uint64_t total = env_bytes("QUARN_BENCH_BYTES", 1ull << 30);
  const std::uint64_t rounds = std::max<std::uint64_t>(1, env_count("QUARN_BENCH_ROUNDS", 1));
  TcpSink sink;
  const std::uint16_t mapped = world().map_tcp(sink.port());
  if (!mapped) return state.SkipWithError("the mapping did not listen");
  SshForward ssh(sink.port());
  std::vector<double> tcp, via_ssh, via_map;
  bool intact = true;
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < rounds; ++i) {
      auto t = tcp_transfer(sink, sink.port(), total);
      auto m = tcp_transfer(sink, mapped, total);
      intact = intact && t.intact && m.intact;
      tcp.push_back(t.mbps());
      via_map.push_back(m.mbps());
      if (ssh.ok()) {
        auto s = tcp_transfer(sink, ssh.port(), total);
        intact = intact && s.intact;
        via_ssh.push_back(s.mbps());
      }
    }
  }
  if (!intact) state.SkipWithError("a transfer was cut short or corrupted");
  const double t = median(tcp), s = median(via_ssh), m = median(via_map);
  state.counters["tcp_MBps"] = t;
  state.counters["ssh_MBps"] = s;
  state.counters["mapping_MBps"] = m;
  state.counters["mapping/ssh"] = s > 0 ? m / s : 0;
  state.counters["mapping/tcp"] = t > 0 ? m / t : 0;
  state.SetLabel(fmt::format("{} MB x{}, link {}, load {}", total / 1000000, rounds, w.path, load_average()));
}
BENCHMARK(BM_MappingThroughput)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_MappingConnectionSetup(benchmark::State& state) {
  auto& w = world();
  if (!w.ok) return state.SkipWithError("the link A->B never came online");
  const std::size_t n = env_count("QUARN_BENCH_CONNECTS", 500);
  EchoServer echo;
  const std::uint16_t mapped = world().map_tcp(echo.port());
  if (!mapped) return state.SkipWithError("the mapping did not listen");
  SshForward ssh(echo.port());
  bool failed = false;
  for (auto _ : state) {
    // One of each first, so neither pays for a first use; then the three in turn, sample
    // by sample, so a change of load touches each alike.
    std::vector<double> t_us, m_us, s_us;
    for (std::size_t i = 0; i <= n; ++i) {
      const double t = connect_round_trip_us(echo.port());
      const double m = connect_round_trip_us(mapped);
      const double s = ssh.ok() ? connect_round_trip_us(ssh.port()) : 0;
      failed = failed || t < 0 || m < 0 || s < 0;
      if (i == 0) continue;
      t_us.push_back(t);
      m_us.push_back(m);
      if (ssh.ok()) s_us.push_back(s);
    }
    const auto tcp = Spread::of(std::move(t_us)), map = Spread::of(std::move(m_us)), via_ssh = Spread::of(std::move(s_us));
    if (failed) return state.SkipWithError("a connection through a forward failed");
    state.counters["tcp_median_us"] = tcp.median_us;
    state.counters["tcp_p99_us"] = tcp.p99_us;
    state.counters["ssh_median_us"] = via_ssh.median_us;
    state.counters["ssh_p99_us"] = via_ssh.p99_us;
    state.counters["mapping_median_us"] = map.median_us;
    state.counters["mapping_p99_us"] = map.p99_us;
    state.counters["mapping/ssh"] = via_ssh.median_us > 0 ? map.median_us / via_ssh.median_us : 0;
    state.counters["mapping/tcp"] = tcp.median_us > 0 ? map.median_us / tcp.median_us : 0;
    state.counters["mapping/ssh_p99"] = via_ssh.p99_us > 0 ? map.p99_us / via_ssh.p99_us : 0;
  }
  state.SetLabel(fmt::format("{} each, link {}, load {}", n, w.path, load_average()));
}
BENCHMARK(BM_MappingConnectionSetup)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
