// Starting terminal sessions in a large, busy daemon: Spawn latency with few and with
// about 3,000 daemon threads, beside a child started on a terminal by this small process,
// and List latency while 500 clients loop Hello, List, Spawn, Kill.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_daemon.h"
#include "proto/frame.h"
#include "proto/stream.h"
#include "proto/uuid.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bench::Daemon& daemon() {
  static const bool ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)ignored;
  static bench::Daemon d = [] {
    auto dir = bench::new_scratch_dir();
    return bench::Daemon(dir, {"HOME=" + dir.string(), "PATH=/usr/local/bin:/usr/bin:/bin"});
  }();
  return d;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::size_t k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A handshaked connection; frames other than the awaited reply are skipped.
class Conn {
 public:
  Conn() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)), s_(fd_) {
    ok_ = bench::connect_and_greet(fd_, daemon().socket());
  }
  ~Conn() { ::close(fd_); }
  bool ok() const { return ok_; }
  bool request(Tag tag, const std::string& body, Tag reply) {
    std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    if (!frame::write_frame(s_, tag, b)) return false;
    while (auto f = frame::read_frame(s_)) {
      if (f->tag == reply) return true;
      if (f->tag == Tag::Error) return false;
    }
    return false;
  }
  bool list() { return request(Tag::List, R"({"id":1,"op":"list"})", Tag::ListReply); }
  bool spawn(const std::string& id) {
    return request(Tag::Spawn,
                   fmt::format(R"({{"id":2,"op":"spawn","uuid":"{}","kind":"term","cols":80,"rows":24,"shell":"/bin/sh"}})", id),
                   Tag::Spawned);
  }
  bool kill(const std::string& id) {
    return request(Tag::Kill, fmt::format(R"({{"id":3,"op":"kill","uuid":"{}"}})", id), Tag::Ack);
  }

 private:
  int fd_;
  stream::FdStream s_;
  bool ok_ = false;
};

// The reference: this small process starts /bin/sh on a new terminal as the daemon
// does (new session, controlling terminal) and waits until it has executed.
double direct_spawn_ms() {
  auto t0 = Clock::now();
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ::grantpt(master);
  ::unlockpt(master);
  int slave = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
    const char* argv[] = {"/bin/sh", "-c", "exit 0", nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(report[1]);
  char c;
  while (::read(report[0], &c, 1) < 0 && errno == EINTR) {
  }
  double took = ms_since(t0);
  ::close(report[0]);
  ::close(slave);
  ::close(master);
  ::waitpid(pid, nullptr, 0);
  return took;
}

// Spawn latency (request to Spawned) with `idle_conns` idle connections held open, each
// of which costs the daemon three threads.
void BM_SpawnLatency(benchmark::State& state) {
  constexpr int kSpawns = 40;
  const int idle_conns = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < idle_conns; ++i) {
    idle.push_back(std::make_unique<Conn>());
    if (!idle.back()->ok()) return state.SkipWithError("cannot open the idle connections");
  }
  Conn c;
  if (!c.ok()) return state.SkipWithError("cannot reach the daemon");
  std::vector<double> quarnd_ms, direct_ms;
  for (auto _ : state) {
    for (int i = 0; i < kSpawns; ++i) {
      const std::string id = uuid::to_string(uuid::new_v4());
      auto t0 = Clock::now();
      if (!c.spawn(id)) return state.SkipWithError("spawn");
      quarnd_ms.push_back(ms_since(t0));
      c.kill(id);
      direct_ms.push_back(direct_spawn_ms());
    }
  }
  const double q = percentile(quarnd_ms, 0.5), d = percentile(direct_ms, 0.5);
  state.counters["daemon_threads"] = static_cast<double>(daemon().threads());
  state.counters["spawn_p50_ms"] = q;
  state.counters["direct_p50_ms"] = d;
  state.counters["ratio_p50"] = d > 0 ? q / d : 0;
  idle.clear();
  std::this_thread::sleep_for(300ms);  // the idle connections' threads end
}
BENCHMARK(BM_SpawnLatency)->Arg(0)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

// List latency from one probing client while `clients` clients loop Hello, List, Spawn,
// Kill for a few seconds; beside it the same probe on a quiet daemon.
void BM_ListUnderSpawnLoad(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  constexpr auto kLoad = 4s;
  std::vector<double> quiet_ms, busy_ms;
  for (auto _ : state) {
    {
      Conn probe;
      if (!probe.ok()) return state.SkipWithError("cannot reach the daemon");
      for (int i = 0; i < 100; ++i) {
        auto t0 = Clock::now();
        probe.list();
        quiet_ms.push_back(ms_since(t0));
      }
    }
    std::atomic<bool> stop{false};
    std::atomic<long> loops{0};
    std::vector<std::thread> load;
    for (int i = 0; i < clients; ++i) {
      load.emplace_back([&] {
        while (!stop.load()) {
          Conn c;
          if (!c.ok()) {
            std::this_thread::sleep_for(10ms);
            continue;
          }
          const std::string id = uuid::to_string(uuid::new_v4());
          if (!c.list() || !c.spawn(id)) continue;
          c.kill(id);
          loops.fetch_add(1);
        }
      });
    }
    std::this_thread::sleep_for(500ms);  // the load is under way
    long failed = 0;
    for (auto until = Clock::now() + kLoad; Clock::now() < until;) {
      // A fresh connection per probe, as a command-line `terms` would make.
      auto t0 = Clock::now();
      Conn probe;
      if (!probe.ok() || !probe.list()) {
        ++failed;
        continue;
      }
      busy_ms.push_back(ms_since(t0));
      std::this_thread::sleep_for(20ms);
    }
    state.counters["failed_probes"] = static_cast<double>(failed);
    stop = true;
    for (auto& t : load) t.join();
    state.counters["client_loops"] = static_cast<double>(loops.load());
  }
  const double busy = percentile(busy_ms, 0.99), quiet = percentile(quiet_ms, 0.99);
  state.counters["list_p99_ms"] = busy;
  state.counters["list_p50_ms"] = percentile(busy_ms, 0.5);
  state.counters["quiet_list_p99_ms"] = quiet;
  state.counters["probes"] = static_cast<double>(busy_ms.size());
  // Sessions still dying hold nothing up for the next benchmark.
  std::this_thread::sleep_for(1500ms);
}
BENCHMARK(BM_ListUnderSpawnLoad)->Arg(500)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
