/*
 * Runs the update command in-process against the loopback stub and checks its exit status, its
 * stderr, the bytes of the installed executable and, where they matter, the archive requests and
 * service restarts. A test sets up the stub's replies or the environment first, then calls `run`,
 * which wires the command to the fixture's executable and a fake restart. The expected texts
 * assume the tested code calls itself release 0.8.5 on linux/x64. Fixture state persists between
 * runs within one test, so a later run sees what an earlier one installed.
 */
#include "update/update_cmd.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

#include "update/release_fixture.h"

class UpdateCmdTest : public ReleaseFixture {
 protected:
  struct Result {
    int status;
    std::string err;
  };
  // Builds new hooks on each call from the fixture's fields, so restart errors and network limits
  // must be set before calling it.
  Result run(update_cmd::Flags flags) {
    update_cmd::Hooks hooks;
    hooks.net = hooks_net_;
    hooks.resolve_exe = [this] { return std::expected<std::filesystem::path, std::string>(exe_); };
    hooks.restart_service = [this]() -> std::expected<void, std::string> {
      // Counted before the error is returned, so a failed restart counts as an attempt too.
      ++restarts_;
      if (restart_error_) return std::unexpected(*restart_error_);
      return {};
    };
    // The capture has to start before the command and is ended by fetching the text; googletest
    // allows only one stderr capture at a time.
    testing::internal::CaptureStderr();
    const int status = update_cmd::run(flags, hooks);
    return {status, testing::internal::GetCapturedStderr()};
  }

  int restarts_ = 0;
  // Empty means the restart succeeds; otherwise this text is the error handed to the command.
  std::optional<std::string> restart_error_;
  net::Options hooks_net_;
};

TEST_F(UpdateCmdTest, NothingNewerIsUpToDate) {
  // Equal, older, absent, and equal once the blanks and the trailing `.0` are disregarded. An
  // absent version ranks as 0, which is below 0.8.5.
  const std::optional<std::string> rows[] = {"0.8.5", "0.8.4", std::nullopt, " 0.8.5.0 "};
  for (const auto& version : rows) {
    publish(version, release("new"));
    auto r = run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "quarnd update: up to date - release 0.8.5\n") << version.value_or("<none>");
  }
  EXPECT_EQ(downloads(), 0u);
  EXPECT_EQ(exe_content(), "old build");
}

TEST_F(UpdateCmdTest, NoArtifactForThisBuild) {
  // 0.9.0 is newer, but its only artifact is for macos. A plain run treats that as nothing to do
  // and exits 0; a forced run has to install something, so it fails.
  publish("0.9.0", release("new"), "macos");
  auto plain = run({});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "quarnd update: up to date - release 0.8.5\n");
  auto forced = run({.force = true});
  EXPECT_EQ(forced.status, 1);
  EXPECT_EQ(forced.err,
            "quarnd update: the manifest publishes no quarnd artifact for linux/x64 (this binary: release 0.8.5)\n");
}

TEST_F(UpdateCmdTest, CheckOnlyReports) {
  publish("0.9.0", release("new"));
  // `check` wins over `force`: the command reports the newer release without fetching the archive.
  auto r = run({.check = true, .force = true});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "quarnd update: release 0.8.5 -> 0.9.0 (quarnd.tar.gz)\nquarnd update: --check only - nothing installed\n");
  EXPECT_EQ(downloads(), 0u);
  EXPECT_EQ(exe_content(), "old build");
}

TEST_F(UpdateCmdTest, InstallsAndRestarts) {
  publish("0.9.0", release("new build"));
  auto r = run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "quarnd update: release 0.8.5 -> 0.9.0 (quarnd.tar.gz)\nquarnd update: installed release 0.9.0 at " +
                       exe_.string() + "\n");
  EXPECT_EQ(exe_content(), "new build");
  EXPECT_EQ(restarts_, 1);

  // Without a version the release shows as 0, and only `force` gets it installed over 0.8.5. The
  // left side still reads 0.8.5 although the first run replaced the file, since the running code
  // is unchanged.
  publish(std::nullopt, release("forced"));
  auto no_restart = run({.force = true, .restart = false});
  EXPECT_EQ(no_restart.status, 0);
  EXPECT_EQ(no_restart.err, "quarnd update: release 0.8.5 -> 0 (quarnd.tar.gz)\nquarnd update: installed release 0 at " +
                                exe_.string() +
                                "\nquarnd update: --no-restart - a running daemon keeps the old build until restarted\n");
  EXPECT_EQ(exe_content(), "forced");
  // Still 1 from the first run, so `restart = false` never reached the hook.
  EXPECT_EQ(restarts_, 1);
}

TEST_F(UpdateCmdTest, FailedRestart) {
  restart_error_ = "no agent";
  publish("0.9.0", release("new build"));
  const std::string installed = "quarnd update: release 0.8.5 -> 0.9.0 (quarnd.tar.gz)\nquarnd update: installed release 0.9.0 at " +
                                exe_.string() + "\n";
  // The new file is already in place when the restart fails, so a plain run still exits 0 and
  // prints a hint. The forced run below reports the same failure with status 1.
  auto plain = run({});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, installed +
                           "quarnd update: service restart not dispatched: no agent\n"
                           "quarnd update:   restart your quarnd process to run the new build (`quarnd service restart` "
                           "once installed).\n");
  auto forced = run({.force = true});
  EXPECT_EQ(forced.status, 1);
  EXPECT_EQ(forced.err, installed +
                            "quarnd update: binary reinstalled but service restart failed: no agent - restart it "
                            "yourself with `quarnd service restart`\n");
  EXPECT_EQ(exe_content(), "new build");
}

TEST_F(UpdateCmdTest, BadDownloadsChangeNothing) {
  const std::string archive = release("new build");
  struct Row {
    std::optional<std::uint64_t> size;
    std::optional<std::string> sha256;
    std::string error;
  };
  const std::string digest = net::sha256_hex(archive);
  const std::string wrong = std::string(64, 'f');
  // Each row falsifies one manifest field while `publish` fills the other from the real archive,
  // so only the check under test can fail.
  const Row rows[] = {
      {archive.size() + 1, std::nullopt,
       fmt::format("quarnd.tar.gz: size mismatch - manifest says {} bytes, downloaded {}", archive.size() + 1,
                   archive.size())},
      {std::nullopt, wrong,
       "quarnd.tar.gz: sha256 mismatch - manifest ffffffffffff\u2026, downloaded " + digest.substr(0, 12) + "\u2026"},
  };
  for (const auto& r : rows) {
    publish("0.9.0", archive, "linux", r.size, r.sha256);
    auto got = run({});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "quarnd update: release 0.8.5 -> 0.9.0 (quarnd.tar.gz)\nquarnd update: " + r.error + "\n");
    EXPECT_EQ(exe_content(), "old build");
    // Counts the directory entries: a leftover temporary file beside the executable would make it
    // 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1) << "only the executable";
  }

  // Size and digest match here, so the run gets past both checks and fails on the archive's
  // contents.
  publish("0.9.0", support::tar_gz({{support::TarEntry::Type::File, "bin/other", "x"}}));
  auto missing = run({});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.ends_with("quarnd update: no `quarnd` file inside the archive\n")) << missing.err;

  // A contiguous file ('7') is no regular file, however it is named.
  publish("0.9.0", support::tar_gz_typed('7', "quarnd", "new build"));
  auto contiguous = run({});
  EXPECT_EQ(contiguous.status, 1);
  EXPECT_TRUE(contiguous.err.ends_with("quarnd update: no `quarnd` file inside the archive\n")) << contiguous.err;
  EXPECT_EQ(exe_content(), "old build");

  stub_.route("/releases/latest.json", {{500, "", {}}});
  auto down = run({});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.err, "quarnd update: GET " + stub_.url() + "/releases/latest.json: http status: 500\n");
  EXPECT_EQ(exe_content(), "old build");
}

TEST_F(UpdateCmdTest, ManifestThatIsNotOneObjectInstallsNothing) {
  const std::string archive = release("new build");
  // Lists an artifact's values by position instead of by key, to prove that an array is not
  // accepted in place of an object.
  const std::string artifact = fmt::format(R"(["quarnd","linux","x64","quarnd.tar.gz","{}/dl/quarnd.tar.gz","{}",{},"99.0.0"])",
                                           stub_.url(), net::sha256_hex(archive), archive.size());
  struct Row {
    std::string manifest, error;
  };
  // Columns count from 1. The string's error points at its closing quote, column 7; the artifact's
  // at its opening bracket, just after the 33 characters of `{"version":"99.0.0","artifacts":[`.
  const Row rows[] = {
      {"[]", "invalid type: sequence, expected struct Manifest at line 1 column 1"},
      {"\"0.9.0\"", "invalid type: string \"0.9.0\", expected struct Manifest at line 1 column 7"},
      {"[[],[]]", "invalid type: sequence, expected struct Manifest at line 1 column 1"},
      {R"({"version":"99.0.0","artifacts":[)" + artifact + "]}",
       "invalid type: sequence, expected struct Artifact at line 1 column 34"},
  };
  // The archive is really served and the runs are forced, so zero downloads means the manifest
  // itself stopped them.
  stub_.route("/dl/quarnd.tar.gz", {{200, archive, {}}});
  for (const auto& r : rows) {
    stub_.route("/releases/latest.json", {{200, r.manifest, {}}});
    auto got = run({.force = true});
    EXPECT_EQ(got.status, 1) << r.manifest;
    EXPECT_EQ(got.err, "quarnd update: invalid latest.json: " + r.error + "\n") << r.manifest;
  }
  EXPECT_EQ(downloads(), 0u);
  EXPECT_EQ(exe_content(), "old build");
}

TEST_F(UpdateCmdTest, ReleaseTextsReachTheTerminalEscaped) {
  publish(R"(99.0.0\u001b]0;PWNED\u0007\u001b[2J)", release("new"));
  auto r = run({.check = true});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "quarnd update: release 0.8.5 -> 99.0.0\\x1b]0;PWNED\\x07\\x1b[2J (quarnd.tar.gz)\n"
            "quarnd update: --check only - nothing installed\n");
}

TEST_F(UpdateCmdTest, PlainHttpToAnotherHostIsRefusedBeforeAnyRequest) {
  // Replaces the stub's address from `SetUp`.
  env_.set("QUARN_UPDATE_URL", "http://releases.example/latest.json");
  auto r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "quarnd update: QUARN_UPDATE_URL http://releases.example/latest.json: plain http is accepted only for a "
            "loopback host (use https)\n");
}

// A release server that stalls or crawls ends the command within its limits.
TEST_F(UpdateCmdTest, StalledServerEndsTheCommandWithinItsLimit) {
  using Pace = support::HttpStub::Reply::Pace;
  hooks_net_.response_head = 700ms;
  hooks_net_.body_window = 1s;
  // Trailing blanks keep the JSON valid while making the body longer than the 1024 bytes named in
  // the expected error.
  const std::string manifest = R"({"version":"0.9.0","artifacts":[]})" + std::string(4096, ' ');
  const std::pair<support::HttpStub::Reply, std::string> rows[] = {
      {{200, manifest, {}, -1, Pace::StatusThenStall}, "GET {}: timed out waiting for the response head"},
      {{200, manifest, {}, -1, Pace::TrickleHead, 50ms}, "GET {}: timed out waiting for the response head"},
      {{200, manifest, {}, -1, Pace::TrickleBody, 50ms},
       "reading {}: timed out reading the response body: under 1024 bytes in 1 s"},
  };
  const std::string url = stub_.url() + "/releases/latest.json";
  for (const auto& [reply, error] : rows) {
    stub_.route("/releases/latest.json", {reply});
    const auto start = std::chrono::steady_clock::now();
    auto r = run({.check = true});
    // Well above the 700 ms and 1 s limits, leaving room for a slow machine while still catching a
    // hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << error;
    EXPECT_EQ(r.status, 1);
    // The row's text is a format string known only at run time, hence `fmt::runtime`; its `{}`
    // takes the manifest URL.
    EXPECT_EQ(r.err, "quarnd update: " + fmt::format(fmt::runtime(error), url) + "\n");
  }
}
