// Small requests on a busy node link: two real daemons behind a loopback relay, A linked
// to B (ConnectNode), the link held on the relay (UDP of B's sockets dropped by an
// nftables table of the run's own; needs root) or on its direct path. One client of A
// times round trips of `List` with B's nodeId and of a key echoed by a raw-mode `cat` in a
// session on B (median, p99): with the link idle, while another client of A pulls a large
// file from B or pushes one to B (PullFile / PushFile requests kept in flight, every byte
// checked), and while a TCP mapping of A streams into a sink beside B at full speed (every
// byte checked), and while a session of another client of A on B prints a large file over
// and over (the flood: `cat` of base64 text, as a build log would; every burst read to its
// end mark), or pastes text into a session on B over and over (each paste read to its end),
// or asks B for `List` and `StatPath` in a tight loop, or spawns and kills sessions on B in
// a loop. Each load runs from another client of A (the same link), from a client of a third
// daemon X linked to B the same way (B serves X over a connection of its own) or from a
// local client of B. And beside an outside peer of B that opens every stream it may and
// reads nothing.
// Reference in the same run: one byte echoed over loopback TCP, idle and beside a bulk
// loopback TCP transfer on another connection.
//   build/release/bench/busy_link_bench --benchmark_counters_tabular=true
//   QUARN_BENCH_SMALL=100 (round trips of each kind per row, default 300)
//   QUARN_BENCH_PULL_WINDOW=4 (PullFile or PushFile requests in flight, default 16)
//   QUARN_BENCH_PULL_FILE=64M (default 64M; pulled or pushed again from its start while a row runs)
//   QUARN_BENCH_FLOOD=4M (bytes of one burst of the flood, default 4M)
//   QUARN_BENCH_PASTE=1M (bytes of one paste, default 1M, at most QUARN_BENCH_FLOOD)
//   QUARN_BENCH_LINK_RATE=20mbit (the whole run in a network namespace of its own whose
//     loopback a token bucket holds to that rate, as a slow link would; needs root)

#include <benchmark/benchmark.h>

#include "busy_link_loads.h"

namespace {

using namespace busy_link;

// QUARN_BENCH_LINK_RATE: the run (relay, daemons and clients, all started later) moves to a
// network namespace of its own whose loopback a token bucket holds to that rate. Done
// before main, while the process has one thread.
const std::string kLinkRate = [] {
  const char* rate = std::getenv("QUARN_BENCH_LINK_RATE");
  if (!rate || !*rate) return std::string();
  const auto tbf = fmt::format("tc qdisc add dev lo root tbf rate {} burst 64kb latency 50ms", rate);
  if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo mtu 1500 up") != 0 || std::system(tbf.c_str()) != 0) {
    std::fprintf(stderr, "busy_link_bench: cannot hold the loopback to %s (needs root, ip and tc)\n", rate);
    std::exit(1);
  }
  return std::string(rate);
}();

// Two daemons linked through the relay, held there or left to go direct, with a mapping of
// A onto a sink beside B and the small client's session on B; and a third daemon X linked
// to B the same way, over a connection of its own, with its own mapping onto the sink.
struct BusyWorld {
  explicit BusyWorld(bool direct)
      : nodes(R"({"forwardAllowAny":true})", direct ? std::function<bool(nodes::Node&)>() : [this](nodes::Node& b) {
          block = std::make_unique<UdpBlock>(b.pid());
          return block->ok();
        }) {
    if (!nodes.ok) return;
    const std::string want = direct ? "direct" : "relay";
    if (nodes.path != want) {
      why = fmt::format("the link settled on {} ", nodes.path);
      return;
    }
    mapped = nodes.map_tcp(sink.port());
    if (!mapped) {
      why = "the mapping did not listen";
      return;
    }
    if (const char* bin = std::getenv("QUARND_BENCH_BIN"); bin && *bin) x.daemon().set_program(bin);
    x.start(nodes.relay.url(), {});
    if (const auto path = nodes.link(x); path != want) {
      why = fmt::format("the link X->B settled on '{}' ", path);
      return;
    }
    x_mapped = nodes.map_tcp(x, sink.port());
    if (!x_mapped) {
      why = "the mapping of X did not listen";
      return;
    }
    small = std::make_unique<SmallClient>(nodes.a.socket(), nodes.b.id());
    if (!small->ok()) why = "the echo session on B did not start";
  }
  bool ready() const { return nodes.ok && why.empty(); }

  std::unique_ptr<UdpBlock> block;  // before nodes: taken down after the daemons
  LinkedNodes nodes;
  nodes::Node x{"X"};
  TcpSink sink;
  std::uint16_t mapped = 0, x_mapped = 0;
  std::unique_ptr<SmallClient> small;
  std::string why;
};

BusyWorld& world(bool direct) {
  if (direct) {
    static BusyWorld w(true);
    return w;
  }
  static BusyWorld w(false);
  return w;
}

void report(benchmark::State& state, const Probes& p, std::optional<Bulk> bulk) {
  state.counters["list_p50_us"] = p.list.median_us;
  state.counters["list_p99_us"] = p.list.p99_us;
  state.counters["key_p50_us"] = p.key.median_us;
  state.counters["key_p99_us"] = p.key.p99_us;
  // Round trips go one after another, so a slow spell holds few of them: the mean shows
  // what the median of a bursty load hides.
  state.counters["key_mean_us"] = p.key.mean_us;
  state.counters["unanswered"] = static_cast<double>(p.unanswered);
  state.counters["bulk_MBps"] = bulk ? bulk->mbps : 0;
  state.counters["load_per_s"] = bulk ? bulk->rate : 0;
  if (p.unanswered) state.SkipWithError("a small request went unanswered");
  if (bulk && !bulk->whole) state.SkipWithError("the bulk transfer was cut short or corrupted");
}

enum Load { kIdle = 0, kPull = 1, kTunnel = 2, kPush = 3, kFlood = 4, kPaste = 5, kChatter = 6, kChurn = 7, kDeaf = 8 };
// Where the loading client is: on A beside the small client (one link), on X (B serves it
// over a connection of its own), or on B itself (a local client of B).
enum From { kSameLink = 0, kOtherPeer = 1, kLocalOfB = 2 };

// Args: direct (0: held on the relay, 1: direct path), load (0 idle, 1 file pull from B,
// 2 TCP mapping, 3 file push to B, 4 terminal flood from B, 5 paste into a session on B,
// 6 List and StatPath of B in a tight loop, 7 spawn and kill on B in a loop, 8 an outside
// peer of B that opens every stream it may and reads nothing), from (see From).
void BM_BusyLink(benchmark::State& state) {
  const bool direct = state.range(0) != 0;
  const auto load = static_cast<Load>(state.range(1));
  const auto from = static_cast<From>(state.range(2));
  auto& w = world(direct);
  if (!w.nodes.ok) {
    return state.SkipWithError(direct ? "the link A->B never came online"
                                      : "the link A->B never came online (holding it on the relay needs root and nft)");
  }
  if (!w.ready()) return state.SkipWithError(w.why.c_str());
  const std::size_t n = env_count("QUARN_BENCH_SMALL", 300);
  const std::size_t window = std::max<std::uint64_t>(1, env_count("QUARN_BENCH_PULL_WINDOW", 16));
  const std::uint64_t size = std::max<std::uint64_t>(kMaxChunk, env_bytes("QUARN_BENCH_PULL_FILE", 64ull << 20));
  const auto socket = from == kSameLink ? w.nodes.a.socket() : from == kOtherPeer ? w.x.socket() : w.nodes.b.socket();
  const std::string node = from == kLocalOfB ? "local" : w.nodes.b.id();
  for (auto _ : state) {
    (void)probe(*w.small, 10);  // nobody pays for a first use
    std::optional<Bulk> bulk;
    Probes p;
    if (load == kIdle) {
      p = probe(*w.small, n);
    } else if (load == kPull) {
      Puller pull(socket, node, pull_file(size), size, window);
      pull.wait_for(16ull << 20);
      p = probe(*w.small, n);
      bulk = pull.stop();
    } else if (load == kPush) {
      Pusher push(socket, node, pull_file(size).parent_path() / "pushed.bin", size, window);
      push.wait_for(16ull << 20);
      p = probe(*w.small, n);
      bulk = push.stop();
    } else if (load == kPaste) {
      const auto size = env_bytes("QUARN_BENCH_PASTE", 1ull << 20);
      std::ifstream in(flood_file(size), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      Paster paste(socket, node, text.substr(0, size));
      paste.wait_for(size);
      p = probe(*w.small, n);
      bulk = paste.stop();
    } else if (load == kFlood) {
      const std::uint64_t burst = env_bytes("QUARN_BENCH_FLOOD", 4ull << 20);
      Flooder flood(socket, node, flood_file(burst));
      flood.wait_for(burst);
      p = probe(*w.small, n);
      bulk = flood.stop();
    } else if (load == kChatter) {
      Chatter chatter(socket, node, window);
      chatter.wait_for(1000);
      p = probe(*w.small, n);
      bulk = chatter.stop();
    } else if (load == kDeaf) {
      DeafPeer deaf(w.nodes, direct, pull_file(size), size);
      if (!deaf.ok()) return state.SkipWithError("the deaf peer did not get its streams open");
      std::this_thread::sleep_for(1s);  // B's queues for it fill
      p = probe(*w.small, n);
    } else if (load == kChurn) {
      Churner churn(socket, node);
      churn.wait_for(10);
      p = probe(*w.small, n);
      bulk = churn.stop();
    } else {
      if (from == kLocalOfB) return state.SkipWithError("B maps nothing onto itself");
      Streamer stream(w.sink, from == kSameLink ? w.mapped : w.x_mapped);
      stream.wait_for(64ull << 20);
      p = probe(*w.small, n);
      bulk = stream.stop();
    }
    report(state, p, bulk);
  }
  const std::string what = load == kIdle      ? "idle"
                           : load == kPull    ? fmt::format("pull {}x256K", window)
                           : load == kPush    ? fmt::format("push {}x256K", window)
                           : load == kFlood   ? "terminal flood"
                           : load == kPaste   ? "paste"
                           : load == kChatter ? fmt::format("List+StatPath {} in flight", window)
                           : load == kChurn   ? "spawn+kill"
                           : load == kDeaf    ? "a peer that reads nothing"
                                              : "tunnel";
  const std::string_view where = load == kIdle || load == kDeaf ? ""
                                 : from == kSameLink           ? " from A"
                                 : from == kOtherPeer          ? " from X"
                                                               : " from B";
  const auto rate = kLinkRate.empty() ? std::string() : fmt::format(" at {}", kLinkRate);
  state.SetLabel(fmt::format("{}{}, {}{}, load {}", w.nodes.path, rate, what, where, load_average()));
}
// The idle row once; the tunnel has no row from B (B maps nothing onto itself); the peer
// that reads nothing is one of its own.
void busy_link_rows(benchmark::internal::Benchmark* b) {
  for (int direct : {0, 1}) {
    b->Args({direct, kIdle, kSameLink});
    for (int load : {kPull, kPush, kTunnel, kFlood, kPaste, kChatter, kChurn}) {
      for (int from : {kSameLink, kOtherPeer, kLocalOfB}) {
        if (load != kTunnel || from != kLocalOfB) b->Args({direct, load, from});
      }
    }
    b->Args({direct, kDeaf, kOtherPeer});
  }
}
BENCHMARK(BM_BusyLink)
    ->ArgNames({"direct", "load", "from"})
    ->Apply(busy_link_rows)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The reference: one byte echoed on a loopback TCP connection, idle (load 0) or while
// another loopback connection carries a bulk transfer (load 1). The echo counts as "key".
void BM_LoopbackTcp(benchmark::State& state) {
  const std::size_t n = env_count("QUARN_BENCH_SMALL", 300);
  EchoServer echo;
  TcpSink sink;
  int fd = support::connect_loopback(echo.port());
  if (fd < 0) return state.SkipWithError("connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto round_trip = [&] {
    std::uint8_t b = 0x5a;
    const auto t0 = Clock::now();
    return ::send(fd, &b, 1, MSG_NOSIGNAL) == 1 && ::read(fd, &b, 1) == 1 ? micros(Clock::now() - t0) : -1.0;
  };
  for (auto _ : state) {
    std::optional<Streamer> bulk;
    if (state.range(0)) {
      bulk.emplace(sink, sink.port());
      bulk->wait_for(64ull << 20);
    }
    std::vector<double> us;
    Probes p;
    for (std::size_t i = 0; i < n; ++i) {
      std::this_thread::sleep_for(2 * kGap);
      const double t = round_trip();
      if (t < 0) ++p.unanswered;
      else us.push_back(t);
    }
    p.key = Spread::of(std::move(us));
    report(state, p, bulk ? std::optional(bulk->stop()) : std::nullopt);
  }
  ::close(fd);
  state.SetLabel(fmt::format("{}, load {}", state.range(0) ? "bulk beside" : "idle", load_average()));
}
BENCHMARK(BM_LoopbackTcp)->ArgName("load")->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
