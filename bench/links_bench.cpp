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
constexpr std::uint8_t kScrollback = static_cast<std::uint8_t>(Tag::Scrollback);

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
  int stalls = 0;  // seconds of silence that took asking again
  double mbps() const { return mb_per_s(bytes, took); }
};

// Spawns a shell through a client of A (on B when `node` is given), cats `file` in it and
// reads the session's output until the line after the cat. A client that cannot keep up
// is detached (by the session, or on A by the link's output) until it attaches again;
// after a second of silence the run does what an application does, an Attach from the
// output offset it has (which replays what the ring still holds), asks for the last
// line again and counts a stall.
PtyRun cat_through(const std::filesystem::path& socket, const std::optional<std::string>& node,
                   const std::filesystem::path& file) {
  BufferedClient c(socket);
  PtyRun run;
  if (!c.send(tags::Hello, R"({"id":1,"op":"hello","proto":4,"appPid":1,"compressionLevel":3})") ||
      !c.wait(tags::HelloOk, "", 10s)) {
    return run;
  }
  const std::string s = uuid::to_string(uuid::new_v4());
  const auto u = uuid::parse(s);
  const std::string prefix(u->begin(), u->end());
  Json spawn{{"id", 10}, {"op", "spawn"}, {"uuid", s}, {"kind", "shell"}, {"cols", 200}, {"rows", 50}};
  if (node) spawn["nodeId"] = *node;
  c.send(tags::Spawn, spawn.dump());
  if (!c.wait(tags::Spawned, s, 15s)) return run;
  // The marker is computed by the shell, so the echo of the command does not end the run.
  const std::string marker = "echo cat-done-$((6*7))\r";
  c.send(tags::Input, prefix + "cat " + file.string() + "; " + marker);
  const auto t0 = Clock::now();
  std::string tail;
  std::int64_t offset = 0;  // of the session's output, the prompt before the cat not counted
  while (!run.done && run.stalls < 30) {
    auto f = c.next(1s);
    if (!f) {
      ++run.stalls;
      Json attach{{"id", 20 + run.stalls}, {"op", "attach"}, {"uuid", s}, {"sinceOffset", offset}, {"cols", 200}, {"rows", 50}};
      if (node) attach["nodeId"] = *node;
      c.send(tags::Attach, attach.dump());
      c.send(tags::Input, prefix + marker);
      continue;
    }
    if ((f->first != tags::PtyOutput && f->first != kScrollback) || f->second.substr(0, 16) != prefix) continue;
    const auto data = f->second.substr(16);
    run.bytes += data.size();
    offset += static_cast<std::int64_t>(data.size());
    tail = tail.substr(tail.size() > 256 ? tail.size() - 256 : 0);
    tail += data.substr(data.size() > 256 ? data.size() - 256 : 0);
    run.done = tail.find("cat-done-42") != std::string::npos;
  }
  run.took = Clock::now() - t0;
  Json kill{{"id", 11}, {"op", "kill"}, {"uuid", s}};
  if (node) kill["nodeId"] = *node;
  c.send(tags::Kill, kill.dump());
  (void)c.wait(tags::Ack, "", 10s);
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
  if (!local.done || !routed.done) {
    const auto why = fmt::format("a cat never finished: local {} bytes in {:.1f} s{}, routed {} bytes in {:.1f} s{}", local.bytes,
                                 seconds(local.took), local.done ? "" : " (stopped)", routed.bytes, seconds(routed.took),
                                 routed.done ? "" : " (stopped)");
    // The daemons' last words, for whoever reads the failure.
    for (auto* n : {&w.a, &w.b}) {
      const auto log = n->log();
      std::fprintf(stderr, "---- %s log tail\n%s\n", n == &w.a ? "A" : "B", log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
    }
    return state.SkipWithError(why.c_str());
  }
  // A terminal turns every "\n" into "\r\n": the whole file is size * 101 / 100.
  const double whole = static_cast<double>(size) * 1.01;
  state.counters["local_MBps"] = local.mbps();
  state.counters["routed_MBps"] = routed.mbps();
  state.counters["routed/local"] = local.mbps() > 0 ? routed.mbps() / local.mbps() : 0;
  state.counters["local_got"] = static_cast<double>(local.bytes) / whole;
  state.counters["routed_got"] = static_cast<double>(routed.bytes) / whole;
  state.counters["local_stalls"] = local.stalls;
  state.counters["routed_stalls"] = routed.stalls;
  state.SetLabel(fmt::format("{} MB, link {}, load {}", size / 1000000, w.path, load_average()));
}
BENCHMARK(BM_RoutedPtyOutput)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
