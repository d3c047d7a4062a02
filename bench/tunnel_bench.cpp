// Tunnels and followed files through the overlay, served by a real daemon (B) behind a
// loopback relay, opened by an outside peer:
// - one TCP stream through B's tunnel (kind 0x01) to a sink beside B, on a direct path and
//   through the relay only, beside `ssh -L` (a private sshd) and plain loopback TCP;
// - the time from an append to a file on B until a peer following it (kind 0x03) has the
//   bytes, beside a one-byte echo through a tunnel on the same connection.
//   build/release/bench/tunnel_bench --benchmark_counters_tabular=true
//   QUARN_BENCH_BYTES=256M (default 1G)  QUARN_BENCH_ROUNDS=3 (median; default 1)
//   QUARN_BENCH_FILEMAP_WRITES=100 (default 50)

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include "overlay_fixture.h"
#include "proto/fsops.h"

namespace {

using namespace overlay_bench;

struct World {
  World() {
    if (relay.url().empty()) return;
    write_config(b, R"({"forwardAllowAny":true,"allowAnyFileMap":true})");
    b.start(relay.url(), {direct_key.public_key(), relay_key.public_key()});
    direct.emplace(relay.url(), false, direct_key);
    relayed.emplace(relay.url(), true, relay_key);
    ok = direct->online() && relayed->online();
  }
  support::RelayProcess relay{QUARN_RELAY_BIN};
  nodes::Node b{"B"};
  SecretKey direct_key = SecretKey::generate();
  SecretKey relay_key = SecretKey::generate();
  std::optional<OutsidePeer> direct, relayed;
  std::optional<Connection> direct_conn, relayed_conn;  // closed before their peers
  bool ok = false;
};

// Started by the first benchmark that needs it; stopped (daemon and relay by pid) at exit.
World& world() {
  static World w;
  return w;
}

// A peer's connection to B, made once and kept for every benchmark; for the direct one,
// once it moved to a direct path.
std::optional<Connection> dial(const OutsidePeer& peer, bool want_direct) {
  auto& kept = want_direct ? world().direct_conn : world().relayed_conn;
  if (kept) return kept;
  auto c = peer.dial(world().b.id());
  if (!c || !want_direct) return kept = c;
  for (auto end = Clock::now() + 15s; Clock::now() < end && !on_direct_path(*c);) std::this_thread::sleep_for(20ms);
  if (!on_direct_path(*c)) return std::nullopt;
  return kept = c;
}

std::string tunnel_open(std::uint16_t port) {
  return fmt::format(R"({{"kind":"tcp","target":"127.0.0.1:{}","compressionLevel":3}})", port);
}

// `total` bytes from the peer through B's tunnel to the sink: from opening the stream
// until the sink has read the end.
Transfer tunnel_transfer(const Connection& c, TcpSink& sink, std::uint64_t total) {
  sink.expect_one();
  const auto t0 = Clock::now();
  auto s = PeerStream::open(c, 0x01, Tag::TunnelOpen, tunnel_open(sink.port()));
  bool sent = s && send_pattern([&](auto b) { return bool(s->out->write_all(b)); }, total) && s->out->flush();
  if (s) s->out.reset();  // ends the frame and our direction
  auto r = sink.wait();
  return {r.bytes, sent && r.intact && r.bytes == total, r.end - t0};
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_TunnelThroughput(benchmark::State& state) {
  auto& w = world();
  if (!w.ok) return state.SkipWithError("relay, daemon or peers did not come up");
  const std::uint64_t total = env_bytes("QUARN_BENCH_BYTES", 1ull << 30);
  const std::uint64_t rounds = std::max<std::uint64_t>(1, env_count("QUARN_BENCH_ROUNDS", 1));
  TcpSink sink;
  SshForward ssh(sink.port());
  auto direct = dial(*w.direct, true);
  auto relayed = dial(*w.relayed, false);
  if (!direct) return state.SkipWithError("no direct path to B");
  if (!relayed || on_direct_path(*relayed)) return state.SkipWithError("no relay-only connection to B");
  std::vector<double> tcp, via_ssh, on_direct, on_relay;
  bool intact = true;
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < rounds; ++i) {
      auto t = tcp_transfer(sink, sink.port(), total);
      auto d = tunnel_transfer(*direct, sink, total);
      auto r = tunnel_transfer(*relayed, sink, total);
      intact = intact && t.intact && d.intact && r.intact;
      tcp.push_back(t.mbps());
      on_direct.push_back(d.mbps());
      on_relay.push_back(r.mbps());
      if (ssh.ok()) {
        auto s = tcp_transfer(sink, ssh.port(), total);
        intact = intact && s.intact;
        via_ssh.push_back(s.mbps());
      }
    }
  }
  if (!intact) state.SkipWithError("a transfer was cut short or corrupted");
  const double t = median(tcp), s = median(via_ssh), d = median(on_direct), r = median(on_relay);
  state.counters["tcp_MBps"] = t;
  state.counters["ssh_MBps"] = s;
  state.counters["direct_MBps"] = d;
  state.counters["relay_MBps"] = r;
  state.counters["direct/ssh"] = s > 0 ? d / s : 0;
  state.counters["relay/direct"] = d > 0 ? r / d : 0;
  state.counters["direct/tcp"] = t > 0 ? d / t : 0;
  state.counters["still_direct"] = on_direct_path(*direct) ? 1 : 0;
  state.SetLabel(fmt::format("{} MB x{}, load {}", total / 1000000, rounds, load_average()));
}
BENCHMARK(BM_TunnelThroughput)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Reads pushes until one holds exactly `want` bytes; false when the stream ends first.
bool await_push_of(PeerStream& s, std::size_t want) {
  for (;;) {
    std::size_t size = 0;
    for (;;) {
      auto f = frame::read_frame(*s.in);
      if (!f || f->tag != Tag::PullFileReply) return false;
      auto c = fsops::decode_pull_reply(f->payload);
      if (!c) return false;
      size += c->data.size();
      if (c->eof) break;
    }
    if (size == want) return true;
  }
}

// One-byte round trips through a tunnel to the echo server (the overlay's own latency).
Spread tunnel_echo(const Connection& c, std::uint16_t echo_port, std::size_t n) {
  auto s = PeerStream::open(c, 0x01, Tag::TunnelOpen, tunnel_open(echo_port));
  std::vector<double> us;
  if (!s) return {};
  std::uint8_t b = 0x5a;
  for (std::size_t i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    if (!s->out->write_all(std::span(&b, 1)) || !s->out->flush()) break;
    auto got = s->in->read_some(std::span(&b, 1));
    if (!got || *got != 1) break;
    us.push_back(micros(Clock::now() - t0));
  }
  return Spread::of(std::move(us));
}

void BM_FileMapLatency(benchmark::State& state) {
  auto& w = world();
  if (!w.ok) return state.SkipWithError("relay, daemon or peers did not come up");
  const std::size_t writes = env_count("QUARN_BENCH_FILEMAP_WRITES", 50);
  const auto file = w.b.home() / "followed.log";
  std::ofstream(file) << "start\n";
  std::size_t size = 6;
  EchoServer echo;
  for (auto _ : state) {
    auto c = dial(*w.direct, true);
    if (!c) return state.SkipWithError("no direct path to B");
    auto s = PeerStream::open(*c, 0x03, Tag::FileMapOpen,
                              fmt::format(R"({{"remote":"{}","mode":"ro","compressionLevel":3,"subscribe":true}})", file.string()));
    if (!s || !await_push_of(*s, size)) return state.SkipWithError("no initial copy");
    std::vector<double> us;
    for (std::size_t i = 0; i < writes; ++i) {
      const std::string line = fmt::format("line {}\n", i);
      const auto t0 = Clock::now();
      int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      bool wrote = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      if (fd >= 0) ::close(fd);
      size += line.size();
      if (!wrote || !await_push_of(*s, size)) {
        const auto log = w.b.log();
        std::fprintf(stderr, "---- B log tail\n%s\n", log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
        const auto why = fmt::format("append {} ({} bytes in all) never reached the peer", i, size);
        return state.SkipWithError(why.c_str());
      }
      us.push_back(micros(Clock::now() - t0));
    }
    const auto follow = Spread::of(us);
    const auto rtt = tunnel_echo(*c, echo.port(), 200);
    state.counters["filemap_median_ms"] = follow.median_us / 1000;
    state.counters["filemap_p99_ms"] = follow.p99_us / 1000;
    state.counters["echo_median_ms"] = rtt.median_us / 1000;
    state.counters["echo_p99_ms"] = rtt.p99_us / 1000;
    state.counters["filemap/echo"] = rtt.median_us > 0 ? follow.median_us / rtt.median_us : 0;
  }
  state.SetLabel(fmt::format("{} appends, load {}", writes, load_average()));
}
BENCHMARK(BM_FileMapLatency)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
