// The control server against a running quarnd: List round trips on one and on 64
// concurrent connections, and the daemon's resident memory idle and with 64 clients.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_daemon.h"
#include "proto/frame.h"
#include "proto/handshake.h"
#include "proto/stream.h"

namespace {

using namespace std::chrono_literals;

// One private daemon for the whole run, killed when the process ends.
bench::Daemon& daemon() {
  static bench::Daemon d = [] {
    auto dir = bench::new_scratch_dir();
    return bench::Daemon(dir, {"HOME=" + dir.string()});
  }();
  return d;
}

// A handshaked connection that sends List and waits for its answer.
class Conn {
 public:
  explicit Conn(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok_ = bench::connect_and_greet(fd_, path);
  }
  ~Conn() { ::close(fd_); }
  bool ok() const { return ok_; }
  bool list() {
    stream::FdStream s(fd_);
    return frame::write_frame(s, Tag::List, kList) && frame::read_frame(s);
  }

 private:
  static constexpr std::string_view kListText = R"({"id":1,"op":"list"})";
  static inline const std::vector<std::uint8_t> kList{kListText.begin(), kListText.end()};
  int fd_ = -1;
  bool ok_ = false;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::size_t k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// Runs first, so the daemon is fresh when measured idle.
void BM_DaemonResidentMemory(benchmark::State& state) {
  long idle = daemon().rss_kb();
  std::vector<std::unique_ptr<Conn>> pool;
  for (int i = 0; i < 64; ++i) pool.push_back(std::make_unique<Conn>(daemon().socket()));
  for (auto& c : pool) c->list();  // every connection's threads are up and have served
  long busy = daemon().rss_kb();
  for (auto _ : state) benchmark::DoNotOptimize(busy);
  state.counters["rss_idle_kb"] = static_cast<double>(idle);
  state.counters["rss_64_conns_kb"] = static_cast<double>(busy);
}
BENCHMARK(BM_DaemonResidentMemory)->Iterations(1);

// Each iteration: every connection makes kRounds List round trips, all at once.
void BM_ListRoundTrip(benchmark::State& state) {
  constexpr int kRounds = 200;
  const int conns = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<Conn>> pool;
  for (int i = 0; i < conns; ++i) {
    pool.push_back(std::make_unique<Conn>(daemon().socket()));
    if (!pool.back()->ok()) {
      state.SkipWithError("cannot reach the daemon");
      return;
    }
  }
  std::mutex mu;
  std::vector<double> latencies_us;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (auto& c : pool) {
      threads.emplace_back([&, c = c.get()] {
        std::vector<double> mine;
        mine.reserve(kRounds);
        for (int r = 0; r < kRounds; ++r) {
          auto t0 = std::chrono::steady_clock::now();
          if (!c->list()) return;
          mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        std::lock_guard lock(mu);
        latencies_us.insert(latencies_us.end(), mine.begin(), mine.end());
      });
    }
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * conns * kRounds);
  state.counters["p50_us"] = percentile(latencies_us, 0.50);
  state.counters["p99_us"] = percentile(latencies_us, 0.99);
}
BENCHMARK(BM_ListRoundTrip)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
