// One quarnd at the scale of a heavy user, each figure against the same figure at count 1
// in the same run:
// - BM_ManySessions: 1,000 and 3,000 live sessions (`sleep`, small rings): keystroke echo
//   of one session (p50, p99), a new client's connect and handshake, List (time and reply
//   size), Spawn and Kill, and the daemon's threads, descriptors and resident memory per
//   session. QUARN_BENCH_SESSIONS=1000,3000 sets the counts.
// - BM_ManyClients: 200 clients attached read-only to the session being typed into: the
//   writer's echo, and the time until every client has the key.
//   build/release/bench/sessions_scale_bench --benchmark_counters_tabular=true
// The daemon needs about four descriptors per session: run it under a hard descriptor limit
// above 4 x the largest count.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_daemon.h"
#include "proto/session_messages.h"
#include "proto/uuid.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kEchoKeys = 300;
constexpr auto kKeyGap = 2ms;
constexpr int kTimed = 20;  // connects, Lists, Spawn/Kill pairs per count
constexpr const char* kEchoProgram = "stty raw -echo; echo ready; exec cat";

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

long fd_count(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

std::vector<int> counts_from_env() {
  const char* v = std::getenv("QUARN_BENCH_SESSIONS");
  std::stringstream in(v && *v ? v : "1000,3000");
  std::vector<int> out;
  for (std::string part; std::getline(in, part, ',');) out.push_back(std::stoi(part));
  return out;
}

// A private daemon per benchmark, killed with it.
struct World {
  std::filesystem::path dir = bench::new_scratch_dir();
  bench::Daemon daemon{dir, {"HOME=" + dir.string(), "PATH=/usr/local/bin:/usr/bin:/bin"}};
};

// A handshaked control connection reading through a buffer.
class Conn : public bench::FrameConn {
 public:
  using FrameConn::FrameConn;
  // The first frame of one of the tags; others are skipped.
  std::optional<Frame> until(std::initializer_list<Tag> tags) {
    while (auto f = recv()) {
      if (std::find(tags.begin(), tags.end(), f->tag) != tags.end()) return f;
    }
    return std::nullopt;
  }
  bool spawn(const std::string& uuid, const std::string& exec) {
    send(Tag::Spawn, fmt::format(R"({{"id":1,"op":"spawn","uuid":"{}","kind":"term","cols":80,"rows":24,)"
                                 R"("shell":"/bin/sh","ringBytes":4096,"execCmd":"{}"}})",
                                 uuid, exec));
    auto f = until({Tag::Spawned, Tag::Error});
    return f && f->tag == Tag::Spawned;
  }
};

// The session typed into: `stty raw -echo; cat`, one key at a time.
class Echo {
 public:
  explicit Echo(const std::filesystem::path& socket) : c_(socket) {}
  bool start() {
    if (!c_.ok() || !c_.spawn(uuid::to_string(id_), kEchoProgram)) return false;
    std::string seen;
    while (seen.find("ready") == std::string::npos) {
      auto f = c_.recv();
      if (!f) return false;
      if (f->tag == Tag::PtyOutput) seen.append(f->payload.begin() + 16, f->payload.end());
    }
    return true;
  }
  const uuid::Uuid& id() const { return id_; }
  // Keys kKeyGap apart; each key's round trip in microseconds. `after`, when given, runs
  // after each echo with the key and the time it was sent (a wait for other clients).
  std::optional<std::vector<double>> round(const std::function<void(char, Clock::time_point)>& after = {}) {
    std::vector<double> us;
    for (int i = 0; i < kEchoKeys; ++i) {
      const auto byte = static_cast<std::uint8_t>('a' + i % 26);
      const auto t0 = Clock::now();
      if (!c_.send(Tag::Input, session_messages::terminal_body(id_, std::span(&byte, 1)))) return std::nullopt;
      for (;;) {
        auto f = c_.recv();
        if (!f) return std::nullopt;
        if (f->tag == Tag::PtyOutput && std::find(f->payload.begin() + 16, f->payload.end(), byte) != f->payload.end()) break;
      }
      us.push_back(micros(Clock::now() - t0));
      if (after) after(static_cast<char>(byte), t0);
      std::this_thread::sleep_for(kKeyGap);
    }
    return us;
  }

 private:
  Conn c_;
  uuid::Uuid id_ = uuid::new_v4();
};

struct Figures {
  double echo_p50 = 0, echo_p99 = 0, connect_us = 0, list_us = 0, spawn_us = 0, kill_us = 0;
  double list_bytes = 0;
  long threads = 0, fds = 0, rss_kb = 0;
};

std::optional<Figures> measure(bench::Daemon& d, Conn& ctl, Echo& echo) {
  Figures f;
  auto echoes = echo.round();
  if (!echoes) return std::nullopt;
  f.echo_p50 = percentile(*echoes, 0.5);
  f.echo_p99 = percentile(*echoes, 0.99);
  std::vector<double> connect, list, spawn, kill;
  for (int i = 0; i < kTimed; ++i) {
    auto t0 = Clock::now();
    {
      Conn c(d.socket());
      if (!c.ok()) return std::nullopt;
      connect.push_back(micros(Clock::now() - t0));
    }
    t0 = Clock::now();
    ctl.send(Tag::List, std::string(R"({"id":3,"op":"list"})"));
    auto reply = ctl.until({Tag::ListReply});
    if (!reply) return std::nullopt;
    list.push_back(micros(Clock::now() - t0));
    f.list_bytes = static_cast<double>(reply->payload.size());
    const std::string u = uuid::to_string(uuid::new_v4());
    t0 = Clock::now();
    if (!ctl.spawn(u, "sleep 100000")) return std::nullopt;
    spawn.push_back(micros(Clock::now() - t0));
    t0 = Clock::now();
    ctl.send(Tag::Kill, fmt::format(R"({{"id":8,"op":"kill","uuid":"{}"}})", u));
    if (!ctl.until({Tag::Ack})) return std::nullopt;
    kill.push_back(micros(Clock::now() - t0));
  }
  f.connect_us = percentile(connect, 0.5);
  f.list_us = percentile(list, 0.5);
  f.spawn_us = percentile(spawn, 0.5);
  f.kill_us = percentile(kill, 0.5);
  f.threads = d.threads();
  f.fds = fd_count(d.pid());
  f.rss_kb = d.rss_kb();
  return f;
}

void BM_ManySessions(benchmark::State& state) {
  World w;
  Conn ctl(w.daemon.socket());
  Echo echo(w.daemon.socket());
  if (!ctl.ok() || !echo.start()) return state.SkipWithError("cannot start the echo session");
  for (auto _ : state) {
    auto one = measure(w.daemon, ctl, echo);
    if (!one) return state.SkipWithError("a request at count 1 went unanswered");
    state.counters["1_echo_p50_us"] = one->echo_p50;
    state.counters["1_echo_p99_us"] = one->echo_p99;
    state.counters["1_list_us"] = one->list_us;
    state.counters["1_threads"] = static_cast<double>(one->threads);
    int live = 1;
    for (const int n : counts_from_env()) {
      while (live < n) {
        if (!ctl.spawn(uuid::to_string(uuid::new_v4()), "sleep 100000")) {
          return state.SkipWithError(fmt::format("spawn {} failed", live + 1).c_str());
        }
        ++live;
      }
      auto at = measure(w.daemon, ctl, echo);
      if (!at) return state.SkipWithError("a request went unanswered");
      const std::string p = std::to_string(n) + "_";
      state.counters[p + "echo_p50/1"] = at->echo_p50 / one->echo_p50;
      state.counters[p + "echo_p99/1"] = at->echo_p99 / one->echo_p99;
      state.counters[p + "connect/1"] = at->connect_us / one->connect_us;
      state.counters[p + "list_us"] = at->list_us;
      state.counters[p + "list_us_per_session"] = at->list_us / n;
      state.counters[p + "list_kb"] = at->list_bytes / 1024;
      state.counters[p + "spawn/1"] = at->spawn_us / one->spawn_us;
      state.counters[p + "kill/1"] = at->kill_us / one->kill_us;
      state.counters[p + "threads"] = static_cast<double>(at->threads);
      state.counters[p + "fds_per_session"] = static_cast<double>(at->fds - one->fds) / (n - 1);
      state.counters[p + "rss_kb_per_session"] = static_cast<double>(at->rss_kb - one->rss_kb) / (n - 1);
    }
  }
}
BENCHMARK(BM_ManySessions)->Iterations(1)->Unit(benchmark::kMillisecond);

// Clients attached read-only to the echo session, each read by a thread of its own that
// notes when it saw the last key.
class Watchers {
 public:
  Watchers(const std::filesystem::path& socket, const uuid::Uuid& id, int n) {
    for (int i = 0; i < n; ++i) {
      auto c = std::make_unique<Conn>(socket);
      c->send(Tag::Attach, fmt::format(R"({{"id":2,"op":"attach","uuid":"{}","sinceOffset":-1,"cols":80,"rows":24,)"
                                       R"("readOnly":true}})",
                                       uuid::to_string(id)));
      if (!c->until({Tag::Attached})) return;
      conns_.push_back(std::move(c));
    }
    seen_ = std::vector<std::atomic<char>>(conns_.size());
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      readers_.emplace_back([this, i] {
        while (auto f = conns_[i]->recv()) {
          if (f->tag == Tag::PtyOutput && f->payload.size() > 16) seen_[i].store(static_cast<char>(f->payload.back()));
        }
      });
    }
  }
  ~Watchers() {
    for (auto& c : conns_) ::shutdown(c->fd(), SHUT_RDWR);
    for (auto& t : readers_) t.join();
  }
  std::size_t size() const { return conns_.size(); }
  // Microseconds from t0 until every client has seen `key`; negative past the deadline.
  double all_saw(char key, Clock::time_point t0) {
    const auto deadline = Clock::now() + 5s;
    for (std::size_t i = 0; i < seen_.size(); ++i) {
      while (seen_[i].load() != key) {
        if (Clock::now() > deadline) return -1;
        std::this_thread::yield();
      }
    }
    return micros(Clock::now() - t0);
  }

 private:
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<std::atomic<char>> seen_;
  std::vector<std::thread> readers_;
};

void BM_ManyClients(benchmark::State& state) {
  constexpr int kClients = 200;
  World w;
  Echo echo(w.daemon.socket());
  if (!echo.start()) return state.SkipWithError("cannot start the echo session");
  for (auto _ : state) {
    const long threads0 = w.daemon.threads();
    auto alone = echo.round();
    if (!alone) return state.SkipWithError("echo");
    std::vector<double> everyone;
    long threads_n = 0;
    std::optional<std::vector<double>> shared;
    {
      Watchers watchers(w.daemon.socket(), echo.id(), kClients);
      if (watchers.size() != kClients) return state.SkipWithError("a client could not attach");
      threads_n = w.daemon.threads();
      shared = echo.round([&](char key, Clock::time_point t0) { everyone.push_back(watchers.all_saw(key, t0)); });
    }
    if (!shared || std::any_of(everyone.begin(), everyone.end(), [](double us) { return us < 0; })) {
      return state.SkipWithError("a key never reached every client");
    }
    const long threads_after = w.daemon.threads();
    state.counters["alone_p50_us"] = percentile(*alone, 0.5);
    state.counters["alone_p99_us"] = percentile(*alone, 0.99);
    state.counters["200_writer_p50/1"] = percentile(*shared, 0.5) / percentile(*alone, 0.5);
    state.counters["200_writer_p99/1"] = percentile(*shared, 0.99) / percentile(*alone, 0.99);
    state.counters["200_all_p50_us"] = percentile(everyone, 0.5);
    state.counters["200_all_p99_us"] = percentile(everyone, 0.99);
    state.counters["200_all_p50/1"] = percentile(everyone, 0.5) / percentile(*alone, 0.5);
    state.counters["threads_0"] = static_cast<double>(threads0);
    state.counters["threads_200"] = static_cast<double>(threads_n);
    state.counters["threads_after"] = static_cast<double>(threads_after);
  }
}
BENCHMARK(BM_ManyClients)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
