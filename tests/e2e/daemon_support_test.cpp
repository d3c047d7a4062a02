// How the tests' children live beside the test process: a daemon the test freezes
// outlives the orphaning of the test's process group, and no daemon or relay outlives a
// test process killed midway (by ctest's time limit, say). Each scenario runs in processes
// of its own, as neither can be played on the test binary itself.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/daemon_support.h"
#include "proto/handshake.h"
#include "proto/record.h"
#include "support/child_process.h"
#include "support/orphaned_group.h"

namespace daemon_support_test {
namespace {

using namespace std::chrono_literals;
using e2e::Client;
using e2e::Daemon;

// Whether the daemon answers a Hello on its socket.
bool answers(const Daemon& d) {
  Client c(d.socket(), 5s);
  c.send(Tag::Hello, record::to_json(handshake::hello(static_cast<std::uint32_t>(::getpid()))));
  auto f = c.recv();
  return f && f->tag == Tag::HelloOk;
}

// How a child of ours ended within the limit ("exit N", "signal N"), or "running".
std::string fate(pid_t pid, std::chrono::milliseconds limit) {
  std::string what = "running";
  e2e::eventually(
      [&] {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) != pid) return false;
        what = WIFEXITED(st) ? fmt::format("exit {}", WEXITSTATUS(st)) : fmt::format("signal {}", WTERMSIG(st));
        return true;
      },
      limit);
  return what;
}

// Everything a process writes into `fd` until it closes it.
std::string read_all(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Scenario: the process group the tests run in is orphaned while a daemon is frozen, as
// when the shell that started them exits mid-run. The kernel hangs up (SIGHUP, then
// SIGCONT) the stopped members of such a group; the daemon, in a group of its own, stays
// frozen and serves once thawed. A leader process forms the group and a runner in it
// starts and freezes the daemon; the group is orphaned when the leader exits.
TEST(DaemonSupportTest, AFrozenDaemonOutlivesTheOrphaningOfTheTestsProcessGroup) {
  const std::string what = support::after_orphaning([](const std::function<void()>& frozen) -> std::string {
    Daemon d;
    const pid_t pid = d.start_serving();
    if (::kill(pid, SIGSTOP) != 0 || !d.wait_stopped(pid, 10s)) return "the daemon did not start or stop";
    frozen();
    if (support::process_state(pid) != 'T') return "thawed by the kernel, then " + fate(pid, 5s);
    ::kill(pid, SIGCONT);
    return answers(d) ? "serving" : "not serving once thawed";
  });
  EXPECT_EQ(what, "serving") << "what became of the frozen daemon";
}

// Scenario: the process that started a daemon and a relay is killed (SIGKILL: no destructor
// runs). Both end with it instead of serving on. A keeper process adopts the orphans of the
// runner it starts (a subreaper), so that it sees how the runner's children end.
TEST(DaemonSupportTest, ADaemonAndARelayEndWithTheTestProcessThatStartedThem) {
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t keeper = ::fork();
  ASSERT_GE(keeper, 0);
  if (keeper == 0) {
    ::close(report[0]);
    std::string what;
    int started[2];
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::pipe2(started, O_CLOEXEC) != 0) {
      what = "no subreaper";
    } else if (const pid_t runner = ::fork(); runner == 0) {
      ::close(started[0]);
      Daemon d;
      const pid_t daemon = d.start_serving();
      auto relay = support::Child::start({QUARN_RELAY_BIN, "--listen", "127.0.0.1", "--port", "0", "--self-signed"});
      (void)relay.line();  // listening
      const std::string line = fmt::format("{} {} {}", daemon, relay.pid, d.dir().string());
      (void)!::write(started[1], line.data(), line.size());
      ::close(started[1]);
      for (;;) ::pause();
    } else {
      ::close(started[1]);
      std::istringstream in(read_all(started[0]));
      pid_t daemon = -1, relay = -1;
      std::string dir;
      in >> daemon >> relay >> dir;
      ::kill(runner, SIGKILL);
      ::waitpid(runner, nullptr, 0);
      if (daemon <= 0 || relay <= 0) {
        what = "the daemon or the relay did not start";
      } else {
        const std::string daemon_fate = fate(daemon, 5s), relay_fate = fate(relay, 5s);
        what = fmt::format("daemon {}, relay {}", daemon_fate, relay_fate);
        for (const pid_t pid : {daemon, relay}) {
          if (::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    }
    (void)!::write(report[1], what.data(), what.size());
    ::_exit(0);
  }
  ::close(report[1]);
  EXPECT_EQ(read_all(report[0]), "daemon signal 9, relay signal 9") << "how the children of a killed runner ended";
  ASSERT_EQ(::waitpid(keeper, nullptr, 0), keeper);
}

}  // namespace
}  // namespace daemon_support_test
