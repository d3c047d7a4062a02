// The p2p layer on loopback: handshake time (median of 20) and one-stream throughput
// through the relay and on a direct path, beside `ssh -L` (a throw-away sshd) and plain
// loopback TCP.
//   build/release/bench/p2p_bench --benchmark_counters_tabular=true

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <expected>
#include <fstream>
#include <thread>
#include <vector>

#include "p2p/endpoint.h"
#include "relay/relay_server.h"
#include "support/ports.h"

namespace {

using namespace std::chrono_literals;

// Times handshakes and the transfer of 256 MiB over one stream, with the p2p layer, an ssh port
// forward and bare TCP side by side. The relayed cases share one lazily built Setup; the direct
// case borrows only its runtime and relay and binds endpoints of its own. In the connection-based
// cases a helper thread accepts while the benchmark thread connects, and joining it makes the
// accepted side ready to use. Transfers follow the same pattern: a sink thread reads to the end of
// the stream, so the measured time runs until the last byte has arrived, not just until it was
// written.
struct Setup {
  Setup() {
    rt = *Runtime::create("quarn-bench-rt", 2);
    relay_server::Config cfg;
    cfg.listen_host = "127.0.0.1";
    cfg.self_signed = true;
    relay = std::move(*relay_server::Server::start(cfg));
    // Must be set before make() runs, since make() copies it into each endpoint's config.
    url = *RelayUrl::parse(relay->url());
    a = make();
    b = make();
    // These two stay on the relay: their direct UDP datagrams are dropped.
    a->test_block_udp(true);
    b->test_block_udp(true);
  }
  Endpoint make() {
    EndpointConfig cfg;
    cfg.secret = SecretKey::generate();
    cfg.home_relay = url;
    // Goes with the relay's self_signed certificate above.
    cfg.insecure_relay = true;
    auto e = Endpoint::bind(rt, cfg);
    // Waits up to 10 s for the endpoint to come online, so this startup cost stays out of the
    // first measured connect.
    e->wait_online(10s);
    return *e;
  }
  std::shared_ptr<Runtime> rt;
  std::unique_ptr<relay_server::Server> relay;
  RelayUrl url;
  std::optional<Endpoint> a, b;
};

Setup& setup() {
  // Built on the first call, so a run filtered down to the TCP cases starts no relay.
  static Setup* s = new Setup();  // leaked: benchmarks end with the process
  return *s;
}

void BM_HandshakeRelayed(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    // accept() has to wait on its own thread because connect() blocks this one. Starting the
    // thread falls inside the measured time.
    std::thread acc([&] { auto in = s.b->accept(); });
    auto c = s.a->connect(s.b->id(), s.url);
    if (!c) state.SkipWithError(c.error().text.c_str());
    // Only the dialing side's connect() is measured; joining the acceptor and closing the
    // connection are not.
    state.PauseTiming();
    acc.join();
    c->close(0, "");
    state.ResumeTiming();
  }
}
// One handshake per repetition makes the reported median a median of 20 single handshakes rather
// than of averages. Real time is used because most of the work happens on other threads.
BENCHMARK(BM_HandshakeRelayed)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::size_t kTransfer = 256u * 1024 * 1024;

// Writes kTransfer bytes on `st` and finishes it while `server` accepts the stream and
// reads it to the end.
void transfer(const Connection& server, std::expected<BiStream, std::string>& st) {
  // Ends when a read fails or returns 0 bytes, which is how the finish() below shows up on this
  // side.
  std::thread sink([&] {
    auto in = server.accept_bi();
    std::vector<uint8_t> buf(256 * 1024);
    while (in) {
      auto n = in->recv.read_some(buf);
      if (!n || *n == 0) break;
    }
  });
  std::vector<uint8_t> chunk(256 * 1024, 0x42);
  // 256 MiB in 256 KiB chunks is 1024 writes.
  for (std::size_t sent = 0; sent < kTransfer; sent += chunk.size()) (void)st->send.write_all(chunk);
  (void)st->send.finish();
  // Without the join, the time would leave out data still in flight.
  sink.join();
}

void BM_ThroughputRelayed(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    // Written by the accepting thread and read only after acc.join(), so it needs no lock.
    std::optional<Connection> server;
    std::thread acc([&] {
      auto in = s.b->accept();
      if (in && in->has_value()) server = **in;
    });
    auto c = s.a->connect(s.b->id(), s.url);
    acc.join();
    if (!c || !server) {
      state.SkipWithError("connect failed");
      break;
    }
    auto st = c->open_bi();
    state.ResumeTiming();
    transfer(*server, st);
    state.PauseTiming();
    // The snapshot is taken before close(), while the connection still has its paths.
    auto p = c->paths();
    if (!p.paths.empty() && p.paths[0].rtt) state.counters["rtt_us"] = static_cast<double>(p.paths[0].rtt->count());
    // Reads 1 only when the selected path has id 0; having no selected path compares unequal and
    // gives 0. Each iteration overwrites the counter, so the last one is reported.
    state.counters["relayed"] = p.selected == std::optional<uint32_t>(0) ? 1 : 0;
    c->close(0, "");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}
BENCHMARK(BM_ThroughputRelayed)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// One stream on a direct UDP path (found by probing beside the relay, then migrated to).
void BM_ThroughputDirect(benchmark::State& state) {
  auto& s = setup();
  auto make = [&] {
    EndpointConfig cfg;
    cfg.secret = SecretKey::generate();
    cfg.home_relay = s.url;
    cfg.insecure_relay = true;
    // Probes often enough for a direct path to turn up well inside the 5 s wait below. UDP is not
    // blocked on these two endpoints, unlike the shared pair.
    cfg.transport.path_probe_interval = 100ms;
    auto e = Endpoint::bind(s.rt, cfg);
    e->wait_online(10s);
    return *e;
  };
  auto a = make();
  auto b = make();
  std::optional<Connection> server;
  std::thread acc([&] {
    auto in = b.accept();
    if (in && in->has_value()) server = **in;
  });
  auto c = a.connect(b.id(), s.url);
  acc.join();
  if (!c || !server) {
    state.SkipWithError("connect failed");
    return;
  }
  // True only if the path currently selected is direct; a direct path that was found but not yet
  // chosen does not count.
  auto direct = [&] {
    auto snap = c->paths();
    for (const auto& p : snap.paths) {
      if (snap.selected && p.id == *snap.selected) return p.kind == connection::PathInfo::Kind::Direct;
    }
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!direct() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Separates a timeout from success, so relayed throughput is never reported as direct.
  if (!direct()) {
    state.SkipWithError("no direct path");
    return;
  }
  for (auto _ : state) {
    auto st = c->open_bi();
    transfer(*server, st);
  }
  // Checked again after the transfers, to show whether the connection was still on a direct path
  // at the end.
  state.counters["direct"] = direct() ? 1 : 0;
  for (const auto& p : c->paths().paths) {
    if (p.kind == connection::PathInfo::Kind::Direct && p.rtt) state.counters["rtt_us"] = static_cast<double>(p.rtt->count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
  c->close(0, "");
  a.close();
  b.close();
}
BENCHMARK(BM_ThroughputDirect)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sends kTransfer bytes to `to` (a port forwarding to the sink on lfd) and waits for the sink.
void tcp_transfer(int lfd, uint16_t to) {
  std::thread sink([&] {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    std::vector<uint8_t> buf(256 * 1024);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  });
  int fd = support::connect_loopback(to);
  std::vector<uint8_t> chunk(256 * 1024, 0x42);
  // write() may take only part of a chunk, so progress counts the bytes accepted. After partial
  // writes the last chunk can carry the total slightly past kTransfer.
  for (std::size_t sent = 0; fd >= 0 && sent < kTransfer;) {
    ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
  sink.join();
}

// Takes args by value because argv points into these strings until execv. There is no PATH search,
// so the first argument must be a full path.
pid_t spawn(std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int devnull = ::open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execv(argv[0], argv.data());
    // Leaves the child without running the parent's exit handlers or flushing its copied stdio
    // buffers.
    _exit(127);
  }
  return pid;
}

// `ssh -L` through a throw-away sshd on a loopback port, with its own host and user keys.
void BM_ThroughputSshForward(benchmark::State& state) {
  if (access("/usr/sbin/sshd", X_OK) != 0 || access("/usr/bin/ssh", X_OK) != 0) {
    state.SkipWithError("sshd or ssh is not installed");
    return;
  }
  // mkdtemp rewrites the X's in place, so this has to be a writable array.
  char tmpl[] = "/tmp/quarn-bench-ssh-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto run = [](const std::string& cmd) { return std::system(cmd.c_str()) == 0; };
  run("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/host");
  run("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/user");
  run("cp " + dir + "/user.pub " + dir + "/authorized_keys");
  mkdir("/run/sshd", 0755);
  uint16_t ssh_port = 0, sink_port = 0, fwd_port = 0;
  // Listening briefly finds a free port; the socket is closed so that sshd can bind it. The sink's
  // listener further down stays open instead, as it is the forward's target.
  int probe = support::listen_loopback(ssh_port);
  ::close(probe);
  probe = support::listen_loopback(fwd_port);
  ::close(probe);
  int lfd = support::listen_loopback(sink_port);
  const char* user = getpwuid(getuid())->pw_name;
  std::ofstream(dir + "/sshd_config") << "Port " << ssh_port << "\nListenAddress 127.0.0.1\nHostKey " << dir
                                      << "/host\nAuthorizedKeysFile " << dir
                                      << "/authorized_keys\nPidFile none\nStrictModes no\nUsePAM no\n"
                                         "PermitRootLogin yes\nAllowTcpForwarding yes\nPasswordAuthentication no\n";
  // -D keeps sshd in the foreground, so this pid is the daemon that is later killed and reaped.
  pid_t sshd = spawn({"/usr/sbin/sshd", "-D", "-f", dir + "/sshd_config"});
  pid_t ssh = -1;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = support::connect_loopback(ssh_port);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ssh = spawn({"/usr/bin/ssh", "-N", "-i", dir + "/user", "-o", "StrictHostKeyChecking=no", "-o",
               "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-p", std::to_string(ssh_port), "-L",
               std::to_string(fwd_port) + ":127.0.0.1:" + std::to_string(sink_port), std::string(user) + "@127.0.0.1"});
  bool up = false;
  deadline = std::chrono::steady_clock::now() + 10s;
  // A successful connect shows only that ssh is listening. It also makes ssh open a connection to
  // the sink, which would stay queued on lfd and be taken by the first transfer's sink in place of
  // the real one.
  while (!up && std::chrono::steady_clock::now() < deadline) {
    int fd = support::connect_loopback(fwd_port);
    if (fd >= 0) {
      ::close(fd);
      // The forward accepted; its connection reaches the sink, which must take it.
      int got = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (got >= 0) ::close(got);
      up = true;
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  if (!up) state.SkipWithError("ssh -L did not come up");
  for (auto _ : state) {
    if (!up) break;
    tcp_transfer(lfd, fwd_port);
  }
  if (up) state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
  // Both children are stopped and reaped before their key directory is removed.
  kill(ssh, SIGTERM);
  kill(sshd, SIGTERM);
  waitpid(ssh, nullptr, 0);
  waitpid(sshd, nullptr, 0);
  ::close(lfd);
  run("rm -rf " + dir);
}
BENCHMARK(BM_ThroughputSshForward)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThroughputLoopbackTcp(benchmark::State& state) {
  uint16_t port = 0;
  int lfd = support::listen_loopback(port);
  for (auto _ : state) {
    // Connects straight to the sink's port through the same helper as the ssh case, so the two
    // differ only by the forward.
    tcp_transfer(lfd, port);
  }
  ::close(lfd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}
BENCHMARK(BM_ThroughputLoopbackTcp)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
