// The updater end to end: `quarnd update` run from a copy of the built executable, and a
// serving daemon that finds a newer release, installs it over itself and re-executes into
// it. The "release" is a shell script that records its pid, arguments and descriptors.

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/daemon_support.h"
#include "proto/codec.h"
#include "proto/record.h"
#include "proto/session_messages.h"
#include "proto/uuid.h"
#include "support/http_stub.h"
#include "support/soft_limit.h"
#include "support/tar_gz.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using e2e::slurp;

// The updater's thread name as the kernel keeps it (15 bytes).
constexpr std::string_view kUpdaterThread = "quarnd-auto-upd";

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return codec::hex_encode(std::span<const std::uint8_t>(digest, sizeof digest));
}

// A release whose executable writes, into `record_dir`, "fds" (its descriptor table as
// `ls -l` shows it, taken while it runs nothing else), "limit" (its soft descriptor limit)
// and then "args" (pid, $0, arguments).
std::string payload_script(const fs::path& record_dir) {
  return fmt::format(
      "#!/bin/sh\n"
      "ls -l /proc/$$/fd/ > '{0}/fds.tmp'\n"
      "ulimit -Sn > '{0}/limit'\n"
      "{{ echo $$; for a in \"$0\" \"$@\"; do echo \"$a\"; done; }} > '{0}/args.tmp'\n"
      "mv '{0}/fds.tmp' '{0}/fds'\n"
      "mv '{0}/args.tmp' '{0}/args'\n",
      record_dir.string());
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Descriptor number -> what it refers to, from `ls -l` lines ("... 3 -> /dev/null"); the
// script's own path reads as "<script>".
std::map<int, std::string> descriptors(const std::string& listing, const fs::path& script) {
  std::map<int, std::string> out;
  for (const auto& l : lines(listing)) {
    const auto arrow = l.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto space = l.rfind(' ', arrow - 1);
    std::string target = l.substr(arrow + 4);
    if (target == script.string()) target = "<script>";
    out[std::stoi(l.substr(space + 1, arrow - space - 1))] = target;
  }
  return out;
}

struct Finished {
  int status = -1;
  std::string err;
};

// Runs program with args and env (nothing inherited but PATH), stdin and stdout on
// /dev/null, stderr into a file, and no other descriptor.
Finished run(const fs::path& program, const std::vector<std::string>& args, std::vector<std::string> env,
        const fs::path& err_file) {
  std::vector<std::string> argv_s{program.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err, 2);
    ::close_range(3, ~0U, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  Finished r;
  const int st = e2e::wait_child(pid, program.string());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.err = slurp(err_file);
  return r;
}

}  // namespace

class UpdateE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(records_);
    fs::create_directories(bin_);
    fs::copy_file(QUARND_BIN, exe_);
  }

  // Publishes `executable` (the payload script when empty) as release `version` for this
  // build; with hold_download its download is answered only at stub_.release().
  void publish(const std::string& version, std::string executable = {}, bool hold_download = false) {
    if (executable.empty()) executable = payload_script(records_);
    const std::string archive = support::tar_gz({{support::TarEntry::Type::File, "quarnd", executable}});
    const std::string manifest =
        fmt::format(R"({{"version":"{}","artifacts":[)"
                    R"({{"product":"quarnd","os":"macos","arch":"x64","filename":"mac.tar.gz","url":"{}/none",)"
                    R"("sha256":"00","size":1}},)"
                    R"({{"product":"quarnd","os":"linux","arch":"x64","filename":"quarnd-linux-x64.tar.gz",)"
                    R"("url":"{}/dl/quarnd.tar.gz","sha256":"{}","size":{}}}]}})",
                    version, stub_.url(), stub_.url(), sha256_hex(archive), archive.size());
    stub_.route("/releases/latest.json", {{200, manifest}});
    support::HttpStub::Reply download{200, archive, {}};
    download.held = hold_download;
    stub_.route("/dl/quarnd.tar.gz", {download});
  }
  // The descriptors the payload held, above the standard streams, against those a shell
  // holds when it is handed nothing else.
  void expect_only_standard_streams_handed_over() {
    const fs::path baseline_dir = daemon_.dir() / "baseline";
    const fs::path baseline_script = daemon_.dir() / "baseline.sh";
    fs::create_directories(baseline_dir);
    std::ofstream(baseline_script) << payload_script(baseline_dir);
    fs::permissions(baseline_script, static_cast<fs::perms>(0755));
    ASSERT_EQ(run(baseline_script, {}, {}, daemon_.dir() / "baseline-err").status, 0);
    auto expected = descriptors(slurp(baseline_dir / "fds"), baseline_script);
    auto fds = descriptors(slurp(records_ / "fds"), exe_);
    for (int std_fd : {0, 1, 2}) {
      expected.erase(std_fd);
      EXPECT_TRUE(fds.erase(std_fd) == 1) << std_fd;
    }
    EXPECT_EQ(fds, expected) << slurp(records_ / "fds");
  }
  bool download_requested() {
    for (const auto& r : stub_.requests()) {
      if (r.line.find("/dl/quarnd.tar.gz") != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> env() const {
    return {"HOME=" + daemon_.dir().string(), "QUARN_UPDATE_URL=" + stub_.url() + "/releases/latest.json"};
  }
  Finished update(const std::vector<std::string>& args) {
    std::vector<std::string> all{"update"};
    all.insert(all.end(), args.begin(), args.end());
    return run(exe_, all, env(), daemon_.dir() / ("update-err-" + std::to_string(runs_++)));
  }

  e2e::Daemon daemon_;
  support::HttpStub stub_;
  const fs::path records_ = daemon_.dir() / "records";
  const fs::path bin_ = daemon_.dir() / "bin";
  const fs::path exe_ = bin_ / "quarnd";
  int runs_ = 0;
};

TEST_F(UpdateE2eTest, UpdateCommandTextsAndStatus) {
  publish("0.8.5");
  Finished current = update({});
  EXPECT_EQ(current.status, 0);
  EXPECT_EQ(current.err, "quarnd update: up to date - release 0.8.5\n");

  publish("0.9.0");
  Finished check = update({"--dry-run"});
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.err,
            "quarnd update: release 0.8.5 -> 0.9.0 (quarnd-linux-x64.tar.gz)\n"
            "quarnd update: --check only - nothing installed\n");

  // No launchctl on PATH: the restart fails, which --force makes an error.
  Finished forced = update({"--force"});
  EXPECT_EQ(forced.status, 1);
  const std::string installed =
      "quarnd update: release 0.8.5 -> 0.9.0 (quarnd-linux-x64.tar.gz)\n"
      "quarnd update: installed release 0.9.0 at " + exe_.string() + "\n";
  EXPECT_TRUE(forced.err.starts_with(installed + "quarnd update: binary reinstalled but service restart failed: "))
      << forced.err;
  EXPECT_TRUE(forced.err.ends_with(" - restart it yourself with `quarnd service restart`\n")) << forced.err;
  EXPECT_EQ(slurp(exe_), payload_script(records_));
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
}

TEST_F(UpdateE2eTest, UpdateCommandRestartsTheLoadedAgent) {
  const fs::path launchd = daemon_.dir() / "launchd";
  fs::create_directories(launchd / "loaded");
  std::ofstream(launchd / "loaded" / "example.quarn.quarnd") << "plist";
  publish("0.9.0");
  auto env = this->env();
  env.push_back("FAKE_LAUNCHD_DIR=" + launchd.string());
  env.push_back(std::string("PATH=") + QUARN_FAKES_BIN + ":/usr/bin:/bin");  // ahead of run()'s own PATH
  Finished r = run(exe_, {"update"}, env, daemon_.dir() / "update-err-restart");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "quarnd update: release 0.8.5 -> 0.9.0 (quarnd-linux-x64.tar.gz)\n"
            "quarnd update: installed release 0.9.0 at " + exe_.string() + "\n"
            "quarnd: restart dispatched in the background - this session will drop and the app will reconnect as the "
            "daemon recycles.\n");
  EXPECT_EQ(slurp(exe_), payload_script(records_));
}

TEST_F(UpdateE2eTest, UpdateCommandWithoutRestart) {
  publish("0.9.0");
  Finished r = update({"--no-restart"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "quarnd update: release 0.8.5 -> 0.9.0 (quarnd-linux-x64.tar.gz)\n"
            "quarnd update: installed release 0.9.0 at " + exe_.string() + "\n"
            "quarnd update: --no-restart - a running daemon keeps the old build until restarted\n");
  EXPECT_EQ(slurp(exe_), payload_script(records_));
}

TEST_F(UpdateE2eTest, IdleDaemonInstallsAndReexecsWithoutLeakingDescriptors) {
  publish("0.9.0");
  daemon_.set_program(exe_);
  daemon_.set_env("QUARN_AUTO_UPDATE", "1");
  daemon_.set_env("QUARN_UPDATE_URL", stub_.url() + "/releases/latest.json");
  // The daemon raises its own descriptor limit; the new image starts with the one it had.
  constexpr rlim_t kSoft = 256;
  pid_t pid = 0;
  {
    support::SoftLimit low(0, RLIMIT_NOFILE, kSoft);
    pid = daemon_.start_serving();
  }

  // The first check comes 30 s after start.
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (!fs::exists(records_ / "args") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  auto exit = daemon_.wait_exit(pid, 10s);
  ASSERT_TRUE(exit.has_value());
  ASSERT_TRUE(fs::exists(records_ / "args")) << exit->err;
  EXPECT_NE(exit->err.find("quarnd: auto-update: idle - re-exec into release 0.9.0 (was 0.8.5)\n"), std::string::npos)
      << exit->err;

  const auto args = lines(slurp(records_ / "args"));
  const std::vector<std::string> expected_args{std::to_string(pid), exe_.string(), "--root",
                                               (daemon_.dir() / "root").string(), "--no-relay"};
  EXPECT_EQ(args, expected_args);
  expect_only_standard_streams_handed_over();
  EXPECT_EQ(slurp(records_ / "limit"), fmt::format("{}\n", kSoft));
}

// Nobody reads the daemon's stderr any more (its terminal closed, its pipe's reader exited):
// the check's lines are lost, and the check still installs the release and re-executes.
TEST_F(UpdateE2eTest, CheckWhoseStderrReaderIsGoneStillReexecs) {
  publish("0.9.0");
  daemon_.set_program(exe_);
  daemon_.set_env("QUARN_AUTO_UPDATE", "1");
  daemon_.set_env("QUARN_UPDATE_URL", stub_.url() + "/releases/latest.json");
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  daemon_.set_stderr(err[1]);
  const pid_t pid = daemon_.start_serving();
  ::close(err[1]);
  ::close(err[0]);

  // The first check comes 30 s after start.
  ASSERT_TRUE(e2e::eventually([&] { return fs::exists(records_ / "args"); }, 90s)) << daemon_.log_files();
  auto exit = daemon_.wait_exit(pid, 10s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status, 0);
  EXPECT_EQ(lines(slurp(records_ / "args")).front(), std::to_string(pid));
}

// libcurl opens descriptors of its own without close-on-exec for the length of each
// exchange: a re-exec while one waits on a stalled control plane must not hand them over.
TEST_F(UpdateE2eTest, ReexecDuringAStalledControlPlaneExchangeHandsOverNoDescriptor) {
  support::HttpStub gate;
  gate.stall();
  publish("0.9.0", {}, true);
  daemon_.set_program(exe_);
  daemon_.set_env("QUARN_AUTO_UPDATE", "1");
  daemon_.set_env("QUARN_UPDATE_URL", stub_.url() + "/releases/latest.json");
  daemon_.set_env("QUARN_GATE_URL", gate.url());
  const pid_t pid = daemon_.start_serving();

  // The first check comes 30 s after start; its download waits for the exchange below.
  ASSERT_TRUE(e2e::eventually([&] { return download_requested(); }, 90s)) << daemon_.stderr_text();
  e2e::Client c(daemon_.socket());
  c.handshake();
  c.send(Tag::MintPairCode, R"({"id":1,"op":"mintPairCode","label":"desk","token":"secret"})");
  ASSERT_TRUE(e2e::eventually([&] { return !gate.requests().empty(); }));
  stub_.release();

  auto exit = daemon_.wait_exit(pid, 10s);
  ASSERT_TRUE(exit.has_value());
  ASSERT_TRUE(fs::exists(records_ / "fds")) << exit->err;
  EXPECT_NE(exit->err.find("quarnd: auto-update: idle - re-exec into release 0.9.0 (was 0.8.5)\n"), std::string::npos)
      << exit->err;
  expect_only_standard_streams_handed_over();
}

// A session started while the release downloads was not counted before it: the count
// taken again at the decision defers the restart, and the session lives on in the old image.
TEST_F(UpdateE2eTest, SessionStartedDuringTheDownloadDefersTheRestart) {
  // A re-exec would run the payload, which records its arguments and ends the daemon.
  publish("0.9.0", {}, true);
  daemon_.set_program(exe_);
  daemon_.set_env("QUARN_AUTO_UPDATE", "1");
  daemon_.set_env("QUARN_UPDATE_URL", stub_.url() + "/releases/latest.json");
  const pid_t pid = daemon_.start_serving();

  // The first check comes 30 s after start; no session is alive when it counts them.
  ASSERT_TRUE(e2e::eventually([&] { return download_requested(); }, 90s)) << daemon_.stderr_text();
  e2e::Client c(daemon_.socket());
  c.handshake();
  const uuid::Uuid id = uuid::new_v4();
  c.send(Tag::Spawn, fmt::format(R"({{"id":1,"op":"spawn","uuid":"{}","kind":"term","cols":80,"rows":24,)"
                                 R"("shell":"/bin/sh"}})",
                                 uuid::to_string(id)));
  std::optional<Spawned> spawned;
  while (!spawned) {
    auto f = c.recv();
    ASSERT_TRUE(f.has_value());
    if (f->tag == Tag::Spawned) spawned = record::decode<Spawned>(f->payload).value_or(Spawned{});
  }
  ASSERT_TRUE(spawned->shell_pid.has_value());
  stub_.release();

  const std::string staged = "quarnd: auto-update: release 0.9.0 staged at " + exe_.string() +
                             " - deferring restart (1 live session(s), deferred 0s)\n";
  const std::string idle = "quarnd: auto-update: idle - re-exec into release 0.9.0 (was 0.8.5)\n";
  ASSERT_TRUE(e2e::eventually(
      [&] {
        const std::string err = daemon_.stderr_text();
        return err.find(staged) != std::string::npos || err.find(idle) != std::string::npos;
      },
      30s))
      << daemon_.stderr_text();
  ASSERT_NE(daemon_.stderr_text().find(staged), std::string::npos) << daemon_.stderr_text();
  EXPECT_EQ(slurp(exe_), payload_script(records_));

  // The old image serves on in the same process, and the shell answers its terminal.
  const std::string typed = "echo hi-$((40+2))\r";
  const auto input =
      session_messages::terminal_body(id, {reinterpret_cast<const std::uint8_t*>(typed.data()), typed.size()});
  c.send(Tag::Input, std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
  std::string output;
  while (output.find("hi-42") == std::string::npos) {
    auto f = c.recv();
    if (!f) break;
    if (f->tag == Tag::PtyOutput && f->payload.size() >= 16) output.append(f->payload.begin() + 16, f->payload.end());
  }
  EXPECT_NE(output.find("hi-42"), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(records_ / "args"));
  EXPECT_FALSE(daemon_.wait_exit(pid, 0ms).has_value());
  e2e::Client again(daemon_.socket());
  again.handshake();
  again.send(Tag::List, R"({"id":2,"op":"list"})");
  auto listed = again.recv();
  ASSERT_TRUE(listed.has_value());
  auto sessions = record::decode<ListReply>(listed->payload);
  ASSERT_TRUE(sessions.has_value()) << e2e::text(*listed);
  ASSERT_EQ(sessions->sessions.size(), 1u);
  EXPECT_TRUE(sessions->sessions[0].alive);
  EXPECT_EQ(sessions->sessions[0].shell_pid, spawned->shell_pid);
}

// A Spawn that comes once the idle count decided the re-exec starts no session whose
// terminal the exec would close: it waits, and its connection ends with the old image.
TEST_F(UpdateE2eTest, SpawnAfterTheIdleCountWaitsForTheReexec) {
  // Standard error into a pipe the test fills: the updater then stops at its idle line,
  // which it prints once it has counted, and goes on when the test reads the pipe.
  int err_pipe[2];
  ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  const int reader = err_pipe[0];
  const int filler = ::open(fmt::format("/proc/self/fd/{}", reader).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  daemon_.set_stderr(err_pipe[1]);
  publish("0.9.0", {}, true);
  daemon_.set_program(exe_);
  daemon_.set_env("QUARN_AUTO_UPDATE", "1");
  daemon_.set_env("QUARN_UPDATE_URL", stub_.url() + "/releases/latest.json");
  const pid_t pid = daemon_.start_serving();
  ::close(err_pipe[1]);

  // The first check comes 30 s after start.
  ASSERT_TRUE(e2e::eventually([&] { return download_requested(); }, 90s));
  const std::string block(4096, '.');
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  while (::write(filler, block.data(), 1) > 0) {
  }
  ::close(filler);
  stub_.release();
  // The updater thread, waiting to write to its standard error.
  auto updater_blocked = [&] {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
      if (!slurp(task.path() / "comm").starts_with(kUpdaterThread)) continue;
      std::istringstream call(slurp(task.path() / "syscall"));
      long nr = -1;
      std::string fd;
      call >> nr >> fd;
      return nr == SYS_write && fd == "0x2";
    }
    return false;
  };
  ASSERT_TRUE(e2e::eventually(updater_blocked, 30s));

  e2e::Client c(daemon_.socket());
  c.handshake();
  c.send(Tag::Spawn, R"({"id":1,"op":"spawn","uuid":"6f1c9a52-3f6e-4d8a-9b1e-2a7c4e0d5b13","kind":"term","cols":80,)"
                     R"("rows":24,"shell":"/bin/sh"})");
  // Nothing shows that the Spawn waits but its absence for a while.
  EXPECT_FALSE(c.readable(3s));

  std::string err;
  std::thread drain([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
  });
  ASSERT_TRUE(daemon_.wait_exit(pid, 30s).has_value());
  drain.join();
  ::close(reader);
  EXPECT_TRUE(fs::exists(records_ / "args"));
  EXPECT_NE(err.find("quarnd: auto-update: idle - re-exec into release 0.9.0 (was 0.8.5)\n"), std::string::npos)
      << err.substr(err.size() - std::min<std::size_t>(err.size(), 300));
  // The connection ended with the old image, the Spawn unanswered.
  for (auto f = c.recv(); f; f = c.recv()) EXPECT_NE(f->tag, Tag::Spawned) << e2e::text(*f);
  EXPECT_TRUE(c.closed_by_daemon());
}

// Children an image of the daemon did not start stay the process's across a re-exec (the
// shells of sessions a day's deferral ended, for instance): the new image must wait for
// them, or each stays a zombie for the daemon's lifetime.
TEST_F(UpdateE2eTest, ChildrenLeftByEarlierImagesAreReaped) {
  // The daemon starts as a script that leaves a running child and becomes the updatable
  // copy; the release leaves one that ends soon after and becomes the built daemon itself,
  // its own updater off so that it stays.
  const fs::path running_file = daemon_.dir() / "running";
  const fs::path ended_file = daemon_.dir() / "ended";
  const fs::path launcher = bin_ / "launch";
  // (The test daemon's environment names the switch twice; a shell keeps the later "off".)
  std::ofstream(launcher) << fmt::format(
      "#!/bin/sh\nsleep 300 &\necho $! > '{}'\nQUARN_AUTO_UPDATE=1 exec '{}' \"$@\"\n", running_file.string(),
      exe_.string());
  fs::permissions(launcher, static_cast<fs::perms>(0755));
  publish("0.9.0", fmt::format("#!/bin/sh\nsleep 2 &\necho $! > '{}'\nQUARN_AUTO_UPDATE=0 exec '{}' \"$@\"\n",
                               ended_file.string(), QUARND_BIN));
  daemon_.set_program(launcher);
  daemon_.set_env("QUARN_UPDATE_URL", stub_.url() + "/releases/latest.json");
  const pid_t pid = daemon_.start_serving();
  ASSERT_TRUE(e2e::eventually([&] { return !slurp(running_file).empty(); }));
  const pid_t running = std::stoi(slurp(running_file));
  struct KillChild {
    pid_t pid;
    ~KillChild() {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  } kill_running{running};

  // The first check comes 30 s after start, with no session alive.
  const fs::path built = fs::canonical(QUARND_BIN);
  ASSERT_TRUE(e2e::eventually(
      [&] {
        std::error_code ec;
        return fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec) == built;
      },
      90s))
      << daemon_.stderr_text();
  EXPECT_NE(daemon_.stderr_text().find("quarnd: auto-update: idle - re-exec into release 0.9.0 (was 0.8.5)\n"),
            std::string::npos);
  ASSERT_TRUE(e2e::eventually([&] { return !slurp(ended_file).empty(); }));
  const pid_t ended = std::stoi(slurp(ended_file));
  // The old image's socket file stays until the new image binds its own.
  ASSERT_TRUE(e2e::eventually(
      [&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", daemon_.socket().c_str());
        const bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return accepted;
      },
      30s));
  // A process's state letter while it is one of the daemon's children, else nothing.
  auto child_state = [&](pid_t child) -> std::optional<char> {
    const std::string stat = slurp(fmt::format("/proc/{}/stat", child));
    const auto close = stat.rfind(')');
    char state = 0;
    long ppid = 0;
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2 ||
        ppid != pid) {
      return std::nullopt;
    }
    return state;
  };
  const auto still = child_state(running);
  EXPECT_TRUE(still && *still != 'Z') << still.value_or('-');
  ::kill(running, SIGKILL);
  kill_running.pid = 0;  // once reaped, its pid may be another process's
  // Reaped by the new image: at its start, or in its idle sweep every 30 s.
  for (const pid_t child : {ended, running}) {
    EXPECT_TRUE(e2e::eventually([&] { return !child_state(child); }, 60s)) << child_state(child).value_or('-');
  }
  // The new image serves.
  e2e::Client again(daemon_.socket());
  EXPECT_TRUE(again.handshake().sink_id.has_value());
}

TEST_F(UpdateE2eTest, SwitchedOffDaemonSaysSo) {
  daemon_.set_env("QUARN_AUTO_UPDATE", " Off ");
  const pid_t pid = daemon_.start_serving();
  ::kill(pid, SIGTERM);
  auto exit = daemon_.wait_exit(pid, 10s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->err, "quarnd: auto-update disabled (QUARN_AUTO_UPDATE=0)\n");
}
