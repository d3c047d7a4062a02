// Moving a file between two nodes: two real daemons linked through a loopback relay on
// their direct path, a 128 MiB file of B taken to A, or one of A's client taken to B:
// - a client of A pulls it (PullFile with B's nodeId, 4 or 16 requests in flight, each
//   reply written in place) or pushes one to B (PushFile, 4 or 16 in flight);
// - a new file mapping of A makes its first copy (from MapAdd until the copy is on disk);
// beside `scp` both ways and `ssh host cat file > copy` through a private sshd, and a
// plain `cp` as the ceiling. Each for random bytes and for text-like lines (a log).
// MB/s and CPU seconds per GB: both daemons and the relay for the node's rows; scp, ssh
// and sshd with all their children for the references; cp itself. Medians of interleaved
// rounds; every copy is compared with its source and a wrong one fails the row.
//   build/release/bench/file_transfer_bench --benchmark_counters_tabular=true
//   QUARN_BENCH_FILE=32M (default 128M)  QUARN_BENCH_ROUNDS=5 (default 3)
//   QUARN_BENCH_WAYS=4,5 (only these ways, by number, for a profile; default all)

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <map>
#include <random>

#include "busy_link_probes.h"

namespace {

using namespace busy_link;

enum Content { kRandom = 0, kText = 1 };
enum Way { kPull4, kPull16, kPush4, kPush16, kMap, kScpPull, kScpPush, kSshCat, kCp, kWays };
constexpr const char* kWayNames[kWays] = {"pull 4x256K", "pull 16x256K", "push 4x256K", "push 16x256K",
                                          "map first copy", "scp from B", "scp to B", "ssh cat", "cp"};

// One transfer: wall time, CPU of the processes that did it, and whether the copy is right.
struct Run {
  double seconds = 0, cpu = 0;
  bool intact = false;
};

// The CPU seconds `pid` used, with those of the children it waited for.
double cpu_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w && f.size() < 15;) f.push_back(w);
  if (f.size() < 15) return 0;
  // Fields 14 to 17 of stat(5): utime, stime, cutime, cstime.
  const double ticks = std::stod(f[11]) + std::stod(f[12]) + std::stod(f[13]) + std::stod(f[14]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double cpu_of(const std::vector<pid_t>& pids) {
  double sum = 0;
  for (pid_t p : pids) sum += cpu_of(p);
  return sum;
}

// Whether any process has `parent` as its parent.
bool has_children(pid_t parent) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return false;
  while (auto* e = ::readdir(proc.get())) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(fmt::format("/proc/{}/stat", e->d_name));
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) return true;
  }
  return false;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  for (;;) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<std::size_t>(x.gcount())) != 0) {
      return false;
    }
    if (x.gcount() == 0) return x.eof() && y.eof();
  }
}

// The source files: random bytes, or lines as a server's log has them (zstd at level 3
// makes them about a sixth).
std::filesystem::path source(const scratch::Dir& dir, Content c, std::uint64_t size) {
  const auto path = dir.path() / (c == kRandom ? "random.bin" : "text.log");
  if (std::filesystem::exists(path)) return path;
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(c + 1);
  std::string block;
  for (std::uint64_t at = 0; at < size; at += block.size()) {
    block.clear();
    if (c == kRandom) {
      block.resize(1 << 20);
      support::fill_noise(reinterpret_cast<std::uint8_t*>(block.data()), block.size(), rng());
    } else {
      static constexpr const char* kWords[] = {"accepted", "pull", "push", "chunk", "stream", "peer", "relay", "flush"};
      while (block.size() < (1 << 20)) {
        const auto r = rng();
        block += fmt::format("2026-12-17T08:{:02}:{:02}.{:03}Z INFO quarn_hub::server::{} worker={} id={} bytes={} {}\n",
                             r % 60, (r >> 8) % 60, (r >> 16) % 1000, kWords[(r >> 26) % 8], (r >> 29) % 16,
                             (r >> 33) % 100000, (r >> 50) % 262144, kWords[(r >> 40) % 8]);
      }
    }
    block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at)));
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return path;
}

// A client of A taking `from` of B into `to` with `window` PullFile requests in flight.
bool pull(const std::filesystem::path& socket, const std::string& node, const std::filesystem::path& from,
          const std::filesystem::path& to, std::uint64_t size, std::size_t window) {
  BufferedClient c(socket);
  if (!hello(c)) return false;
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::map<std::uint32_t, std::uint64_t> asked;  // id -> offset
  std::uint32_t id = 1;
  std::uint64_t offset = 0;
  bool ok = true;
  while (ok) {
    for (; offset < size && asked.size() < window; offset += kMaxChunk) {
      ok = c.send(tags::PullFile,
                  Json{{"id", id}, {"path", from.string()}, {"offset", offset}, {"len", kMaxChunk}, {"nodeId", node}}.dump());
      asked[id++] = offset;
    }
    if (asked.empty() || !ok) break;
    auto f = c.next(kNoHang);
    if (!f || f->first != tags::PullFileReply || f->second.size() < 5) break;
    const auto* b = reinterpret_cast<const std::uint8_t*>(f->second.data());
    auto it = asked.find(std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3]);
    if (it == asked.end()) break;
    const auto data = f->second.substr(5);
    ok = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(it->second)) == static_cast<ssize_t>(data.size());
    asked.erase(it);
  }
  ::close(fd);
  return ok && asked.empty();
}

// A client of A putting `from` into `to` on B with `window` PushFile chunks in flight.
bool push(const std::filesystem::path& socket, const std::string& node, const std::filesystem::path& from,
          const std::filesystem::path& to, std::uint64_t size, std::size_t window) {
  BufferedClient c(socket);
  if (!hello(c)) return false;
  const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string chunk(kMaxChunk, '\0');
  std::set<std::uint32_t> asked;
  std::uint32_t id = 1;
  std::uint64_t offset = 0;
  bool ok = true;
  while (ok) {
    for (; ok && offset < size && asked.size() < window; offset += kMaxChunk) {
      const auto n = ::pread(fd, chunk.data(), kMaxChunk, static_cast<off_t>(offset));
      ok = n > 0 && c.send(tags::PushFile, nodes::push_body(id, offset, to.string(), node,
                                                            std::string_view(chunk).substr(0, static_cast<std::size_t>(n))));
      asked.insert(id++);
    }
    if (asked.empty() || !ok) break;
    auto f = c.next(kNoHang);
    if (!f || f->first != tags::PushFileReply) break;
    const auto reply = Json::parse(f->second, nullptr, false);
    if (!reply.is_object() || asked.erase(reply.value("id", 0u)) != 1) break;
  }
  ::close(fd);
  return ok && asked.empty();
}

// A file mapping of A onto `from` on B: from MapAdd until `to` holds `size` bytes (the
// copy lands whole, by rename); the mapping is removed after.
bool map_copy(const std::filesystem::path& socket, const std::string& node, const std::filesystem::path& from,
              const std::filesystem::path& to, std::uint64_t size) {
  nodes::FrameClient c(socket);
  c.hello();
  c.send_json(static_cast<std::uint8_t>(Tag::MapAdd), Json{{"kind", "file"}, {"local", to.string()},
                                                           {"remote", from.string()}, {"nodeId", node}, {"mode", "ro"}});
  auto ack = c.wait_for([](const nodes::RawFrame& f) { return f.tag == tags::Ack || f.tag == tags::Error; }, 10s);
  bool ok = ack && ack->tag == tags::Ack;
  std::error_code ec;
  for (auto end = Clock::now() + kNoHang; ok && std::filesystem::file_size(to, ec) != size;) {
    if (Clock::now() > end) ok = false;
    std::this_thread::sleep_for(1ms);
  }
  c.send(static_cast<std::uint8_t>(Tag::MapList), std::string_view());
  if (auto list = c.wait_tag(static_cast<std::uint8_t>(Tag::MapListReply), std::nullopt, 10s)) {
    const auto doc = list->doc();
    for (const auto& m : doc["mappings"]) {
      if (m["local"] != to.string()) continue;
      c.send_json(static_cast<std::uint8_t>(Tag::MapRemove), Json{{"id", m["id"]}});
      auto removed = c.wait_for([](const nodes::RawFrame& f) { return f.tag == tags::Ack || f.tag == tags::Error; }, 10s);
      ok = ok && removed && removed->tag == tags::Ack;
    }
  }
  return ok;
}

// Runs `args` to its end with stdout into `out` (or /dev/null); the CPU seconds it and
// the children it waited for used, or a negative number when it failed.
double run_program(std::vector<std::string> args, const std::filesystem::path& out = "/dev/null") {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int null = ::open("/dev/null", O_RDWR);
    int to = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(null, 0);
    ::dup2(to, 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

struct World {
  World() : nodes(R"({"allowAnyFileMap":true})") {}
  LinkedNodes nodes;
  PrivateSshd sshd;
  scratch::Dir files;  // the sources
  scratch::Dir copies;
};

World& world() {
  static World w;
  return w;
}

Run transfer(World& w, Way way, const std::filesystem::path& src, std::uint64_t size) {
  const auto dst = w.copies.path() / "copy";
  std::error_code ec;
  std::filesystem::remove(dst, ec);
  const std::vector<pid_t> node_pids{w.nodes.a.pid(), w.nodes.b.pid(), w.nodes.relay.pid()};
  const auto& a = w.nodes.a;
  const auto b = w.nodes.b.id();
  const double cpu0 = cpu_of(node_pids), sshd0 = cpu_of(w.sshd.pid());
  const auto t0 = Clock::now();
  bool ok = false;
  double program_cpu = 0;
  auto ssh = [&](std::vector<std::string> tail, const char* program, const char* port_flag,
                 const std::filesystem::path& out = "/dev/null") {
    auto args = w.sshd.command(program, port_flag);
    args.insert(args.end(), tail.begin(), tail.end());
    program_cpu = run_program(args, out);
    return program_cpu >= 0;
  };
  switch (way) {
    case kPull4: ok = pull(a.socket(), b, src, dst, size, 4); break;
    case kPull16: ok = pull(a.socket(), b, src, dst, size, 16); break;
    case kPush4: ok = push(a.socket(), b, src, dst, size, 4); break;
    case kPush16: ok = push(a.socket(), b, src, dst, size, 16); break;
    case kMap: ok = map_copy(a.socket(), b, src, dst, size); break;
    case kScpPull: ok = ssh({w.sshd.login() + ":" + src.string(), dst.string()}, "/usr/bin/scp", "-P"); break;
    case kScpPush: ok = ssh({src.string(), w.sshd.login() + ":" + dst.string()}, "/usr/bin/scp", "-P"); break;
    case kSshCat: ok = ssh({w.sshd.login(), "cat " + src.string()}, "/usr/bin/ssh", "-p", dst); break;
    case kCp: program_cpu = run_program({"/bin/cp", src.string(), dst.string()}); ok = program_cpu >= 0; break;
    case kWays: break;
  }
  const double took = seconds(Clock::now() - t0);
  double cpu = program_cpu;
  if (way <= kMap) {
    cpu = cpu_of(node_pids) - cpu0;
  } else if (way != kCp) {
    // sshd counts its session once it has reaped it.
    for (auto end = Clock::now() + 5s; has_children(w.sshd.pid()) && Clock::now() < end;) std::this_thread::sleep_for(5ms);
    cpu += cpu_of(w.sshd.pid()) - sshd0;
  }
  return {took, cpu, ok && same_file(src, dst)};
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool chosen(Way way) {
  const char* only = std::getenv("QUARN_BENCH_WAYS");
  if (!only || !*only) return true;
  std::istringstream in(only);
  for (std::string n; std::getline(in, n, ',');) {
    if (n == std::to_string(way)) return true;
  }
  return false;
}

// Every way of one content, measured once for all its rows: rounds of every way in turn.
struct Figures {
  double mbps[kWays] = {}, cpu_per_gb[kWays] = {};
  bool intact[kWays] = {};
};

const Figures& figures(Content c) {
  static std::map<Content, Figures> done;
  if (auto it = done.find(c); it != done.end()) return it->second;
  auto& w = world();
  const std::uint64_t size = env_bytes("QUARN_BENCH_FILE", 128ull << 20);
  const std::uint64_t rounds = std::max<std::uint64_t>(1, env_count("QUARN_BENCH_ROUNDS", 3));
  const auto src = source(w.files, c, size);
  std::vector<double> mbps[kWays], cpu[kWays];
  Figures f;
  std::fill(std::begin(f.intact), std::end(f.intact), true);
  for (std::uint64_t r = 0; r < rounds; ++r) {
    for (int way = 0; way < kWays; ++way) {
      if (way >= kScpPull && way <= kSshCat && !w.sshd.ok()) continue;
      if (!chosen(static_cast<Way>(way))) continue;
      const auto run = transfer(w, static_cast<Way>(way), src, size);
      f.intact[way] = f.intact[way] && run.intact;
      mbps[way].push_back(static_cast<double>(size) / 1e6 / run.seconds);
      cpu[way].push_back(run.cpu / (static_cast<double>(size) / 1e9));
    }
  }
  for (int way = 0; way < kWays; ++way) {
    f.mbps[way] = median(mbps[way]);
    f.cpu_per_gb[way] = median(cpu[way]);
  }
  return done[c] = f;
}

// Args: content (0 random, 1 text), way (see Way). The node's rows are set beside scp in
// the same direction.
void BM_FileTransfer(benchmark::State& state) {
  const auto content = static_cast<Content>(state.range(0));
  const auto way = static_cast<Way>(state.range(1));
  auto& w = world();
  if (!w.nodes.ok) return state.SkipWithError("the link A->B never came online");
  if (w.nodes.path != "direct") return state.SkipWithError("the link A->B did not find its direct path");
  if (way >= kScpPull && way <= kSshCat && !w.sshd.ok()) return state.SkipWithError("no sshd or ssh here");
  for (auto _ : state) {
    const auto& f = figures(content);
    if (!f.intact[way]) return state.SkipWithError("a copy differs from its source");
    const int ref = way == kPush4 || way == kPush16 || way == kScpPush ? kScpPush : kScpPull;
    state.counters["MBps"] = f.mbps[way];
    state.counters["cpu_s_per_GB"] = f.cpu_per_gb[way];
    state.counters["MBps/scp"] = f.mbps[ref] > 0 ? f.mbps[way] / f.mbps[ref] : 0;
    state.counters["cpu/scp"] = f.cpu_per_gb[ref] > 0 ? f.cpu_per_gb[way] / f.cpu_per_gb[ref] : 0;
    state.counters["MBps/cp"] = f.mbps[kCp] > 0 ? f.mbps[way] / f.mbps[kCp] : 0;
  }
  state.SetLabel(fmt::format("{}, {}, load {}", content == kRandom ? "random" : "text", kWayNames[way], load_average()));
}
void rows(benchmark::internal::Benchmark* b) {
  for (int c : {kRandom, kText}) {
    for (int way = 0; way < kWays; ++way) b->Args({c, way});
  }
}
BENCHMARK(BM_FileTransfer)->ArgNames({"content", "way"})->Apply(rows)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
