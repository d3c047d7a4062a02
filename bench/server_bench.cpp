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

#include "proto/frame.h"
#include "proto/handshake.h"
#include "proto/stream.h"

namespace {

using namespace std::chrono_literals;

// One private daemon for the whole run, killed when the process ends.
class Daemon {
 public:
  Daemon() {
    char tmpl[] = "/tmp/quarnd-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::string root = (dir_ / "root").string();
    std::string home = "HOME=" + dir_.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      char* envp[] = {home.data(), nullptr};
      const char* argv[] = {QUARND_BIN, "--root", root.c_str(), "--no-relay", nullptr};
      ::execve(QUARND_BIN, const_cast<char* const*>(argv), envp);
      ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    struct stat st {};
    while (std::chrono::steady_clock::now() < deadline &&
           !(::lstat(socket().c_str(), &st) == 0 && (st.st_mode & 0777) == 0600)) {
      std::this_thread::sleep_for(2ms);
    }
  }
  ~Daemon() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path socket() const { return dir_ / "root" / "node" / "daemon.sock"; }
  long rss_kb() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

Daemon& daemon() {
  static Daemon d;
  return d;
}

// A handshaked connection that sends List and waits for its answer.
class Conn {
 public:
  explicit Conn(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    stream::FdStream s(fd_);
    auto hello = record::encode(handshake::hello(static_cast<std::uint32_t>(::getpid())));
    ok_ = ok_ && frame::write_frame(s, Tag::Hello, hello) && frame::read_frame(s);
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
