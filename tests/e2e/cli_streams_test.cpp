// The command line of the real quarnd writing into standard streams that are gone or full:
// a pipe whose reader exited, a full disk. What cannot be written makes the exit status
// fail with a line saying so; nothing aborts.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/identity.h"
#include "e2e/daemon_support.h"
#include "proto/uuid.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Where a command's standard streams lead.
enum class Streams { Files, StdoutFull, StdoutReaderGone, StderrReaderGone };

// Labels the stream setup in failure traces; the return after the switch covers a value outside
// the four enumerators.
std::string_view name(Streams s) {
  switch (s) {
    case Streams::Files: return "files";
    case Streams::StdoutFull: return "stdout full";
    case Streams::StdoutReaderGone: return "stdout reader gone";
    case Streams::StderrReaderGone: return "stderr reader gone";
  }
  return "";
}

// The text with every run of digits as "#": a time a message quotes ("after 0 ms") may
// differ from one run to the next.
std::string without_numbers(const std::string& text) { return std::regex_replace(text, std::regex("[0-9]+"), "#"); }

// Result of one finished command. Exactly one of status and signal is meaningful: exit code 3
// gives status 3 and signal 0, death by SIGPIPE gives status -1 and signal 13.
struct Ran {
  int status = -1;  // exit status, or -1 when a signal ended it
  int signal = 0;
  std::string out;  // Files only
  std::string err;  // all but StderrReaderGone
};

class CliStreamsTest : public ::testing::Test {
 protected:
  // Starts the daemon, spawns a terminal that sleeps for 60 seconds and writes a one-entry peer
  // list, so that the listings have output to lose.
  void SetUp() override {
    daemon_.start_serving();
    // Something for each listing to show.
    Client c(daemon_.socket());
    c.handshake();
    c.send(Tag::Spawn, fmt::format(R"({{"id":1,"op":"spawn","uuid":"{}","kind":"term","cols":80,"rows":24,)"
                                   R"("shell":"/bin/sh","execCmd":"exec sleep 60"}})",
                                   uuid::to_string(uuid::new_v4())));
    ASSERT_TRUE(c.recv());
    auto key = identity::load_or_create_key(daemon_.dir() / "peer.key");
    ASSERT_TRUE(key);
    std::ofstream(daemon_.node_root() / "peers.json") << "[\"" << identity::endpoint_text(key->public_key()) << "\"]";
  }

  // Forks and executes quarnd against the fixture's root with its streams arranged as asked, waits
  // for it, then reads back what it wrote to files.
  Ran run(const std::vector<std::string>& args, Streams streams) {
    // A fresh number for each run keeps the text of an earlier run from being read back when this
    // run sends a stream elsewhere and creates no file for it.
    const int n = runs_++;
    const fs::path out = daemon_.dir() / fmt::format("out-{}", n), err = daemon_.dir() / fmt::format("err-{}", n);
    std::vector<std::string> argv_s{QUARND_BIN, "--root", (daemon_.dir() / "root").string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env{"HOME=" + daemon_.dir().string(), "QUARN_AUTO_UPDATE=0",
                                 "QUARN_UPDATE_URL=http://127.0.0.1:1/latest.json", "PATH=/usr/bin:/bin"};
    // These arrays point into the strings of argv_s and env, so neither vector may change from
    // here until execve. Building them before fork also keeps allocation out of the child.
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The only read end is closed before the fork, so a write to gone[1] raises SIGPIPE or, where
    // that is ignored, fails with EPIPE. If the read end stayed open, writes would simply succeed
    // into the pipe buffer.
    int gone[2];
    EXPECT_EQ(::pipe2(gone, O_CLOEXEC), 0);
    ::close(gone[0]);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Opening /dev/full succeeds and each write to it fails with ENOSPC, so the command meets
      // the error only when it writes.
      const int out_fd = streams == Streams::StdoutFull ? ::open("/dev/full", O_WRONLY)
                         : streams == Streams::StdoutReaderGone ? gone[1]
                                                                : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err_fd = streams == Streams::StderrReaderGone ? gone[1]
                                                              : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(::open("/dev/null", O_RDONLY), 0);
      ::dup2(out_fd, 1);
      ::dup2(err_fd, 2);
      ::close_range(3, ~0U, 0);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(gone[1]);
    Ran r;
    const int st = e2e::wait_child(pid, "quarnd");
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  Daemon daemon_;
  int runs_ = 0;
};

TEST_F(CliStreamsTest, OutputThatCannotBeWrittenFailsTheCommandWithALine) {
  const std::vector<std::vector<std::string>> commands{
      {"terms"},        {"terms", "--json"}, {"peers", "list"}, {"peers", "list", "--json"},
      {"map", "list"},  {"map", "list", "--json"}, {"update", "--check"}};
  for (const auto& args : commands) {
    const std::string shown = fmt::format("{}", fmt::join(args, " "));
    const Ran normal = run(args, Streams::Files);
    // The run into plain files is the baseline for the three broken setups, so a baseline killed
    // by a signal ends the test.
    ASSERT_EQ(normal.signal, 0) << shown;
    for (Streams streams : {Streams::StdoutFull, Streams::StdoutReaderGone, Streams::StderrReaderGone}) {
      SCOPED_TRACE(fmt::format("{} ({})", shown, name(streams)));
      const Ran r = run(args, streams);
      EXPECT_EQ(r.signal, 0);
      // A command that prints nothing to stdout loses nothing there, and a lost stderr alone must
      // not alter the status. Both cases expect the baseline's status.
      const bool output_lost = !normal.out.empty() && streams != Streams::StderrReaderGone;
      if (!output_lost) {
        EXPECT_EQ(r.status, normal.status);
        if (streams != Streams::StderrReaderGone) {
          EXPECT_EQ(without_numbers(r.err), without_numbers(normal.err));
        }
        continue;
      }
      // Lost output turns success into 1 but does not replace an earlier failure: 0 becomes 1,
      // while 2 stays 2.
      EXPECT_EQ(r.status, normal.status == 0 ? 1 : normal.status);
      const std::string cause = streams == Streams::StdoutFull ? "No space left on device (os error 28)"
                                                                : "Broken pipe (os error 32)";
      // The write error must follow the usual stderr text as one last line. Masking turns "os
      // error 28" into "os error #" on both sides, so here the wording tells the causes apart, not
      // the number.
      EXPECT_EQ(without_numbers(r.err), without_numbers(normal.err + "quarnd: write output: " + cause + "\n"));
    }
  }
  const Ran version = run({"--version"}, Streams::StdoutFull);
  EXPECT_EQ(version.status, 1);
  EXPECT_EQ(version.err, "quarnd: write output: No space left on device (os error 28)\n");
}

}  // namespace
}  // namespace e2e
