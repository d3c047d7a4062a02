// The p2p layer on loopback: handshake time (median of 20) and one-stream throughput
// through the relay, beside plain loopback TCP for comparison.
//   build/release/bench/p2p_bench --benchmark_counters_tabular=true

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "p2p/endpoint.h"
#include "relay/relay_server.h"

namespace {

using namespace std::chrono_literals;

struct Setup {
  Setup() {
    rt = *Runtime::create("quarn-bench-rt", 2);
    relay_server::Config cfg;
    cfg.listen_host = "127.0.0.1";
    cfg.self_signed = true;
    relay = std::move(*relay_server::Server::start(cfg));
    url = *RelayUrl::parse(relay->url());
    a = make();
    b = make();
  }
  Endpoint make() {
    EndpointConfig cfg;
    cfg.secret = SecretKey::generate();
    cfg.home_relay = url;
    cfg.insecure_relay = true;
    auto e = Endpoint::bind(rt, cfg);
    e->wait_online(10s);
    return *e;
  }
  std::shared_ptr<Runtime> rt;
  std::unique_ptr<relay_server::Server> relay;
  RelayUrl url;
  std::optional<Endpoint> a, b;
};

Setup& setup() {
  static Setup* s = new Setup();  // leaked: benchmarks end with the process
  return *s;
}

void BM_HandshakeRelayed(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    std::thread acc([&] { auto in = s.b->accept(); });
    auto c = s.a->connect(s.b->id(), s.url);
    if (!c) state.SkipWithError(c.error().text.c_str());
    state.PauseTiming();
    acc.join();
    c->close(0, "");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HandshakeRelayed)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::size_t kTransfer = 256u * 1024 * 1024;

void BM_ThroughputRelayed(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<Connection> server;
    std::thread acc([&] {
      auto in = s.b->accept();
      if (in && in->has_value()) server = **in;
    });
    auto c = s.a->connect(s.b->id(), s.url);
    acc.join();
    if (!c || !server) {
      state.SkipWithError("connect failed");
      break;
    }
    auto st = c->open_bi();
    state.ResumeTiming();
    std::thread sink([&] {
      auto in = server->accept_bi();
      std::vector<uint8_t> buf(256 * 1024);
      while (in) {
        auto n = in->recv.read_some(buf);
        if (!n || *n == 0) break;
      }
    });
    std::vector<uint8_t> chunk(256 * 1024, 0x42);
    for (std::size_t sent = 0; sent < kTransfer; sent += chunk.size()) (void)st->send.write_all(chunk);
    (void)st->send.finish();
    sink.join();
    state.PauseTiming();
    auto p = c->paths();
    if (!p.paths.empty() && p.paths[0].rtt) state.counters["rtt_us"] = static_cast<double>(p.paths[0].rtt->count());
    c->close(0, "");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}
BENCHMARK(BM_ThroughputRelayed)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThroughputLoopbackTcp(benchmark::State& state) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(lfd, 4);
  socklen_t len = sizeof sa;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  for (auto _ : state) {
    std::thread sink([&] {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      std::vector<uint8_t> buf(256 * 1024);
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
      ::close(fd);
    });
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    std::vector<uint8_t> chunk(256 * 1024, 0x42);
    for (std::size_t sent = 0; sent < kTransfer;) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
    sink.join();
  }
  ::close(lfd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}
BENCHMARK(BM_ThroughputLoopbackTcp)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
