// A hub daemon at the scale of a heavy user's peers: an allowlist of 1,000 keys and N real
// leaf daemons (QUARN_BENCH_PEERS, default 30) linked to it through one loopback relay,
// each leaf dialing the hub (ConnectNode), so every handshake meets the hub's allowlist.
// Each figure is taken with one link, then again with all N, in the same run:
// - the time a new leaf takes from ConnectNode until the hub is online for it;
// - PeersStatus round trips on the hub (what `quarnd peers` asks);
// - keystroke echo of a session on the hub typed through one leaf's link, while the other
//   links are idle, and while each of them carries a session's output from the hub;
// - the hub's threads, descriptors and resident memory.
//   build/release/bench/peers_scale_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <atomic>

#include "overlay_fixture.h"
#include "proto/uuid.h"

namespace {

using namespace overlay_bench;
using nodes::Json;
namespace tags = nodes::tags;

constexpr std::size_t kAllowlistKeys = 1000;
constexpr int kEchoKeys = 200;
constexpr auto kKeyGap = 2ms;
constexpr const char* kEchoProgram = "stty raw -echo; echo ready; exec cat";
// The busy links' output: steady, 80 KB/s each (perl-base is on every Debian system), or
// with QUARN_BENCH_FLOOD=1 as fast as each link takes it, where on a small machine the
// programs themselves take the processors from everything else.
constexpr const char* kSteadyProgram =
    "exec perl -e '$| = 1; $l = \"0\" x 79 . \"\\n\"; while (1) { print $l x 100; select(undef, undef, undef, 0.1) }'";
constexpr const char* kFloodProgram = "exec od -v /dev/zero";

const char* busy_program() {
  const char* v = std::getenv("QUARN_BENCH_FLOOD");
  return v && std::string_view(v) == "1" ? kFloodProgram : kSteadyProgram;
}

long status_field(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

long fd_count(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

struct Star {
  support::RelayProcess relay{QUARN_RELAY_BIN};
  nodes::Node hub{"hub"};
  std::vector<std::unique_ptr<nodes::Node>> leaves;

  explicit Star(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) leaves.push_back(std::make_unique<nodes::Node>(fmt::format("leaf{}", i)));
    std::vector<EndpointId> allow;
    for (std::size_t i = 0; i < kAllowlistKeys - n; ++i) allow.push_back(SecretKey::generate().public_key());
    for (const auto& l : leaves) allow.push_back(l->dial_key());
    hub.start(relay.url(), allow);
    for (auto& l : leaves) l->start(relay.url(), {hub.dial_key()});
  }

  // ConnectNode on the leaf until the hub is online for it; microseconds, negative on failure.
  double link(nodes::Node& leaf) {
    nodes::FrameClient c(leaf.socket());
    c.hello();
    const auto t0 = Clock::now();
    c.send_json(tags::ConnectNode, Json{{"id", 2}, {"nodeId", hub.id()}, {"relayUrl", relay.url()}, {"insecureRelay", true}});
    const bool online = c.wait_for([&](const nodes::RawFrame& f) { return nodes::is_state(f, hub, "online"); }, 30s).has_value();
    return online ? micros(Clock::now() - t0) : -1;
  }
};

Spread peers_status_round_trips(nodes::FrameClient& c, std::size_t n, std::size_t& rows) {
  std::vector<double> us;
  for (std::uint32_t id = 100; id < 100 + n; ++id) {
    const auto t0 = Clock::now();
    c.send_json(tags::PeersStatus, Json{{"id", id}, {"op", "peersStatus"}});
    auto f = c.wait_tag(tags::PeersStatusReply, id, 10s);
    if (!f) return {};
    us.push_back(micros(Clock::now() - t0));
    rows = f->doc()["peers"].size();
  }
  return Spread::of(std::move(us));
}

// A session on the hub, spawned and typed through a leaf's link.
class RemoteEcho {
 public:
  RemoteEcho(nodes::Node& leaf, const nodes::Node& hub) : c_(leaf.socket()), id_(uuid::to_string(uuid::new_v4())) {
    c_.hello();
    Json body = Json::parse(nodes::spawn_body(1, id_, hub.id()));
    body["execCmd"] = kEchoProgram;
    c_.send_json(tags::Spawn, body);
    ok_ = c_.wait_tag(tags::Spawned, 1u, 20s).has_value();
  }
  bool start() { return ok_ && nodes::output_has(c_, id_, "ready", 20s); }
  // One key's round trip in microseconds; negative when its echo never came.
  double key(char k) {
    c_.seen.clear();
    const auto t0 = Clock::now();
    c_.send(tags::Input, nodes::input_body(id_, std::string(1, k)));
    const auto f = c_.wait_for([&](const nodes::RawFrame& fr) {
      return fr.tag == tags::PtyOutput && fr.body.size() > 16 && fr.body.find(k, 16) != std::string::npos;
    }, 10s);
    return f ? micros(Clock::now() - t0) : -1;
  }

 private:
  nodes::FrameClient c_;
  std::string id_;
  bool ok_ = false;
};

Spread echo_round(RemoteEcho& e, bool& failed) {
  std::vector<double> us;
  for (int i = 0; i < kEchoKeys; ++i) {
    const double t = e.key(static_cast<char>('a' + i % 26));
    if (t < 0) {
      failed = true;
      break;
    }
    us.push_back(t);
    std::this_thread::sleep_for(kKeyGap);
  }
  return Spread::of(std::move(us));
}

// A session on the hub streaming output to a leaf as fast as the link carries it; a
// thread reads it away raw.
class BusyLink {
 public:
  BusyLink(nodes::Node& leaf, const nodes::Node& hub) : c_(leaf.socket()), id_(uuid::to_string(uuid::new_v4())) {
    c_.hello();
    Json body = Json::parse(nodes::spawn_body(1, id_, hub.id()));
    body["execCmd"] = busy_program();
    c_.send_json(tags::Spawn, body);
    ok_ = c_.wait_tag(tags::Spawned, 1u, 20s).has_value();
    reader_ = std::thread([this] {
      std::vector<char> buf(1 << 16);
      while (!stop_.load()) {
        pollfd p{c_.fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        ssize_t n = ::read(c_.fd(), buf.data(), buf.size());
        if (n <= 0) return;
        bytes_ += static_cast<std::uint64_t>(n);
      }
    });
  }
  ~BusyLink() {
    stop_.store(true);
    reader_.join();
  }
  bool ok() const { return ok_; }
  std::uint64_t bytes() const { return bytes_.load(); }

 private:
  nodes::FrameClient c_;
  std::string id_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> bytes_{0};
  std::thread reader_;
};

void BM_PeersScale(benchmark::State& state) {
  const std::size_t n = env_count("QUARN_BENCH_PEERS", 30);
  Star star(n + 1);
  if (star.relay.url().empty()) return state.SkipWithError("no relay");
  const pid_t hub = star.hub.pid();
  nodes::FrameClient on_hub(star.hub.socket());
  on_hub.hello();
  for (auto _ : state) {
    const long threads0 = status_field(hub, "Threads:"), rss0 = status_field(hub, "VmRSS:");
    const long fds0 = fd_count(hub);
    const double link1 = star.link(*star.leaves[0]);
    if (link1 < 0) return state.SkipWithError("the first leaf never came online");
    std::size_t rows1 = 0, rows_n = 0;
    (void)peers_status_round_trips(on_hub, 10, rows1);
    const auto status1 = peers_status_round_trips(on_hub, 200, rows1);
    RemoteEcho echo(*star.leaves[0], star.hub);
    if (!echo.start()) return state.SkipWithError("the echo session never started");
    bool failed = false;
    const auto echo1 = echo_round(echo, failed);
    // Every other leaf but the last, then the last one timed.
    for (std::size_t i = 1; i < n; ++i) {
      if (star.link(*star.leaves[i]) < 0) return state.SkipWithError(fmt::format("leaf {} never came online", i).c_str());
    }
    const double link_n = star.link(*star.leaves[n]);
    if (link_n < 0) return state.SkipWithError("the last leaf never came online");
    const auto status_n = peers_status_round_trips(on_hub, 200, rows_n);
    const auto echo_idle = echo_round(echo, failed);
    const long threads_n = status_field(hub, "Threads:"), rss_n = status_field(hub, "VmRSS:");
    const long fds_n = fd_count(hub);
    std::vector<std::unique_ptr<BusyLink>> busy;
    for (std::size_t i = 1; i <= n; ++i) busy.push_back(std::make_unique<BusyLink>(*star.leaves[i], star.hub));
    std::this_thread::sleep_for(1s);
    std::uint64_t before = 0;
    for (const auto& b : busy) before += b->bytes();
    const auto t0 = Clock::now();
    const auto echo_busy = echo_round(echo, failed);
    std::uint64_t after = 0;
    for (const auto& b : busy) after += b->bytes();
    const double busy_mbps = mb_per_s(after - before, Clock::now() - t0);
    busy.clear();
    if (failed) return state.SkipWithError("a key's echo never came");
    state.counters["peers"] = static_cast<double>(n + 1);
    state.counters["link_1_ms"] = link1 / 1000;
    state.counters["link_n_ms"] = link_n / 1000;
    state.counters["link_n/1"] = link_n / link1;
    state.counters["status_1_us"] = status1.median_us;
    state.counters["status_n_us"] = status_n.median_us;
    state.counters["status_n/1"] = status_n.median_us / status1.median_us;
    state.counters["status_rows"] = static_cast<double>(rows_n);
    state.counters["echo_1_p50_us"] = echo1.median_us;
    state.counters["echo_1_p99_us"] = echo1.p99_us;
    state.counters["echo_idle_p50_us"] = echo_idle.median_us;
    state.counters["echo_idle_p99_us"] = echo_idle.p99_us;
    state.counters["echo_busy_p50_us"] = echo_busy.median_us;
    state.counters["echo_busy_p99_us"] = echo_busy.p99_us;
    state.counters["echo_idle/1"] = echo_idle.median_us / echo1.median_us;
    state.counters["echo_busy/1"] = echo_busy.median_us / echo1.median_us;
    state.counters["busy_MB/s"] = busy_mbps;
    state.counters["hub_threads_0"] = static_cast<double>(threads0);
    state.counters["hub_threads_n"] = static_cast<double>(threads_n);
    state.counters["hub_fds_0"] = static_cast<double>(fds0);
    state.counters["hub_fds_n"] = static_cast<double>(fds_n);
    state.counters["hub_rss_0_kb"] = static_cast<double>(rss0);
    state.counters["hub_rss_n_kb"] = static_cast<double>(rss_n);
  }
  state.SetLabel(load_average());
}
BENCHMARK(BM_PeersScale)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
