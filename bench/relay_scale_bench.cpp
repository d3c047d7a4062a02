// quarn-relay at scale, each relay in its own process:
// - BM_RelayIdleLinks: resident memory and thread count (from /proc) while it holds N idle
//   registered links;
// - BM_RelayLoadedTransfer: one relayed stream on a relay holding 10,000 idle links against
//   the same on an idle relay, alternated in the same run (medians; ratio = loaded / idle);
// - BM_RelayStalledReceivers: one relayed stream while four senders flood 300 registered
//   receivers that never read, against the same stream with no flood on the same relay,
//   alternated (medians; ratio = flooded / quiet), and the relay's peak resident size.
// - BM_RelayTricklingLinks: N registered links that each begin a frame of the largest
//   size and then send one more byte of it every 5 s, well within the relay's 20 s silence
//   limit: the relay's resident growth while they hold their frames, 30 s later, and
//   their ratio, with the links the relay still keeps then.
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
      // Every link here comes from 127.0.0.1.
      execl(bin.c_str(), "quarn-relay", "--listen", "127.0.0.1", "--port", "0", "--self-signed", "-q",
            "--max-links-per-source", "100000", "--max-links", "100000", nullptr);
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

void BM_RelayTricklingLinks(benchmark::State& state) {
  raise_nofile();
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto relay = RelayProcess::start();
    if (!relay) return state.SkipWithError("relay did not start");
    const long base = status_field(relay->pid, "VmRSS");
    std::vector<std::unique_ptr<TlsLink>> links(n);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<uint8_t> part(relay_wire::kHeaderLen + 60'000, 7);
    relay_wire::put_header(part.data(), relay_wire::FrameType::Send, relay_wire::kMaxPayload);
    std::vector<std::thread> dialers;
    for (std::size_t d = 0; d < kDialers; ++d) {
      dialers.emplace_back([&] {
        for (std::size_t i = next++; i < n && !failed; i = next++) {
          auto l = relay_client::dial_and_register(relay->url, true, SecretKey::generate(), 10s);
          if (!l || !(*l)->write_all(part)) {
            failed = true;
            return;
          }
          links[i] = std::move(*l);
        }
      });
    }
    for (auto& t : dialers) t.join();
    if (failed) return state.SkipWithError("a trickling link did not register");
    const uint8_t byte = 7;
    std::vector<bool> open(n, true);
    auto trickle = [&] {
      for (std::size_t i = 0; i < n; ++i) {
        if (open[i] && !links[i]->write_all({&byte, 1})) open[i] = false;
      }
    };
    trickle();
    std::this_thread::sleep_for(1s);
    const long held = status_field(relay->pid, "VmRSS") - base;
    for (int t = 0; t < 6; ++t) {
      std::this_thread::sleep_for(5s);
      trickle();
    }
    trickle();  // a write to a link the relay closed fails by the second
    const long kept = status_field(relay->pid, "VmRSS") - base;
    state.counters["held_MB"] = static_cast<double>(held) / 1024;
    state.counters["kept_MB"] = static_cast<double>(kept) / 1024;
    state.counters["kept_vs_held"] = static_cast<double>(kept) / static_cast<double>(held);
    state.counters["links_kept"] = static_cast<double>(std::count(open.begin(), open.end(), true));
  }
}
BENCHMARK(BM_RelayTricklingLinks)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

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

// Senders that flood `keys` with 60,000-byte datagrams while running.
class Flood {
 public:
  Flood(const RelayUrl& url, std::vector<EndpointId> keys) : keys_(std::move(keys)) {
    for (std::size_t t = 0; t < 4; ++t) {
      auto l = relay_client::dial_and_register(url, true, SecretKey::generate(), 10s);
      if (l) links_.push_back(std::move(*l));
    }
  }
  bool ready() const { return links_.size() == 4; }
  void start() {
    stop_ = false;
    for (std::size_t t = 0; t < links_.size(); ++t) {
      threads_.emplace_back([this, t] {
        std::vector<uint8_t> datagram(60'000, 1);
        for (std::size_t i = t; !stop_; i += links_.size()) {
          auto f = relay_wire::frame(relay_wire::FrameType::Send, {keys_[i % keys_.size()].bytes, datagram});
          if (!links_[t]->write_all(f)) return;
          sent_ += datagram.size();
        }
      });
    }
  }
  void stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  std::size_t sent() const { return sent_; }

 private:
  std::vector<EndpointId> keys_;
  std::vector<std::unique_ptr<TlsLink>> links_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
};

void BM_RelayStalledReceivers(benchmark::State& state) {
  raise_nofile();
  constexpr std::size_t kReceivers = 300;
  for (auto _ : state) {
    auto relay = RelayProcess::start();
    if (!relay) return state.SkipWithError("relay did not start");
    std::vector<std::unique_ptr<TlsLink>> stalled;
    std::vector<EndpointId> keys;
    for (std::size_t i = 0; i < kReceivers; ++i) {
      auto key = SecretKey::generate();
      auto l = relay_client::dial_and_register(relay->url, true, key, 10s);
      if (!l) return state.SkipWithError(l.error().c_str());
      stalled.push_back(std::move(*l));
      keys.push_back(key.public_key());
    }
    Flood flood(relay->url, keys);
    if (!flood.ready()) return state.SkipWithError("flooders did not register");
    auto rt = Runtime::create("quarn-bench-rt", 2);
    if (!rt) return state.SkipWithError(rt.error().c_str());
    Pair pair(*rt, relay->url);
    if (!pair.a || !pair.b) return state.SkipWithError("endpoints did not come online");
    // The receivers fill first: every flooded round then runs at the relay's bound.
    flood.start();
    while (flood.sent() < 600u * 1024 * 1024) std::this_thread::sleep_for(10ms);
    flood.stop();
    std::vector<double> quiet, flooded;
    for (int i = 0; i < kTransferRounds; ++i) {
      auto x = pair.transfer();
      flood.start();
      auto y = pair.transfer();
      flood.stop();
      if (!x || !y) return state.SkipWithError("relayed transfer failed");
      quiet.push_back(*x);
      flooded.push_back(*y);
    }
    double mq = median(quiet);
    double mf = median(flooded);
    state.counters["quiet_MBps"] = mq;
    state.counters["flooded_MBps"] = mf;
    state.counters["flooded_vs_quiet"] = mf / mq;
    state.counters["flood_GB"] = static_cast<double>(flood.sent()) / 1e9;
    state.counters["peak_rss_MB"] = static_cast<double>(status_field(relay->pid, "VmHWM")) / 1024;
    pair.a->close();
    pair.b->close();
  }
}
BENCHMARK(BM_RelayStalledReceivers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
