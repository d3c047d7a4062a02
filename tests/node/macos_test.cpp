// The agent toolbox: the command runners, the launchd identifiers, the property list and
// the status report's parsing, and the service step of --init against the launchctl
// stand-in.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "node/macos.h"
#include "node/process_args.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the test.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets environment variables for one test and puts the old values back.
class Env {
 public:
  ~Env() {
    // An empty optional means the variable did not exist before; it is removed again rather than
    // left behind as an empty string, which home_dir, for one, treats differently.
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    // Has to come before setenv, or the new value would be recorded as the old one.
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    // Only the first change to a name is recorded. A test that sets HOME to "" and later to
    // "/home/q" must get back the value from before the test, not "".
    if (saved_.contains(name)) return;
    const char* v = std::getenv(name.c_str());
    // The text is copied because the pointer from getenv may stop being valid once the variable is
    // changed.
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

class MacosTest : public ::testing::Test {
 protected:
  MacosTest() {
    // A writable array, since mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/quarnd-macos-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(bin());
  }
  ~MacosTest() override {
    // The error_code form reports a failed removal here instead of throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path bin() const { return dir_ / "bin"; }
  // Writes an executable sh script named `name` into bin().
  void script(const std::string& name, const std::string& body) {
    const fs::path p = bin() / name;
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk and no longer open for writing when it is run; Linux refuses to execute a file that is.
    // An existing script of the same name is replaced.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }

  fs::path dir_;
  // Puts PATH, HOME and the rest back when the fixture is destroyed, so no test sees another's
  // environment.
  Env env_;
};

TEST_F(MacosTest, PropertyListIsExactAndEscaped) {
  // All three arguments contain an ampersand, and the program also has angle brackets, so a value
  // inserted without escaping would show. The log path is used for both standard output and
  // standard error.
  const std::string text =
      macos::render_plist("/Users/a&b/<bin>/quarnd", "/Users/a&b", "/Users/a&b/.quarn/node/quarnd.panic.log");
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n"
            "\t<string>example.quarn.quarnd</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array>\n"
            "\t\t<string>/Users/a&amp;b/&lt;bin&gt;/quarnd</string>\n"
            "\t</array>\n"
            "\t<key>RunAtLoad</key>\n"
            "\t<true/>\n"
            "\t<key>KeepAlive</key>\n"
            "\t<true/>\n"
            "\t<key>ProcessType</key>\n"
            "\t<string>Interactive</string>\n"
            "\t<key>EnvironmentVariables</key>\n"
            "\t<dict>\n"
            "\t\t<key>HOME</key>\n"
            "\t\t<string>/Users/a&amp;b</string>\n"
            "\t</dict>\n"
            "\t<key>StandardOutPath</key>\n"
            "\t<string>/Users/a&amp;b/.quarn/node/quarnd.panic.log</string>\n"
            "\t<key>StandardErrorPath</key>\n"
            "\t<string>/Users/a&amp;b/.quarn/node/quarnd.panic.log</string>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST_F(MacosTest, ProgramPathSurvivesTheRoundTrip) {
  struct Case {
    std::string program;
    std::string escaped;
  };
  // The last row holds the literal text "&lt;" in a path. It is written as "&amp;lt;" and must be
  // decoded once only: turning "&amp;" back first and then "&lt;" would produce "<" and a
  // different path. Quotes stay as they are, since the value is element text and not an attribute.
  const Case cases[] = {
      {"/usr/local/bin/quarnd", "/usr/local/bin/quarnd"},
      {"/a&b/<x>/quarnd", "/a&amp;b/&lt;x&gt;/quarnd"},
      {"/it's \"q\"/quarnd", "/it's \"q\"/quarnd"},
      {"/odd&lt;name/quarnd", "/odd&amp;lt;name/quarnd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(macos::xml_escape(c.program), c.escaped) << c.program;
    const std::string text = macos::render_plist(c.program, "/h", "/h/log");
    EXPECT_EQ(macos::read_plist_program(text), c.program) << c.program;
  }
  // Invalid UTF-8 in a path is written as U+FFFD.
  EXPECT_NE(macos::render_plist("/x/\xff/quarnd", "/h", "/l").find("<string>/x/\xEF\xBF\xBD/quarnd</string>"),
            std::string::npos);
}

TEST_F(MacosTest, ReadPlistProgramNeedsEveryMarker) {
  // The key, the opening string tag and the closing tag are all required; each of the first three
  // rows lacks one. The last row shows that a string before the key is ignored, that the array tag
  // is not needed, and that blanks around the path are trimmed.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"<key>Label</key><string>x</string>", std::nullopt},
      {"<key>ProgramArguments</key><array>", std::nullopt},
      {"<key>ProgramArguments</key><string>/a/b", std::nullopt},
      {"<string>no</string><key>ProgramArguments</key>\n<string>  /a/b \n</string>", "/a/b"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(macos::read_plist_program(text), want) << text;
}

TEST_F(MacosTest, HomeDirPrefersHomeAndRejectsEmpty) {
  // An empty HOME is an error even though USERPROFILE is usable; the fallback applies only once
  // HOME is absent altogether.
  env_.set("HOME", "");
  env_.set("USERPROFILE", "/profile");
  EXPECT_EQ(macos::home_dir().error(), "neither HOME nor USERPROFILE is set");
  env_.unset("HOME");
  EXPECT_EQ(macos::home_dir().value(), fs::path("/profile"));
  env_.unset("USERPROFILE");
  EXPECT_EQ(macos::home_dir().error(), "neither HOME nor USERPROFILE is set");
  env_.set("HOME", "/home/q");
  EXPECT_EQ(macos::plist_path(macos::SERVICE_LABEL).value(),
            fs::path("/home/q/Library/LaunchAgents/example.quarn.quarnd.plist"));
  EXPECT_EQ(macos::plist_path(macos::LEGACY_SERVICE_LABEL).value(),
            fs::path("/home/q/Library/LaunchAgents/example.quarn.agent.quarnd.plist"));
  EXPECT_EQ(macos::plist_path_str("/ok/path").value(), "/ok/path");
  // A path that is not valid UTF-8 is refused instead of being altered, and only the message shows
  // the bad byte as U+FFFD.
  EXPECT_EQ(macos::plist_path_str("/bad/\xff").error(), "plist path is not valid UTF-8: /bad/\xEF\xBF\xBD");
}

TEST_F(MacosTest, UserIdComesFromIdMinusU) {
  // PATH holds nothing but bin(), so the id found is the script written for each row. The scripts
  // get by with shell builtins, and their interpreter is named by absolute path.
  env_.set("PATH", bin().string());
  struct Case {
    std::string body;
    std::string want;  // the uid, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"printf '501\\n'", "501", true},
      {"printf '  42  '", "42", true},
      {"printf ''", "unexpected `id -u` output: \"\"", false},
      {"printf 'a\"b\\\\c\\t\\033'", "unexpected `id -u` output: \"a\\\"b\\\\c\\t\\u{1b}\"", false},
      {"printf 'x\\ty\\001'", "unexpected `id -u` output: \"x\\ty\\u{1}\"", false},
      {"echo 501; exit 1", "could not determine uid (`id -u` failed)", false},
  };
  for (const auto& c : cases) {
    script("id", c.body);
    auto uid = macos::current_uid();
    if (c.ok) {
      ASSERT_TRUE(uid) << c.body << ": " << uid.error();
      EXPECT_EQ(*uid, c.want);
      EXPECT_EQ(macos::gui_domain().value(), "gui/" + c.want);
      EXPECT_EQ(macos::service_target().value(), "gui/" + c.want + "/example.quarn.quarnd");
    } else {
      ASSERT_FALSE(uid) << c.body;
      EXPECT_EQ(uid.error(), c.want) << c.body;
      // The uid's error passes through unchanged, with no text added by service_target.
      EXPECT_EQ(macos::service_target().error(), c.want);
    }
  }
  fs::remove(bin() / "id");
  // With the script gone the program cannot be started at all, which gives the same text as a
  // failing exit status.
  EXPECT_EQ(macos::current_uid().error(), "could not determine uid (`id -u` failed)");
}

TEST_F(MacosTest, RunCheckedReportsStatusAndStderr) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> error;  // none: success
  };
  // The message joins program and arguments with single spaces and no quoting, then adds trimmed
  // stderr after a colon, or no colon when stderr is empty. Output on stdout is left out. Death by
  // signal reads like a plain failure, and octal 377, an invalid UTF-8 byte, becomes U+FFFD.
  const Case cases[] = {
      {{"-c", "exit 0"}, std::nullopt},
      {{"-c", "echo out; exit 1"}, "`sh -c echo out; exit 1` failed"},
      {{"-c", "echo '  boom \n' >&2; exit 3"}, "`sh -c echo '  boom \n' >&2; exit 3` failed: boom"},
      {{"-c", "printf 'bad \\377' >&2; exit 1"}, "`sh -c printf 'bad \\377' >&2; exit 1` failed: bad \xEF\xBF\xBD"},
      {{"-c", "kill -9 $$"}, "`sh -c kill -9 $$` failed"},
  };
  for (const auto& c : cases) {
    auto r = macos::run_checked("sh", c.args);
    if (!c.error) EXPECT_TRUE(r) << c.args[1] << ": " << r.error();
    else EXPECT_EQ(r.error(), *c.error);
  }
  // A program that never started is worded differently, and its arguments are not listed.
  EXPECT_EQ(macos::run_checked("quarnd-no-such-program", {"x"}).error(),
            "running `quarnd-no-such-program`: No such file or directory (os error 2)");
}

TEST_F(MacosTest, OtherRunnersTable) {
  // Succeeds despite exit status 5, because only a failure to start the program counts as an error
  // here.
  EXPECT_TRUE(macos::run_inherit("sh", {"-c", "exit 5"}));
  EXPECT_EQ(macos::run_inherit("quarnd-no-such-program", {}).error(),
            "running `quarnd-no-such-program`: No such file or directory (os error 2)");

  // The text comes back untrimmed, with its leading blank and final newline, and without what went
  // to stderr.
  EXPECT_EQ(macos::capture_stdout("sh", {"-c", "echo ' a '; echo err >&2"}), " a \n");
  EXPECT_EQ(macos::capture_stdout("sh", {"-c", "printf 'x\\377'"}), "x\xEF\xBF\xBD");
  // A failing status discards the output already captured.
  EXPECT_EQ(macos::capture_stdout("sh", {"-c", "echo a; exit 1"}), std::nullopt);
  EXPECT_EQ(macos::capture_stdout("quarnd-no-such-program", {}), std::nullopt);

  EXPECT_TRUE(macos::command_succeeds("true", {}));
  EXPECT_FALSE(macos::command_succeeds("false", {}));
  EXPECT_FALSE(macos::command_succeeds("quarnd-no-such-program", {}));

  // The child's stdin is the null device, not ours.
  EXPECT_EQ(macos::capture_stdout("sh", {"-c", "cat; echo end"}), "end\n");
  // There is no result to check; the two calls show that neither a failing command nor a missing
  // one disturbs the caller.
  macos::run_quiet("sh", {"-c", "exit 7"});
  macos::run_quiet("quarnd-no-such-program", {});
}

TEST_F(MacosTest, ChildFillingBothStreamsDoesNotDeadlock) {
  // Each stream far beyond a pipe's buffer, stderr first: reading stdout alone would hang.
  auto out = macos::capture_stdout("sh", {"-c", "head -c 3000000 /dev/zero | tr '\\0' e >&2; "
                                                "head -c 3000000 /dev/zero | tr '\\0' o; echo"});
  ASSERT_TRUE(out);
  // Three million letters from tr plus the newline from echo.
  EXPECT_EQ(out->size(), 3000001u);
  // The opposite order, stdout first, so that reading stderr to its end before touching stdout
  // would hang as well.
  auto failed = macos::run_checked("sh", {"-c", "head -c 2000000 /dev/zero | tr '\\0' o; "
                                                "head -c 2000000 /dev/zero | tr '\\0' e >&2; exit 1"});
  ASSERT_FALSE(failed);
  // The error holds the whole command and all of stderr: the fixed text, the script, and two
  // million letters, with nothing cut off.
  EXPECT_EQ(failed.error().size(), std::string("`sh -c ` failed: ").size() + 2000000u +
                                       std::string("head -c 2000000 /dev/zero | tr '\\0' o; "
                                                   "head -c 2000000 /dev/zero | tr '\\0' e >&2; exit 1")
                                           .size());
}

TEST_F(MacosTest, DetachedChildRunsInItsOwnSession) {
  const fs::path out = dir_ / "detached";
  // Field 6 of /proc/PID/stat is the session id, and $$ is the shell's own pid. The second "sh"
  // becomes $0 and the path $1. Writing to a .tmp file and renaming it means the loop below cannot
  // find the file half written.
  ASSERT_TRUE(macos::spawn_detached("sh", {"-c", "cut -d' ' -f6 /proc/$$/stat > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"",
                                           "sh", out.string()}));
  // The call does not wait for its child, so the test polls for the file, for ten seconds at most.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(out));
  const std::string sid = slurp(out);
  // A child that had stayed in the caller's session would report the same id as the test process.
  EXPECT_NE(std::stol(sid), static_cast<long>(::getsid(0)));
  EXPECT_EQ(macos::spawn_detached("quarnd-no-such-program", {}).error(),
            "spawning detached `quarnd-no-such-program`: No such file or directory (os error 2)");
}

TEST_F(MacosTest, UptimeIsWrittenInDaysHoursMinutesSeconds) {
  // 90061 is 86400 + 3600 + 60 + 1, one of each unit. Days, hours and minutes are left out when
  // zero, even between others as in 86460, while seconds are written in every case.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {90061, "1d 1h 1m 1s"}, {3600, "1h 0s"}, {59, "59s"}, {0, "0s"}, {86400, "1d 0s"}, {86460, "1d 1m 0s"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(macos::format_uptime(secs), text) << secs;
}

TEST_F(MacosTest, ListPidIsReadFromTheFirstPidLine) {
  // The name must be in quotes, and the value is what stands between the first and second equals
  // signs, without blanks and semicolons. The first line with a "PID" value decides: when it does
  // not parse, a good line after it is not tried. 4294967296 is 2^32, one more than 32 bits can
  // hold.
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {"{\n\t\"Label\" = \"x\";\n\t\"PID\" = 4242;\n};\n", 4242},
      {"\t\"PID\" = 17;\r\n", 17},
      {"\"PID\" = +9 ;;", 9},
      {"\"PID\" = 5 = 6;", 5},
      {"\"PID\" = 1;\n\"PID\" = 2;", 1},
      {"\"PID\" = x;\n\"PID\" = 2;", std::nullopt},
      {"\"PID\" = -1;", std::nullopt},
      {"\"PID\" = 4294967296;", std::nullopt},
      {"\"PID\";", std::nullopt},
      {"PID = 3;", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, pid] : cases) EXPECT_EQ(macos::parse_list_pid(text), pid) << text;
}

// --init's service step: never fails the caller, reports the two lines on failure.
class InitStepTest : public MacosTest {
 protected:
  InitStepTest() {
    // Static, so the pointers handed to process_args::keep stay valid after this constructor
    // returns.
    static char arg0[] = "node_tests";
    static char* argv[] = {arg0, nullptr};
    process_args::keep(1, argv);
    fs::create_directories(home());
    fs::create_directories(state());
    // Moves the home directory into the scratch tree, so that installing writes its property list
    // there and not among the real user's agents.
    env_.set("HOME", home().string());
    env_.set("QUARN_CONFIG_DIR", (home() / ".quarn" / "node").string());
    env_.set("FAKE_LAUNCHD_DIR", state().string());
  }
  fs::path home() const { return dir_ / "home"; }
  fs::path state() const { return dir_ / "launchd"; }
};

TEST_F(InitStepTest, WithoutLaunchctlNothingIsTouched) {
  // Relies on the host having no launchctl in /usr/bin or /bin; bin() is empty here.
  env_.set("PATH", bin().string() + ":/usr/bin:/bin");
  testing::internal::CaptureStderr();
  macos::install_at_init(false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quarnd --init: service not installed: launchctl not found on PATH - the per-user LaunchAgent needs "
            "macOS; run `quarnd` directly\n"
            "quarnd --init:   the config is written - install later with `quarnd service install`.\n");
  // The search for launchctl has to come before any directory is created, or this would find the
  // leftovers.
  EXPECT_TRUE(fs::is_empty(home()));
  EXPECT_EQ(macos::install(true, true).error(),
            "launchctl not found on PATH - the per-user LaunchAgent needs macOS; run `quarnd` directly");
}

TEST_F(InitStepTest, InstallsAndStartsTheAgent) {
  env_.set("PATH", std::string(QUARN_FAKES_BIN) + ":/usr/bin:/bin");
  const std::string uid = std::to_string(::getuid());
  const fs::path plist = home() / "Library/LaunchAgents/example.quarn.quarnd.plist";
  testing::internal::CaptureStderr();
  macos::install_at_init(false);
  const std::string root = (home() / ".quarn" / "node").string();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quarnd: installed LaunchAgent " + plist.string() + "\n" +
                "quarnd:   service started (auto-restarts on crash, loads at login)\n"
                "quarnd:   logs at " + root + "/quarnd.log (rotating; panic fallback: " + root +
                "/quarnd.panic.log)\n\nNext: `quarnd pair` to authorize an app.\n");
  // The order matters: the agent under the legacy label is unloaded and disabled first, so that
  // the two do not run side by side, and the new label is enabled before bootstrap, which launchd
  // refuses for a disabled service. The print in between asks whether the service is already
  // loaded.
  EXPECT_EQ(slurp(state() / "calls"), "bootout gui/" + uid + "/example.quarn.agent.quarnd\n" +
                                          "disable gui/" + uid + "/example.quarn.agent.quarnd\n" +
                                          "enable gui/" + uid + "/example.quarn.quarnd\n" +
                                          "print gui/" + uid + "/example.quarn.quarnd\n" +
                                          "bootstrap gui/" + uid + " " + plist.string() + "\n");
  EXPECT_EQ(macos::read_plist_program(slurp(plist)), fs::canonical(process_args::exe_path()).string());

  // A failing bootstrap is the install's failure, reported in the --init form.
  fs::remove(state() / "loaded" / "example.quarn.quarnd");
  std::ofstream(state() / "fail-bootstrap") << "Bootstrap failed: 5: Input/output error\n";
  testing::internal::CaptureStderr();
  macos::install_at_init(false);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("quarnd --init: service not installed: `launchctl bootstrap gui/" + uid + " " + plist.string() +
                     "` failed: Bootstrap failed: 5: Input/output error\n"
                     "quarnd --init:   the config is written - install later with `quarnd service install`.\n"),
            std::string::npos)
      << err;
}

TEST_F(InitStepTest, ServiceDirectoriesAre0755WhateverTheUmask) {
  env_.set("PATH", std::string(QUARN_FAKES_BIN) + ":/usr/bin:/bin");
  // With a umask of 0 a directory made with mode 0777 would keep it, so 0755 can only come from
  // the install itself. The umask belongs to the whole process and is put back before the
  // assertions, which may leave the test early.
  const mode_t old = ::umask(0);
  testing::internal::CaptureStderr();
  auto installed = macos::install(false, true);
  testing::internal::GetCapturedStderr();
  ::umask(old);
  ASSERT_TRUE(installed) << installed.error();
  for (const char* rel : {".local", ".local/bin", "Library", "Library/LaunchAgents"}) {
    struct stat st {};
    ASSERT_EQ(::stat((home() / rel).c_str(), &st), 0) << rel;
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one of
    // those fails too.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << rel;
  }
}

}  // namespace
