// Small requests on a busy node link: two real daemons behind a loopback relay, A linked
// to B (ConnectNode), the link held on the relay (UDP of B's sockets dropped by an
// nftables table of the run's own; needs root) or on its direct path. One client of A
// times round trips of `List` with B's nodeId and of a key echoed by a raw-mode `cat` in a
// session on B (median, p99): with the link idle, while another client of A pulls a large
// file from B or pushes one to B (PullFile / PushFile requests kept in flight, every byte
// checked), and while a TCP mapping of A streams into a sink beside B at full speed (every
// byte checked), and while a session of another client of A on B prints a large file over
// and over (the flood: `cat` of base64 text, as a build log would; every burst read to its
// end mark), or pastes text into a session on B over and over (each paste read to its end),
// or asks B for `List` and `StatPath` in a tight loop, or spawns and kills sessions on B in
// a loop. Each load runs from another client of A (the same link), from a client of a third
// daemon X linked to B the same way (B serves X over a connection of its own) or from a
// local client of B. And beside an outside peer of B that opens every stream it may and
// reads nothing.
// Reference in the same run: one byte echoed over loopback TCP, idle and beside a bulk
// loopback TCP transfer on another connection.
//   build/release/bench/busy_link_bench --benchmark_counters_tabular=true
//   QUARN_BENCH_SMALL=100 (round trips of each kind per row, default 300)
//   QUARN_BENCH_PULL_WINDOW=4 (PullFile or PushFile requests in flight, default 16)
//   QUARN_BENCH_PULL_FILE=64M (default 64M; pulled or pushed again from its start while a row runs)
//   QUARN_BENCH_FLOOD=4M (bytes of one burst of the flood, default 4M)
//   QUARN_BENCH_PASTE=1M (bytes of one paste, default 1M, at most QUARN_BENCH_FLOOD)
//   QUARN_BENCH_LINK_RATE=20mbit (the whole run in a network namespace of its own whose
//     loopback a token bucket holds to that rate, as a slow link would; needs root)

#include <benchmark/benchmark.h>
#include <sched.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "core/scratch.h"
#include "overlay_fixture.h"
#include "proto/uuid.h"

namespace {

using namespace overlay_bench;
using nodes::Json;
namespace tags = nodes::tags;

constexpr std::size_t kMaxChunk = 256 * 1024;
constexpr auto kGap = 3ms;  // between two round trips: each starts from a quiet client
constexpr auto kNoHang = 30s;
constexpr const char* kEchoProgram = "stty raw -echo; echo ready; exec cat";

// QUARN_BENCH_LINK_RATE: the run (relay, daemons and clients, all started later) moves to a
// network namespace of its own whose loopback a token bucket holds to that rate. Done
// before main, while the process has one thread.
const std::string kLinkRate = [] {
  const char* rate = std::getenv("QUARN_BENCH_LINK_RATE");
  if (!rate || !*rate) return std::string();
  const auto tbf = fmt::format("tc qdisc add dev lo root tbf rate {} burst 64kb latency 50ms", rate);
  if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo mtu 1500 up") != 0 || std::system(tbf.c_str()) != 0) {
    std::fprintf(stderr, "busy_link_bench: cannot hold the loopback to %s (needs root, ip and tc)\n", rate);
    std::exit(1);
  }
  return std::string(rate);
}();

// The UDP ports of the sockets process `pid` holds.
std::vector<std::uint16_t> udp_ports_of(pid_t pid) {
  std::set<std::string> inodes;
  const auto fds = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
    const auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::uint16_t> ports;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::vector<std::string> f;
      for (std::string w; row >> w && f.size() < 10;) f.push_back(w);
      if (f.size() < 10 || !inodes.contains(f[9])) continue;
      ports.push_back(static_cast<std::uint16_t>(std::stoul(f[1].substr(f[1].rfind(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

// Drops every UDP datagram to or from the sockets of `pid` (input hook, so senders see no
// error), through an nftables table named after this process, removed on destruction.
class UdpBlock {
 public:
  explicit UdpBlock(pid_t pid) : table_(fmt::format("quarn_bench_{}", ::getpid())) {
    const auto ports = udp_ports_of(pid);
    if (ports.empty() || ::geteuid() != 0) return;
    std::string set;
    for (auto p : ports) set += fmt::format("{}{}", set.empty() ? "" : ", ", p);
    const auto rules = fmt::format(
        "table inet {0} {{\n chain in {{\n  type filter hook input priority -10; policy accept;\n"
        "  udp dport {{ {1} }} drop\n  udp sport {{ {1} }} drop\n }}\n}}\n",
        table_, set);
    FILE* nft = ::popen("nft -f - >/dev/null 2>&1", "w");
    if (!nft) return;
    std::fputs(rules.c_str(), nft);
    ok_ = ::pclose(nft) == 0;
  }
  ~UdpBlock() {
    if (ok_ && std::system(("nft delete table inet " + table_ + " >/dev/null 2>&1").c_str()) != 0) {
      std::fprintf(stderr, "busy_link_bench: nft table %s left behind\n", table_.c_str());
    }
  }
  UdpBlock(const UdpBlock&) = delete;
  UdpBlock& operator=(const UdpBlock&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string table_;
  bool ok_ = false;
};

// The file B serves: pattern() repeated, so every chunk can be checked.
std::filesystem::path pull_file(std::uint64_t bytes) {
  static const scratch::Dir dir;  // removed at exit
  const auto path = dir.path() / "big.bin";
  if (std::filesystem::exists(path)) return path;
  std::ofstream out(path, std::ios::binary);
  const auto& p = pattern();
  for (std::uint64_t at = 0; at < bytes;) {
    const auto n = std::min<std::uint64_t>(p.size(), bytes - at);
    out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(n));
    at += n;
  }
  return path;
}

bool holds_pattern(std::uint64_t offset, std::string_view data) {
  const auto& p = pattern();
  for (std::size_t done = 0; done < data.size();) {
    const std::size_t at = (offset + done) % p.size();
    const std::size_t len = std::min(data.size() - done, p.size() - at);
    if (std::memcmp(data.data() + done, p.data() + at, len) != 0) return false;
    done += len;
  }
  return true;
}

// A client of A past its Hello.
bool hello(BufferedClient& c) {
  return c.send(tags::Hello, R"({"id":1,"op":"hello","proto":4,"appPid":1,"compressionLevel":3})") &&
         c.wait(tags::HelloOk, "", 10s);
}

// A session `u` on `node` running `program`, spawned by a client past its Hello.
bool spawn_on(BufferedClient& c, const std::string& node, const uuid::Uuid& u, const std::string& program) {
  const auto session = uuid::to_string(u);
  Json spawn{{"id", 10}, {"op", "spawn"}, {"uuid", session}, {"kind", "term"}, {"cols", 200}, {"rows", 50},
             {"shell", "/bin/sh"}, {"execCmd", program}, {"nodeId", node}};
  return c.send(tags::Spawn, spawn.dump()) && c.wait(tags::Spawned, session, 15s);
}
void kill_on(BufferedClient& c, const std::string& node, const std::string& session) {
  c.send(tags::Kill, Json{{"id", 11}, {"op", "kill"}, {"uuid", session}, {"nodeId", node}}.dump());
  (void)c.wait(tags::Ack, "", 10s);
}

// The client that asks small things of B: `List` with B's nodeId, and keys typed into a
// session on B whose program echoes each byte.
class SmallClient {
 public:
  SmallClient(const std::filesystem::path& socket, std::string node) : c_(socket), node_(std::move(node)) {
    const auto u = uuid::new_v4();
    session_ = uuid::to_string(u);
    prefix_.assign(u.begin(), u.end());
    if (!hello(c_) || !spawn_on(c_, node_, u, kEchoProgram)) return;
    std::string seen;
    while (seen.find("ready") == std::string::npos) {
      auto f = c_.next(15s);
      if (!f) return;
      if (f->first == tags::PtyOutput && f->second.substr(0, 16) == prefix_) seen += f->second.substr(16);
    }
    while (c_.next(200ms)) {
      // The terminal settles.
    }
    ok_ = true;
  }
  ~SmallClient() {
    if (ok_) kill_on(c_, node_, session_);
  }
  bool ok() const { return ok_; }

  // Microseconds from the request until its reply; negative when none came.
  double list() {
    const std::uint32_t id = next_id_++;
    const auto t0 = Clock::now();
    c_.send(tags::List, Json{{"id", id}, {"op", "list"}, {"nodeId", node_}}.dump());
    return c_.wait(tags::ListReply, fmt::format("\"id\":{}", id), kNoHang) ? micros(Clock::now() - t0) : -1;
  }
  // Microseconds from the key until its echo; negative when none came.
  double key(char k) {
    const auto t0 = Clock::now();
    c_.send(tags::Input, prefix_ + k);
    while (auto f = c_.next(kNoHang)) {
      if (f->first == tags::PtyOutput && f->second.substr(0, 16) == prefix_ &&
          f->second.find(k, 16) != std::string_view::npos) {
        return micros(Clock::now() - t0);
      }
    }
    return -1;
  }

 private:
  BufferedClient c_;
  std::string node_, session_, prefix_;
  std::uint32_t next_id_ = 100000;  // ids of one width: "id":N never matches a longer one
  bool ok_ = false;
};

struct Probes {
  Spread list, key;
  std::size_t unanswered = 0;
};

// `n` round trips of each kind, interleaved with a short pause before each.
Probes probe(SmallClient& c, std::size_t n) {
  std::vector<double> list, key;
  Probes out;
  for (std::size_t i = 0; i < n && out.unanswered == 0; ++i) {
    std::this_thread::sleep_for(kGap);
    const double l = c.list();
    std::this_thread::sleep_for(kGap);
    const double k = c.key(static_cast<char>('a' + i % 26));
    for (auto [v, into] : {std::pair{l, &list}, std::pair{k, &key}}) {
      if (v < 0) ++out.unanswered;
      else into->push_back(v);
    }
  }
  out.list = Spread::of(std::move(list));
  out.key = Spread::of(std::move(key));
  return out;
}

// What a bulk transfer did while it ran.
struct Bulk {
  std::uint64_t bytes = 0;
  bool whole = false;  // every byte arrived, checked, and every request was answered
  double mbps = 0;
  double rate = 0;  // requests answered per second, for the loads that count requests
};

// The thread a client load runs on, until stopped. Declared last in its load, so that it
// is joined before the members its body uses go.
class LoadThread {
 public:
  template <class Body>
  explicit LoadThread(Body body)
      : thread_([this, body = std::move(body)]() mutable {
          body(*this);
          done_.store(true);
        }) {}
  ~LoadThread() {
    if (thread_.joinable()) (void)stop();
  }
  LoadThread(const LoadThread&) = delete;
  LoadThread& operator=(const LoadThread&) = delete;

  // Blocks until the body has counted `bytes` (or ended).
  void wait_for(std::uint64_t bytes) const {
    for (auto end = Clock::now() + kNoHang; moved_.load() < bytes && !done_.load() && Clock::now() < end;) {
      std::this_thread::sleep_for(10ms);
    }
  }
  Bulk stop() {
    stop_.store(true);
    thread_.join();
    return result;
  }
  // The body's side.
  bool stopping() const { return stop_.load(); }
  void count(std::uint64_t bytes) {
    result.bytes += bytes;
    moved_.store(result.bytes);
  }
  Bulk result;  // written by the body, read after the join

 private:
  std::atomic<bool> stop_{false}, done_{false};
  std::atomic<std::uint64_t> moved_{0};
  std::thread thread_;
};

// A client of A pulling `file` from B over and over, `window` PullFile requests of
// MAX_CHUNK in flight, every chunk checked against the file's pattern.
class Puller {
 public:
  Puller(const std::filesystem::path& socket, std::string node, std::filesystem::path file, std::uint64_t size,
         std::size_t window)
      : run_([this, socket, node = std::move(node), file = std::move(file), size, window](LoadThread& t) {
          run(t, socket, node, file.string(), size, window);
        }) {}
  void wait_for(std::uint64_t bytes) const { run_.wait_for(bytes); }
  Bulk stop() { return run_.stop(); }

 private:
  void run(LoadThread& t, const std::filesystem::path& socket, const std::string& node, const std::string& path,
           std::uint64_t size, std::size_t window) {
    BufferedClient c(socket);
    bool ok = hello(c);
    std::map<std::uint32_t, std::uint64_t> asked;  // id -> offset
    std::uint32_t id = 1;
    std::uint64_t offset = 0;
    const auto t0 = Clock::now();
    while (ok) {
      while (!t.stopping() && asked.size() < window) {
        c.send(tags::PullFile,
               Json{{"id", id}, {"path", path}, {"offset", offset}, {"len", kMaxChunk}, {"nodeId", node}}.dump());
        asked[id++] = offset;
        offset = offset + kMaxChunk >= size ? 0 : offset + kMaxChunk;
      }
      if (asked.empty()) break;
      auto f = c.next(kNoHang);
      if (!f || f->first == tags::Error) ok = false;
      if (!f || f->first != tags::PullFileReply) continue;
      const auto body = f->second;
      if (body.size() < 5) {
        ok = false;
        continue;
      }
      const auto* b = reinterpret_cast<const std::uint8_t*>(body.data());
      const std::uint32_t rid = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
      auto it = asked.find(rid);
      if (it == asked.end()) {
        ok = false;
        continue;
      }
      const auto data = body.substr(5);
      ok = data.size() == std::min<std::uint64_t>(kMaxChunk, size - it->second) && holds_pattern(it->second, data);
      asked.erase(it);
      t.count(data.size());
    }
    t.result.mbps = mb_per_s(t.result.bytes, Clock::now() - t0);
    t.result.whole = ok && asked.empty();
  }

  LoadThread run_;
};

// A client of A pushing `size` bytes to a file on B over and over (each pass starts the
// file anew), `window` PushFile chunks of MAX_CHUNK in flight; once stopped, the file must
// hold the pattern up to where the last pass ended.
class Pusher {
 public:
  Pusher(const std::filesystem::path& socket, std::string node, std::filesystem::path file, std::uint64_t size,
         std::size_t window)
      : file_(std::move(file)), run_([this, socket, node = std::move(node), size, window](LoadThread& t) {
          run(t, socket, node, size, window);
        }) {}
  void wait_for(std::uint64_t bytes) const { run_.wait_for(bytes); }
  Bulk stop() {
    auto result = run_.stop();
    std::ifstream in(file_, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    result.whole = result.whole && content.size() == end_ && holds_pattern(0, content);
    return result;
  }

 private:
  void run(LoadThread& t, const std::filesystem::path& socket, const std::string& node, std::uint64_t size,
           std::size_t window) {
    BufferedClient c(socket);
    bool ok = hello(c);
    const auto& p = pattern();
    std::map<std::uint32_t, std::size_t> asked;  // id -> bytes
    std::uint32_t id = 1;
    std::uint64_t offset = 0;
    const auto t0 = Clock::now();
    while (ok) {
      while (!t.stopping() && asked.size() < window) {
        const std::size_t at = offset % p.size();
        const std::size_t len = std::min<std::size_t>({kMaxChunk, p.size() - at, size - offset});
        c.send(tags::PushFile, nodes::push_body(id, offset, file_.string(), node,
                                                std::string_view(reinterpret_cast<const char*>(p.data() + at), len)));
        asked[id++] = len;
        end_ = offset + len;
        offset = end_ >= size ? 0 : end_;
      }
      if (asked.empty()) break;
      auto f = c.next(kNoHang);
      if (!f || f->first == tags::Error) ok = false;
      if (!f || f->first != tags::PushFileReply) continue;
      const auto reply = Json::parse(f->second, nullptr, false);
      auto it = reply.is_object() ? asked.find(reply.value("id", 0u)) : asked.end();
      if (it == asked.end()) {
        ok = false;
        continue;
      }
      t.count(it->second);
      asked.erase(it);
    }
    t.result.mbps = mb_per_s(t.result.bytes, Clock::now() - t0);
    t.result.whole = ok && asked.empty();
  }

  const std::filesystem::path file_;
  std::uint64_t end_ = 0;  // where the last chunk asked for ends; the thread's
  LoadThread run_;
};

// A TCP connection to `port` fed pattern() at full speed until stopped, read by `sink`.
class Streamer {
 public:
  Streamer(TcpSink& sink, std::uint16_t port) : sink_(sink) {
    sink_.expect_one();
    fd_ = support::connect_loopback(port);
    thread_ = std::thread([this] {
      const auto& p = pattern();
      t0_ = Clock::now();
      while (fd_ >= 0 && !stop_.load()) {
        const std::size_t at = sent_ % p.size();
        const std::size_t len = std::min<std::size_t>(256 * 1024, p.size() - at);
        if (!fd_write_all(fd_, std::span(p.data() + at, len))) {
          failed_ = true;
          break;
        }
        sent_ += len;
        moved_.store(sent_);
      }
    });
  }
  ~Streamer() {
    if (thread_.joinable()) (void)stop();
  }
  void wait_for(std::uint64_t bytes) const {
    for (auto end = Clock::now() + kNoHang; moved_.load() < bytes && Clock::now() < end;) std::this_thread::sleep_for(10ms);
  }
  Bulk stop() {
    stop_.store(true);
    thread_.join();
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
    const auto r = sink_.wait();
    if (fd_ >= 0) ::close(fd_);
    return {r.bytes, !failed_ && fd_ >= 0 && r.intact && r.bytes == sent_, mb_per_s(r.bytes, r.end - t0_)};
  }

 private:
  TcpSink& sink_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> moved_{0};
  std::uint64_t sent_ = 0;  // the thread's, read after the join
  bool failed_ = false;
  Clock::time_point t0_;
};

// The text the flood session prints: base64 lines of noise, which compress about as
// little as a build log's do after zstd (3:4).
std::filesystem::path flood_file(std::uint64_t bytes) {
  static const scratch::Dir dir;  // removed at exit
  const auto path = dir.path() / fmt::format("flood-{}.txt", bytes);
  if (std::filesystem::exists(path)) return path;
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto& p = pattern();
  std::string text;
  text.reserve(bytes + 80);
  for (std::size_t at = 0; text.size() < bytes; at = (at + 3) % (p.size() - 3)) {
    const std::uint32_t v = std::uint32_t{p[at]} << 16 | std::uint32_t{p[at + 1]} << 8 | p[at + 2];
    for (int s = 18; s >= 0; s -= 6) {
      text += kDigits[(v >> s) & 63];
      if (text.size() % 77 == 76) text += '\n';
    }
  }
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

constexpr std::string_view kFloodEnd = "FLOOD-END";

// A client of A with a session on B that prints `file` each time it is sent a line, then
// an end mark; the client asks for the next burst once the last has arrived.
class Flooder {
 public:
  Flooder(const std::filesystem::path& socket, std::string node, const std::filesystem::path& file)
      : run_([this, socket, node = std::move(node), file](LoadThread& t) { run(t, socket, node, file.string()); }) {}
  void wait_for(std::uint64_t bytes) const { run_.wait_for(bytes); }
  Bulk stop() { return run_.stop(); }

 private:
  void run(LoadThread& t, const std::filesystem::path& socket, const std::string& node, const std::string& file) {
    BufferedClient c(socket);
    const auto u = uuid::new_v4();
    const std::string prefix(u.begin(), u.end());
    const auto program = fmt::format("stty -echo; echo ready; while read x; do cat {}; echo {}; done", file, kFloodEnd);
    bool ok = hello(c) && spawn_on(c, node, u, program);
    // Until the mark: the output seen so far is searched only in its last few bytes.
    auto until = [&](std::string_view mark, std::uint64_t* counted) {
      std::string tail;
      while (auto f = c.next(kNoHang)) {
        if (f->first != tags::PtyOutput || f->second.substr(0, 16) != prefix) continue;
        const auto data = f->second.substr(16);
        if (counted) *counted += data.size();
        tail += data;
        if (tail.find(mark) != std::string::npos) return true;
        if (tail.size() > mark.size()) tail.erase(0, tail.size() - mark.size());
      }
      return false;
    };
    ok = ok && until("ready", nullptr);
    const auto t0 = Clock::now();
    while (ok && !t.stopping()) {
      std::uint64_t burst = 0;
      ok = c.send(tags::Input, prefix + "\n") && until(kFloodEnd, &burst);
      t.count(burst);
    }
    t.result.mbps = mb_per_s(t.result.bytes, Clock::now() - t0);
    t.result.whole = ok;
    kill_on(c, node, uuid::to_string(u));
  }

  LoadThread run_;
};

// A client of A pasting text into a session on B, QUARN_BENCH_PASTE bytes at a time in
// Input frames of 64 KiB, then an end line; the session's program (`grep`) prints only
// that line, and the next paste starts once it is back.
class Paster {
 public:
  Paster(const std::filesystem::path& socket, std::string node, std::string text)
      : run_([this, socket, node = std::move(node), text = std::move(text)](LoadThread& t) { run(t, socket, node, text); }) {}
  void wait_for(std::uint64_t bytes) const { run_.wait_for(bytes); }
  Bulk stop() { return run_.stop(); }

 private:
  void run(LoadThread& t, const std::filesystem::path& socket, const std::string& node, const std::string& text) {
    BufferedClient c(socket);
    const auto u = uuid::new_v4();
    const std::string prefix(u.begin(), u.end());
    const auto program = fmt::format("stty raw -echo; echo ready; exec grep --line-buffered {}", kFloodEnd);
    bool ok = hello(c) && spawn_on(c, node, u, program) && c.wait(tags::PtyOutput, "ready", 15s);
    const auto t0 = Clock::now();
    while (ok && !t.stopping()) {
      for (std::size_t at = 0; ok && at < text.size(); at += kPiece) ok = c.send(tags::Input, prefix + text.substr(at, kPiece));
      ok = ok && c.send(tags::Input, prefix + "\n" + std::string(kFloodEnd) + "\n") &&
           c.wait(tags::PtyOutput, kFloodEnd, kNoHang);
      t.count(text.size());
    }
    t.result.mbps = mb_per_s(t.result.bytes, Clock::now() - t0);
    t.result.whole = ok;
    kill_on(c, node, uuid::to_string(u));
  }

  static constexpr std::size_t kPiece = 64 * 1024;
  LoadThread run_;
};

// A client asking B cheap things in a tight loop, `window` requests in flight: `List` and
// `StatPath` by turns; counts the replies.
class Chatter {
 public:
  Chatter(const std::filesystem::path& socket, std::string node, std::size_t window)
      : run_([this, socket, node = std::move(node), window](LoadThread& t) { run(t, socket, node, window); }) {}
  void wait_for(std::uint64_t replies) const { run_.wait_for(replies); }
  Bulk stop() { return run_.stop(); }

 private:
  void run(LoadThread& t, const std::filesystem::path& socket, const std::string& node, std::size_t window) {
    BufferedClient c(socket);
    bool ok = hello(c);
    std::set<std::uint32_t> asked;
    std::uint32_t id = 100000;
    const auto t0 = Clock::now();
    while (ok) {
      while (!t.stopping() && asked.size() < window) {
        const bool list = id % 2 == 0;
        ok = list ? c.send(tags::List, Json{{"id", id}, {"op", "list"}, {"nodeId", node}}.dump())
                  : c.send(tags::StatPath,
                           Json{{"id", id}, {"op", "statPath"}, {"path", "/etc/hosts"}, {"nodeId", node}}.dump());
        asked.insert(id++);
      }
      if (asked.empty() || !ok) break;
      auto f = c.next(kNoHang);
      if (!f || f->first == tags::Error) ok = false;
      if (!f || (f->first != tags::ListReply && f->first != tags::StatPathReply)) continue;
      const auto reply = Json::parse(f->second, nullptr, false);
      if (!reply.is_object() || asked.erase(reply.value("id", 0u)) != 1) ok = false;
      t.count(1);
    }
    t.result.rate = static_cast<double>(t.result.bytes) / seconds(Clock::now() - t0);
    t.result.whole = ok && asked.empty();
  }

  LoadThread run_;
};

// A client spawning a short session on B and killing it, over and over; counts the kills
// answered.
class Churner {
 public:
  Churner(const std::filesystem::path& socket, std::string node)
      : run_([this, socket, node = std::move(node)](LoadThread& t) { run(t, socket, node); }) {}
  void wait_for(std::uint64_t rounds) const { run_.wait_for(rounds); }
  Bulk stop() { return run_.stop(); }

 private:
  void run(LoadThread& t, const std::filesystem::path& socket, const std::string& node) {
    BufferedClient c(socket);
    bool ok = hello(c);
    const auto t0 = Clock::now();
    while (ok && !t.stopping()) {
      const auto u = uuid::new_v4();
      ok = spawn_on(c, node, u, "exec sleep 60");
      if (!ok) break;
      ok = c.send(tags::Kill, Json{{"id", 11}, {"op", "kill"}, {"uuid", uuid::to_string(u)}, {"nodeId", node}}.dump()) &&
           c.wait(tags::Ack, "", kNoHang);
      t.count(1);
    }
    t.result.rate = static_cast<double>(t.result.bytes) / seconds(Clock::now() - t0);
    t.result.whole = ok;
  }

  LoadThread run_;
};

// An outside peer of B that asks and reads nothing: as many tunnels as a peer may hold,
// each to an echo server it sends 4 MiB, and as many control streams, each asking for far
// more file chunks than B's queues hold. What it opened stays open until destruction.
class DeafPeer {
 public:
  DeafPeer(LinkedNodes& nodes, bool direct, const std::filesystem::path& file, std::uint64_t size)
      : peer_(nodes.relay.url(), !direct) {
    if (!peer_.online()) return;
    nodes::FrameClient on_b(nodes.b.socket());
    on_b.hello();
    on_b.send_json(static_cast<std::uint8_t>(Tag::AuthorizePeer),
                   Json{{"id", 1}, {"op", "authorizePeer"}, {"endpointId", peer_.id().to_hex()}});
    if (!on_b.wait_tag(tags::Ack, 1u, 10s)) return;
    conn_ = peer_.dial(nodes.b.id());
    if (!conn_) return;
    auto bytes = [](const std::string& s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
    const auto chunk = std::make_shared<const std::vector<std::uint8_t>>(noise(4u << 20, 3));
    for (int i = 0; i < 32; ++i) {
      auto t = PeerStream::open(*conn_, 0x01, Tag::TunnelOpen,
                                fmt::format(R"({{"kind":"tcp","target":"127.0.0.1:{}","compressionLevel":1}})", echo_.port()));
      if (!t) return;
      // B writes what comes back into a stream nobody reads, and the echo server into a
      // connection B stops reading: the write may never end, so it has a thread of its own.
      auto out = std::make_shared<PeerStream>(std::move(*t));
      writers_.emplace_back([out, chunk] {
        if (out->out->write_all(*chunk)) (void)out->out->flush();
      });
      streams_.push_back(std::move(out));
    }
    const std::string hello = R"({"id":1,"op":"hello","proto":4,"appPid":1,"compressionLevel":1})";
    for (int i = 0; i < 8; ++i) {
      auto c = PeerStream::open(*conn_, 0x00, Tag::Hello, hello);
      if (!c) return;
      for (std::uint32_t r = 1; r <= 400; ++r) {
        const auto pull =
            Json{{"id", r}, {"path", file.string()}, {"offset", (r * kMaxChunk) % size}, {"len", kMaxChunk}}.dump();
        if (!frame::write_frame(*c->out, Tag::PullFile, bytes(pull))) return;
      }
      if (!c->out->flush()) return;
      streams_.push_back(std::make_shared<PeerStream>(std::move(*c)));
    }
    ok_ = true;
  }
  ~DeafPeer() {
    if (conn_) conn_->close(0, "done");
    for (auto& t : writers_) t.join();
  }
  bool ok() const { return ok_; }

 private:
  EchoServer echo_;
  OutsidePeer peer_;
  std::optional<Connection> conn_;
  std::vector<std::shared_ptr<PeerStream>> streams_;
  std::vector<std::thread> writers_;
  bool ok_ = false;
};

// Two daemons linked through the relay, held there or left to go direct, with a mapping of
// A onto a sink beside B and the small client's session on B; and a third daemon X linked
// to B the same way, over a connection of its own, with its own mapping onto the sink.
struct BusyWorld {
  explicit BusyWorld(bool direct)
      : nodes(R"({"forwardAllowAny":true})", direct ? std::function<bool(nodes::Node&)>() : [this](nodes::Node& b) {
          block = std::make_unique<UdpBlock>(b.pid());
          return block->ok();
        }) {
    if (!nodes.ok) return;
    const std::string want = direct ? "direct" : "relay";
    if (nodes.path != want) {
      why = fmt::format("the link settled on {} ", nodes.path);
      return;
    }
    mapped = nodes.map_tcp(sink.port());
    if (!mapped) {
      why = "the mapping did not listen";
      return;
    }
    if (const char* bin = std::getenv("QUARND_BENCH_BIN"); bin && *bin) x.daemon().set_program(bin);
    x.start(nodes.relay.url(), {});
    if (const auto path = nodes.link(x); path != want) {
      why = fmt::format("the link X->B settled on '{}' ", path);
      return;
    }
    x_mapped = nodes.map_tcp(x, sink.port());
    if (!x_mapped) {
      why = "the mapping of X did not listen";
      return;
    }
    small = std::make_unique<SmallClient>(nodes.a.socket(), nodes.b.id());
    if (!small->ok()) why = "the echo session on B did not start";
  }
  bool ready() const { return nodes.ok && why.empty(); }

  std::unique_ptr<UdpBlock> block;  // before nodes: taken down after the daemons
  LinkedNodes nodes;
  nodes::Node x{"X"};
  TcpSink sink;
  std::uint16_t mapped = 0, x_mapped = 0;
  std::unique_ptr<SmallClient> small;
  std::string why;
};

BusyWorld& world(bool direct) {
  if (direct) {
    static BusyWorld w(true);
    return w;
  }
  static BusyWorld w(false);
  return w;
}

void report(benchmark::State& state, const Probes& p, std::optional<Bulk> bulk) {
  state.counters["list_p50_us"] = p.list.median_us;
  state.counters["list_p99_us"] = p.list.p99_us;
  state.counters["key_p50_us"] = p.key.median_us;
  state.counters["key_p99_us"] = p.key.p99_us;
  // Round trips go one after another, so a slow spell holds few of them: the mean shows
  // what the median of a bursty load hides.
  state.counters["key_mean_us"] = p.key.mean_us;
  state.counters["unanswered"] = static_cast<double>(p.unanswered);
  state.counters["bulk_MBps"] = bulk ? bulk->mbps : 0;
  state.counters["load_per_s"] = bulk ? bulk->rate : 0;
  if (p.unanswered) state.SkipWithError("a small request went unanswered");
  if (bulk && !bulk->whole) state.SkipWithError("the bulk transfer was cut short or corrupted");
}

enum Load { kIdle = 0, kPull = 1, kTunnel = 2, kPush = 3, kFlood = 4, kPaste = 5, kChatter = 6, kChurn = 7, kDeaf = 8 };
// Where the loading client is: on A beside the small client (one link), on X (B serves it
// over a connection of its own), or on B itself (a local client of B).
enum From { kSameLink = 0, kOtherPeer = 1, kLocalOfB = 2 };

// Args: direct (0: held on the relay, 1: direct path), load (0 idle, 1 file pull from B,
// 2 TCP mapping, 3 file push to B, 4 terminal flood from B, 5 paste into a session on B,
// 6 List and StatPath of B in a tight loop, 7 spawn and kill on B in a loop, 8 an outside
// peer of B that opens every stream it may and reads nothing), from (see From).
void BM_BusyLink(benchmark::State& state) {
  const bool direct = state.range(0) != 0;
  const auto load = static_cast<Load>(state.range(1));
  const auto from = static_cast<From>(state.range(2));
  auto& w = world(direct);
  if (!w.nodes.ok) {
    return state.SkipWithError(direct ? "the link A->B never came online"
                                      : "the link A->B never came online (holding it on the relay needs root and nft)");
  }
  if (!w.ready()) return state.SkipWithError(w.why.c_str());
  const std::size_t n = env_count("QUARN_BENCH_SMALL", 300);
  const std::size_t window = std::max<std::uint64_t>(1, env_count("QUARN_BENCH_PULL_WINDOW", 16));
  const std::uint64_t size = std::max<std::uint64_t>(kMaxChunk, env_bytes("QUARN_BENCH_PULL_FILE", 64ull << 20));
  const auto socket = from == kSameLink ? w.nodes.a.socket() : from == kOtherPeer ? w.x.socket() : w.nodes.b.socket();
  const std::string node = from == kLocalOfB ? "local" : w.nodes.b.id();
  for (auto _ : state) {
    (void)probe(*w.small, 10);  // nobody pays for a first use
    std::optional<Bulk> bulk;
    Probes p;
    if (load == kIdle) {
      p = probe(*w.small, n);
    } else if (load == kPull) {
      Puller pull(socket, node, pull_file(size), size, window);
      pull.wait_for(16ull << 20);
      p = probe(*w.small, n);
      bulk = pull.stop();
    } else if (load == kPush) {
      Pusher push(socket, node, pull_file(size).parent_path() / "pushed.bin", size, window);
      push.wait_for(16ull << 20);
      p = probe(*w.small, n);
      bulk = push.stop();
    } else if (load == kPaste) {
      const auto size = env_bytes("QUARN_BENCH_PASTE", 1ull << 20);
      std::ifstream in(flood_file(size), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      Paster paste(socket, node, text.substr(0, size));
      paste.wait_for(size);
      p = probe(*w.small, n);
      bulk = paste.stop();
    } else if (load == kFlood) {
      const std::uint64_t burst = env_bytes("QUARN_BENCH_FLOOD", 4ull << 20);
      Flooder flood(socket, node, flood_file(burst));
      flood.wait_for(burst);
      p = probe(*w.small, n);
      bulk = flood.stop();
    } else if (load == kChatter) {
      Chatter chatter(socket, node, window);
      chatter.wait_for(1000);
      p = probe(*w.small, n);
      bulk = chatter.stop();
    } else if (load == kDeaf) {
      DeafPeer deaf(w.nodes, direct, pull_file(size), size);
      if (!deaf.ok()) return state.SkipWithError("the deaf peer did not get its streams open");
      std::this_thread::sleep_for(1s);  // B's queues for it fill
      p = probe(*w.small, n);
    } else if (load == kChurn) {
      Churner churn(socket, node);
      churn.wait_for(10);
      p = probe(*w.small, n);
      bulk = churn.stop();
    } else {
      if (from == kLocalOfB) return state.SkipWithError("B maps nothing onto itself");
      Streamer stream(w.sink, from == kSameLink ? w.mapped : w.x_mapped);
      stream.wait_for(64ull << 20);
      p = probe(*w.small, n);
      bulk = stream.stop();
    }
    report(state, p, bulk);
  }
  const std::string what = load == kIdle      ? "idle"
                           : load == kPull    ? fmt::format("pull {}x256K", window)
                           : load == kPush    ? fmt::format("push {}x256K", window)
                           : load == kFlood   ? "terminal flood"
                           : load == kPaste   ? "paste"
                           : load == kChatter ? fmt::format("List+StatPath {} in flight", window)
                           : load == kChurn   ? "spawn+kill"
                           : load == kDeaf    ? "a peer that reads nothing"
                                              : "tunnel";
  const std::string_view where = load == kIdle || load == kDeaf ? ""
                                 : from == kSameLink           ? " from A"
                                 : from == kOtherPeer          ? " from X"
                                                               : " from B";
  const auto rate = kLinkRate.empty() ? std::string() : fmt::format(" at {}", kLinkRate);
  state.SetLabel(fmt::format("{}{}, {}{}, load {}", w.nodes.path, rate, what, where, load_average()));
}
// The idle row once; the tunnel has no row from B (B maps nothing onto itself); the peer
// that reads nothing is one of its own.
void busy_link_rows(benchmark::internal::Benchmark* b) {
  for (int direct : {0, 1}) {
    b->Args({direct, kIdle, kSameLink});
    for (int load : {kPull, kPush, kTunnel, kFlood, kPaste, kChatter, kChurn}) {
      for (int from : {kSameLink, kOtherPeer, kLocalOfB}) {
        if (load != kTunnel || from != kLocalOfB) b->Args({direct, load, from});
      }
    }
    b->Args({direct, kDeaf, kOtherPeer});
  }
}
BENCHMARK(BM_BusyLink)
    ->ArgNames({"direct", "load", "from"})
    ->Apply(busy_link_rows)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The reference: one byte echoed on a loopback TCP connection, idle (load 0) or while
// another loopback connection carries a bulk transfer (load 1). The echo counts as "key".
void BM_LoopbackTcp(benchmark::State& state) {
  const std::size_t n = env_count("QUARN_BENCH_SMALL", 300);
  EchoServer echo;
  TcpSink sink;
  int fd = support::connect_loopback(echo.port());
  if (fd < 0) return state.SkipWithError("connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto round_trip = [&] {
    std::uint8_t b = 0x5a;
    const auto t0 = Clock::now();
    return ::send(fd, &b, 1, MSG_NOSIGNAL) == 1 && ::read(fd, &b, 1) == 1 ? micros(Clock::now() - t0) : -1.0;
  };
  for (auto _ : state) {
    std::optional<Streamer> bulk;
    if (state.range(0)) {
      bulk.emplace(sink, sink.port());
      bulk->wait_for(64ull << 20);
    }
    std::vector<double> us;
    Probes p;
    for (std::size_t i = 0; i < n; ++i) {
      std::this_thread::sleep_for(2 * kGap);
      const double t = round_trip();
      if (t < 0) ++p.unanswered;
      else us.push_back(t);
    }
    p.key = Spread::of(std::move(us));
    report(state, p, bulk ? std::optional(bulk->stop()) : std::nullopt);
  }
  ::close(fd);
  state.SetLabel(fmt::format("{}, load {}", state.range(0) ? "bulk beside" : "idle", load_average()));
}
BENCHMARK(BM_LoopbackTcp)->ArgName("load")->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
