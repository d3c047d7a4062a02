// quarn-relay holding many idle registered links: its resident memory and thread count
// (read from /proc), per link.
//   build/release/bench/relay_scale_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "p2p/relay_client.h"
#include "p2p/relay_wire.h"

namespace {

using namespace std::chrono_literals;

// A field of /proc/PID/status ("VmRSS", "Threads"), as a number.
long status_field(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

void BM_RelayIdleLinks(benchmark::State& state) {
  const auto links = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      execl(QUARN_RELAY_BIN, "quarn-relay", "--listen", "127.0.0.1", "--port", "0", "--self-signed", "-q", nullptr);
      _exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    auto url = RelayUrl::parse(line);
    if (!url) return state.SkipWithError("relay did not start");
    long base = status_field(pid, "VmRSS");
    std::vector<std::unique_ptr<TlsLink>> held;
    for (std::size_t i = 0; i < links; ++i) {
      auto l = relay_client::dial_and_register(*url, true, SecretKey::generate(), 10s);
      if (!l) {
        state.SkipWithError(("link " + std::to_string(i) + ": " + l.error()).c_str());
        break;
      }
      held.push_back(std::move(*l));
      if (i % 100 == 99) {
        // Idle, not dead: the links ping now and then as endpoints do, so the relay keeps them.
        std::array<uint8_t, 8> data{};
        auto ping = relay_wire::frame(relay_wire::FrameType::Ping, {data});
        for (auto& h : held) (void)h->write_all(ping);
      }
    }
    std::this_thread::sleep_for(500ms);  // the last links' threads settle
    long rss = status_field(pid, "VmRSS");
    state.counters["rss_MB"] = static_cast<double>(rss) / 1024;
    state.counters["KB_per_link"] = static_cast<double>(rss - base) / static_cast<double>(links);
    state.counters["threads"] = static_cast<double>(status_field(pid, "Threads"));
    held.clear();
    ::kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
}
BENCHMARK(BM_RelayIdleLinks)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
