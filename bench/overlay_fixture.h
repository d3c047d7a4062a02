#pragma once
// What the overlay benchmarks share: a loopback relay and real daemons (the end-to-end
// multi-node fixture), a verifying TCP sink and an echo server behind them, `ssh -L`
// through a throw-away sshd as the reference, an outside overlay peer that opens tunnel
// and file-map streams, and the figures' arithmetic.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/zstd_layer.h"
#include "proto/frame.h"
#include "e2e/nodes_support.h"
#include "p2p/endpoint.h"
#include "support/relay_process.h"
#include "support/noise.h"
#include "support/ports.h"

namespace overlay_bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A size from the environment (a plain number of bytes, or with a K, M or G suffix in
// binary units), else `fallback`; lets a loaded machine cut the runs short.
inline std::uint64_t env_bytes(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  std::uint64_t n = std::strtoull(v, &end, 10);
  switch (end && *end ? *end : ' ') {
    case 'G': case 'g': n <<= 30; break;
    case 'M': case 'm': n <<= 20; break;
    case 'K': case 'k': n <<= 10; break;
    default: break;
  }
  return n ? n : fallback;
}

inline std::uint64_t env_count(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double mb_per_s(std::uint64_t bytes, Clock::duration d) { return static_cast<double>(bytes) / 1e6 / seconds(d); }

// Median, 99th percentile and mean of samples in microseconds.
struct Spread {
  double median_us = 0, p99_us = 0, mean_us = 0;
  static Spread of(std::vector<double> us) {
    if (us.empty()) return {};
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * static_cast<double>(us.size())))]; };
    double sum = 0;
    for (double v : us) sum += v;
    return {at(0.5), at(0.99), sum / static_cast<double>(us.size())};
  }
};

inline double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Deterministic bytes that do not compress (a tunnel's zstd layer gains nothing on them).
inline std::vector<std::uint8_t> noise(std::size_t n, std::uint64_t seed = 1) {
  std::vector<std::uint8_t> out(n);
  support::fill_noise(out.data(), n, seed);
  return out;
}

// The pattern every transfer repeats; the sink checks each byte against it.
inline const std::vector<std::uint8_t>& pattern() {
  static const auto p = noise(4u << 20, 7);
  return p;
}

// One connection at a time read to its end, every byte checked against pattern().
class TcpSink {
 public:
  TcpSink() : fd_(support::listen_loopback(port_)) {}
  ~TcpSink() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

  struct Result {
    std::uint64_t bytes = 0;
    bool intact = true;
    Clock::time_point end;
  };
  // Accepts one connection on a thread; wait() gives what arrived once it ended. Empty
  // connections (a forwarder's readiness probe carried through) are skipped; a minute
  // without a connection or a byte ends the wait with what came so far.
  void expect_one() {
    thread_ = std::thread([this] {
      result_ = Result{};
      const auto& p = pattern();
      std::vector<std::uint8_t> buf(256 * 1024);
      while (result_.bytes == 0) {
        pollfd pl{fd_, POLLIN, 0};
        if (::poll(&pl, 1, 60000) != 1) {
          result_.intact = false;
          break;
        }
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        for (;;) {
          pollfd pc{c, POLLIN, 0};
          if (::poll(&pc, 1, 60000) != 1) {
            result_.intact = false;
            break;
          }
          ssize_t n = ::read(c, buf.data(), buf.size());
          if (n <= 0) break;
          for (ssize_t off = 0; off < n;) {
            const std::size_t at = (result_.bytes + static_cast<std::uint64_t>(off)) % p.size();
            const std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(n - off), p.size() - at);
            if (std::memcmp(buf.data() + off, p.data() + at, len) != 0) result_.intact = false;
            off += static_cast<ssize_t>(len);
          }
          result_.bytes += static_cast<std::uint64_t>(n);
        }
        result_.end = Clock::now();
        ::close(c);
        if (!result_.intact) break;
      }
    });
  }
  Result wait() {
    thread_.join();
    return result_;
  }

 private:
  std::uint16_t port_ = 0;
  int fd_ = -1;
  std::thread thread_;
  Result result_;
};

// Writes `total` bytes of pattern() on `w` (any writer with write_all) in 256 KiB pieces.
template <class W>
bool send_pattern(W&& write_all, std::uint64_t total) {
  const auto& p = pattern();
  for (std::uint64_t sent = 0; sent < total;) {
    const std::size_t at = sent % p.size();
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>({256u * 1024, p.size() - at, total - sent}));
    if (!write_all(std::span<const std::uint8_t>(p.data() + at, len))) return false;
    sent += len;
  }
  return true;
}

inline bool fd_write_all(int fd, std::span<const std::uint8_t> b) {
  while (!b.empty()) {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    b = b.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

struct Transfer {
  std::uint64_t bytes = 0;
  bool intact = false;
  Clock::duration took{};
  double mbps() const { return mb_per_s(bytes, took); }
};

// `total` bytes over one TCP connection to `port`, which leads to `sink`: from connect
// until the sink has read the end.
inline Transfer tcp_transfer(TcpSink& sink, std::uint16_t port, std::uint64_t total) {
  sink.expect_one();
  const auto t0 = Clock::now();
  int fd = support::connect_loopback(port);
  bool sent = fd >= 0 && send_pattern([&](auto b) { return fd_write_all(fd, b); }, total);
  if (fd >= 0) ::shutdown(fd, SHUT_WR);
  auto r = sink.wait();
  if (fd >= 0) ::close(fd);
  return {r.bytes, sent && r.intact && r.bytes == total, r.end - t0};
}

// Sends back whatever each connection sends, one thread per connection.
class EchoServer {
 public:
  EchoServer() : fd_(support::listen_loopback(port_, 512)) {
    accepter_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        conns_.emplace_back([c] {
          char buf[65536];
          for (;;) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0 || !fd_write_all(c, {reinterpret_cast<std::uint8_t*>(buf), static_cast<std::size_t>(n)})) break;
          }
          ::close(c);
        });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    std::lock_guard lock(mu_);
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  int fd_ = -1;
  std::thread accepter_;
  std::mutex mu_;
  std::vector<std::thread> conns_;  // guarded by mu_
};

// Connect, one byte out and its echo back, close: the set-up time of a connection that
// carries data (a forwarder may accept before its far side is open). Negative on failure.
inline double connect_round_trip_us(std::uint16_t port) {
  const auto t0 = Clock::now();
  int fd = support::connect_loopback(port);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::uint8_t b = 0x5a;
  bool ok = ::send(fd, &b, 1, MSG_NOSIGNAL) == 1 && ::read(fd, &b, 1) == 1;
  const auto t1 = Clock::now();
  ::close(fd);
  return ok ? micros(t1 - t0) : -1;
}

inline Spread setup_times(std::uint16_t port, std::size_t n, bool* failed = nullptr) {
  std::vector<double> us;
  for (std::size_t i = 0; i < n; ++i) {
    double t = connect_round_trip_us(port);
    if (t < 0) {
      if (failed) *failed = true;
      continue;
    }
    us.push_back(t);
  }
  return Spread::of(std::move(us));
}

inline pid_t spawn_quiet(std::vector<std::string> args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// A throw-away sshd on a loopback port, with host and user keys of its own, that lets the
// running user in (shell, SFTP and forwards). ok() is false when a program is missing or
// the daemon did not listen.
class PrivateSshd {
 public:
  PrivateSshd() {
    if (::access("/usr/sbin/sshd", X_OK) != 0 || ::access("/usr/bin/ssh", X_OK) != 0) return;
    char tmpl[] = "/tmp/quarn-bench-ssh-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    for (const char* k : {"host", "user"}) {
      pid_t p = spawn_quiet({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/" + k});
      ::waitpid(p, nullptr, 0);
    }
    std::filesystem::copy_file(dir_ + "/user.pub", dir_ + "/authorized_keys");
    ::mkdir("/run/sshd", 0755);
    port_ = support::free_tcp_port();
    std::ofstream(dir_ + "/sshd_config") << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << dir_
                                         << "/host\nAuthorizedKeysFile " << dir_
                                         << "/authorized_keys\nPidFile none\nStrictModes no\nUsePAM no\n"
                                            "PermitRootLogin yes\nAllowTcpForwarding yes\nPasswordAuthentication no\n"
                                            "Subsystem sftp internal-sftp\n";
    pid_ = spawn_quiet({"/usr/sbin/sshd", "-D", "-f", dir_ + "/sshd_config"});
    for (auto end = Clock::now() + 10s; Clock::now() < end && !up_; std::this_thread::sleep_for(20ms)) {
      int fd = support::connect_loopback(port_);
      if (fd >= 0) {
        ::close(fd);
        up_ = true;
      }
    }
  }
  ~PrivateSshd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  PrivateSshd(const PrivateSshd&) = delete;
  PrivateSshd& operator=(const PrivateSshd&) = delete;

  bool ok() const { return up_; }
  pid_t pid() const { return pid_; }
  // `program` (ssh, scp) with the options that reach this daemon as the running user;
  // ssh takes the port as -p, scp as -P.
  std::vector<std::string> command(const std::string& program, const char* port_flag) const {
    return {program, "-i", dir_ + "/user", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
            "BatchMode=yes", "-o", "LogLevel=ERROR", port_flag, std::to_string(port_)};
  }
  // "user@127.0.0.1", the login of command().
  std::string login() const { return std::string(::getpwuid(::getuid())->pw_name) + "@127.0.0.1"; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  bool up_ = false;
};

// `ssh -L <port>:127.0.0.1:<target>` through a PrivateSshd. ok() is false when either
// program is missing or the forward did not come up.
class SshForward {
 public:
  explicit SshForward(std::uint16_t target) {
    if (!sshd_.ok()) return;
    port_ = support::free_tcp_port();
    auto args = sshd_.command("/usr/bin/ssh", "-p");
    for (auto a : {std::string("-N"), std::string("-L"), fmt::format("127.0.0.1:{}:127.0.0.1:{}", port_, target),
                   sshd_.login()}) {
      args.push_back(a);
    }
    ssh_ = spawn_quiet(args);
    for (auto end = Clock::now() + 10s; Clock::now() < end && !up_; std::this_thread::sleep_for(20ms)) {
      int fd = support::connect_loopback(port_);
      if (fd >= 0) {
        ::close(fd);
        up_ = true;
      }
    }
  }
  ~SshForward() {
    if (ssh_ > 0) {
      ::kill(ssh_, SIGTERM);
      ::waitpid(ssh_, nullptr, 0);
    }
  }
  SshForward(const SshForward&) = delete;
  SshForward& operator=(const SshForward&) = delete;

  bool ok() const { return up_; }
  std::uint16_t port() const { return port_; }

 private:
  PrivateSshd sshd_;
  pid_t ssh_ = -1;
  std::uint16_t port_ = 0;
  bool up_ = false;
};

// A control-socket client that reads in large pieces, as an application does: output
// frames are taken off the socket as fast as the daemon writes them.
class BufferedClient {
 public:
  explicit BufferedClient(const std::filesystem::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~BufferedClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool send(std::uint8_t tag, const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size() + 1);
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n), static_cast<char>(tag)};
    out += body;
    return fd_ >= 0 && fd_write_all(fd_, {reinterpret_cast<const std::uint8_t*>(out.data()), out.size()});
  }
  // The next frame (tag and body) within `limit` of silence.
  std::optional<std::pair<std::uint8_t, std::string_view>> next(std::chrono::milliseconds limit) {
    for (;;) {
      if (end_ - at_ >= 5) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(buf_.data() + at_);
        const std::size_t n = std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 | std::size_t{p[2]} << 8 | p[3];
        if (n == 0) return std::nullopt;
        if (end_ - at_ >= 4 + n) {
          std::pair<std::uint8_t, std::string_view> f{p[4], std::string_view(buf_.data() + at_ + 5, n - 1)};
          at_ += 4 + n;
          return f;
        }
        if (4 + n > buf_.size()) buf_.resize(4 + n);
      }
      if (at_ > 0) {
        std::memmove(buf_.data(), buf_.data() + at_, end_ - at_);
        end_ -= at_;
        at_ = 0;
      }
      pollfd pf{fd_, POLLIN, 0};
      if (fd_ < 0 || ::poll(&pf, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
      ssize_t r = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (r <= 0) return std::nullopt;
      end_ += static_cast<std::size_t>(r);
    }
  }
  // Frames until one with `tag` whose body holds `needle`.
  bool wait(std::uint8_t tag, std::string_view needle, std::chrono::milliseconds limit) {
    while (auto f = next(limit)) {
      if (f->first == tag && f->second.find(needle) != std::string_view::npos) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  std::string buf_ = std::string(1 << 20, '\0');
  std::size_t at_ = 0, end_ = 0;
};

// A daemon of the set, with quarnd.json written before it starts.
inline void write_config(nodes::Node& n, const std::string& json) {
  std::filesystem::create_directories(n.daemon().node_root());
  std::ofstream(n.daemon().node_root() / "quarnd.json") << json;
}

// An overlay endpoint outside every daemon, homed on the relay. Relay-only drops its
// direct datagrams both ways, so its connections never leave the relay; otherwise it
// probes direct paths every 100 ms.
class OutsidePeer {
 public:
  OutsidePeer(const std::string& relay, bool relay_only, SecretKey key = SecretKey::generate()) : relay_(*RelayUrl::parse(relay)) {
    rt_ = *Runtime::create("quarn-bench-peer", 2);
    EndpointConfig cfg;
    cfg.secret = key;
    cfg.home_relay = relay_;
    cfg.insecure_relay = true;
    cfg.transport.path_probe_interval = 100ms;
    auto ep = Endpoint::bind(rt_, cfg);
    if (!ep) return;
    if (relay_only) ep->test_block_udp(true);
    if (ep->wait_online(10s)) ep_ = *ep;
  }
  ~OutsidePeer() {
    if (ep_) ep_->close(3s);
  }
  bool online() const { return ep_.has_value(); }
  EndpointId id() const { return ep_->id(); }

  std::optional<Connection> dial(const std::string& node_hex) const {
    auto id = EndpointId::parse(node_hex);
    if (!id) return std::nullopt;
    auto c = ep_->connect(*id, relay_);
    if (!c) return std::nullopt;
    return *c;
  }

 private:
  std::shared_ptr<Runtime> rt_;
  RelayUrl relay_;
  std::optional<Endpoint> ep_;
};

inline bool on_direct_path(const Connection& c) {
  auto snap = c.paths();
  for (const auto& p : snap.paths) {
    if (snap.selected && p.id == *snap.selected) return p.kind == connection::PathInfo::Kind::Direct;
  }
  return false;
}

// A stream's receiving half that gives up after 30 s without a byte.
class TimedRecv final : public stream::ByteReader {
 public:
  explicit TimedRecv(RecvStream r) : r_(std::move(r)) {}
  io_error::Result<std::size_t> read_some(std::span<std::uint8_t> buf) override { return r_.read_for(buf, 30s); }

 private:
  RecvStream r_;
};

// One tunnel or file-map stream as a peer opens it: the kind byte and the opening frame
// raw, then zstd both ways.
struct PeerStream {
  std::optional<ZstdAutoWriter> out;
  std::optional<ZstdReader> in;

  static std::optional<PeerStream> open(const Connection& c, std::uint8_t kind, Tag tag, const std::string& body) {
    auto s = c.open_bi();
    if (!s) return std::nullopt;
    auto send = std::make_unique<SendStream>(std::move(s->send));
    auto recv = std::make_unique<TimedRecv>(std::move(s->recv));
    if (!send->write_all(std::span(&kind, 1))) return std::nullopt;
    if (!frame::write_frame(*send, tag, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()))) {
      return std::nullopt;
    }
    auto w = ZstdAutoWriter::create(std::move(send), 3);
    auto r = ZstdReader::create(std::move(recv));
    if (!w || !r) return std::nullopt;
    PeerStream p;
    p.out.emplace(std::move(*w));
    p.in.emplace(std::move(*r));
    return p;
  }
};

// The node's address as a linked daemon's peers see it ("direct", "relay", "mixed"):
// asks `on` which path its connection from `peer_hex` uses.
inline std::string conn_type(nodes::FrameClient& on, const std::string& peer_hex, std::uint32_t id) {
  on.send_json(nodes::tags::PeersStatus, nodes::Json{{"id", id}, {"op", "peersStatus"}});
  auto f = on.wait_tag(nodes::tags::PeersStatusReply, id, 5s);
  if (!f) return "?";
  auto d = f->doc();
  for (const auto& p : d["peers"]) {
    if (p.value("id", "") == peer_hex) return p.value("connType", "?");
  }
  return "none";
}

// Two daemons, A linked to B (ConnectNode) through the relay, B admitting A; `b_config`
// is B's quarnd.json. `before_link`, when given, runs once both daemons are up and before
// A dials B (false: no link). `path` is how B sees the link once settled ("direct" when a
// direct path was found within about 20 s).
struct LinkedNodes {
  explicit LinkedNodes(const std::string& b_config = "{}", const std::function<bool(nodes::Node& b)>& before_link = {}) {
    if (relay.url().empty()) return;
    // QUARND_BENCH_BIN points both daemons at another build, to compare two in one checkout.
    if (const char* bin = std::getenv("QUARND_BENCH_BIN"); bin && *bin) {
      a.daemon().set_program(bin);
      b.daemon().set_program(bin);
    }
    a.start(relay.url(), {});
    write_config(b, b_config);
    b.start(relay.url(), {a.dial_key()});
    if (before_link && !before_link(b)) return;
    path = link(a);
    ok = !path.empty();
  }
  // Links `from`, started on the relay, to B (ConnectNode); B admits it when it does not
  // yet (AuthorizePeer). How B sees the link once settled, as `path`; empty when the link
  // never came online.
  std::string link(nodes::Node& from) {
    using nodes::Json;
    nodes::FrameClient on_b(b.socket());
    on_b.hello();
    on_b.send_json(static_cast<std::uint8_t>(Tag::AuthorizePeer),
                   Json{{"id", 1}, {"op", "authorizePeer"}, {"endpointId", from.dial_key().to_hex()}});
    if (!on_b.wait_tag(nodes::tags::Ack, 1u, 10s)) return "";
    nodes::FrameClient c(from.socket());
    c.hello();
    c.send_json(nodes::tags::ConnectNode,
                Json{{"id", 2}, {"nodeId", b.id()}, {"relayUrl", relay.url()}, {"insecureRelay", true}});
    const bool online = c.wait_for([&](const nodes::RawFrame& f) {
                           if (f.tag != nodes::tags::NodeStateChanged) return false;
                           auto d = f.doc();
                           return d["nodeId"] == b.id() && d["status"] == "online";
                         }, 30s).has_value();
    if (!online) return "";
    // A link starts on the relay; give it the time a direct path takes to be found.
    std::string seen = "?";
    for (std::uint32_t id = 10; id < 110 && seen != "direct"; ++id) {
      seen = conn_type(on_b, from.dial_key().to_hex(), id);
      if (seen != "direct") std::this_thread::sleep_for(200ms);
    }
    return seen;
  }
  // Maps a free local port of A (or of `from`) onto `target` beside B (B's config must
  // allow it); 0 when the mapping did not listen.
  std::uint16_t map_tcp(std::uint16_t target) { return map_tcp(a, target); }
  std::uint16_t map_tcp(nodes::Node& from, std::uint16_t target) {
    using nodes::Json;
    const std::uint16_t port = support::free_tcp_port();
    nodes::FrameClient c(from.socket());
    c.hello();
    c.send_json(static_cast<std::uint8_t>(Tag::MapAdd), Json{{"kind", "tcp"}, {"local", std::to_string(port)},
                                                             {"remote", fmt::format("127.0.0.1:{}", target)},
                                                             {"nodeId", b.id()}});
    auto reply = c.wait_for([](const nodes::RawFrame& f) {
      return f.tag == nodes::tags::Ack || f.tag == nodes::tags::Error;
    }, 10s);
    if (!reply || reply->tag != nodes::tags::Ack) return 0;
    for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      int fd = support::connect_loopback(port);
      if (fd >= 0) {
        ::close(fd);
        return port;
      }
    }
    return 0;
  }

  support::RelayProcess relay{QUARN_RELAY_BIN};
  nodes::Node a{"A"}, b{"B"};
  bool ok = false;
  std::string path = "?";
};

}  // namespace overlay_bench
