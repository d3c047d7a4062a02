#include "netns/netns_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

namespace netns {

namespace {

using Clock = std::chrono::steady_clock;

// Deletes namespaces of test processes that are gone (killed before their clean-up ran).
void sweep_stale() {
  FILE* p = ::popen("ip netns list 2>/dev/null", "r");
  if (!p) return;
  char line[512];
  std::vector<std::string> stale;
  while (std::fgets(line, sizeof line, p)) {
    std::string name(line);
    name = name.substr(0, name.find_first_of(" \n"));
    if (name.rfind("qn", 0) != 0) continue;
    std::size_t x = name.find('x', 2);
    if (x == std::string::npos || x == 2) continue;
    pid_t pid = static_cast<pid_t>(std::atol(name.substr(2, x - 2).c_str()));
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  ::pclose(p);
  for (const auto& n : stale) {
    sh("ip netns del " + n);
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + n, ec);
  }
}

}  // namespace

bool sh(const std::string& cmd) {
  FILE* p = ::popen(("(" + cmd + ") 2>&1").c_str(), "r");
  if (!p) return false;
  std::string out;
  char buf[1024];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  int rc = ::pclose(p);
  bool ok = WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
  if (!ok) std::fprintf(stderr, "netns: `%s` failed:\n%s", cmd.c_str(), out.c_str());
  return ok;
}

std::string unavailable() {
  static const std::string why = [] {
  if (::geteuid() != 0) return "needs root for network namespaces";
  if (std::system("command -v ip >/dev/null 2>&1 && command -v nft >/dev/null 2>&1") != 0) {
    return "needs ip (iproute2) and nft (nftables)";
  }
  std::string probe = "qn" + std::to_string(::getpid()) + "xprobe";
  if (std::system(("ip netns add " + probe + " >/dev/null 2>&1").c_str()) != 0) {
    return "network namespaces cannot be created here";
  }
  bool nft = std::system(("ip netns exec " + probe + " nft list tables >/dev/null 2>&1").c_str()) == 0;
  if (std::system(("ip netns del " + probe + " >/dev/null 2>&1").c_str()) != 0) return "a namespace could not be deleted";
  if (!nft) return "nftables does not work inside a network namespace here";
  return "";
  }();
  return why;
}

Proc::Proc(const std::string& ns, std::vector<std::string> args, const std::string& err_path) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // A group of its own: a program the test stops (a starved target) is not hung up by the
    // kernel when the test's group is orphaned, as when the shell that started the tests exits.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
    ::dup2(fds[1], 1);
    if (!err_path.empty()) {
      int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (err >= 0) ::dup2(err, 2);
    }
    ::execvp("ip", argv.data());
    ::_exit(127);
  }
  if (pid_ > 0) ::setpgid(pid_, pid_);  // also here, so that no signal of the test's comes first
  ::close(fds[1]);
  out_ = fds[0];
}

Proc::~Proc() {
  kill();
}

Proc::Proc(Proc&& o) noexcept : pid_(o.pid_), out_(o.out_), buf_(std::move(o.buf_)) {
  o.pid_ = -1;
  o.out_ = -1;
}

Proc& Proc::operator=(Proc&& o) noexcept {
  if (this != &o) {
    kill();
    pid_ = o.pid_;
    out_ = o.out_;
    buf_ = std::move(o.buf_);
    o.pid_ = -1;
    o.out_ = -1;
  }
  return *this;
}

std::optional<std::string> Proc::line(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string l = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return l;
    }
    if (out_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      continue;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> Proc::line_starting(const std::string& prefix, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    auto l = line(std::max(left, 0ms));
    if (!l) return std::nullopt;
    if (l->rfind(prefix, 0) == 0) return l;
  }
}

int Proc::kill(int sig) {
  int status = 0;
  if (pid_ > 0) {
    ::kill(pid_, sig);
    ::waitpid(pid_, &status, 0);
  }
  bool had = pid_ > 0;
  pid_ = -1;
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  return had && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<int> Proc::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto end = Clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (Clock::now() >= end) return std::nullopt;
    ::usleep(10'000);
  }
}

long Proc::rss_kb() const {
  std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
  std::string key;
  while (f >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      f >> kb;
      return kb;
    }
    std::string rest;
    std::getline(f, rest);
  }
  return 0;
}

Net::Net() {
  static std::atomic<int> counter{0};
  prefix_ = "qn" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
}

Net::~Net() {
  links_.clear();
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    sh("ip netns del " + *it);
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + *it, ec);
  }
}

bool Net::start() {
  static std::once_flag swept;
  std::call_once(swept, sweep_stale);
  if (!sh("ip netns add " + ns("r"))) return false;
  made_.push_back(ns("r"));
  return in("r", std::string("ip link set lo up && ip addr add ") + kRelayIp +
                     "/32 dev lo && sysctl -qw net.ipv4.ip_forward=1");
}

std::optional<std::string> Net::host(const std::string& role, bool nat) {
  int i = ++hosts_;
  std::string n = std::to_string(i);
  std::string hub_side = nat ? role + "nat" : role;
  if (!sh("ip netns add " + ns(hub_side))) return std::nullopt;
  made_.push_back(ns(hub_side));
  std::string s = "set -e\n";
  s += "ip -n " + ns(hub_side) + " link set lo up\n";
  s += "ip link add h" + n + " netns " + ns("r") + " type veth peer name wan netns " + ns(hub_side) + "\n";
  s += "ip -n " + ns("r") + " addr add 10.9." + n + ".1/24 dev h" + n + "\n";
  s += "ip -n " + ns("r") + " link set h" + n + " up\n";
  s += "ip -n " + ns(hub_side) + " addr add 10.9." + n + ".2/24 dev wan\n";
  s += "ip -n " + ns(hub_side) + " link set wan up\n";
  s += "ip -n " + ns(hub_side) + " route add default via 10.9." + n + ".1\n";
  if (!sh(s)) return std::nullopt;
  if (!nat) return "10.9." + n + ".2";
  if (!sh("ip netns add " + ns(role))) return std::nullopt;
  made_.push_back(ns(role));
  std::string x = "ip netns exec " + ns(hub_side) + " ";
  s = "set -e\n";
  s += "ip -n " + ns(role) + " link set lo up\n";
  s += "ip link add lan netns " + ns(hub_side) + " type veth peer name wan netns " + ns(role) + "\n";
  s += "ip -n " + ns(hub_side) + " addr add 10.10." + n + ".1/24 dev lan\n";
  s += "ip -n " + ns(hub_side) + " link set lan up\n";
  s += "ip -n " + ns(role) + " addr add 10.10." + n + ".2/24 dev wan\n";
  s += "ip -n " + ns(role) + " link set wan up\n";
  s += "ip -n " + ns(role) + " route add default via 10.10." + n + ".1\n";
  s += x + "sysctl -qw net.ipv4.ip_forward=1\n";
  s += x + "nft add table ip nat\n";
  s += x + "nft 'add chain ip nat post { type nat hook postrouting priority 100 ; }'\n";
  s += x + "nft add rule ip nat post oifname wan masquerade\n";
  if (!sh(s)) return std::nullopt;
  return "10.10." + n + ".2";
}

std::optional<std::string> Net::delayed_host(const std::string& role, std::chrono::milliseconds delay) {
  int i = ++hosts_;
  std::string n = std::to_string(i);
  if (!sh("ip netns add " + ns(role))) return std::nullopt;
  made_.push_back(ns(role));
  // The devices are made in the hub; the host's one moves to the host, its descriptor with it.
  std::string hub_dev = "h" + n, host_dev = "w" + n;
  Proc link = run("r", {QUARN_IMPAIR_BIN, "--tun-a", hub_dev, "--tun-b", host_dev, "--delay", std::to_string(delay.count())});
  auto ready = link.line(10s);
  if (ready != "ready") return std::nullopt;
  links_.push_back(std::move(link));
  std::string s = "set -e\n";
  s += "ip -n " + ns(role) + " link set lo up\n";
  s += "ip -n " + ns("r") + " link set " + host_dev + " netns " + ns(role) + "\n";
  s += "ip -n " + ns("r") + " addr add 10.9." + n + ".1 peer 10.9." + n + ".2 dev " + hub_dev + "\n";
  s += "ip -n " + ns("r") + " link set " + hub_dev + " up\n";
  s += "ip -n " + ns(role) + " link set " + host_dev + " name wan\n";
  s += "ip -n " + ns(role) + " addr add 10.9." + n + ".2 peer 10.9." + n + ".1 dev wan\n";
  s += "ip -n " + ns(role) + " link set wan up\n";
  s += "ip -n " + ns(role) + " route add default via 10.9." + n + ".1\n";
  if (!sh(s)) return std::nullopt;
  return "10.9." + n + ".2";
}

bool Net::in(const std::string& role, const std::string& cmd) const {
  std::string quoted;
  for (char c : cmd) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return sh("ip netns exec " + ns(role) + " sh -c '" + quoted + "'");
}

bool Net::etc(const std::string& role, const std::string& name, const std::string& text) {
  const std::filesystem::path dir = "/etc/netns/" + ns(role);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return !ec && out.good();
}

Proc Net::run(const std::string& role, std::vector<std::string> args, const std::string& err_path) const {
  return Proc(ns(role), std::move(args), err_path);
}

long ms_since(std::chrono::steady_clock::time_point t0) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

void NetTest::SetUp() {
  if (auto why = unavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(net.start()) << "could not build the hub namespace";
}

void NetTest::TearDown() {
  relay.kill();
  for (const auto& [what, path] : logs_) {
    if (HasFailure()) {
      std::ifstream in(path);
      std::fprintf(stderr, "--- %s ---\n%s--- end of %s ---\n", what.c_str(),
                   std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()).c_str(), what.c_str());
    }
    std::remove(path.c_str());
  }
}

std::string NetTest::log_file(const std::string& what) {
  static std::atomic<int> counter{0};
  std::string path = (std::filesystem::temp_directory_path() /
                      ("quarn-netns-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".log"))
                         .string();
  logs_.emplace_back(what, path);
  return path;
}

bool NetTest::start_relay(uint16_t port, const std::string& listen) {
  const auto end = Clock::now() + 5s;
  if (relay_log_.empty()) relay_log_ = log_file("the relay's log");
  do {
    relay = net.run("r", {QUARN_RELAY_BIN, "--listen", listen, "--port", std::to_string(port), "--self-signed"},
                    relay_log_);
    auto l = relay.line(5s);
    if (l && l->rfind("https://", 0) == 0) {
      url = *l;
      return true;
    }
    relay.kill();
    std::this_thread::sleep_for(100ms);
  } while (port != 0 && Clock::now() < end);
  return false;
}

uint16_t NetTest::relay_port() const {
  return static_cast<uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
}

Proc NetTest::listener(const std::string& role, std::string& id, std::vector<std::string> extra, bool logged) {
  std::vector<std::string> args = {QUARN_P2P_PROBE_BIN, "listen", "--relay", url, "--insecure", "--echo"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::string log;
  if (logged) {
    // `env` execs the probe: the pid stays the probe's.
    args.insert(args.begin(), {"env", "NO_COLOR=1", "QUARN_LOG=warn,quarn_p2p::relay_client=info"});
    log = log_file("the log of the listener on " + role);
  }
  Proc p = net.run(role, args, log);
  auto l = p.line(20s);
  EXPECT_TRUE(l && l->rfind("online ", 0) == 0) << (l ? *l : "no output");
  id = l && l->size() > 7 ? l->substr(7) : "";
  return p;
}

std::vector<std::string> NetTest::dial(const std::string& role, const std::string& id, std::vector<std::string> extra) {
  std::vector<std::string> args = {QUARN_P2P_PROBE_BIN, "dial", "--relay", url, "--insecure", "--peer", id};
  args.insert(args.end(), extra.begin(), extra.end());
  for (const char* s : {"--send-text", "ping", "--finish", "--read-all"}) args.emplace_back(s);
  Proc p = net.run(role, args);
  std::vector<std::string> lines;
  const auto end = Clock::now() + 25s;
  while (auto l = p.line(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()), 0ms))) {
    lines.push_back(*l);
  }
  return lines;
}

bool NetTest::echoed(const std::vector<std::string>& lines) {
  bool connected = false, recv = false, fin = false;
  for (const auto& l : lines) {
    connected = connected || l.rfind("connected ", 0) == 0;
    recv = recv || l == "recv 70696e67";
    fin = fin || l == "fin";
  }
  return connected && recv && fin;
}

}  // namespace netns
