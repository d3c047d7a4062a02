// quarn-transfer: one-stream bulk transfers over plain TCP or the p2p layer (test tool,
// used by namespace tests and bench/impaired_paths.sh). The receiving side times the
// transfer (first byte to end) and prints
//   "recv BYTES SECONDS MBPS SHA256HEX CPU_SECONDS"
// and the sending side prints "sent BYTES SHA256HEX CPU_SECONDS" once the receiver has
// answered. CPU: this process, from the moment the transfer can start (connection set-up
// and process start excluded, as for a long-lived `ssh -L` pair) to the end. The p2p modes
// run with the daemon's allocator settings.
//
//   quarn-transfer tcp-sink PORT
//   quarn-transfer tcp-send HOST PORT BYTES
//   quarn-transfer p2p-sink --relay URL [--relay-only] [--progress]   (prints "id HEX" when online;
//                                  with --progress, "progress BYTES" at every MB received)
//   quarn-transfer p2p-send --relay URL --peer HEX --bytes N [--relay-only] [--wait-direct MS]
//                           [--rate MBPS]   (paced to MBPS megabytes a second)
//   (both p2p modes: [--cc reno|cubic|bbr|bbr2], the congestion controller)
//   quarn-transfer tcp-echo PORT   (prints "listening"; echoes one connection's bytes)
//   quarn-transfer tcp-keys HOST PORT MS   (keystroke-like round trips of 8 bytes, 50 ms
//                                  apart, for MS; "echo n=N p50=US p99=US max=US")

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/host.h"
#include "p2p/endpoint.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// User plus system time of the whole process, all its threads included. Seconds and microseconds
// are summed apart, so no carry is needed: 1 s + 0 s and 900000 us + 300000 us give 1 + 1.2 = 2.2.
double process_cpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The baseline cpu_seconds() subtracts; until start_cpu() runs, the result would be the CPU used
// since the process began.
double g_cpu_start = 0;
void start_cpu() { g_cpu_start = process_cpu(); }
double cpu_seconds() { return process_cpu() - g_cpu_start; }

std::string hex(const uint8_t* p, std::size_t n) {
  std::string out(2 * n, '0');
  sodium_bin2hex(out.data(), out.size() + 1, p, n);
  return out;
}

// The bytes sent: a fixed pseudo-random block repeated.
const std::vector<uint8_t>& block() {
  static std::vector<uint8_t> b = [] {
    std::vector<uint8_t> v(1 << 20);
    // Xorshift state, which has to start nonzero: from zero every step gives zero again. The
    // constant start makes equal sizes give equal digests in every run.
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (auto& c : v) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<uint8_t>(x);
    }
    return v;
  }();
  return b;
}

// The receiver's tally: take() for each chunk in order, then report() once, since finalising the
// hash state ends its use.
struct Sink {
  crypto_hash_sha256_state st;
  uint64_t bytes = 0;
  Clock::time_point first;
  Sink() { crypto_hash_sha256_init(&st); }
  void take(const uint8_t* p, std::size_t n) {
    // Tested before the count moves, so the first chunk alone starts the clock. The wait for that
    // chunk is not part of the seconds.
    if (bytes == 0) first = Clock::now();
    bytes += n;
    crypto_hash_sha256_update(&st, p, n);
  }
  void report() {
    // Stopped before the hash is finalised and the line is formatted. The rate is in decimal
    // megabytes: 50,000,000 bytes in 2 s print as 25.00.
    double secs = std::chrono::duration<double>(Clock::now() - first).count();
    uint8_t h[32];
    crypto_hash_sha256_final(&st, h);
    std::printf("recv %llu %.3f %.2f %s %.2f\n", static_cast<unsigned long long>(bytes), secs,
                static_cast<double>(bytes) / 1e6 / secs, hex(h, 32).c_str(), cpu_seconds());
    // stdout into a pipe is block-buffered, and p2p_sink() leaves by _exit(), which flushes
    // nothing, so the line would be lost without this.
    std::fflush(stdout);
  }
};

// Sends `total` bytes through write(chunk); gives the digest's hex, or nothing on failure.
template <typename Write>
std::optional<std::string> send_all(uint64_t total, Write write) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  const auto& b = block();
  for (uint64_t off = 0; off < total;) {
    // The last chunk is cut to what is left: 2,500,000 bytes go out as 1,048,576, 1,048,576 and
    // 402,848, each taken from the head of the block.
    std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(b.size(), total - off));
    crypto_hash_sha256_update(&st, b.data(), n);
    // The callback must send the whole chunk or return false; partial writes are handled inside
    // it. After a failure the digest is dropped.
    if (!write(b.data(), n)) return std::nullopt;
    off += n;
  }
  uint8_t h[32];
  crypto_hash_sha256_final(&st, h);
  return hex(h, 32);
}

void report_sent(uint64_t total, const std::string& digest) {
  std::printf("sent %llu %s %.2f\n", static_cast<unsigned long long>(total), digest.c_str(), cpu_seconds());
  std::fflush(stdout);
}

// A listening socket on PORT of every address, or -1.
int tcp_listen(uint16_t port) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 4) != 0) {
    ::close(l);
    return -1;
  }
  return l;
}

int tcp_sink(uint16_t port) {
  int l = tcp_listen(port);
  if (l < 0) {
    std::perror("tcp-sink");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  int fd = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  start_cpu();
  Sink s;
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    s.take(buf.data(), static_cast<std::size_t>(n));
  }
  // Reported before the close, because tcp_send() waits for that close: by the time it prints its
  // line, this one is out.
  s.report();
  ::close(fd);
  return 0;
}

int tcp_send(const char* host, const char* port, uint64_t total) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, port, &hints, &res) != 0) return 1;
  int fd = -1;
  // Covers a receiver that is still starting: up to 100 tries with 50 ms after each failure, about
  // 5 s when connections are refused at once. Each try takes a new socket, as one whose connect
  // failed can't be relied on for another.
  for (int i = 0; i < 100 && fd < 0; ++i) {
    fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
      std::this_thread::sleep_for(50ms);
    }
  }
  freeaddrinfo(res);
  if (fd < 0) {
    std::perror("tcp-send connect");
    return 1;
  }
  start_cpu();
  auto digest = send_all(total, [&](const uint8_t* p, std::size_t n) {
    for (std::size_t off = 0; off < n;) {
      // May take part of the data, so the loop goes on from off. MSG_NOSIGNAL turns a closed peer
      // into an error return in place of a SIGPIPE that would kill the process.
      ssize_t w = ::send(fd, p + off, n - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<std::size_t>(w);
    }
    return true;
  });
  ::shutdown(fd, SHUT_WR);
  // The shutdown above gives the sink its end of stream while this side can still read. The loop
  // then waits for the sink to close, so the CPU figure runs until the data has been taken in.
  char c;
  while (::recv(fd, &c, 1, 0) > 0) {
  }
  ::close(fd);
  if (digest) report_sent(total, *digest);
  return digest ? 0 : 1;
}

struct P2pArgs {
  std::optional<RelayUrl> relay;
  std::optional<EndpointId> peer;
  uint64_t bytes = 0;
  bool relay_only = false;
  std::chrono::milliseconds wait_direct{0};
  bool progress = false;
  double rate_mbps = 0;
  transport::Congestion cc = transport::transport_config().congestion;
};

// Gives an endpoint that is online, or nothing. The runtime goes out through rt, which the callers
// declare before the endpoint, so that on an early return their hold on it ends after the endpoint
// is gone.
std::optional<Endpoint> bind(const P2pArgs& a, std::shared_ptr<Runtime>& rt) {
  auto r = Runtime::create("quarn-xfer-rt", 2);
  if (!r) return std::nullopt;
  rt = *r;
  EndpointConfig cfg;
  cfg.secret = SecretKey::generate();
  cfg.home_relay = a.relay;
  cfg.insecure_relay = true;
  cfg.transport.congestion = a.cc;
  auto e = Endpoint::bind(rt, cfg);
  if (!e) {
    std::fprintf(stderr, "bind: %s\n", e.error().c_str());
    return std::nullopt;
  }
  // Set ahead of the wait for the relay, so it already holds when the first connection is made or
  // accepted.
  if (a.relay_only) e->test_block_udp(true);
  if (!e->wait_online(15s)) {
    std::fprintf(stderr, "not online\n");
    return std::nullopt;
  }
  return *e;
}

int p2p_sink(const P2pArgs& a) {
  std::shared_ptr<Runtime> rt;
  auto e = bind(a, rt);
  if (!e) return 1;
  std::printf("id %s\n", e->id().to_hex().c_str());
  std::fflush(stdout);
  auto in = e->accept();
  if (!in || !in->has_value()) return 1;
  Connection c = **in;
  auto st = c.accept_bi();
  if (!st) return 1;
  start_cpu();
  Sink s;
  std::vector<uint8_t> buf(1 << 20);
  uint64_t next_progress = 1'000'000;
  for (;;) {
    auto n = st->recv.read_some(buf);
    if (!n || *n == 0) break;
    s.take(buf.data(), *n);
    if (a.progress && s.bytes >= next_progress) {
      std::printf("progress %llu\n", static_cast<unsigned long long>(s.bytes));
      std::fflush(stdout);
      // Counted from the bytes at hand, not from the last mark: a line at 1,300,000 puts the next
      // at 2,300,000 or later, so one large read prints one line, not several.
      next_progress = s.bytes + 1'000'000;
    }
  }
  s.report();
  // The answer p2p_send() waits for in its last read. The sleep below leaves the runtime time to
  // deliver it before _exit() ends the process without running destructors.
  uint8_t ok = 1;
  (void)st->send.write_some({&ok, 1});
  (void)st->send.finish();
  std::this_thread::sleep_for(500ms);
  _exit(0);
}

int p2p_send(const P2pArgs& a) {
  std::shared_ptr<Runtime> rt;
  auto e = bind(a, rt);
  if (!e) return 1;
  auto c = e->connect(*a.peer, *a.relay);
  if (!c) {
    std::fprintf(stderr, "connect: %s\n", c.error().text.c_str());
    return 1;
  }
  // With the default wait of 0 the loop isn't entered. Otherwise it polls every 20 ms until the
  // deadline, and the transfer runs whether a direct path came or not.
  auto deadline = Clock::now() + a.wait_direct;
  bool direct = false;
  while (!direct && Clock::now() < deadline) {
    auto snap = c->paths();
    for (const auto& p : snap.paths) {
      // Having a direct path is not enough; it must be the one selected in the same snapshot.
      if (snap.selected && p.id == *snap.selected && p.kind == connection::PathInfo::Kind::Direct) direct = true;
    }
    if (!direct) std::this_thread::sleep_for(20ms);
  }
  std::fprintf(stderr, "path %s\n", direct ? "direct" : "relay");
  auto st = c->open_bi();
  if (!st) return 1;
  start_cpu();
  const auto t0 = Clock::now();
  uint64_t written = 0;
  auto digest = send_all(a.bytes, [&](const uint8_t* p, std::size_t n) {
    if (a.rate_mbps > 0) {
      // Due times come from t0 and the bytes of earlier chunks, so a late chunk doesn't push back
      // the rest. At 10 MB/s the first chunk leaves at once, the second at 0.105 s and the third
      // at 0.210 s.
      std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                             static_cast<double>(written) / (a.rate_mbps * 1e6))));
    }
    written += n;
    for (std::size_t off = 0; off < n;) {
      auto w = st->send.write_some({p + off, n - off});
      if (!w) return false;
      off += *w;
    }
    return true;
  });
  (void)st->send.finish();
  // Blocks until the sink's one byte or a failure, so the CPU figure below includes the wait for
  // the sink to finish reading.
  uint8_t b;
  (void)st->recv.read_some({&b, 1});
  if (digest) report_sent(a.bytes, *digest);
  _exit(digest ? 0 : 1);
}

int tcp_echo(uint16_t port) {
  int l = tcp_listen(port);
  if (l < 0) {
    std::perror("tcp-echo");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  int fd = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    if (::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
  }
  ::close(fd);
  ::close(l);
  return 0;
}

int tcp_keys(const char* host, const char* port, uint64_t ms) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host, port, &hints, &res) != 0) return 1;
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool connected = ::connect(fd, res->ai_addr, res->ai_addrlen) == 0;
  freeaddrinfo(res);
  if (!connected) {
    std::perror("tcp-keys connect");
    return 1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  std::vector<int64_t> us;
  const char key[8] = {'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k'};
  char back[8];
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    if (::send(fd, key, sizeof key, MSG_NOSIGNAL) != sizeof key) return 1;
    // The echo can come in pieces. All 8 bytes are gathered, or the rest would be read as part of
    // the next round trip.
    for (std::size_t got = 0; got < sizeof back;) {
      ssize_t n = ::recv(fd, back + got, sizeof back - got, 0);
      if (n <= 0) return 1;
      got += static_cast<std::size_t>(n);
    }
    us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
    // The pause follows a completed round trip, so there are fewer than 20 a second: 10,000 ms
    // give 200 samples at most.
    std::this_thread::sleep_for(50ms);
  }
  ::close(fd);
  std::sort(us.begin(), us.end());
  // Index into the sorted samples: of 200, p50 is index 100, p99 index 198 and the maximum index
  // 199. The min would keep pct 100 inside.
  auto at = [&](std::size_t pct) { return us[std::min(us.size() - 1, us.size() * pct / 100)]; };
  std::printf("echo n=%zu p50=%lld p99=%lld max=%lld\n", us.size(), static_cast<long long>(at(50)),
              static_cast<long long>(at(99)), static_cast<long long>(us.back()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before any hashing or key making. It returns 1 when the library is already set up,
  // so just negative values are failures.
  if (sodium_init() < 0) return 1;
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "tcp-sink" && argc == 3) return tcp_sink(static_cast<uint16_t>(std::stoul(argv[2])));
  if (mode == "tcp-send" && argc == 5) return tcp_send(argv[2], argv[3], std::stoull(argv[4]));
  if (mode == "tcp-echo" && argc == 3) return tcp_echo(static_cast<uint16_t>(std::stoul(argv[2])));
  if (mode == "tcp-keys" && argc == 5) return tcp_keys(argv[2], argv[3], std::stoull(argv[4]));
  P2pArgs a;
  for (int i = 2; i < argc; ++i) {
    std::string_view k = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : "";
    if (k == "--relay") {
      a.relay = RelayUrl::parse(v).value();
      ++i;
    } else if (k == "--peer") {
      auto id = EndpointId::parse(v);
      if (!id) return 2;
      a.peer = *id;
      ++i;
    } else if (k == "--bytes") {
      a.bytes = std::stoull(v);
      ++i;
    } else if (k == "--wait-direct") {
      a.wait_direct = std::chrono::milliseconds(std::stoul(v));
      ++i;
    } else if (k == "--cc") {
      std::string_view c = v;
      a.cc = c == "reno" ? transport::Congestion::Reno
             : c == "bbr" ? transport::Congestion::Bbr
             : c == "bbr2" ? transport::Congestion::Bbr2
                           : transport::Congestion::Cubic;
      ++i;
    } else if (k == "--rate") {
      a.rate_mbps = std::stod(v);
      ++i;
    } else if (k == "--progress") {
      a.progress = true;
    } else if (k == "--relay-only") {
      a.relay_only = true;
    } else {
      std::fprintf(stderr, "quarn-transfer: bad argument %s\n", argv[i]);
      return 2;
    }
  }
  // Done after the TCP modes have returned and before bind() creates the runtime, so the settings
  // are in place when its work begins.
  host::limit_allocator_pools();
  host::retain_freed_heap();
  if (mode == "p2p-sink" && a.relay) return p2p_sink(a);
  if (mode == "p2p-send" && a.relay && a.peer && a.bytes) return p2p_send(a);
  std::fprintf(stderr, "usage: see the head of tests/tools/transfer.cpp\n");
  return 2;
}
