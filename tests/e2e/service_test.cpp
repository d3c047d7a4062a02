// `quarnd service` against the launchctl and codesign stand-ins: what each action runs
// in launchd, in which order, what it prints, and, in the stand-in's run mode, a real
// serving daemon started, reported on, restarted and stopped through the agent.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/daemon_support.h"

namespace service_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kLabel = "example.quarn.quarnd";
constexpr const char* kLegacy = "example.quarn.agent.quarnd";
// Carries its own "quarnd: " prefix even where an install prints it after "updated binary - ", and
// has no newline, so each comparison adds one.
constexpr const char* kRestarted =
    "quarnd: restart dispatched in the background - this session will drop and the app will reconnect as the "
    "daemon recycles.";

using e2e::slurp;

// The condition is tested before the clock, so it runs at least once and once more after the last
// sleep. Polling stops at the first true, which matters for conditions with a side effect: a
// `waitpid` that has reaped its child would fail if it were called again.
template <class F>
bool poll_until(F done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Lets program output and paths stand literally inside a larger pattern. In the replacement `$&`
// is the matched character, so "0.1+a" becomes "0\.1\+a".
std::string regex_quote(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The status is the exit code, or -1 when a signal ended the process, which includes the kill
// after the time limit.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    // A writable array, because `mkdtemp` replaces the X's in place.
    char tmpl[] = "/tmp/quarnd-service-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // Needs `dir_`, from which `state()` and the home are derived, so the directory has to be made
    // first.
    fs::create_directories(state());
    set_home(dir_ / "home");
    // Daemons the stand-in starts outlive the launchctl that started them; they are
    // reparented here, so this test can stop and reap them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    uid_ = std::to_string(::getuid());
  }
  // The order matters: stop the daemons, reap them while this process still adopts orphans, and
  // only then delete the tree they write into. The error code overload turns a missing `pid`
  // directory into an empty loop, as in tests that never start a daemon.
  ~ServiceTest() override {
    for (const auto& e : fs::directory_iterator(state() / "pid", ignored_)) {
      // Only a process of ours: a pid a test wrote for a process already gone may be
      // another's by now.
      const pid_t pid = std::stoi(slurp(e.path()));
      // The check for a positive number keeps `kill` off process groups: 0 would signal the test's
      // own group and a negative number another one.
      if (pid > 0 && parent_of(pid) == ::getpid()) ::kill(pid, SIGKILL);
    }
    // Reap the stopped daemons and the detached reload and restart children.
    poll_until([] { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }, 5s);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    fs::remove_all(dir_, ignored_);
  }

  // Reads the parent from the text "pid (name) state ppid ...". The name may itself hold blanks
  // and parentheses, so parsing starts after the last ')': "42 (a) b) S 7" gives state S and
  // parent 7. Text that does not parse gives 0, which never equals the test's own pid.
  static pid_t parent_of(pid_t pid) {
    const std::string stat = slurp(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    long ppid = 0;
    char state = 0;
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) return 0;
    return static_cast<pid_t>(ppid);
  }

  void set_home(const fs::path& home) {
    home_ = home;
    fs::create_directories(home_);
  }
  fs::path state() const { return dir_ / "launchd"; }
  fs::path plist() const { return home_ / "Library/LaunchAgents" / (std::string(kLabel) + ".plist"); }
  fs::path legacy_plist() const { return home_ / "Library/LaunchAgents" / (std::string(kLegacy) + ".plist"); }
  fs::path copy() const { return home_ / ".local/bin/quarnd"; }
  fs::path root() const { return home_ / ".quarn/node"; }
  // The per-user form launchctl takes, such as gui/501/example.quarn.quarnd for uid 501.
  std::string target() const { return "gui/" + uid_ + "/" + kLabel; }
  std::string legacy_target() const { return "gui/" + uid_ + "/" + kLegacy; }
  std::string calls() const { return slurp(state() / "calls"); }
  // Starts a fresh record for the next run. The codesign calls are kept in another file and go on
  // accumulating.
  void clear_calls() { fs::remove(state() / "calls", ignored_); }
  // The temporary stream is closed at the end of the statement, so a program started next sees the
  // whole text. An existing file is truncated but keeps its mode.
  void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  // The added newline keeps a call with further arguments after `line` from counting as a match.
  bool called(const std::string& line) const { return calls().find(line + "\n") != std::string::npos; }

  // The logs line and the closing hint that end every install that starts the agent.
  std::string install_tail() const {
    return "quarnd:   logs at " + (root() / "quarnd.log").string() + " (rotating; panic fallback: " +
           (root() / "quarnd.panic.log").string() + ")\n\nNext: `quarnd pair` to authorize an app.\n";
  }

  // A quarnd started and not yet waited for.
  struct Running {
    // Must be handed to `finish()`, which reaps the process and reads the two files.
    pid_t pid;
    fs::path out, err;
  };
  // Runs `program args` in dir_ with the stand-ins first on PATH (unless `fakes` is off)
  // and a private HOME; killed after 60 s.
  Outcome run(const std::vector<std::string>& args, bool fakes = true, std::string program = QUARND_BIN) {
    return finish(start(args, fakes, std::move(program)));
  }
  // Starts what run() runs, without waiting for it.
  Running start(const std::vector<std::string>& args, bool fakes = true, std::string program = QUARND_BIN) {
    // Without the fakes, PATH holds the system directories alone, which is how a test gets a
    // machine without launchctl.
    std::vector<std::string> env{"HOME=" + home_.string(), "FAKE_LAUNCHD_DIR=" + state().string(),
                                 std::string("PATH=") + (fakes ? QUARN_FAKES_BIN ":" : "") + "/usr/bin:/bin",
                                 "QUARN_HEARTBEAT=0", "QUARN_AUTO_UPDATE=0",
                                 // A daemon the agent starts stays off the network.
                                 "QUARN_RELAY_URL=https://127.0.0.1:9"};
    // The rest of the environment is passed on. Names set above are left out, since a second entry
    // for one name would make it unclear which value quarnd sees, and so is every other QUARN_
    // setting of the caller.
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("HOME=") && !v.starts_with("QUARN_") && !v.starts_with("PATH=")) env.emplace_back(v);
    }
    // The pointers are taken only once `env` is complete, because a later `push_back` could move
    // the strings they point to. `program` is a by-value parameter, so its buffer lasts until the
    // exec.
    std::vector<char*> envp, argv{program.data()};
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // `execve` wants mutable pointers and `args` is const, hence the copy.
    std::vector<std::string> owned = args;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Numbering each start gives two programs running at the same time separate output files.
    const std::string n = std::to_string(runs_++);
    const fs::path out = dir_ / ("out-" + n), err = dir_ / ("err-" + n);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The child leaves through `_exit`, so it never runs the test program's exit handlers or
      // flushes its buffers a second time. 126 means the directory change failed and 127 that the
      // exec did. The opened descriptors close on exec, while their `dup2` copies on 1 and 2 stay
      // open.
      if (::chdir(dir_.c_str()) != 0) ::_exit(126);
      ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), 1);
      ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return {pid, out, err};
  }
  // Waits for a started quarnd to end.
  Outcome finish(const Running& r) {
    // The wait names the exact pid. Orphaned daemons and background children are adopted by this
    // process too, and a wait for any child could reap one of those instead.
    int st = 0;
    // Installs copy the whole executable and run several fake launchctl scripts: a loaded
    // machine can take a while.
    if (!poll_until([&] { return ::waitpid(r.pid, &st, WNOHANG) == r.pid; }, 60s)) {
      ::kill(r.pid, SIGKILL);
      ::waitpid(r.pid, &st, 0);
      // Not an `ASSERT_`, which cannot be used in a function that returns a value. The test goes
      // on with status -1.
      ADD_FAILURE() << "quarnd did not end";
    }
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(r.out), slurp(r.err)};
  }

  fs::path dir_;
  fs::path home_;
  std::string uid_;
  // Number of programs started so far in this test, used for the names of the output files.
  int runs_ = 0;
  // Takes the errors of calls whose failure does not matter, such as removing a file that is not
  // there.
  std::error_code ignored_;
};

TEST_F(ServiceTest, FreshInstallCopiesSignsAndStarts) {
  const Outcome r = run({"service", "install"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "quarnd: installed binary " + fs::canonical(QUARND_BIN).string() + " -> " + copy().string() +
                       "\n"
                       "quarnd:   ad-hoc re-signed (Login Items shows the daemon name, not the signer)\n"
                       "quarnd: installed LaunchAgent " + plist().string() + "\n" +
                       "quarnd:   service started (auto-restarts on crash, loads at login)\n" + install_tail());
  // The legacy agent goes first; the agent is enabled before it is loaded.
  EXPECT_EQ(calls(), "bootout " + legacy_target() + "\ndisable " + legacy_target() + "\nenable " + target() +
                         "\nprint " + target() + "\nbootstrap gui/" + uid_ + " " + plist().string() + "\n");
  // A single line, so codesign ran once, and on the copy rather than on the build it came from.
  EXPECT_EQ(slurp(state() / "codesign-calls"), "--force --sign - " + copy().string() + "\n");
  EXPECT_EQ(slurp(copy()), slurp(QUARND_BIN));
  // The mask drops bits outside the permissions, and 0755 must then match exactly.
  EXPECT_EQ(fs::status(copy()).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(fs::exists(copy().parent_path() / "quarnd.tmp"));
  const std::string text = slurp(plist());
  EXPECT_NE(text.find("\t\t<string>" + copy().string() + "</string>\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\t<string>" + (root() / "quarnd.panic.log").string() + "</string>\n"), std::string::npos);

  // Again with the same build and property list: nothing copied, nothing restarted.
  clear_calls();
  const Outcome again = run({"service", "install"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "quarnd: installed LaunchAgent " + plist().string() +
                           "\nquarnd:   service already running (binary unchanged) - not restarted\n" +
                           install_tail());
  EXPECT_EQ(calls(), "bootout " + legacy_target() + "\ndisable " + legacy_target() + "\nenable " + target() +
                         "\nprint " + target() + "\n");
  // `clear_calls()` does not touch this file, so one line here still means that the second install
  // signed nothing.
  EXPECT_EQ(slurp(state() / "codesign-calls"), "--force --sign - " + copy().string() + "\n");

  // Run from the installed copy itself: never copied over.
  const Outcome from_copy = run({"service", "install"}, true, copy().string());
  EXPECT_EQ(from_copy.status, 0) << from_copy.err;
  EXPECT_EQ(from_copy.err.find("installed binary"), std::string::npos) << from_copy.err;
}

// Two installs at once (a script run twice, --init beside `service install`): both succeed,
// the copy is this build whole, and no temporary is left beside it.
TEST_F(ServiceTest, InstallsAtOnceBothSucceedWithTheWholeCopy) {
  constexpr int kRounds = 3;
  const std::string build = slurp(QUARND_BIN);
  for (int round = 0; round < kRounds; ++round) {
    // Each round has to begin without a copy, or both installs would find the right build in place
    // and neither would write.
    fs::remove_all(home_ / ".local", ignored_);
    const Running first = start({"service", "install", "--no-start"});
    const Running second = start({"service", "install", "--no-start"});
    const Outcome a = finish(first);
    const Outcome b = finish(second);
    EXPECT_EQ(a.status, 0) << round << ": " << a.err;
    EXPECT_EQ(b.status, 0) << round << ": " << b.err;
    // Compared inside `EXPECT_TRUE` because `EXPECT_EQ` would print both executables on a
    // mismatch.
    EXPECT_TRUE(slurp(copy()) == build) << round;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(copy().parent_path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"quarnd"}) << round;
  }
}

TEST_F(ServiceTest, OtherBuildIsReplacedAndTheAgentRestarted) {
  ASSERT_EQ(run({"service", "install"}).status, 0);
  // Overwriting keeps the mode the install set, so the script can be executed and reports a
  // version other than this build's.
  put(copy(), "#!/bin/sh\necho 'quarnd 0.0.1+old.20200101T0000Z'\n");
  put(state() / "codesign-status", "1");
  clear_calls();
  const Outcome r = run({"service", "install"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "quarnd: installed binary " + fs::canonical(QUARND_BIN).string() + " -> " + copy().string() +
                       "\n"
                       "quarnd:   warning: ad-hoc re-sign failed - keeping Developer ID signature\n"
                       "quarnd: installed LaunchAgent " + plist().string() + "\n" +
                       "quarnd:   updated binary - " + kRestarted + "\n" + install_tail());
  EXPECT_EQ(slurp(copy()), slurp(QUARND_BIN));
  // The kickstart is dispatched in the background and may be logged only after the install has
  // ended, hence the polling.
  EXPECT_TRUE(poll_until([&] { return called("kickstart -k " + target()); })) << calls();
}

TEST_F(ServiceTest, NoCopyUsesTheRunningExecutable) {
  const Outcome r = run({"service", "install", "--no-copy"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "quarnd: installed LaunchAgent " + plist().string() +
                       "\nquarnd:   service started (auto-restarts on crash, loads at login)\n" + install_tail());
  EXPECT_FALSE(fs::exists(copy()));
  EXPECT_FALSE(fs::exists(state() / "codesign-calls"));
  // The property list holds the path with links resolved, so the expected one goes through
  // `canonical` too.
  EXPECT_NE(slurp(plist()).find("<string>" + fs::canonical(QUARND_BIN).string() + "</string>"), std::string::npos);
}

TEST_F(ServiceTest, NoStartLeavesTheAgentDisabledUntilRestart) {
  const Outcome r = run({"service", "install", "--no-start", "--no-copy"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "quarnd: installed LaunchAgent " + plist().string() +
                       "\nquarnd:   not started (--no-start). Start with `quarnd service restart`.\n");
  // Without a start the agent itself is also booted out and disabled, so one loaded earlier would
  // not keep running.
  EXPECT_EQ(calls(), "bootout " + legacy_target() + "\ndisable " + legacy_target() + "\nbootout " + target() +
                         "\ndisable " + target() + "\n");
  EXPECT_TRUE(fs::exists(state() / "disabled" / kLabel));

  // Not loaded: restart enables and loads it and prints nothing.
  clear_calls();
  // `print` fails for an agent that is not loaded, which selects this path. The enable has to
  // precede the bootstrap, as launchd does not load a disabled service.
  const Outcome restarted = run({"service", "restart"});
  EXPECT_EQ(restarted.status, 0) << restarted.err;
  EXPECT_EQ(restarted.err, "");
  EXPECT_EQ(calls(), "print " + target() + "\nenable " + target() + "\nbootstrap gui/" + uid_ + " " +
                         plist().string() + "\n");

  // Loaded: restart is a detached kickstart.
  clear_calls();
  const Outcome kicked = run({"service", "restart"});
  EXPECT_EQ(kicked.status, 0) << kicked.err;
  EXPECT_EQ(kicked.err, std::string(kRestarted) + "\n");
  EXPECT_TRUE(poll_until([&] { return called("kickstart -k " + target()); })) << calls();

  // A failing disable ends the install with launchctl's stderr.
  put(state() / "fail-disable", "Disable failed: 1: Operation not permitted\n");
  // The property list line still comes first: that file is written before launchctl is asked to
  // disable the agent, and the failure does not undo it.
  const Outcome failed = run({"service", "install", "--no-start", "--no-copy"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "quarnd: installed LaunchAgent " + plist().string() + "\nquarnd service: `launchctl disable " +
                            target() + "` failed: Disable failed: 1: Operation not permitted\n");
}

TEST_F(ServiceTest, FailedBootstrapAndRestartAreReported) {
  // Stays in place for the whole test, so the restart below meets the same failure.
  put(state() / "fail-bootstrap", "Bootstrap failed: 5: Input/output error\n");
  const Outcome r = run({"service", "install", "--no-copy"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quarnd: installed LaunchAgent " + plist().string() + "\nquarnd service: `launchctl bootstrap gui/" +
                       uid_ + " " + plist().string() + "` failed: Bootstrap failed: 5: Input/output error\n");
  EXPECT_TRUE(fs::exists(plist()));  // steps already done stay done
  // The failed bootstrap left the agent unloaded, so restart tries to bootstrap it instead of a
  // kickstart, and runs that in the foreground, where the error can be reported.
  const Outcome restarted = run({"service", "restart"});
  EXPECT_EQ(restarted.status, 1);
  EXPECT_EQ(restarted.err, "quarnd service: `launchctl bootstrap gui/" + uid_ + " " + plist().string() +
                               "` failed: Bootstrap failed: 5: Input/output error\n");
}

TEST_F(ServiceTest, ChangedPropertyListIsReloadedEvenUnderAHomeWithQuotes) {
  ASSERT_EQ(run({"service", "install", "--no-copy"}).status, 0);
  // A new home changes the property list while the agent is loaded. Its quotes and
  // shell text must reach launchctl as one argument, never run.
  set_home(dir_ / "it's \"q\"; touch INJECTED; echo '");
  clear_calls();
  const Outcome r = run({"service", "install", "--no-copy"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "quarnd: installed LaunchAgent " + plist().string() +
                       "\nquarnd:   plist changed - service reload dispatched (bootout + bootstrap)\n" +
                       install_tail());
  const std::string bootstrap = "bootstrap gui/" + uid_ + " " + plist().string();
  // The reload outlives the install that dispatched it. The logged call alone does not show that
  // the agent was loaded, so the marker is awaited as well.
  ASSERT_TRUE(poll_until([&] { return called(bootstrap) && fs::exists(state() / "loaded" / kLabel); })) << calls();
  EXPECT_EQ(calls(), "bootout " + legacy_target() + "\ndisable " + legacy_target() + "\nenable " + target() +
                         "\nprint " + target() + "\nbootout " + target() + "\n" + bootstrap + "\n");
  // `start()` runs quarnd in `dir_`, so that is where a `touch` with this relative name would
  // leave its file.
  EXPECT_FALSE(fs::exists(dir_ / "INJECTED"));
}

TEST_F(ServiceTest, UninstallTwiceAndTheLegacyAgent) {
  // `set_home()` creates just the home itself, and `put()` makes no directories.
  fs::create_directories(legacy_plist().parent_path());
  put(legacy_plist(), "old");
  const Outcome r = run({"service", "install", "--no-copy"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("quarnd: removed legacy LaunchAgent " + legacy_plist().string() +
                                "\nquarnd: installed LaunchAgent "))
      << r.err;
  EXPECT_FALSE(fs::exists(legacy_plist()));

  // The second pass finds neither a property list nor a loaded agent, and must still succeed with
  // the same message and the same calls.
  for (int i = 0; i < 2; ++i) {
    clear_calls();
    const Outcome u = run({"service", "uninstall"});
    EXPECT_EQ(u.status, 0) << u.err;
    EXPECT_EQ(u.err, "quarnd: removed LaunchAgent " + plist().string() + "\n");
    EXPECT_EQ(calls(), "bootout " + legacy_target() + "\ndisable " + legacy_target() + "\nbootout " + target() +
                           "\ndisable " + target() + "\n");
    EXPECT_FALSE(fs::exists(plist()));
    EXPECT_FALSE(fs::exists(state() / "loaded" / kLabel));
  }
}

TEST_F(ServiceTest, StatusWithoutAnAgent) {
  const Outcome r = run({"service", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The last line is launchctl's own, on the inherited stderr.
  EXPECT_EQ(r.err, "quarnd: service binary:  (not installed)\n"
                   "quarnd: uptime:          (not running)\n"
                   "Could not find service \"example.quarn.quarnd\" in domain for port\n");
  // launchctl is asked twice, though its message shows up once in the output above.
  EXPECT_EQ(calls(), std::string("list ") + kLabel + "\nlist " + kLabel + "\n");

  // An installed program that cannot run, and a pid that is gone.
  ASSERT_EQ(run({"service", "install", "--no-copy"}).status, 0);
  // Never created, so asking this program for its version has to fail.
  const fs::path gone = home_ / "gone" / "quarnd";
  put(plist(), "<key>ProgramArguments</key><array><string>" + gone.string() + "</string></array>");
  // A child that has exited and been reaped yields a pid that was valid a moment ago and now names
  // no process.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  put(state() / "pid" / kLabel, std::to_string(dead));
  const Outcome s = run({"service", "status"});
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.err, "quarnd: service version: (unknown - binary missing or unreadable)\n"
                   "quarnd: service binary:  " + gone.string() + "\nquarnd: uptime:          (not running)\n");
}

TEST_F(ServiceTest, WithoutLaunchctlInstallTouchesNothing) {
  const Outcome r = run({"service", "install"}, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quarnd service: launchctl not found on PATH - the per-user LaunchAgent needs macOS; run "
                   "`quarnd` directly\n");
  // The check for launchctl comes before any step that writes, so not even a directory is made.
  EXPECT_TRUE(fs::is_empty(home_));
  const Outcome s = run({"service", "status"}, false);
  EXPECT_EQ(s.status, 1);
  EXPECT_TRUE(s.err.ends_with("quarnd service: running `launchctl`: No such file or directory (os error 2)\n"))
      << s.err;
}

TEST_F(ServiceTest, RunModeServesReportsRestartsAndStops) {
  put(state() / "run", "");
  const Outcome r = run({"service", "install"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path pid_file = state() / "pid" / kLabel;
  // The pid file shows that the agent's process was started, the socket that the daemon has got as
  // far as binding it.
  ASSERT_TRUE(poll_until([&] { return fs::exists(pid_file) && fs::is_socket(root() / "daemon.sock"); }))
      << slurp(root() / "quarnd.panic.log");
  const pid_t pid = std::stoi(slurp(pid_file));

  const Outcome version = run({"--version"});
  const Outcome s = run({"service", "status"});
  EXPECT_EQ(s.status, 0) << s.err;
  // The version output brings its own newline, so the next line follows directly. The uptime may
  // read "5s" or "1m 5s", and `regex_match` allows nothing before or after the three lines.
  const std::regex want("quarnd: service version: " + regex_quote(version.out) +
                        "quarnd: service binary:  " + regex_quote(copy().string()) +
                        "\nquarnd: uptime:          ([0-9]+m )?[0-9]+s \\(pid " + std::to_string(pid) + "\\)\n");
  EXPECT_TRUE(std::regex_match(s.err, want)) << s.err;
  EXPECT_NE(s.out.find("\t\"PID\" = " + std::to_string(pid) + ";\n"), std::string::npos) << s.out;

  // A restart recycles the daemon: a new process serves.
  const Outcome restarted = run({"service", "restart"});
  EXPECT_EQ(restarted.err, std::string(kRestarted) + "\n");
  // Works because the orphaned daemon was adopted by this process. It also reaps the daemon, which
  // would otherwise linger as a zombie.
  ASSERT_TRUE(poll_until([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; })) << "old daemon still runs";
  pid_t fresh = 0;
  ASSERT_TRUE(poll_until([&] {
    std::string text = slurp(pid_file);
    // An empty file counts as not written yet, and `stoi` would throw on it.
    fresh = text.empty() ? 0 : std::stoi(text);
    // The file may still name the old daemon, so its pid is ruled out. Signal 0 delivers nothing
    // and just tests that the process exists.
    return fresh != 0 && fresh != pid && ::kill(fresh, 0) == 0;
  }));

  // Uninstall unloads it: the daemon ends.
  const Outcome u = run({"service", "uninstall"});
  EXPECT_EQ(u.status, 0) << u.err;
  EXPECT_TRUE(poll_until([&] { return ::waitpid(fresh, nullptr, WNOHANG) == fresh; })) << "daemon still runs";
}

}  // namespace
}  // namespace service_test
