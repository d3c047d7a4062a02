// quarn-relay at scale, each relay in its own process:
// - BM_RelayIdleLinks: resident memory and thread count (from /proc) while it holds N idle
//   registered links;
// - BM_RelayLoadedTransfer: one relayed stream on a relay holding 10,000 idle links against
//   the same on an idle relay, alternated in the same run (medians; ratio = loaded / idle).
//   build/release/bench/relay_scale_bench --benchmark_counters_tabular=true
// QUARN_RELAY_BIN in the environment measures another quarn-relay build instead.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/endpoint.h"
#include "p2p/relay_client.h"
#include "p2p/relay_wire.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kLoadedLinks = 10'000;
constexpr std::size_t kDialers = 8;
constexpr std::size_t kTransfer = 64u * 1024 * 1024;
constexpr int kTransferRounds = 9;  // alternated, so a busy machine weighs on both sides alike

// Each link holds a descriptor here and one in the relay: lift the soft limit to the hard
// one (the relays inherit it).
void raise_nofile() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

// A field of /proc/PID/status ("VmRSS", "Threads"), as a number.
long status_field(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// A quarn-relay child on a free loopback port; stopped with SIGTERM when dropped.
class RelayProcess {
 public:
  static std::unique_ptr<RelayProcess> start() {
    const char* env = std::getenv("QUARN_RELAY_BIN");
    std::string bin = env && *env ? env : QUARN_RELAY_BIN;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      execl(bin.c_str(), "quarn-relay", "--listen", "127.0.0.1", "--port", "0", "--self-signed", "-q", nullptr);
      _exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    auto url = RelayUrl::parse(line);
    std::unique_ptr<RelayProcess> p(new RelayProcess(pid));
    if (!url) return nullptr;
    p->url = *url;
    return p;
  }
  ~RelayProcess() {
    ::kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  const pid_t pid;
  RelayUrl url;

 private:
  explicit RelayProcess(pid_t p) : pid(p) {}
};

// Registered links that carry nothing, dialed by several threads; they ping every few
// seconds as idle endpoints do, so the relay keeps them.
class IdleLinks {
 public:
  ~IdleLinks() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (pinger_.joinable()) pinger_.join();
  }

  std::expected<void, std::string> open(const RelayUrl& url, std::size_t n) {
    pinger_ = std::thread([this] { ping_loop(); });
    std::atomic<std::size_t> next{0};
    std::mutex err_mu;
    std::string err;
    std::vector<std::thread> dialers;
    for (std::size_t d = 0; d < kDialers; ++d) {
      dialers.emplace_back([&] {
        for (std::size_t i = next++; i < n; i = next++) {
          auto l = relay_client::dial_and_register(url, true, SecretKey::generate(), 10s);
          if (!l) {
            std::lock_guard lock(err_mu);
            err = "link " + std::to_string(i) + ": " + l.error();
            next = n;
            return;
          }
          std::lock_guard lock(mu_);
          held_.push_back(std::move(*l));
        }
      });
    }
    for (auto& t : dialers) t.join();
    if (!err.empty()) return std::unexpected(err);
    return {};
  }

 private:
  void ping_loop() {
    std::array<uint8_t, 8> data{};
    auto ping = relay_wire::frame(relay_wire::FrameType::Ping, {data});
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, 5s, [&] { return stop_; })) {
      for (auto& h : held_) (void)h->write_all(ping);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;                           // guarded by mu_
  std::vector<std::unique_ptr<TlsLink>> held_;  // guarded by mu_
  std::thread pinger_;
};

void BM_RelayIdleLinks(benchmark::State& state) {
  raise_nofile();
  const auto links = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto relay = RelayProcess::start();
    if (!relay) return state.SkipWithError("relay did not start");
    long base = status_field(relay->pid, "VmRSS");
    {
      IdleLinks idle;
      if (auto o = idle.open(relay->url, links); !o) return state.SkipWithError(o.error().c_str());
      std::this_thread::sleep_for(1s);  // the last links settle
      long rss = status_field(relay->pid, "VmRSS");
      state.counters["rss_MB"] = static_cast<double>(rss) / 1024;
      state.counters["KB_per_link"] = static_cast<double>(rss - base) / static_cast<double>(links);
      state.counters["threads"] = static_cast<double>(status_field(relay->pid, "Threads"));
    }
  }
}
BENCHMARK(BM_RelayIdleLinks)->Arg(1000)->Arg(10'000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Two endpoints that reach each other only through `url`.
struct Pair {
  Pair(const std::shared_ptr<Runtime>& rt, const RelayUrl& url) : url(url) {
    a = make(rt);
    b = make(rt);
  }
  std::optional<Endpoint> make(const std::shared_ptr<Runtime>& rt) {
    EndpointConfig cfg;
    cfg.secret = SecretKey::generate();
    cfg.home_relay = url;
    cfg.insecure_relay = true;
    auto e = Endpoint::bind(rt, cfg);
    if (!e || !e->wait_online(10s)) return std::nullopt;
    e->test_block_udp(true);
    return *e;
  }
  // MB/s of one stream of kTransfer bytes from a to b; nothing on failure.
  std::optional<double> transfer() {
    std::optional<Connection> server;
    std::thread acc([&] {
      auto in = b->accept();
      if (in && in->has_value()) server = **in;
    });
    auto c = a->connect(b->id(), url);
    acc.join();
    if (!c || !server) return std::nullopt;
    auto st = c->open_bi();
    if (!st) return std::nullopt;
    auto t0 = std::chrono::steady_clock::now();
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
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    c->close(0, "");
    return static_cast<double>(kTransfer) / 1e6 / secs;
  }
  RelayUrl url;
  std::optional<Endpoint> a, b;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_RelayLoadedTransfer(benchmark::State& state) {
  raise_nofile();
  for (auto _ : state) {
    auto idle_relay = RelayProcess::start();
    auto loaded_relay = RelayProcess::start();
    if (!idle_relay || !loaded_relay) return state.SkipWithError("relay did not start");
    IdleLinks load;
    if (auto o = load.open(loaded_relay->url, kLoadedLinks); !o) return state.SkipWithError(o.error().c_str());
    auto rt = Runtime::create("quarn-bench-rt", 2);
    if (!rt) return state.SkipWithError(rt.error().c_str());
    Pair idle(*rt, idle_relay->url);
    Pair loaded(*rt, loaded_relay->url);
    if (!idle.a || !idle.b || !loaded.a || !loaded.b) return state.SkipWithError("endpoints did not come online");
    std::vector<double> on_idle, on_loaded;
    for (int i = 0; i < kTransferRounds; ++i) {
      auto x = idle.transfer();
      auto y = loaded.transfer();
      if (!x || !y) return state.SkipWithError("relayed transfer failed");
      on_idle.push_back(*x);
      on_loaded.push_back(*y);
    }
    double mi = median(on_idle);
    double ml = median(on_loaded);
    state.counters["idle_MBps"] = mi;
    state.counters["loaded_MBps"] = ml;
    state.counters["loaded_vs_idle"] = ml / mi;
    state.counters["loaded_rss_MB"] = static_cast<double>(status_field(loaded_relay->pid, "VmRSS")) / 1024;
    for (auto* p : {&idle, &loaded}) {
      p->a->close();
      p->b->close();
    }
  }
}
BENCHMARK(BM_RelayLoadedTransfer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
