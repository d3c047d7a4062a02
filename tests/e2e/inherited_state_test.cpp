// The real quarnd started the ways daemons are started: from a terminal later closed, under
// nohup, by a parent that closed its streams or left signals ignored or blocked. Each start
// serves a Hello and sessions whose exit codes are right, and keeps its log.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/daemon_support.h"
#include "e2e/nodes_support.h"
#include "proto/fsops.h"
#include "proto/io_error.h"
#include "proto/record.h"
#include "proto/session_messages.h"
#include "proto/uuid.h"
#include "support/proc_counts.h"

namespace e2e {
namespace {

std::string spawn_body(std::uint32_t id, const std::string& uuid, std::string_view command) {
  return fmt::format(
      R"({{"id":{},"op":"spawn","uuid":"{}","kind":"term","cols":80,"rows":24,"shell":"/bin/sh","execCmd":"{}"}})", id,
      uuid, command);
}

// Reads frames off the connection until `take` returns true for one, within 15 s.
bool read_until(Client& c, const std::function<bool(const Frame&)>& take) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!c.readable(100ms)) continue;
    auto f = c.recv();
    if (!f) return false;
    if (take(*f)) return true;
  }
  return false;
}

// The exit code the daemon reports for the session.
std::optional<std::int32_t> exited_code(Client& c, const std::string& uuid) {
  std::optional<std::int32_t> code;
  read_until(c, [&](const Frame& f) {
    if (f.tag != Tag::Exited) return false;
    if (auto e = record::decode<Exited>(f.payload); e && e->uuid == uuid) code = e->code;
    return code.has_value();
  });
  return code;
}

// Whether the terminal output read from now on shows `text`.
bool shows(Client& c, std::string_view text) {
  std::string seen;
  return read_until(c, [&](const Frame& f) {
    // After the session's 16-byte id.
    if (f.tag == Tag::PtyOutput && f.payload.size() > 16) seen.append(f.payload.begin() + 16, f.payload.end());
    return seen.find(text) != std::string::npos;
  });
}

// Where descriptor fd of pid leads.
std::string target_of(pid_t pid, int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink(fmt::format("/proc/{}/fd/{}", pid, fd), ec).string();
}

// Processes whose parent is pid: those it has not waited for yet, ended or not.
std::size_t children_of(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::istringstream list(slurp(it->path() / "children"));
    for (pid_t child; list >> child;) ++n;
  }
  return n;
}

// pid's descriptor count once it has held still for 200 ms: a session lets its own go
// shortly after its end is reported.
long settled_fds(pid_t pid) {
  long last = -1;
  int same = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       same < 4 && std::chrono::steady_clock::now() < deadline;) {
    const long now = support::open_fds(pid);
    same = now == last ? same + 1 : 0;
    last = now;
    std::this_thread::sleep_for(50ms);
  }
  return last;
}

// Everything in the rows runs in the child between fork and exec.
void close_standard_streams() {
  ::close(0);
  ::close(1);
  ::close(2);
}
void ignore_sigchld() { ::signal(SIGCHLD, SIG_IGN); }
void ignore_sighup() { ::signal(SIGHUP, SIG_IGN); }  // as nohup leaves it
void block_every_signal() {
  sigset_t all;
  ::sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, nullptr);
}
void stdin_at_its_end() {
  int p[2];
  if (::pipe(p) != 0) return;
  ::dup2(p[0], 0);
  ::close(p[0]);
  ::close(p[1]);
}
// An alarm stays set across exec; this one is due within the row, whose first session
// alone takes a second.
void alarm_pending() { ::alarm(1); }
void no_core_files() {
  rlimit r{0, 0};
  ::setrlimit(RLIMIT_CORE, &r);
}

struct Start {
  const char* name;
  // Before the start: what the daemon is to inherit.
  std::function<void(Daemon&)> prepare;
  mode_t umask = 022;
};
void PrintTo(const Start& s, std::ostream* os) { *os << s.name; }

// A row whose daemon inherits what `inherit` leaves in the child before the exec.
Start inheriting(const char* name, void (*inherit)()) {
  return {name, [inherit](Daemon& d) { d.set_inherit(inherit); }};
}

class InheritedStateTest : public ::testing::TestWithParam<Start> {};

TEST_P(InheritedStateTest, DaemonServesSessionsWithTheirExitCodesAndLogs) {
  Daemon d;
  GetParam().prepare(d);
  const pid_t pid = d.start_serving(GetParam().umask);

  Client c(d.socket());
  c.handshake();
  const std::string ended = uuid::to_string(uuid::new_v4());
  c.send(Tag::Spawn, spawn_body(1, ended, "sleep 1; exit 3"));
  EXPECT_EQ(exited_code(c, ended), 3);
  // After the first session, which also made what every later one shares.
  EXPECT_TRUE(eventually([&] { return children_of(pid) == 0; })) << children_of(pid) << " children";
  const long fds = settled_fds(pid);
  const std::string killed = uuid::to_string(uuid::new_v4());
  // "ready" comes from the program that replaced the shell, which ignores SIGTERM itself.
  c.send(Tag::Spawn, spawn_body(2, killed, "exec sh -c 'printf rea; printf dy; exec sleep 30'"));
  ASSERT_TRUE(shows(c, "ready"));
  c.send(Tag::Kill, fmt::format(R"({{"id":3,"op":"kill","uuid":"{}"}})", killed));
  EXPECT_EQ(exited_code(c, killed), 128 + SIGTERM);
  // The child waited for, and nothing of the session kept.
  EXPECT_TRUE(eventually([&] { return children_of(pid) == 0 && support::open_fds(pid) == fds; }))
      << children_of(pid) << " children, " << support::open_fds(pid) << " descriptors (" << fds << " before)";

  // The standard streams lead nowhere the daemon opened for itself.
  for (int fd : {0, 1, 2}) {
    const std::string target = target_of(pid, fd);
    EXPECT_FALSE(target.starts_with(d.node_root().string())) << fd << " -> " << target;
    EXPECT_FALSE(target.starts_with("socket:")) << fd << " -> " << target;
  }
  EXPECT_TRUE(eventually([&] { return d.log_files().find("application start") != std::string::npos; }))
      << d.log_files();
  // Whatever the umask, nobody else reaches anything in the root.
  for (const auto& dir : {d.dir() / "root", d.node_root()}) {
    EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all)
        << dir;
  }
  int st = 0;
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), 0) << d.stderr_text();
  EXPECT_EQ(d.stderr_text().find("terminate called"), std::string::npos) << d.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(
    Starts, InheritedStateTest,
    ::testing::Values(inheriting("StandardStreamsClosed", close_standard_streams),
                      inheriting("SigchldIgnored", ignore_sigchld), inheriting("SighupIgnored", ignore_sighup),
                      inheriting("EverySignalBlocked", block_every_signal),
                      inheriting("StdinAtItsEnd", stdin_at_its_end), inheriting("NoCoreFiles", no_core_files),
                      inheriting("AlarmPending", alarm_pending),
                      Start{"WorkingDirectoryRemoved",
                            [](Daemon& d) {
                              const auto cwd = d.dir() / "gone";
                              std::filesystem::create_directory(cwd);
                              d.set_inherit([path = cwd.string()] {
                                if (::chdir(path.c_str()) == 0) ::rmdir(path.c_str());
                              });
                            }},
                      Start{"UnknownLocale",
                            [](Daemon& d) {
                              d.set_env("LANG", "xx_XX.NOPE");
                              d.set_env("LC_ALL", "xx_XX.NOPE");
                            }},
                      Start{"UmaskZero", [](Daemon&) {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop request reaches a daemon whose parent left every signal blocked.
TEST(InheritedSignalsTest, SigtermStopsADaemonStartedWithEverySignalBlocked) {
  Daemon d;
  d.set_inherit(block_every_signal);
  const pid_t pid = d.start_serving();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  auto exit = d.wait_exit(pid, 10s);
  ASSERT_TRUE(exit) << "the daemon ignored SIGTERM";
}

void small_file_limit() {
  rlimit r{64 * 1024, 64 * 1024};
  ::setrlimit(RLIMIT_FSIZE, &r);
}

// A file limit the daemon inherited refuses writes past it with an error; the daemon
// serves on (SIGXFSZ would otherwise end it).
TEST(InheritedLimitsTest, WritesPastAFileLimitAreRefusedAndTheDaemonServesOn) {
  Daemon d;
  d.set_inherit(small_file_limit);
  const pid_t pid = d.start_serving();
  Client c(d.socket());
  c.handshake();
  const std::string data(128 * 1024, 'x');
  const auto push = fsops::encode_push(1, 0, (d.dir() / "pushed").string(), "",
                                       std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  c.send(Tag::PushFile, std::string_view(reinterpret_cast<const char*>(push.data()), push.size()));
  auto pushed = c.recv();
  ASSERT_TRUE(pushed);
  const std::string too_large = "cannot write file: " + io_error::os_text(EFBIG);
  EXPECT_EQ(pushed->tag, Tag::Error);
  EXPECT_EQ(text(*pushed), R"({"id":1,"code":"fs","msg":")" + too_large + R"("})");
  c.send(Tag::WriteFile, fmt::format(R"({{"id":2,"path":"{}","contents":"{}"}})", (d.dir() / "written").string(), data));
  auto written = c.recv();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->tag, Tag::Error);
  EXPECT_EQ(text(*written), R"({"id":2,"code":"io","msg":")" + too_large + R"("})");

  const std::string ended = uuid::to_string(uuid::new_v4());
  c.send(Tag::Spawn, spawn_body(3, ended, "exit 3"));
  EXPECT_EQ(exited_code(c, ended), 3);
  int st = 0;
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), 0);
}

// A relay on loopback whose child runs `inherit` before the exec; stdout carries its URL.
class InheritingRelay {
 public:
  explicit InheritingRelay(void (*inherit)()) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args{QUARN_RELAY_BIN, "--listen", "127.0.0.1", "--port", "0", "--self-signed"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(out[1], 1);
      ::close_range(3, ~0U, 0);
      inherit();
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* url_out = ::fdopen(out[0], "r");
    char line[256] = {};
    if (std::fgets(line, sizeof line, url_out)) url = line;
    std::fclose(url_out);
    if (!url.empty() && url.back() == '\n') url.pop_back();
  }
  ~InheritingRelay() {
    if (pid > 0 && !status) stop();
  }
  // SIGTERM, and its wait status.
  int stop() {
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    status = st;
    return st;
  }

  pid_t pid = -1;
  std::string url;  // empty when it never printed one
  std::optional<int> status;
};

void close_stdin_and_stderr() {
  ::close(0);
  ::close(2);
}

// The relay started with stdin and stderr closed (stdout carries its URL): none of its
// sockets or event descriptors takes their places, where its log lines would land, and a
// node links through it.
TEST(InheritedRelayTest, RelayWithClosedStreamsLogsIntoNoneOfItsDescriptorsAndServes) {
  InheritingRelay relay(close_stdin_and_stderr);
  ASSERT_FALSE(relay.url.empty());
  EXPECT_EQ(target_of(relay.pid, 0), "/dev/null");
  EXPECT_EQ(target_of(relay.pid, 2), "/dev/null");
  nodes::Node node("a");
  node.start(relay.url, {});
  const int st = relay.stop();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// A relay whose parent left an alarm set serves on past it, and stops cleanly.
TEST(InheritedRelayTest, RelayStartedWithAnAlarmPendingServesPastIt) {
  const auto started = std::chrono::steady_clock::now();
  InheritingRelay relay(alarm_pending);
  ASSERT_FALSE(relay.url.empty());
  nodes::Node node("a");
  node.start(relay.url, {});
  // Past the alarm's time.
  std::this_thread::sleep_until(started + 1500ms);
  int st = 0;
  ASSERT_EQ(::waitpid(relay.pid, &st, WNOHANG), 0) << "the relay ended: " << st;
  st = relay.stop();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

}  // namespace
}  // namespace e2e
