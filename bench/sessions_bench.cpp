// Terminal sessions of a running quarnd beside the physical limit of a pseudo-terminal
// read directly and beside tmux: output throughput of `cat` of a 200 MiB file, keystroke
// echo latency as a typing user sees it, and the memory of 100 idle shells beside tmux's.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <csignal>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_daemon.h"
#include "proto/frame.h"
#include "proto/handshake.h"
#include "proto/record.h"
#include "proto/session_messages.h"
#include "proto/stream.h"
#include "proto/uuid.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = 200u << 20;

std::filesystem::path scratch_dir() {
  static std::filesystem::path dir = bench::new_scratch_dir();
  return dir;
}

// 200 MiB of 79-character lines.
const std::filesystem::path& big_file() {
  static std::filesystem::path path = [] {
    auto p = scratch_dir() / "big.txt";
    std::ofstream out(p, std::ios::binary);
    std::string line;
    for (int i = 0; i < 79; ++i) line.push_back(static_cast<char>('!' + i % 90));
    line.push_back('\n');
    for (std::size_t n = 0; n < kFileBytes; n += line.size()) out << line;
    return p;
  }();
  return path;
}

// One private daemon for the whole run, killed when the process ends.
bench::Daemon& daemon() {
  // A daemon that goes away must fail a send, not end the benchmark.
  static const bool ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)ignored;
  static bench::Daemon d(scratch_dir(), {"HOME=" + scratch_dir().string(), "PATH=/usr/local/bin:/usr/bin:/bin"});
  return d;
}

// A handshaked control connection.
class Conn : public bench::FrameConn {
 public:
  Conn() : FrameConn(daemon().socket()) {}
  // Spawns a /bin/sh session; true once Spawned arrived. The session's output may come
  // before Spawned: what it held is appended to `early`.
  bool spawn(const std::string& uuid, const std::string& exec, std::string* early = nullptr) {
    std::string body = fmt::format(
        R"({{"id":1,"op":"spawn","uuid":"{}","kind":"term","cols":200,"rows":50,"shell":"/bin/sh"{}}})", uuid,
        exec.empty() ? "" : fmt::format(R"(,"execCmd":"{}")", exec));
    if (!send(Tag::Spawn, body)) return false;
    while (auto f = recv()) {
      if (f->tag == Tag::Spawned) return true;
      if (early && f->tag == Tag::PtyOutput) early->append(f->payload.begin() + 16, f->payload.end());
    }
    return false;
  }
};

// A child on a new pseudo-terminal, read by this process.
struct PtyChild {
  int master = -1;
  pid_t pid = -1;
};

PtyChild start_on_pty(const std::vector<std::string>& argv, std::uint16_t rows = 50, std::uint16_t cols = 200) {
  PtyChild c;
  c.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ::grantpt(c.master);
  ::unlockpt(c.master);
  struct winsize w {};
  w.ws_row = rows;
  w.ws_col = cols;
  ::ioctl(c.master, TIOCSWINSZ, &w);
  int slave = ::ioctl(c.master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  c.pid = ::fork();
  if (c.pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
    ::setenv("TERM", "xterm-256color", 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(slave);
  return c;
}

// Reads the master until every slave is closed; the bytes read.
std::size_t drain(int master) {
  std::vector<char> buf(65536);
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::read(master, buf.data(), buf.size());
    if (n > 0) total += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EINTR) continue;
    else return total;
  }
}

void finish(PtyChild& c) {
  ::close(c.master);
  ::waitpid(c.pid, nullptr, 0);
}

double mib_per_s(std::size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(d).count();
}

// ---- (1) throughput

void BM_ThroughputDirectPty(benchmark::State& state) {
  const auto& file = big_file();
  for (auto _ : state) {
    auto t0 = Clock::now();
    PtyChild c = start_on_pty({"cat", file.string()});
    std::size_t n = drain(c.master);
    auto took = Clock::now() - t0;
    finish(c);
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    state.counters["MiB/s"] = mib_per_s(kFileBytes, took);
    state.counters["terminal_bytes"] = static_cast<double>(n);
  }
}
BENCHMARK(BM_ThroughputDirectPty)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ThroughputQuarndSession(benchmark::State& state) {
  const auto& file = big_file();
  for (auto _ : state) {
    Conn c;
    if (!c.ok()) return state.SkipWithError("cannot reach the daemon");
    auto t0 = Clock::now();
    if (!c.spawn(uuid::to_string(uuid::new_v4()), "cat " + file.string())) return state.SkipWithError("spawn");
    std::size_t n = 0;
    while (auto f = c.recv()) {
      if (f->tag == Tag::PtyOutput) n += f->payload.size() - 16;
      if (f->tag == Tag::Exited) break;
    }
    auto took = Clock::now() - t0;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    state.counters["MiB/s"] = mib_per_s(kFileBytes, took);
    state.counters["terminal_bytes"] = static_cast<double>(n);
  }
}
BENCHMARK(BM_ThroughputQuarndSession)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A tmux client on a terminal of its own, attached to a new session running cat.
void BM_ThroughputTmux(benchmark::State& state) {
  const auto& file = big_file();
  const std::string sock = (scratch_dir() / "tmux.sock").string();
  for (auto _ : state) {
    auto t0 = Clock::now();
    PtyChild c = start_on_pty({"tmux", "-S", sock, "-f", "/dev/null", "new-session", "cat " + file.string()});
    drain(c.master);
    auto took = Clock::now() - t0;
    finish(c);
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    state.counters["MiB/s"] = mib_per_s(kFileBytes, took);
  }
  std::string kill = "tmux -S " + sock + " kill-server 2>/dev/null";
  if (std::system(kill.c_str()) != 0) {
    // No server left to kill: it ended with its last session.
  }
}
BENCHMARK(BM_ThroughputTmux)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- (2) keystroke echo, measured as a user feels it: a program in raw mode echoing
// each byte (`stty raw -echo; cat`), one key at a time with 2 ms between keys (so every
// hop starts from idle, as typing does), 300 keys per round, five rounds with the three
// columns interleaved. The time runs from writing the key until its echo is read:
//   direct: the key written to the program's terminal, the echo read from it;
//   quarnd: an Input frame to the session, its socket read until the PtyOutput;
//   tmux:   the key written into the terminal of a tmux client attached to the
//           program, the echo read from that terminal (tmux's server and client both
//           in the path, as for a user).
// Reported: the median over rounds of each column's p50 and p99.

constexpr int kEchoKeys = 300;
constexpr int kEchoRounds = 5;
constexpr auto kKeyGap = 2ms;
constexpr const char* kEchoProgram = "stty raw -echo; echo ready; exec cat";

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::size_t k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// Reads until "ready", then until the terminal has been quiet for a moment.
bool wait_ready(int fd) {
  std::string seen;
  char buf[4096];
  while (seen.find("ready") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) return true;
    if (::read(fd, buf, sizeof buf) <= 0) return false;
  }
}

// Writes `key` to a terminal and reads it until the key shows (tmux may wrap the echo in
// cursor movements).
bool echo_on_terminal(int fd, char key) {
  if (::write(fd, &key, 1) != 1) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    if (std::memchr(buf, key, static_cast<std::size_t>(n))) return true;
  }
}

class EchoDirect {
 public:
  bool start() {
    c_ = start_on_pty({"sh", "-c", kEchoProgram});
    return wait_ready(c_.master);
  }
  bool key(char k) { return echo_on_terminal(c_.master, k); }
  ~EchoDirect() {
    if (c_.pid > 0) {
      ::kill(c_.pid, SIGKILL);
      finish(c_);
    }
  }

 private:
  PtyChild c_;
};

class EchoTmux {
 public:
  explicit EchoTmux(std::string sock) : sock_(std::move(sock)) {}
  bool start() {
    c_ = start_on_pty({"tmux", "-S", sock_, "-f", "/dev/null", "new-session", kEchoProgram});
    return wait_ready(c_.master);
  }
  bool key(char k) { return echo_on_terminal(c_.master, k); }
  ~EchoTmux() {
    std::string kill = "tmux -S " + sock_ + " kill-server 2>/dev/null";
    if (std::system(kill.c_str()) != 0) {
      // Nothing left to kill.
    }
    if (c_.pid > 0) finish(c_);
  }

 private:
  std::string sock_;
  PtyChild c_;
};

class EchoQuarnd {
 public:
  bool start() {
    std::string seen;
    if (!c_.ok() || !c_.spawn(uuid::to_string(id_), kEchoProgram, &seen)) return false;
    while (seen.find("ready") == std::string::npos) {
      auto f = c_.recv();
      if (!f) return false;
      if (f->tag == Tag::PtyOutput) seen.append(f->payload.begin() + 16, f->payload.end());
    }
    return true;
  }
  // One Input frame; the socket read until the PtyOutput holding the key.
  bool key(char k) {
    const auto byte = static_cast<std::uint8_t>(k);
    if (!c_.send(Tag::Input, session_messages::terminal_body(id_, std::span(&byte, 1)))) return false;
    for (;;) {
      auto f = c_.recv();
      if (!f) return false;
      if (f->tag == Tag::PtyOutput && std::find(f->payload.begin() + 16, f->payload.end(), byte) != f->payload.end()) {
        return true;
      }
    }
  }
  ~EchoQuarnd() { c_.send(Tag::Kill, fmt::format(R"({{"id":9,"op":"kill","uuid":"{}"}})", uuid::to_string(id_))); }

 private:
  Conn c_;
  uuid::Uuid id_ = uuid::new_v4();
};

// One round of keys 2 ms apart (from key to key); the latency of each in microseconds.
template <class E>
bool echo_round(E& e, std::vector<double>& us) {
  us.clear();
  auto next = Clock::now();
  for (int i = 0; i < kEchoKeys; ++i) {
    std::this_thread::sleep_until(next);
    next += kKeyGap;
    const char key = static_cast<char>('a' + i % 26);
    auto t0 = Clock::now();
    if (!e.key(key)) return false;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    next = std::max(next, Clock::now());
  }
  return true;
}

void BM_KeystrokeEcho(benchmark::State& state) {
  EchoDirect direct;
  EchoQuarnd quarnd;
  EchoTmux tmux((scratch_dir() / "tmux-echo.sock").string());
  if (!direct.start() || !quarnd.start() || !tmux.start()) return state.SkipWithError("start");
  struct Column {
    std::vector<double> p50, p99, round;
  } d, q, t;
  auto record = [](Column& c) {
    c.p50.push_back(percentile(c.round, 0.50));
    c.p99.push_back(percentile(c.round, 0.99));
  };
  for (auto _ : state) {
    for (int r = 0; r < kEchoRounds; ++r) {
      if (!echo_round(direct, d.round) || !echo_round(quarnd, q.round) || !echo_round(tmux, t.round)) {
        return state.SkipWithError("echo");
      }
      record(d);
      record(q);
      record(t);
    }
  }
  const double dp = median(d.p50), qp = median(q.p50), tp = median(t.p50);
  state.counters["direct_p50_us"] = dp;
  state.counters["direct_p99_us"] = median(d.p99);
  state.counters["quarnd_p50_us"] = qp;
  state.counters["quarnd_p99_us"] = median(q.p99);
  state.counters["tmux_p50_us"] = tp;
  state.counters["tmux_p99_us"] = median(t.p99);
  state.counters["quarnd_vs_direct_p50"] = qp / dp;
  state.counters["quarnd_vs_tmux_p50"] = qp / tp;
  state.counters["quarnd_vs_tmux_p99"] = median(q.p99) / median(t.p99);
}
BENCHMARK(BM_KeystrokeEcho)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- (3) memory: what 100 idle interactive shells with a client attached cost quarnd and
// tmux, each server fresh in the same run. Resident (RSS) and proportional (PSS, shared
// pages split among their users) sizes come from /proc/PID/smaps_rollup; a breakdown by
// kind of mapping from /proc/PID/smaps, printed beside the counters.

constexpr int kMemSessions = 100;

struct Memory {
  long rss_kb = 0, pss_kb = 0;
  long files_kb = 0;   // RSS of the binary and shared libraries (code, data, relocations)
  long heap_kb = 0;    // RSS of the main heap and of the allocator's per-thread arenas
  long stacks_kb = 0;  // RSS of the main stack and of thread stacks
  long other_kb = 0;   // every other anonymous mapping (large allocations, library state)
  long threads = 0;
};

struct Mapping {
  unsigned long lo = 0, hi = 0;
  std::string perms, name;
  long rss_kb = 0;
};

long smaps_field(const std::string& line, std::string_view key) {
  if (line.rfind(key, 0) != 0) return -1;
  return std::stol(line.substr(key.size()));
}

// With QUARN_BENCH_SMAPS_DIR set, each measure also leaves a copy of the whole smaps there
// as <label>.smaps, for a closer look.
Memory memory_of(pid_t pid, std::string_view label) {
  Memory m;
  const std::string proc = "/proc/" + std::to_string(pid);
  if (const char* keep = std::getenv("QUARN_BENCH_SMAPS_DIR"); keep && *keep) {
    // Read as a stream: /proc files report a size of 0.
    std::ifstream from(proc + "/smaps");
    std::ofstream(std::filesystem::path(keep) / (std::string(label) + ".smaps")) << from.rdbuf();
  }
  {
    std::ifstream in(proc + "/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
      if (long v = smaps_field(line, "Rss:"); v >= 0) m.rss_kb = v;
      if (long v = smaps_field(line, "Pss:"); v >= 0) m.pss_kb = v;
    }
  }
  {
    std::ifstream in(proc + "/status");
    for (std::string line; std::getline(in, line);) {
      if (long v = smaps_field(line, "Threads:"); v >= 0) m.threads = v;
    }
  }
  std::vector<Mapping> maps;
  std::ifstream in(proc + "/smaps");
  for (std::string line; std::getline(in, line);) {
    if (long v = smaps_field(line, "Rss:"); v >= 0 && !maps.empty()) maps.back().rss_kb = v;
    if (line.empty() || !std::isxdigit(static_cast<unsigned char>(line[0])) || line.find('-') == std::string::npos ||
        line.find(':') < line.find(' ')) {
      continue;
    }
    Mapping mp;
    char perms[8] = {};
    int name_at = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s %n", &mp.lo, &mp.hi, perms, &name_at) < 3) continue;
    mp.perms = perms;
    if (name_at > 0 && static_cast<std::size_t>(name_at) <= line.size()) mp.name = line.substr(name_at);
    maps.push_back(std::move(mp));
  }
  // glibc puts a thread's stack right above a one-page guard, and an arena at the start of
  // a 64 MiB reservation whose unused rest stays inaccessible.
  for (std::size_t i = 0; i < maps.size(); ++i) {
    const Mapping& mp = maps[i];
    const bool anon = mp.name.empty();
    const bool guard_below = i > 0 && maps[i - 1].hi == mp.lo && maps[i - 1].perms[0] == '-' &&
                             maps[i - 1].name.empty() && maps[i - 1].hi - maps[i - 1].lo <= 64 * 1024;
    const bool reserve_above = i + 1 < maps.size() && maps[i + 1].lo == mp.hi && maps[i + 1].perms[0] == '-' &&
                               maps[i + 1].name.empty() && maps[i + 1].hi - mp.lo == 64ul << 20;
    if (mp.name == "[stack]" || (anon && guard_below)) m.stacks_kb += mp.rss_kb;
    else if (mp.name == "[heap]" || (anon && (reserve_above || mp.hi - mp.lo == 64ul << 20))) m.heap_kb += mp.rss_kb;
    else if (anon) m.other_kb += mp.rss_kb;
    else if (mp.name[0] == '/') m.files_kb += mp.rss_kb;
    else m.other_kb += mp.rss_kb;  // [vdso], [vvar] and the like
  }
  return m;
}

// Reads the terminal until it has been quiet for `quiet`, or `limit` passed.
void drain_terminal_until_quiet(int fd, std::chrono::milliseconds quiet, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  char buf[65536];
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return;
    if (::read(fd, buf, sizeof buf) <= 0) return;
  }
}

struct MemoryColumn {
  Memory idle, loaded;
  std::optional<Memory> greeted;  // quarnd only: the client connected, before any session
  double kib_per_session() const { return static_cast<double>(loaded.rss_kb - idle.rss_kb) / kMemSessions; }
  // The same from the daemon with its client connected: the first connection's one-time
  // work (the host facts of its greeting, the code of its threads) left out.
  double kib_per_session_after_greeting() const {
    return static_cast<double>(loaded.rss_kb - greeted.value_or(idle).rss_kb) / kMemSessions;
  }
  // Growth of memory the server itself wrote; the rest is code and library pages read in
  // for the first time, once however many sessions follow.
  double anon_kib_per_session() const {
    const auto anon = [](const Memory& m) { return m.heap_kb + m.stacks_kb + m.other_kb; };
    return static_cast<double>(anon(loaded) - anon(idle)) / kMemSessions;
  }
};

void print_column(const char* name, const MemoryColumn& c) {
  auto row = [&](const char* when, const Memory& m) {
    fmt::print("  {:<7} {:<14} rss {:>6} KiB  pss {:>6} KiB  files {:>6}  heap {:>6}  stacks {:>6}  other {:>6}  "
               "threads {:>4}\n",
               name, when, m.rss_kb, m.pss_kb, m.files_kb, m.heap_kb, m.stacks_kb, m.other_kb, m.threads);
  };
  row("idle", c.idle);
  if (c.greeted) row("client", *c.greeted);
  row("100 sessions", c.loaded);
  const auto per = [](long a, long b) { return static_cast<double>(b - a) / kMemSessions; };
  fmt::print("  {:<7} {:<14} rss {:>6.1f} KiB  pss {:>6.1f} KiB  files {:>6.1f}  heap {:>6.1f}  stacks {:>6.1f}  "
             "other {:>6.1f}\n",
             name, "per session", c.kib_per_session(), per(c.idle.pss_kb, c.loaded.pss_kb),
             per(c.idle.files_kb, c.loaded.files_kb), per(c.idle.heap_kb, c.loaded.heap_kb),
             per(c.idle.stacks_kb, c.loaded.stacks_kb), per(c.idle.other_kb, c.loaded.other_kb));
}

// A daemon of its own, so output of earlier benchmarks has left nothing in its heap.
std::optional<MemoryColumn> quarnd_memory() {
  const auto dir = bench::new_scratch_dir();
  bench::Daemon d(dir, {"HOME=" + dir.string(), "PATH=/usr/local/bin:/usr/bin:/bin", "TERM=xterm-256color"});
  std::this_thread::sleep_for(500ms);  // start-up work done
  MemoryColumn col;
  col.idle = memory_of(d.pid(), "quarnd-idle");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!bench::connect_and_greet(fd, d.socket())) {
    ::close(fd);
    return std::nullopt;
  }
  std::this_thread::sleep_for(200ms);  // the connection's threads started
  col.greeted = memory_of(d.pid(), "quarnd-client");
  stream::FdStream s(fd);
  stream::BufferedReader in(s);
  // Every spawn attaches the spawning client to its session.
  for (int i = 0; i < kMemSessions; ++i) {
    const std::string body = fmt::format(
        R"({{"id":{},"op":"spawn","uuid":"{}","kind":"term","cols":200,"rows":50,"shell":"/bin/bash"}})", i + 1,
        uuid::to_string(uuid::new_v4()));
    if (!frame::write_frame(s, Tag::Spawn, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()))) {
      ::close(fd);
      return std::nullopt;
    }
  }
  int spawned = 0;
  const auto deadline = Clock::now() + 30s;
  while (spawned < kMemSessions && Clock::now() < deadline) {
    auto f = frame::read_frame(in);
    if (!f) break;
    if (f->tag == Tag::Spawned) ++spawned;
  }
  if (spawned < kMemSessions) {
    ::close(fd);
    return std::nullopt;
  }
  // Prompts printed, readers idle.
  const auto end = Clock::now() + 10s;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) break;
    if (!frame::read_frame(in)) break;
  }
  col.loaded = memory_of(d.pid(), "quarnd-loaded");
  const std::string kill = R"({"id":999,"op":"killAll"})";
  (void)frame::write_frame(s, Tag::KillAll, std::span(reinterpret_cast<const std::uint8_t*>(kill.data()), kill.size()));
  ::close(fd);
  return col;
}

std::string run_text(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// A tmux server kept alive without sessions, then 100 windows of bash in one session with
// a client attached on a terminal of its own.
std::optional<MemoryColumn> tmux_memory() {
  const auto dir = bench::new_scratch_dir();
  const std::string sock = (dir / "tmux.sock").string();
  const std::string conf = (dir / "tmux.conf").string();
  std::ofstream(conf) << "set -s exit-empty off\n";
  const std::string tmux = fmt::format("HOME={} tmux -S {} -f {}", dir.string(), sock, conf);
  MemoryColumn col;
  std::optional<MemoryColumn> result;
  const std::string pid_text = run_text(tmux + " start-server \\; display-message -p '#{pid}'");
  const pid_t server = static_cast<pid_t>(std::atol(pid_text.c_str()));
  if (server > 0) {
    std::this_thread::sleep_for(500ms);
    col.idle = memory_of(server, "tmux-idle");
    std::string windows = tmux + " new-session -d -x 200 -y 50 bash";
    for (int i = 1; i < kMemSessions; ++i) windows += " \\; new-window -d bash";
    if (std::system(windows.c_str()) == 0) {
      PtyChild client = start_on_pty({"env", "HOME=" + dir.string(), "tmux", "-S", sock, "attach"});
      drain_terminal_until_quiet(client.master, 500ms, 10s);
      col.loaded = memory_of(server, "tmux-loaded");
      result = col;
      (void)std::system((tmux + " kill-server 2>/dev/null").c_str());
      drain(client.master);
      finish(client);
    }
  }
  (void)std::system((tmux + " kill-server 2>/dev/null").c_str());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return result;
}

void BM_MemoryPerIdleSession(benchmark::State& state) {
  std::optional<MemoryColumn> q, t;
  for (auto _ : state) {
    q = quarnd_memory();
    t = tmux_memory();
  }
  if (!q) return state.SkipWithError("quarnd sessions did not start");
  if (!t) return state.SkipWithError("tmux windows did not start");
  print_column("quarnd", *q);
  print_column("tmux", *t);
  state.counters["quarnd_kib_per_session"] = q->kib_per_session();
  state.counters["tmux_kib_per_session"] = t->kib_per_session();
  state.counters["quarnd_kib_per_session_after_greeting"] = q->kib_per_session_after_greeting();
  state.counters["quarnd_anon_kib_per_session"] = q->anon_kib_per_session();
  state.counters["tmux_anon_kib_per_session"] = t->anon_kib_per_session();
  state.counters["quarnd_idle_rss_kb"] = static_cast<double>(q->idle.rss_kb);
  state.counters["tmux_idle_rss_kb"] = static_cast<double>(t->idle.rss_kb);
  state.counters["quarnd_pss_kb"] = static_cast<double>(q->loaded.pss_kb);
  state.counters["tmux_pss_kb"] = static_cast<double>(t->loaded.pss_kb);
  state.counters["pss_vs_tmux"] = static_cast<double>(q->loaded.pss_kb) / static_cast<double>(t->loaded.pss_kb);
  state.counters["idle_pss_vs_tmux"] = static_cast<double>(q->idle.pss_kb) / static_cast<double>(t->idle.pss_kb);
}
BENCHMARK(BM_MemoryPerIdleSession)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
