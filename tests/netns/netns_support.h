#pragma once
// Small networks of namespaces for tests that need separate hosts, NATs and cut links
// (root only), and the programs run inside them.
//
// Every namespace of one Net is named "qn<pid><n><role>", so tests in parallel never meet;
// the destructor kills what was started and deletes the namespaces, and a Net first deletes
// any namespaces left behind by a test process that no longer runs.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace netns {

using namespace std::chrono_literals;

// Empty when namespaces, veth links and nftables can be used here; else why not.
std::string unavailable();

// Runs cmd under sh; true when it exits 0. Output goes to the test's stderr only on failure.
bool sh(const std::string& cmd);

// A program running in a namespace, leading a process group of its own; its stdout is read
// line by line, stderr is inherited or appended to err_path. Killed (SIGKILL) and reaped
// when destroyed, and killed when the thread that started it ends.
class Proc {
 public:
  Proc() = default;
  Proc(const std::string& ns, std::vector<std::string> args, const std::string& err_path = "");
  ~Proc();
  Proc(Proc&& o) noexcept;
  Proc& operator=(Proc&& o) noexcept;
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  pid_t pid() const { return pid_; }
  // The next line, or nullopt at end of output or when `limit` passes first.
  std::optional<std::string> line(std::chrono::milliseconds limit);
  // Reads lines until one starts with prefix; gives it (nullopt at the limit or the end).
  std::optional<std::string> line_starting(const std::string& prefix, std::chrono::milliseconds limit);
  // Sends sig (SIGKILL by default) and reaps the process; its exit status or -1.
  int kill(int sig = 9);
  // Waits at most `limit` for the process to end by itself; its exit status (128 + the
  // signal's number when a signal ended it), or nullopt (it is then still running).
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Resident memory in kB (0 once it is gone).
  long rss_kb() const;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

// One test's namespaces. Hosts hang off a hub ("r", the internet, where the relay listens
// on 10.9.0.1), each on its own /24: host i gets 10.9.<i>.2 behind the hub's 10.9.<i>.1.
// A host may sit behind a NAT router of its own instead.
class Net {
 public:
  Net();
  ~Net();
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  // Creates the hub; false when it could not be built.
  bool start();
  // A host joined to the hub; gives its address. With nat, the host (10.9.<i>.2) sits behind
  // router "<role>nat" that masquerades outward (its hub side 10.9.<i>.2, the host's side
  // 10.10.<i>.0/24, host at 10.10.<i>.2).
  std::optional<std::string> host(const std::string& role, bool nat = false);
  // A host joined to the hub through quarn-impair instead of a veth link, every packet
  // delayed by `delay` each way (10.9.<i>.2 as with host()).
  std::optional<std::string> delayed_host(const std::string& role, std::chrono::milliseconds delay);
  // The namespace name of a role ("r" is the hub).
  std::string ns(const std::string& role) const { return prefix_ + role; }
  // Runs a shell command inside role's namespace.
  bool in(const std::string& role, const std::string& cmd) const;
  // Gives the programs later started in role their own /etc/<name> ("hosts", "resolv.conf"),
  // as `ip netns exec` mounts it; removed with the namespaces.
  bool etc(const std::string& role, const std::string& name, const std::string& text);
  // Starts a program in role's namespace (its stderr appended to err_path when given).
  Proc run(const std::string& role, std::vector<std::string> args, const std::string& err_path = "") const;

  static constexpr const char* kRelayIp = "10.9.0.1";

 private:
  std::string prefix_;
  std::vector<std::string> made_;  // namespaces to delete
  std::vector<Proc> links_;  // the quarn-impair processes of delayed hosts
  int hosts_ = 0;
};

// A test on a Net with quarn-relay in the hub and the p2p probe as the endpoints. Skips
// where namespaces cannot be built. The relay logs each link to a file, shown when the test
// fails.
class NetTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts quarn-relay in the hub on port (0: any free one; the URL then names it), listening
  // on `listen`; true once it prints its URL. Retries a taken port (a restart) for a few seconds.
  bool start_relay(uint16_t port = 0, const std::string& listen = Net::kRelayIp);
  uint16_t relay_port() const;
  // A probe listener (echoing) in role, once online; its id in id. With logged, it logs
  // its relay links to a file, shown when the test fails.
  Proc listener(const std::string& role, std::string& id, std::vector<std::string> extra = {}, bool logged = false);
  // One dial from role to id that sends "ping" and reads the echo: the probe's lines
  // (bounded to 25 s).
  std::vector<std::string> dial(const std::string& role, const std::string& id, std::vector<std::string> extra = {});
  // True when lines hold a connection that echoed "ping".
  static bool echoed(const std::vector<std::string>& lines);

  Net net;
  Proc relay;
  std::string url;

 private:
  // A new file for a program's log, named for `what`; shown on failure, removed at the end.
  std::string log_file(const std::string& what);
  std::vector<std::pair<std::string, std::string>> logs_;  // what, path
  std::string relay_log_;
};

// Milliseconds since t0.
long ms_since(std::chrono::steady_clock::time_point t0);

// The whitespace-separated words of a tool's output line.
std::vector<std::string> fields(const std::string& line);

}  // namespace netns
