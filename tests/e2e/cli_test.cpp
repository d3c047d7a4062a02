// The real quarnd from the command line: usage errors, serving and stopping, start-up
// faults, and the client commands against scripted daemons and control planes.

#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/identity.h"
#include "e2e/daemon_support.h"
#include "node/fakes.h"
#include "support/http_stub.h"
#include "support/local_user.h"
#include "support/ports.h"
#include "support/proc_counts.h"
#include "support/soft_limit.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::Daemon;

// Used twice: spawn() puts it in QUARN_RELAY_URL, and tests pass it with --relay. The usage text
// prints the address back, so the literal in kUsageEnd has to change together with this one.
constexpr const char* kRelay = "https://relay.e2e.test";
constexpr const char* kUsageEnd = "(https://relay.e2e.test; override default via QUARN_RELAY_URL)\n";

using e2e::slurp;

// What a finished command left behind. The status stays -1 unless the process exited by itself, so
// a death by signal cannot pass for the exit code 1 that the failure tests expect.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A private HOME (so the root is <dir>/.quarn/node) for every quarnd a test starts.
class CommandLineTest : public ::testing::Test {
 protected:
  // mkdtemp writes the chosen name into its argument, so the template has to be a writable array
  // and not a literal. The node root is made here because tests write quarnd.json and peers.json
  // before any quarnd has run.
  CommandLineTest() {
    char tmpl[] = "/tmp/quarnd-cli-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(root());
  }
  // Kills and reaps whatever is still in daemons_. A pid that a test has already reaped must be
  // erased from that list first, since the kernel may have given the number to another process by
  // now.
  ~CommandLineTest() override {
    for (pid_t pid : daemons_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // The error_code overload reports a failed removal through `ec` instead of throwing, which
    // matters in a destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path root() const { return dir_ / ".quarn" / "node"; }
  fs::path sock() const { return root() / "daemon.sock"; }
  fs::path peers_file() const { return root() / "peers.json"; }
  // The stream is a temporary, so the text is flushed and the file closed when the statement ends.
  // A quarnd started on the next line reads the whole content. An existing file is replaced.
  void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  // Starts quarnd with stdout and stderr in files; `env` adds variables.
  pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int n) {
    // Daemons given a relay start the overlay worker: any free UDP port, never 19783.
    std::vector<std::string> envs{"HOME=" + dir_.string(), std::string("QUARN_RELAY_URL=") + kRelay,
                                  "QUARN_OVERLAY_PORT=0"};
    // HOME and the QUARN_ settings of whoever runs the tests are left out, so they can neither
    // point quarnd at a real node root nor change its behaviour. Other variables pass through.
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("HOME=") && !v.starts_with("QUARN_")) envs.emplace_back(v);
    }
    // Names may now occur twice. For a lookup that takes the first match, as glibc's getenv does,
    // an entry from `env` wins over the QUARN_AUTO_UPDATE=0 added below, but loses to the HOME,
    // relay and overlay port entries placed at the front.
    envs.insert(envs.end(), env.begin(), env.end());
    envs.emplace_back("QUARN_AUTO_UPDATE=0");  // after `env`, which may switch it on
    // Both arrays hold bare pointers into `envs` and `copy`. Neither vector may grow or change
    // once its pointers are taken, and both must outlive the execve. They are built before the
    // fork so that the child has only system calls left to make.
    std::vector<char*> envp, argv{const_cast<char*>(QUARND_BIN)};
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    // execve wants char* and `args` is const, hence the copy.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The run number keeps the output of several commands in one test apart. Callers find the
    // files again by the same number.
    const std::string out = (dir_ / ("out-" + std::to_string(n))).string();
    const std::string err = (dir_ / ("err-" + std::to_string(n))).string();
    pid_t pid = ::fork();
    // The opened descriptors are close-on-exec, but their dup2 copies at 1 and 2 are not, so
    // quarnd inherits just the copies. If execve fails, _exit ends the child without running the
    // test program's exit handlers or flushing its buffers a second time.
    if (pid == 0) {
      ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), 1);
      ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), 2);
      ::execve(QUARND_BIN, argv.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  }

  // Runs one command to its end (killed after 20 s).
  Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    // Taken once and kept, because the same number names the output files that are read back
    // below.
    const int n = runs_++;
    pid_t pid = spawn(args, env, n);
    Outcome r;
    const int st = e2e::wait_child(pid, "quarnd");
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(dir_ / ("out-" + std::to_string(n)));
    r.err = slurp(dir_ / ("err-" + std::to_string(n)));
    return r;
  }

  // Starts a daemon and waits until its socket is there, private and listening.
  pid_t serve(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    // The number is not returned. A test that wants this daemon's output has to read runs_ before
    // calling serve().
    pid_t pid = spawn(args, env, runs_++);
    // Listed before the wait, so a daemon that never gets ready is still killed by the destructor.
    daemons_.push_back(pid);
    EXPECT_TRUE(poll_until([&] {
      // symlink_status looks at the path itself, so a symbolic link to a socket does not count.
      // The mode must be exactly 0600: with 0660, for example, the comparison fails and the wait
      // goes on.
      const auto st = fs::symlink_status(sock());
      const auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;
      return fs::is_socket(st) && (st.permissions() & fs::perms::all) == owner_rw &&
             support::unix_listening(sock().native());
    })) << "daemon did not start serving";
    return pid;
  }

  // Waits up to 10 s for a daemon to end; its exit status, or -1.
  int wait_exit(pid_t pid) {
    int st = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has been reaped, so
    // the condition turns true exactly once.
    bool ended = poll_until([&] { return ::waitpid(pid, &st, WNOHANG) == pid; });
    // The pid stays in daemons_ on this path, which leaves the kill to the destructor.
    if (!ended) return -1;
    // Already reaped by the poll above, so the destructor must not signal this number.
    std::erase(daemons_, pid);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // Tries `done` about every 5 ms for up to 10 s. The condition is tested before the deadline, so
  // it runs at least once and once more after the last sleep. The deadline is not checked while
  // `done` itself runs, so a slow condition, such as one that starts a command, can stretch the
  // wait.
  template <class F>
  static bool poll_until(F done) {
    // The steady clock keeps the limit right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Everything the daemon's log files hold.
  std::string log_text() const {
    // directory_iterator gives no fixed order, so with several log files the joined text need not
    // be in order of time.
    std::string all;
    for (const auto& e : fs::directory_iterator(root())) {
      if (e.path().filename().string().starts_with("quarnd.") && e.path().extension() == ".log") all += slurp(e.path());
    }
    return all;
  }

  // A fresh valid endpoint id (a real Ed25519 public key).
  std::string new_id() {
    // fmt rather than "k" + std::string: g++ 12 at -O3 warns falsely (-Wrestrict) on the latter.
    auto k = identity::load_or_create_key(dir_ / fmt::format("k{}", keys_++));
    // The counter gives a new file name on each call, so a key is created rather than loaded and
    // two calls give different ids.
    return identity::endpoint_text(k->public_key());
  }

  fs::path dir_;
  // Children not yet reaped. Besides daemons, a test may add any other child that should be killed
  // at the end.
  std::vector<pid_t> daemons_;
  // Number of the next process to start. It names the out- and err- files, and run(), serve() and
  // tests that call spawn() themselves all advance it.
  int runs_ = 0;
  int keys_ = 0;
};

// The first line and "usage:" are matched as one string, which shows that nothing is printed
// between them. Standard output must stay empty on a usage error.
TEST_F(CommandLineTest, UsageErrorsPrintTheMessageThenTheUsage) {
  struct Row {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Row rows[] = {
      {{"--root"}, "quarnd: --root requires a <path> argument\n"},
      {{"peers", "--socket"}, "quarnd: --socket requires a <path> argument\n"},
      {{"-v", "peers"}, "quarnd: unknown argument: peers\n"},
      {{"terms", "all"}, "quarnd: unknown `terms` argument: all\n"},
  };
  for (const auto& r : rows) {
    Outcome got = run(r.args);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_TRUE(got.err.starts_with(r.first_line + "usage:\n")) << got.err;
    EXPECT_TRUE(got.err.ends_with(kUsageEnd)) << got.err;
  }
  // The byte 0xff cannot occur in UTF-8. The whole of stderr is compared here, so this error comes
  // without the usage text.
  Outcome bad = run({"\xff"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "quarnd: an argument is not valid UTF-8 text\n");
  // -V wins over both an unknown option before it and an invalid argument after it: the status is
  // 0 and the version is printed.
  Outcome version = run({"--bogus", "-V", "\xff"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("quarnd 0.8.5+")) << version.out;
}

TEST_F(CommandLineTest, LocalDaemonServesAndStopsOnShutdown) {
  // A relay in the file and a broken allowlist: --no-relay reads neither key nor allowlist.
  write(root() / "quarnd.json", R"({"relay": "https://elsewhere.test"})");
  // A daemon that parsed this file would stop with an error, so reaching the serving state is
  // itself the proof that it was not read.
  write(peers_file(), "not json");
  pid_t pid = serve({"--no-relay"});
  EXPECT_FALSE(fs::exists(root() / "quarnd.key"));
  {
    // The acknowledgement is read before the client goes out of scope, so the daemon has answered
    // the request before the test starts waiting for its exit.
    e2e::Client c(sock());
    c.handshake();
    c.send(Tag::Shutdown, R"({"id":1,"op":"shutdown"})");
    auto ack = c.recv();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->tag, Tag::Ack);
  }
  EXPECT_EQ(wait_exit(pid), 0);
  const std::string log = log_text();
  EXPECT_NE(log.find("application start"), std::string::npos) << log;
  // The line a relay daemon logs about its key must be missing here, which matches the absent
  // quarnd.key above.
  EXPECT_EQ(log.find("worker identity"), std::string::npos) << log;
}

TEST_F(CommandLineTest, VerboseDaemonLogsToTheConsole) {
  // Read before serve(), which uses this value for the daemon's output files and then increments
  // it.
  const int n = runs_;
  serve({"-v", "--no-relay"}, {"NO_COLOR=1"});
  std::string err;
  // The daemon goes on running and writes when it likes, so the file is read again until the line
  // is there.
  EXPECT_TRUE(poll_until([&] {
    err = slurp(dir_ / ("err-" + std::to_string(n)));
    return err.find("application start") != std::string::npos;
  })) << err;
  // 0x1b is the escape byte that opens a terminal colour sequence. With NO_COLOR set, none may
  // appear.
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
}

TEST_F(CommandLineTest, RootOptionNamesTheParentOfTheNodeRoot) {
  struct Row {
    std::vector<std::string> args;
    fs::path node_root;
  };
  // Three rules, one per row: "a" gets "/node" appended, a path already ending in "node" is used
  // as it is, and of two --root options the last one counts. The chosen root is read off the path
  // in the "no authorized peers" message, so the directories need not exist.
  const Row rows[] = {
      {{"--root", (dir_ / "a").string(), "peers"}, dir_ / "a" / "node"},
      {{"peers", "--root=" + (dir_ / "b" / "node").string()}, dir_ / "b" / "node"},
      {{"--root", (dir_ / "x").string(), "--root", (dir_ / "c").string(), "peers"}, dir_ / "c" / "node"},
  };
  for (const auto& r : rows) {
    Outcome got = run(r.args);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "quarnd: no authorized peers (" + (r.node_root / "peers.json").string() +
                           ")\nPair an app with `quarnd pair` to authorize one.\n");
  }
}

TEST_F(CommandLineTest, RelayDaemonImportsItsKeyAndLogsItsPolicies) {
  const std::string known = new_id();
  std::vector<std::uint8_t> seed(32, 7);
  write(root() / "quarnd.json", R"({"nodeKey": "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=", "forwardAllow": ["a:1", "b:2"],
      "allowAnyFileMap": true, "token": "t", "accountEmail": "me@example.test", "compressionLevel": 5})");
  write(peers_file(), "[\"" + known + "\"]");
  // The id passed here is also in peers.json, and it has spaces around it. The expected "loaded:
  // 1" therefore covers both trimming and merging: counted separately, the two sources would give
  // 2.
  serve({"--relay", kRelay, "--authorized-key", "  " + known + " "});

  struct stat st{};
  ASSERT_EQ(::stat((root() / "quarnd.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The key file holds the 32 raw bytes, not their text form, and the import takes nodeKey out of
  // quarnd.json, so the secret is not left in two places.
  EXPECT_EQ(slurp(root() / "quarnd.key"), std::string(32, '\x07'));
  EXPECT_EQ(slurp(root() / "quarnd.json").find("nodeKey"), std::string::npos);

  const auto seed_key = identity::SecretKey(identity::SecretKey::Seed{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                                                      7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7});
  // Listed in the order in which the daemon logs them. The figures come from the configuration
  // above: two forwardAllow entries give "2 allowlisted", and compressionLevel 5 gives "hub level
  // 5".
  const std::vector<std::string> lines = {
      "worker identity " + identity::fingerprint(seed_key.public_key()) + " (relay " + kRelay + ")",
      "authorized peer(s) loaded: 1",
      "same-account pair policy active (honest-user check)",
      "forward policy = RESTRICTED, 2 allowlisted forward target(s)",
      "file-map policy = ALLOW-ANY (opt-in: any read-only file served; unset allowAnyFileMap to deny by default)",
      "overlay compression = zstd MANDATORY (hub level 5, range 1-22)",
  };
  std::string log;
  // The socket can be ready before these lines are written. Waiting for the last one is enough,
  // because the earlier ones precede it in the log.
  EXPECT_TRUE(poll_until([&] {
    log = log_text();
    return log.find(lines.back()) != std::string::npos;
  })) << log;
  // Each search starts where the previous line was found, so a line logged too early counts as
  // missing. After a miss the position stays put, and the remaining lines are still checked
  // against the last good one.
  std::size_t at = 0;
  for (const auto& l : lines) {
    auto found = log.find(l, at);
    EXPECT_NE(found, std::string::npos) << l << "\n" << log;
    if (found != std::string::npos) at = found;
  }
}

TEST_F(CommandLineTest, StartUpFaultsExitOneWithTheirText) {
  struct Row {
    std::string config;
    std::string peers;
    std::vector<std::string> args;
    // A prefix and not the whole text, because some messages go on with a parser's own wording,
    // which this test does not pin down.
    std::string err_prefix;
  };
  const Row rows[] = {
      {R"({"compressionLevel": 0})", "", {}, "quarnd: quarnd.json compressionLevel 0: out of range 1..=22\n"},
      {R"({"relay": ""})", "", {}, "quarnd: invalid relay url : "},
      {"{}", "", {"--relay", kRelay, "--authorized-key", " zz "}, "quarnd: invalid --authorized-key  zz : "},
      {"{}", R"(["nope"])", {"--relay", kRelay}, "quarnd: invalid authorized peer nope: "},
      {R"({"nodeKey": "AAAA"})", "", {}, "quarnd: quarnd.json nodeKey: expected 32 key bytes\n"},
  };
  for (const auto& r : rows) {
    write(root() / "quarnd.json", r.config);
    // Every row starts without a key file, so what one row leaves behind cannot affect the next.
    fs::remove(root() / "quarnd.key");
    // An empty `peers` field means that there is no peers.json at all, not that there is an empty
    // one.
    if (r.peers.empty()) fs::remove(peers_file());
    else write(peers_file(), r.peers);
    Outcome got = run(r.args, {"QUARN_AUTO_UPDATE=1"});  // no disabled line; the updater never gets to run
    EXPECT_EQ(got.status, 1) << r.config;
    EXPECT_TRUE(got.err.starts_with(r.err_prefix)) << got.err;
    // One newline means one line: no usage text and no log output next to the error.
    EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
    EXPECT_FALSE(fs::exists(sock()));
  }
}

TEST_F(CommandLineTest, ClientCommandsWithoutADaemon) {
  Outcome terms = run({"terms"});
  EXPECT_EQ(terms.status, 1);
  EXPECT_EQ(terms.out, "");
  EXPECT_EQ(terms.err, "quarnd terms: could not connect to the daemon at " + sock().string() +
                           " (No such file or directory (os error 2)). Start the quarnd service first.\n");

  // The directory "x" is never created. The message must name the path given with --socket, not
  // the default one.
  const fs::path other = dir_ / "x" / "s.sock";
  Outcome elsewhere = run({"terms", "--socket=" + other.string()});
  EXPECT_EQ(elsewhere.err, "quarnd terms: could not connect to the daemon at " + other.string() +
                               " (No such file or directory (os error 2)). Start the quarnd service first.\n");

  write(root() / "quarnd.json", "broken");  // the code is checked before the file is read
  // The three codes fail in different ways: a last group of three characters, a letter outside the
  // hex digits, and a trailing space, which shows that the code is not trimmed.
  for (const char* code : {"ABCD-EF01-234", "ABCD-EF01-234G", "ABCD-EF01-2345 "}) {
    Outcome pair = run({"pair", code});
    EXPECT_EQ(pair.status, 1);
    EXPECT_EQ(pair.err, "quarnd pair: invalid code format - expected XXXX-XXXX-XXXX\n");
  }
  fs::remove(root() / "quarnd.json");
  // The code is well formed now and quarnd.json is gone, so there is no token and the command
  // stops at the sign-in check, before it looks for a daemon.
  Outcome unsigned_in = run({"pair", "ABCD-EF01-2345"});
  EXPECT_EQ(unsigned_in.err, "quarnd pair: not signed in - run `quarnd login` before pairing\n");
}

// A socket at the command's path whose listener is another local user's (planted in a
// shared directory before the daemon started, or swapped in for its socket since) hears
// nothing: not even the Hello.
TEST_F(CommandLineTest, CommandsRefuseASocketAnotherUserListensOn) {
  auto other = support::LocalUser::create();
  if (!other) GTEST_SKIP() << support::LocalUser::kSkip;
  const fs::path planted = dir_ / "planted.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // strcpy needs the path to fit sun_path. The short directory name under /tmp keeps it well below
  // that limit.
  std::strcpy(sa.sun_path, planted.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  // The kernel names the process that called listen as the socket's peer.
  ASSERT_TRUE(other->run_as([&] { return ::listen(listener, 8) == 0; }));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"terms"}, std::vector<std::string>{"map", "list"}}) {
    SCOPED_TRACE(args.front());
    std::vector<std::string> with_socket = args;
    with_socket.push_back("--socket=" + planted.string());
    // spawn() instead of run(), because the test has to accept the connection while the command is
    // still running, and run() would block until its end.
    const int n = runs_++;
    const pid_t pid = spawn(with_socket, {}, n);
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "the command never dialed";
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);
    // POLLIN is also raised when the other side closes, so this wait ends in both cases. The recv
    // below tells them apart: 0 means closed without a byte sent, more than 0 means that data came
    // through.
    pollfd q{conn, POLLIN, 0};
    ASSERT_EQ(::poll(&q, 1, 10'000), 1);
    char buf[256];
    EXPECT_EQ(::recv(conn, buf, sizeof buf, 0), 0) << "the command sent its request to another user";
    ::close(conn);  // ends a command left waiting for a reply
    int st = 0;
    ASSERT_TRUE(poll_until([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }));
    EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 1);
    // The message names both users, the one who listens and the one who runs the command, so the
    // two ids must differ for the refusal to happen.
    EXPECT_EQ(slurp(dir_ / ("err-" + std::to_string(n))),
              fmt::format("quarnd {}: refusing the daemon at {}: served by uid {}, not {}\n", args.front(),
                          planted.string(), other->uid(), ::geteuid()));
  }
  ::close(listener);
}

// A daemon with no descriptor left: a command's connection is closed at once and the
// command says so, where it used to wait in the listen backlog until one freed. The
// daemon's close comes before or after the Hello is out, so either reason may be named.
TEST_F(CommandLineTest, DaemonOutOfDescriptorsRefusesCommandsAtOnceAndServesOnceSomeFree) {
  const pid_t pid = serve({"--no-relay"});
  constexpr int kHeld = 4;  // each takes two descriptors: its reading and writing halves
  std::vector<std::unique_ptr<e2e::Client>> held;
  // Answered, the daemon has opened everything of its own.
  held.push_back(std::make_unique<e2e::Client>(sock()));
  held.back()->handshake();
  {
    // Room for 2 * (4 - 1) = 6 more descriptors, which the three clients below use up. The first
    // client is connected before the limit is set, so its two are not part of this count.
    support::SoftLimit nofile(pid, RLIMIT_NOFILE, support::limit_leaving(pid, 2 * (kHeld - 1)));
    for (int i = 1; i < kHeld; ++i) {
      held.push_back(std::make_unique<e2e::Client>(sock()));
      held.back()->handshake();
    }
    const std::string gone = "quarnd terms: no handshake reply from the daemon: ";
    const std::set<std::string> refused{gone + "Broken pipe (os error 32)\n",
                                        gone + "Connection reset by peer (os error 104)\n"};
    // Repeated, because a refused connection must leave the daemon as full as it was. If a refusal
    // freed or used up a descriptor for good, a later round could behave differently.
    for (int i = 0; i < 3; ++i) {
      Outcome terms = run({"terms"});
      ASSERT_EQ(terms.status, 1) << terms.err;
      EXPECT_TRUE(refused.contains(terms.err)) << terms.err;
    }
    // The connections it holds are served on.
    held.front()->send(Tag::List, R"({"id":2,"op":"list"})");
    auto listed = held.front()->recv();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->tag, Tag::ListReply);
    // Drops the last two clients, which gives back four descriptors while the lowered limit is
    // still in force.
    held.resize(kHeld - 2);
    Outcome terms;
    // The daemon notices the closed connections in its own time, so the command is retried until
    // one gets through.
    EXPECT_TRUE(poll_until([&] {
      terms = run({"terms"});
      return terms.status == 0;
    })) << terms.err;
    EXPECT_EQ(terms.err, "quarnd: no terms running on this daemon\n");
  }
}

// `exec_cmd` is pasted in as raw JSON, so the caller passes either null or a string with its
// quotes and escapes. The fixed cpu of 99.0 and memoryBytes of 1 are there to be recognised if a
// client prints the daemon's figures instead of measuring.
std::string session_json(const std::string& uuid, std::optional<int> pid, bool alive, std::int64_t spawned_at,
                         const std::string& exec_cmd) {
  return R"({"uuid":")" + uuid + R"(","shellPid":)" + (pid ? std::to_string(*pid) : "null") +
         R"(,"kind":"shell","cwd":"/srv","execCmd":)" + exec_cmd + R"(,"alive":)" + (alive ? "true" : "false") +
         R"(,"totalWritten":3,"spawnedAt":)" + std::to_string(spawned_at) +
         R"(,"quarnId":"q","wingId":null,"quarnName":null,"wingName":null,"cpu":99.0,"memoryBytes":1})";
}

TEST_F(CommandLineTest, TermsListsTheDaemonsSessions) {
  // A real process is needed because the command measures CPU and memory by pid. It goes into
  // daemons_ so that the destructor ends it.
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  daemons_.push_back(child);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  // The session ending in "b" comes first in the reply and both have the same start time, yet the
  // table below expects "a" first, so the command does the ordering. The command text carries a
  // leading space and a newline to show where it is trimmed.
  const std::string reply = R"({"id":1,"sessions":[)" +
                            session_json("0193a1b2-0000-7000-8000-00000000000b", child, true, now - 65'000, "\" top\\n\"") +
                            "," + session_json("0193a1b2-0000-7000-8000-00000000000a", std::nullopt, false, now - 65'000, "null") +
                            "]}";
  Daemon d(sock(), Daemon::answer(Tag::ListReply, reply));

  Outcome table = run({"terms"});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.err, "quarnd: 2 term(s) running\n");
  // 65,000 ms is 1m5s, and the seconds are left open because the commands take time to run. The
  // dead session shows dashes for CPU and memory although the reply has figures for it.
  const std::regex want(
      "ID +STATE +PID +KIND +CPU +MEM +UPTIME  COMMAND\n"
      "0193a1b2-0000-7000-8000-00000000000a  dead         -  shell          -          - +1m[0-9]+s  "
      "\\(interactive shell\\)  \\(/srv\\)\n"
      "0193a1b2-0000-7000-8000-00000000000b  live  +" + std::to_string(child) +
      "  shell   +[0-9]+%  +[0-9.]+ [KM]?B +1m[0-9]+s  top  \\(/srv\\)\n");
  EXPECT_TRUE(std::regex_match(table.out, want)) << table.out;

  Outcome json = run({"terms", "ls", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.err, "");
  // ordered_json keeps the keys as they stand in the text. Plain nlohmann::json would sort them,
  // and the check of their order would mean nothing.
  auto rows = nlohmann::ordered_json::parse(json.out);
  ASSERT_EQ(rows.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : rows[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "kind", "command", "execCmd", "cwd", "shellPid", "alive",
                                            "spawnedAt", "uptimeMs", "cpu", "memoryBytes", "quarnId", "wingId"}));
  EXPECT_TRUE(rows[0]["cpu"].is_null());
  EXPECT_TRUE(rows[0]["memoryBytes"].is_null());
  EXPECT_EQ(rows[0]["command"], "(interactive shell)  (/srv)");
  // The JSON form keeps the command as the daemon sent it, space and newline included, where the
  // table printed a bare "top".
  EXPECT_EQ(rows[1]["execCmd"], " top\n");
  EXPECT_TRUE(rows[1]["memoryBytes"].get<std::uint64_t>() > 1);  // measured here, not the daemon's figure
  EXPECT_TRUE(json.out.starts_with("[\n  {\n    \"uuid\": ")) << json.out;
}

TEST_F(CommandLineTest, TermsWithNoSessions) {
  Daemon d(sock(), Daemon::answer(Tag::ListReply, R"({"id":1,"sessions":[]})"));
  Outcome table = run({"terms"});
  EXPECT_EQ(table.status, 0);
  EXPECT_EQ(table.out, "");
  // The notice goes to stderr, so a script reading stdout sees nothing. With --json the empty list
  // is printed and stderr stays silent.
  EXPECT_EQ(table.err, "quarnd: no terms running on this daemon\n");
  Outcome json = run({"terms", "--json"});
  EXPECT_EQ(json.out, "[]\n");
  EXPECT_EQ(json.err, "");

  // Takes over the path while `d` still exists, so the next command has to reach this one and get
  // its error.
  Daemon failing(sock(), Daemon::answer(Tag::Error, R"({"id":1,"code":"io","msg":"boom"})"));
  Outcome err = run({"terms"});
  EXPECT_EQ(err.status, 1);
  EXPECT_EQ(err.err, "quarnd terms: daemon error [io]: boom\n");
}

// Keeps the first 8 characters and those from position 56 on, so a 64-character id becomes 8 + 3 +
// 8 = 19 characters. With fewer than 56 characters substr throws.
std::string short_id(const std::string& id) { return id.substr(0, 8) + "..." + id.substr(56); }

TEST_F(CommandLineTest, PeersListing) {
  const std::string path = peers_file().string();
  Outcome none = run({"peers"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "quarnd: no authorized peers (" + path + ")\nPair an app with `quarnd pair` to authorize one.\n");
  EXPECT_EQ(run({"peers", "--json"}).out, "[]\n");

  std::vector<std::string> ids = {new_id(), new_id(), new_id()};
  // Sorted for the expected table, then written to the file in the order 2, 0, 1, so the listing
  // has to sort by itself.
  std::sort(ids.begin(), ids.end());
  write(peers_file(), "[\"" + ids[2] + "\",\"" + ids[0] + "\",\"" + ids[1] + "\"]");
  Outcome unknown = run({"peers", "list"});
  EXPECT_EQ(unknown.status, 0);
  EXPECT_EQ(unknown.err, "quarnd: 3 authorized peer(s); daemon not reachable - live status unknown   (" + path + ")\n");
  std::string want = "PEER                   STATE     TYPE        RTT  DIRECT (ip:port)       RELAY\n";
  for (const auto& id : ids) want += short_id(id) + "    unknown   none          -  -                      -\n";
  EXPECT_EQ(unknown.out, want);

  // The daemon reports one authorized peer and one it does not know.
  const std::string stranger = new_id();
  // ids[1] is authorized and the second entry is not. For a connected peer the table shows the
  // daemon's idShort, while an offline one gets the shortened id from the allowlist.
  Daemon d(sock(), Daemon::answer(Tag::PeersStatusReply,
                                  R"({"id":1,"peers":[{"id":")" + ids[1] + R"(","idShort":"from-daemon","connType":"direct",)"
                                  R"("rttMs":12,"ip":"127.0.0.1","port":4000,"relayUrl":null},{"id":")" + stranger +
                                  R"(","idShort":"stranger","connType":"relay","rttMs":null,"ip":null,"port":null,)"
                                  R"("relayUrl":"https://r.test"}]})"));
  Outcome live = run({"peers"});
  EXPECT_EQ(live.status, 0);
  // The connected count includes the peer outside the allowlist, so it is 2 although just one of
  // the three authorized peers is online.
  EXPECT_EQ(live.err, "quarnd: 3 authorized peer(s), 2 connected   (" + path +
                          ")\n  (* connected but not in the allowlist)\n");
  // Rows are searched for one by one because the ids are random, which leaves the stranger's place
  // in the table open.
  EXPECT_NE(live.out.find("from-daemon            online    direct     12ms  127.0.0.1:4000         -\n"),
            std::string::npos) << live.out;
  EXPECT_NE(live.out.find("stranger*              online    relay         -  -                      https://r.test\n"),
            std::string::npos) << live.out;
  EXPECT_NE(live.out.find(short_id(ids[0]) + "    offline   none"), std::string::npos) << live.out;

  Outcome json = run({"peers", "--json"});
  auto rows = nlohmann::ordered_json::parse(json.out);
  // Three authorized peers plus the stranger. The strict comparison below also rules out an id
  // listed twice.
  ASSERT_EQ(rows.size(), 4u);
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1]["id"], rows[i]["id"]);
  EXPECT_EQ(rows[0].size(), 9u);
}

TEST_F(CommandLineTest, PeersRemoval) {
  // Two ids sharing their first character make an ambiguous prefix.
  std::map<char, std::vector<std::string>> by_first;
  std::string a, b;
  // Draws ids until two start with the same character. There are few possible first characters, so
  // this ends soon: with n of them, after n + 1 draws at the latest.
  while (a.empty()) {
    std::string id = new_id();
    auto& group = by_first[id[0]];
    group.push_back(id);
    if (group.size() == 2) {
      a = group[0];
      b = group[1];
    }
  }
  std::string c;
  // Keeps `c` out of the group of `a` and `b`, so the one-character prefix used below matches
  // exactly two peers.
  do c = new_id();
  while (c[0] == a[0]);
  write(peers_file(), "[\"" + a + "\",\"" + b + "\",\"" + c + "\"]");

  std::string upper = c.substr(0, 10);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Ten digits have no upper case. The prefix would then be unchanged and would match, so the case
  // test further down is skipped.
  bool upper_differs = upper != c.substr(0, 10);
  // One argument fails and the other succeeds: `c` is removed in spite of the ambiguous prefix
  // before it, yet the status is 1. The spaces around `c` must be ignored.
  Outcome partial = run({"peers", "rm", std::string(1, a[0]), " " + c + " "} );
  EXPECT_EQ(partial.status, 1);
  EXPECT_EQ(partial.err, "  " + std::string(1, a[0]) +
                             " is ambiguous (2 peers) - use a longer prefix or the full id\n"
                             "quarnd: removed " + identity::fingerprint(c) + " (" + c + ")\n"
                             "quarnd: 2 peer(s) remain. Restart quarnd for the change to take effect on a running "
                             "daemon.\nquarnd peers: some peers were not removed (see above)\n");
  const std::string rest = slurp(peers_file());
  // The file is rewritten in sorted order and without spaces, whichever of the two ids was created
  // first.
  EXPECT_EQ(rest, "[\"" + std::min(a, b) + "\",\"" + std::max(a, b) + "\"]");

  if (upper_differs) {
    write(peers_file(), "[\"" + c + "\"]");
    Outcome miss = run({"peers", "rm", upper});
    EXPECT_EQ(miss.err, "  no peer matches " + upper + "\nquarnd peers: some peers were not removed (see above)\n");
  }

  write(peers_file(), "[\"" + a + "\"]");
  Outcome last = run({"peers", "delete", a.substr(0, 12)});
  EXPECT_EQ(last.status, 0);
  EXPECT_EQ(last.err, "quarnd: removed " + identity::fingerprint(a) + " (" + a +
                          ")\nquarnd: 0 peer(s) remain. Restart quarnd for the change to take effect on a running "
                          "daemon.\n");
  // Removing the last peer leaves an empty list in place and does not delete the file.
  EXPECT_EQ(slurp(peers_file()), "[]");
}

// Adds a signed-in configuration and a stub for the control plane to the private root. A test sets
// the stub's reply, puts a scripted daemon on the socket if it wants one, and then calls pair().
class PairCommandTest : public CommandLineTest {
 protected:
  void SetUp() override {
    write(root() / "quarnd.json", R"({"relay": "https://relay.pair.test", "token": "tok-123"})");
    app_ = new_id();
  }
  Outcome pair() { return run({"pair", "ABCD-EF01-2345"}, {"QUARN_GATE_URL=" + cp_.url()}); }
  // Reads the key that the pair command uses. It would create the key if there were none, so both
  // sides agree on the identity whichever comes first.
  std::string node_id() {
    return identity::endpoint_text(identity::load_or_create_key(root() / "quarnd.key")->public_key());
  }

  support::HttpStub cp_;
  std::string app_;
};

TEST_F(PairCommandTest, RedeemsAndAuthorizesTheApp) {
  cp_.reply(200, R"({"ok":true,"appEndpointId":")" + app_ + "\"}");
  // The handler runs on another thread, since the test's own is blocked in pair() while the daemon
  // answers. The lock covers the string they share.
  std::mutex mu;
  std::string request;
  Daemon d(sock(), [&](int fd) {
    Daemon::greet(fd);
    Frame f = Daemon::read(fd);
    {
      std::lock_guard lock(mu);
      request = std::string(f.payload.begin(), f.payload.end());
    }
    Daemon::write(fd, Tag::Ack, R"({"id":1,"ok":true})");
  });
  Outcome got = pair();
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.out, "Paired. The app will connect to this node shortly (its EndpointId: " + node_id() + ").\n");
  {
    std::lock_guard lock(mu);
    // The id in this request is the one from the control plane's reply, passed on to the daemon
    // unchanged.
    EXPECT_EQ(request, R"({"id":1,"op":"authorizePeer","endpointId":")" + app_ + "\"}");
  }
  auto reqs = cp_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].head.starts_with("POST /v1/pair/redeem ")) << reqs[0].head;
  EXPECT_NE(reqs[0].head.find("Authorization: Bearer tok-123"), std::string::npos);
  // The code is sent in lower case without its hyphens: ABCD-EF01-2345 becomes abcdef012345. The
  // relay is the one from quarnd.json, although spawn() also sets QUARN_RELAY_URL to a different
  // one.
  EXPECT_EQ(reqs[0].body, R"({"code":"abcdef012345","nodeEndpointId":")" + node_id() +
                              R"(","nodeRelayUrl":"https://relay.pair.test"})");
}

TEST_F(PairCommandTest, Failures) {
  struct Row {
    const char* name;
    int status;
    std::string body;
    bool daemon;
    std::string want;
  };
  const std::string no_daemon =
      "quarnd pair: the node daemon must be running to complete pairing - is quarnd running? (could not connect at " +
      sock().string() + " (No such file or directory (os error 2)))\n";
  // The 410 row with "ok":true shows that the HTTP status outweighs the body. In the row after it,
  // the escape, bell and U+009B characters each turn into one "?", so a reply cannot send control
  // sequences to the terminal.
  const Row rows[] = {
      {"no app id", 200, R"({"ok":true})", true, "quarnd pair: CP redeem did not return the app's endpoint id\n"},
      {"not ok", 200, R"({"ok":false})", true, "quarnd pair: pair failed: unknown error\n"},
      {"reason", 410, R"({"ok":true,"reason":"code expired"})", true, "quarnd pair: pair failed: code expired\n"},
      {"reason with control characters", 410, R"({"reason":"\u001b]0;x\u0007 \u009b2J expired"})", true,
       "quarnd pair: pair failed: ?]0;x? ?2J expired\n"},
      {"not json", 403, "forbidden", true, "quarnd pair: pair failed: unknown error\n"},
      {"stopped daemon", 200, R"({"ok":true,"appEndpointId":")" + app_ + "\"}", false, no_daemon},
      {"daemon refuses", 200, R"({"ok":true,"appEndpointId":")" + app_ + "\"}", true,
       "quarnd pair: invalid endpoint id\n"},
  };
  for (const auto& r : rows) {
    cp_.reply(r.status, r.body);
    std::optional<Daemon> d;
    // A socket file left from the row before would turn the expected "No such file or directory"
    // into a different connect error.
    if (!r.daemon) fs::remove(sock());
    // The daemon refuses in every row that has one, but just the last row gets that far: the
    // others fail on the control plane's reply. The message is printed without its error code,
    // unlike in the terms command.
    if (r.daemon) d.emplace(sock(), Daemon::answer(Tag::Error, R"({"id":1,"code":"authorize_peer","msg":"invalid endpoint id"})"));
    Outcome got = pair();
    EXPECT_EQ(got.status, 1) << r.name;
    EXPECT_EQ(got.out, "") << r.name;
    EXPECT_EQ(got.err, r.want) << r.name;
  }
  // Without a relay in the file the request carries null, even though QUARN_RELAY_URL is set for
  // the command. The result of pair() is ignored because the request body is what counts here.
  write(root() / "quarnd.json", R"({"token": "t"})");
  cp_.reply(200, R"({"ok":false})");
  pair();
  EXPECT_NE(cp_.requests().back().body.find("\"nodeRelayUrl\":null"), std::string::npos);
}

}  // namespace

namespace {

// True if something listens on the loopback port. The kernel completes the connect from the listen
// backlog, so this says nothing about whether the connection is ever served.
bool accepts(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(s);
  return ok;
}

// The same test for a UNIX socket. `sa` starts zeroed and at most size - 1 bytes are copied, so
// the path always ends in a zero byte.
bool accepts(const fs::path& sock) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(s);
  return ok;
}

}  // namespace

TEST_F(CommandLineTest, MapCommandAddsListsAndRemovesMappingsThatSurviveARestart) {
  Outcome down = run({"map"});
  EXPECT_EQ(down.status, 1);
  EXPECT_TRUE(down.err.starts_with("quarnd map: could not connect to the daemon at ")) << down.err;

  pid_t pid = serve({"--no-relay"});
  Outcome empty = run({"map"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "quarnd: no mappings - `quarnd map add` to forward a local port or socket.\n");
  EXPECT_EQ(run({"map", "ls", "--json"}).out, "[]\n");

  const std::string node = new_id();
  const auto port = support::free_tcp_port();
  const fs::path msock = dir_ / "m.sock";
  Outcome tcp = run({"map", "add", "--local", std::to_string(port), "--remote", "127.0.0.1:9", "--node", node,
                     "--name", "web"});
  EXPECT_EQ(tcp.status, 0) << tcp.err;
  EXPECT_EQ(tcp.err, fmt::format("quarnd: mapping added - \"web\" tcp {} \u2192 127.0.0.1:9 on node {}\n", port, node));
  Outcome unix = run({"map", "add", "--kind", "unix", "--local", msock.string(), "--remote", "/tmp/t.sock", "--node",
                      node});
  EXPECT_EQ(unix.err, fmt::format("quarnd: mapping added - unix {} \u2192 /tmp/t.sock on node {}\n", msock.string(), node));
  // No polling: the listener must be open by the time `map add` returns.
  EXPECT_TRUE(accepts(port));
  EXPECT_TRUE(accepts(msock));

  // New mappings are stored at the end, so index 0 is the TCP one and index 1 the UNIX one.
  auto stored = nlohmann::json::parse(slurp(root() / "mapping.json"));
  ASSERT_EQ(stored.size(), 2u);
  const std::string tcp_id = stored[0]["id"], unix_id = stored[1]["id"];
  struct stat st {};
  ASSERT_EQ(::stat((root() / "mapping.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  Outcome list = run({"map"});
  EXPECT_EQ(list.err, "quarnd: 2 mapping(s)\n");
  const std::string node_short = node.substr(0, 8) + "\u2026" + node.substr(56);
  auto row = [](std::string id, std::string kind, std::string local, std::string remote, std::string n) {
    // Pads by characters, not bytes, by skipping UTF-8 continuation bytes (binary 10xxxxxx). A
    // short id is 8 + 1 + 8 = 17 characters in 19 bytes, so it gets 5 spaces to reach 22. Longer
    // text, such as the socket path here, is left whole.
    auto pad = [](std::string s, std::size_t w) {
      std::size_t chars = 0;
      for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
      return chars < w ? s + std::string(w - chars, ' ') : s;
    };
    return pad(id, 22) + "  " + pad(kind, 5) + "  " + pad(local, 22) + "  " + pad(remote, 22) + "  " + n + "\n";
  };
  auto short_of = [](const std::string& id) { return id.substr(0, 8) + "\u2026" + id.substr(id.size() - 8); };
  EXPECT_EQ(list.out, row("ID", "KIND", "LOCAL", "REMOTE", "NODE") +
                          row(short_of(tcp_id), "tcp", std::to_string(port), "127.0.0.1:9", node_short) +
                          row(short_of(unix_id), "unix", msock.string(), "/tmp/t.sock", node_short));

  Outcome rw = run({"map", "add", "--kind", "file", "--mode", "rw", "--local", "/tmp/x", "--remote", "/x", "--node", node});
  EXPECT_EQ(rw.status, 1);
  EXPECT_EQ(rw.err, "quarnd map: read-write file mapping not supported yet\n");
  Outcome unknown = run({"map", "rm", "nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "quarnd map: no mapping with id nope\n");
  // The first mapping already holds this port, so the bind fails and the command passes the
  // daemon's reason on.
  Outcome taken = run({"map", "add", "--local", std::to_string(port), "--remote", "x:1", "--node", node});
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.err, fmt::format("quarnd map: bind 127.0.0.1:{} (port in use?): Address already in use (os error 98)\n", port));

  Outcome rm = run({"map", "rm", tcp_id});
  EXPECT_EQ(rm.status, 0);
  EXPECT_EQ(rm.err, fmt::format("quarnd: mapping {} removed (port freed)\n", tcp_id));
  // Must come after the taken-port check above, which needs the port still in use. Polled because
  // the listener may close slightly after the reply.
  EXPECT_TRUE(poll_until([&] { return !accepts(port); }));

  // A killed daemon leaves its socket file; the next one replaces it and listens again.
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Reaped by hand just above, so it has to leave the list before the destructor signals it.
  std::erase(daemons_, pid);
  // With the old daemon's socket gone, serve() can take nothing but the new daemon's for a sign of
  // readiness.
  fs::remove(sock());
  serve({"--no-relay"});
  EXPECT_TRUE(poll_until([&] { return accepts(msock); }));
  Outcome after = run({"map", "--json"});
  auto listed = nlohmann::json::parse(after.out);
  // Just the UNIX mapping comes back, so the removal of the TCP one was saved as well.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], unix_id);
}

TEST_F(CommandLineTest, MappingStateIsPushedOnDisableAndEnable) {
  serve({"--no-relay"});
  const auto port = support::free_tcp_port();
  ASSERT_EQ(run({"map", "add", "--local", std::to_string(port), "--remote", "127.0.0.1:9", "--node", "n"}).status, 0);
  const std::string id = nlohmann::json::parse(slurp(root() / "mapping.json"))[0]["id"];
  e2e::Client c(sock());
  c.handshake();
  // Reads on past other frames, such as the reply to the request, until a state change arrives.
  // The ASSERT macros return without a value, so the lambda must return void. Doubled braces in
  // the format string stand for single ones.
  auto expect_push = [&](std::string_view status) {
    for (;;) {
      auto f = c.recv();
      ASSERT_TRUE(f);
      if (f->tag != Tag::MappingStateChanged) continue;
      EXPECT_EQ(e2e::text(*f), fmt::format(R"({{"id":"{}","status":"{}","activeConns":0,"nodeOnline":false}})", id, status));
      return;
    }
  };
  c.send(Tag::MapSetEnabled, fmt::format(R"({{"id":"{}","enabled":false}})", id));
  expect_push("disabled");
  // The push may arrive before the port is closed, hence the polling. After "bound" the port is
  // tested once, because it must already be open then.
  EXPECT_TRUE(poll_until([&] { return !accepts(port); }));
  c.send(Tag::MapSetEnabled, fmt::format(R"({{"id":"{}","enabled":true}})", id));
  expect_push("bound");
  EXPECT_TRUE(accepts(port));
  Outcome list = run({"map"});
  EXPECT_EQ(list.out.find("(disabled)"), std::string::npos);
}
