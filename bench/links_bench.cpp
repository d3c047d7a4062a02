// Requests routed over a node link: two real daemons behind a loopback relay, A linked
// to B (ConnectNode), a client on A.
// - `List` with B's nodeId against a local `List` on A (round trip, median and p99);
// - PTY output: `cat` of a file in a session on B read through A against the same cat in
//   a session on A.
//   build/release/bench/links_bench --benchmark_counters_tabular=true
//   QUARN_BENCH_PTY_BYTES=64M (default 200M)  QUARN_BENCH_REQUESTS=200 (default 500)

#include <benchmark/benchmark.h>

#include "overlay_fixture.h"
#include "proto/uuid.h"

namespace {

using namespace overlay_bench;
using nodes::Json;
namespace tags = nodes::tags;

LinkedNodes& world() {
  static LinkedNodes w;
  return w;
}

// Round trips of `List` on a client of A, with `node` when given.
Spread list_round_trips(nodes::FrameClient& c, const std::optional<std::string>& node, std::size_t n, bool& failed) {
  std::vector<double> us;
  for (std::uint32_t id = 1000; id < 1000 + n; ++id) {
    Json req{{"id", id}, {"op", "list"}};
    if (node) req["nodeId"] = *node;
    const auto t0 = Clock::now();
    c.send_json(tags::List, req);
    if (!c.wait_tag(tags::ListReply, id, 10s)) {
      failed = true;
      break;
    }
    us.push_back(micros(Clock::now() - t0));
  }
  return Spread::of(std::move(us));
}

void BM_RoutedList(benchmark::State& state) {
  auto& w = world();
  if (!w.ok) return state.SkipWithError("the link A->B never came online");
  const std::size_t n = env_count("QUARN_BENCH_REQUESTS", 500);
  nodes::FrameClient c(w.a.socket());
  c.hello();
  bool failed = false;
  for (auto _ : state) {
    // A few of each first, so neither side pays for a first use.
    (void)list_round_trips(c, std::nullopt, 10, failed);
    (void)list_round_trips(c, w.b.id(), 10, failed);
    const auto local = list_round_trips(c, std::nullopt, n, failed);
    const auto routed = list_round_trips(c, w.b.id(), n, failed);
    if (failed) return state.SkipWithError("a List went unanswered");
    state.counters["local_median_us"] = local.median_us;
    state.counters["local_p99_us"] = local.p99_us;
    state.counters["routed_median_us"] = routed.median_us;
    state.counters["routed_p99_us"] = routed.p99_us;
    state.counters["routed/local"] = local.median_us > 0 ? routed.median_us / local.median_us : 0;
  }
  state.SetLabel(fmt::format("{} each, link {}, load {}", n, w.path, load_average()));
}
BENCHMARK(BM_RoutedList)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Lines of printable text, `bytes` long in all.
std::filesystem::path text_file(const std::filesystem::path& dir, std::uint64_t bytes) {
  auto path = dir / "cat-me.txt";
  std::ofstream out(path, std::ios::binary);
  const auto& p = pattern();
  std::string line(100, ' ');
  for (std::uint64_t at = 0; at < bytes; at += line.size()) {
    for (std::size_t i = 0; i + 1 < line.size(); ++i) line[i] = static_cast<char>('!' + p[(at + i) % p.size()] % 94);
    line.back() = '\n';
    out.write(line.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(line.size(), bytes - at)));
  }
  return path;
}

struct PtyRun {
  std::uint64_t bytes = 0;  // output of the session, echo of the command included
  Clock::duration took{};
  bool done = false;
  double mbps() const { return mb_per_s(bytes, took); }
};

// Spawns a shell through a client of A (on B when `node` is given), cats `file` in it and
// reads the session's output until the line after the cat.
PtyRun cat_through(const std::filesystem::path& socket, const std::optional<std::string>& node,
                   const std::filesystem::path& file) {
  nodes::FrameClient c(socket);
  c.hello();
  const std::string s = uuid::to_string(uuid::new_v4());
  const auto u = uuid::parse(s);
  const std::string prefix(u->begin(), u->end());
  Json spawn{{"id", 10}, {"op", "spawn"}, {"uuid", s}, {"kind", "shell"}, {"cols", 200}, {"rows", 50}};
  if (node) spawn["nodeId"] = *node;
  c.send_json(tags::Spawn, spawn);
  PtyRun run;
  if (!c.wait_tag(tags::Spawned, 10, 15s)) return run;
  // The marker is computed by the shell, so the echo of the command does not end the run.
  c.send(tags::Input, prefix + "cat " + file.string() + "; echo cat-done-$((6*7))\r");
  const auto t0 = Clock::now();
  std::string tail;
  for (;;) {
    auto f = c.recv(60s);
    if (!f) break;
    if (f->tag != tags::PtyOutput || f->body.compare(0, 16, prefix) != 0) continue;
    run.bytes += f->body.size() - 16;
    tail = tail.substr(tail.size() > 64 ? tail.size() - 64 : 0) + f->body.substr(16);
    if (tail.find("cat-done-42") != std::string::npos) {
      run.done = true;
      break;
    }
  }
  run.took = Clock::now() - t0;
  Json kill{{"id", 11}, {"op", "kill"}, {"uuid", s}};
  if (node) kill["nodeId"] = *node;
  c.send_json(tags::Kill, kill);
  (void)c.wait_tag(tags::Ack, 11, 10s);
  return run;
}

void BM_RoutedPtyOutput(benchmark::State& state) {
  auto& w = world();
  if (!w.ok) return state.SkipWithError("the link A->B never came online");
  const std::uint64_t size = env_bytes("QUARN_BENCH_PTY_BYTES", 200ull << 20);
  const auto dir = std::filesystem::path(::mkdtemp(std::string("/tmp/quarn-bench-cat-XXXXXX").data()));
  const auto file = text_file(dir, size);
  PtyRun local, routed;
  for (auto _ : state) {
    local = cat_through(w.a.socket(), std::nullopt, file);
    routed = cat_through(w.a.socket(), w.b.id(), file);
  }
  std::filesystem::remove_all(dir);
  if (!local.done || !routed.done) return state.SkipWithError("a cat never finished");
  // A terminal turns every "\n" into "\r\n": the whole file is size * 101 / 100.
  const double whole = static_cast<double>(size) * 1.01;
  state.counters["local_MBps"] = local.mbps();
  state.counters["routed_MBps"] = routed.mbps();
  state.counters["routed/local"] = local.mbps() > 0 ? routed.mbps() / local.mbps() : 0;
  state.counters["local_got"] = static_cast<double>(local.bytes) / whole;
  state.counters["routed_got"] = static_cast<double>(routed.bytes) / whole;
  state.SetLabel(fmt::format("{} MB, link {}, load {}", size / 1000000, w.path, load_average()));
}
BENCHMARK(BM_RoutedPtyOutput)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
