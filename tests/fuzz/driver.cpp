// A small driver for the fuzz targets, which define the libFuzzer entry point
// LLVMFuzzerTestOneInput (clang's libFuzzer cannot build this code base here).
//
//   <target> PATH...                        runs every file (directories: their files) once
//   <target> -fuzz DIR [-seconds N] [-seed N] [-max_len N] [-dict FILE]
//       mutates the inputs of DIR and keeps in DIR those that reach new code; a crash or a
//       hang writes the input to DIR/../<target>-crash-<hash> (or -hang-) and ends the run
//   <target> -merge OUT [-limit N] DIR...   copies to OUT the inputs of DIRs that together
//                                           reach every edge they reach (richest first, at
//                                           most N)
//
// Coverage comes from g++'s -fsanitize-coverage=trace-pc in the fuzz build (CMake option
// QUARN_FUZZ); without it the fuzz mode still mutates, blindly. The driver itself is
// built without that flag, so only the code under test counts.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" void __sanitizer_set_death_callback(void (*)(void)) __attribute__((weak));

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMapSize = 1 << 16;
std::uint8_t g_map[kMapSize];
thread_local std::uintptr_t g_prev = 0;
bool g_instrumented = false;

// The input being run and where a crash writes it; set before the run starts.
const Bytes* g_current = nullptr;
char g_crash_dir[4096];
char g_target[256];
std::atomic<std::uint64_t> g_runs{0};
// CPU time of the thread that runs the inputs: a hang is CPU spent, not time waited (a
// run at the lowest priority on a busy machine may wait for seconds).
clockid_t g_runner_clock;

}  // namespace

// Called by every instrumented edge: counts the pair (previous block, this block).
extern "C" void __sanitizer_cov_trace_pc() {
  std::uintptr_t pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  pc = (pc >> 4) ^ (pc << 8);
  g_map[(pc ^ g_prev) & (kMapSize - 1)]++;
  g_prev = pc >> 1;
}

namespace {

std::uint64_t fnv(const Bytes& b) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Writes the current input beside the corpus; safe in a signal handler.
void save_current(const char* kind) {
  if (!g_current || !g_crash_dir[0]) return;
  char path[4400];
  std::snprintf(path, sizeof path, "%s/%s-%s-%016llx", g_crash_dir, g_target, kind,
                static_cast<unsigned long long>(fnv(*g_current)));
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::size_t off = 0;
  while (off < g_current->size()) {
    ssize_t n = ::write(fd, g_current->data() + off, g_current->size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const char msg[] = "fuzz: input saved as ";
  (void)!::write(2, msg, sizeof msg - 1);
  (void)!::write(2, path, std::strlen(path));
  (void)!::write(2, "\n", 1);
}

void on_death() { save_current("crash"); }

void on_signal(int sig) {
  save_current("crash");
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

std::uint8_t bucket(std::uint8_t n) {
  if (n <= 3) return n;
  if (n <= 7) return 4;
  if (n <= 15) return 5;
  if (n <= 31) return 6;
  if (n <= 127) return 7;
  return 8;
}

// Runs one input; returns how many (edge, count bucket) pairs it reached that `seen` lacks
// and adds them.
struct Coverage {
  std::vector<std::uint16_t> seen = std::vector<std::uint16_t>(kMapSize, 0);  // bit per bucket
  std::size_t edges = 0;

  std::size_t run(const Bytes& in) {
    std::memset(g_map, 0, sizeof g_map);
    g_prev = 0;
    g_current = &in;
    LLVMFuzzerTestOneInput(in.data(), in.size());
    g_current = nullptr;  // `in` may go once the run is over
    g_runs.fetch_add(1, std::memory_order_relaxed);
    std::size_t fresh = 0;
    for (std::size_t i = 0; i < kMapSize; ++i) {
      if (!g_map[i]) continue;
      g_instrumented = true;
      std::uint16_t bit = static_cast<std::uint16_t>(1u << bucket(g_map[i]));
      if (!(seen[i] & bit)) {
        if (!seen[i]) ++edges;
        seen[i] |= bit;
        ++fresh;
      }
    }
    return fresh;
  }
};

Bytes read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::vector<fs::path> files_of(const std::vector<std::string>& args) {
  std::vector<fs::path> out;
  for (const auto& a : args) {
    std::error_code ec;
    if (fs::is_directory(a, ec)) {
      for (const auto& e : fs::recursive_directory_iterator(a, ec)) {
        if (e.is_regular_file()) out.push_back(e.path());
      }
    } else {
      out.emplace_back(a);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Tokens of an AFL / libFuzzer dictionary: one "quoted" token a line, \xNN and \\ \" escapes.
std::vector<Bytes> read_dict(const fs::path& p) {
  std::vector<Bytes> out;
  std::ifstream f(p);
  std::string line;
  while (std::getline(f, line)) {
    auto open = line.find('"');
    auto close = line.rfind('"');
    if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open) continue;
    Bytes tok;
    for (std::size_t i = open + 1; i < close; ++i) {
      if (line[i] == '\\' && i + 1 < close) {
        if (line[i + 1] == 'x' && i + 3 < close) {
          tok.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i + 2, 2), nullptr, 16)));
          i += 3;
        } else {
          tok.push_back(static_cast<std::uint8_t>(line[++i]));
        }
      } else {
        tok.push_back(static_cast<std::uint8_t>(line[i]));
      }
    }
    out.push_back(std::move(tok));
  }
  return out;
}

class Mutator {
 public:
  Mutator(std::uint64_t seed, std::size_t max_len, std::vector<Bytes> dict)
      : rng_(seed), max_len_(max_len), dict_(std::move(dict)) {}

  Bytes mutate(const Bytes& base, const std::vector<Bytes>& corpus) {
    Bytes b = base;
    int rounds = 1 + static_cast<int>(below(8));
    for (int i = 0; i < rounds; ++i) once(b, corpus);
    if (b.size() > max_len_) b.resize(max_len_);
    return b;
  }

  std::size_t below(std::size_t n) { return n ? static_cast<std::size_t>(rng_() % n) : 0; }

 private:
  void once(Bytes& b, const std::vector<Bytes>& corpus) {
    static constexpr std::uint8_t kInteresting[] = {0, 1, 0x7f, 0x80, 0xff, '"', '\\', '{', '}', '[', ']', ':', ',', '0', '-'};
    switch (below(10)) {
      case 0:  // flip a bit
        if (!b.empty()) b[below(b.size())] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 1:  // any byte
        if (!b.empty()) b[below(b.size())] = static_cast<std::uint8_t>(rng_());
        break;
      case 2:  // an interesting byte
        if (!b.empty()) b[below(b.size())] = kInteresting[below(sizeof kInteresting)];
        break;
      case 3: {  // insert bytes
        std::size_t at = below(b.size() + 1);
        std::size_t n = 1 + below(4);
        for (std::size_t i = 0; i < n; ++i) b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng_()));
        break;
      }
      case 4: {  // erase a run
        if (b.empty()) break;
        std::size_t at = below(b.size());
        std::size_t n = 1 + below(std::min<std::size_t>(16, b.size() - at));
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 5: {  // copy a run elsewhere
        if (b.size() < 2) break;
        std::size_t from = below(b.size());
        std::size_t n = 1 + below(std::min<std::size_t>(32, b.size() - from));
        Bytes run(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(below(b.size() + 1)), run.begin(), run.end());
        break;
      }
      case 6: {  // splice with another input
        if (corpus.empty()) break;
        const Bytes& o = corpus[below(corpus.size())];
        if (o.empty()) break;
        std::size_t cut = below(b.size() + 1);
        std::size_t from = below(o.size());
        b.resize(cut);
        b.insert(b.end(), o.begin() + static_cast<std::ptrdiff_t>(from), o.end());
        break;
      }
      case 7:
      case 8: {  // a dictionary token, inserted or written over
        if (dict_.empty()) {
          once(b, corpus);
          break;
        }
        const Bytes& t = dict_[below(dict_.size())];
        std::size_t at = below(b.size() + 1);
        if (below(2) && at + t.size() <= b.size()) {
          std::copy(t.begin(), t.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        } else {
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), t.begin(), t.end());
        }
        break;
      }
      default: {  // an integer field: add or subtract a little, or an edge value
        if (b.size() < 4) break;
        std::size_t at = below(b.size() - 3);
        std::size_t width = std::size_t{1} << below(3);
        if (at + width > b.size()) break;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) v = v << 8 | b[at + i];
        switch (below(4)) {
          case 0: v += 1 + below(16); break;
          case 1: v -= 1 + below(16); break;
          case 2: v = 0; break;
          default: v = ~std::uint64_t{0}; break;
        }
        for (std::size_t i = width; i-- > 0;) {
          b[at + i] = static_cast<std::uint8_t>(v);
          v >>= 8;
        }
      }
    }
  }

  std::mt19937_64 rng_;
  const std::size_t max_len_;
  const std::vector<Bytes> dict_;
};

int replay(const std::vector<std::string>& args) {
  std::size_t n = 0;
  for (const auto& p : files_of(args)) {
    Bytes in = read_file(p);
    g_current = &in;
    LLVMFuzzerTestOneInput(in.data(), in.size());
    ++n;
  }
  std::printf("replayed %zu inputs\n", n);
  return n ? 0 : 1;
}

int merge(const std::string& out, std::size_t limit, const std::vector<std::string>& dirs) {
  std::vector<std::pair<Bytes, fs::path>> inputs;
  for (const auto& p : files_of(dirs)) inputs.emplace_back(read_file(p), p);
  // Richest first (edges reached alone), then smallest: fewer inputs cover the same edges.
  std::vector<std::pair<std::size_t, std::size_t>> order;  // (edges alone, index)
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    Coverage alone;
    alone.run(inputs[i].first);
    order.emplace_back(alone.edges, i);
  }
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return inputs[a.second].first.size() < inputs[b.second].first.size();
  });
  std::vector<std::pair<Bytes, fs::path>> sorted;
  for (const auto& [edges, i] : order) sorted.push_back(std::move(inputs[i]));
  inputs = std::move(sorted);
  fs::create_directories(out);
  Coverage cov;
  std::size_t kept = 0;
  // Only new edges count here (not new hit counts of known ones): the set stays small.
  for (const auto& [in, path] : inputs) {
    if (kept == limit) break;
    const std::size_t before = cov.edges;
    cov.run(in);
    if (cov.edges > before) {
      char name[32];
      std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(fnv(in)));
      write_file(fs::path(out) / name, in);
      ++kept;
    }
  }
  std::printf("merge: kept %zu of %zu inputs, %zu edges\n", kept, inputs.size(), cov.edges);
  return 0;
}

int fuzz(const fs::path& dir, double seconds, std::uint64_t seed, std::size_t max_len, const std::string& dict) {
  fs::create_directories(dir);
  std::snprintf(g_crash_dir, sizeof g_crash_dir, "%s", fs::absolute(dir).parent_path().c_str());
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(on_death);
  for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) ::signal(sig, on_signal);

  Coverage cov;
  std::vector<Bytes> corpus;
  for (const auto& p : files_of({dir.string()})) {
    Bytes in = read_file(p);
    cov.run(in);
    corpus.push_back(std::move(in));
  }
  if (corpus.empty()) corpus.push_back({});
  std::printf("fuzz: %zu inputs loaded, %zu edges%s\n", corpus.size(), cov.edges,
              g_instrumented ? "" : " (no coverage instrumentation: blind mutation)");
  std::fflush(stdout);

  // A hang: no run finished in 10 s of the runner's CPU time.
  std::atomic<bool> done{false};
  ::pthread_getcpuclockid(::pthread_self(), &g_runner_clock);
  std::thread watchdog([&] {
    auto cpu = [] {
      timespec ts{};
      ::clock_gettime(g_runner_clock, &ts);
      return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
    };
    std::uint64_t last = g_runs.load();
    double since = cpu();
    while (!done.load()) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      std::uint64_t now = g_runs.load();
      if (now != last) {
        last = now;
        since = cpu();
      } else if (cpu() - since > 10) {
        save_current("hang");
        std::_Exit(70);
      }
    }
  });

  Mutator m(seed, max_len, dict.empty() ? std::vector<Bytes>{} : read_dict(dict));
  auto start = std::chrono::steady_clock::now();
  auto next_report = start + std::chrono::seconds(10);
  std::uint64_t execs = 0;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    double elapsed = std::chrono::duration<double>(now - start).count();
    if (elapsed >= seconds) break;
    if (now >= next_report) {
      std::printf("#%llu cov: %zu corpus: %zu exec/s: %.0f\n", static_cast<unsigned long long>(execs), cov.edges,
                  corpus.size(), execs / std::max(elapsed, 1e-9));
      std::fflush(stdout);
      next_report = now + std::chrono::seconds(60);
    }
    for (int i = 0; i < 256; ++i) {
      Bytes in = m.mutate(corpus[m.below(corpus.size())], corpus);
      ++execs;
      const bool fresh = cov.run(in) > 0;
      if (fresh) {
        char name[32];
        std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(fnv(in)));
        write_file(dir / name, in);
        corpus.push_back(std::move(in));
      }
    }
  }
  done = true;
  watchdog.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("done: %llu execs in %.0f s (%.0f/s), %zu edges, %zu inputs, no crash\n",
              static_cast<unsigned long long>(execs), elapsed, execs / elapsed, cov.edges, corpus.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::snprintf(g_target, sizeof g_target, "%s", fs::path(argv[0]).filename().c_str());
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fprintf(stderr,
                 "usage: %s PATH... | -fuzz DIR [-seconds N] [-seed N] [-max_len N] [-dict FILE] | -merge OUT [-limit N] DIR...\n",
                 argv[0]);
    return 2;
  }
  if (args[0] == "-merge" && args.size() >= 5 && args[2] == "-limit") {
    return merge(args[1], std::stoul(args[3]), {args.begin() + 4, args.end()});
  }
  if (args[0] == "-merge" && args.size() >= 3) return merge(args[1], SIZE_MAX, {args.begin() + 2, args.end()});
  if (args[0] == "-fuzz" && args.size() >= 2) {
    double seconds = 60;
    std::uint64_t seed = static_cast<std::uint64_t>(::getpid()) ^ static_cast<std::uint64_t>(::time(nullptr));
    std::size_t max_len = 4096;
    std::string dict;
    for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
      if (args[i] == "-seconds") seconds = std::stod(args[i + 1]);
      else if (args[i] == "-seed") seed = std::stoull(args[i + 1]);
      else if (args[i] == "-max_len") max_len = std::stoul(args[i + 1]);
      else if (args[i] == "-dict") dict = args[i + 1];
    }
    return fuzz(args[1], seconds, seed, max_len, dict);
  }
  return replay(args);
}
