// Sign-in, sign-out, --init and the heartbeat thread of the real quarnd, against a
// loopback control plane; the interactive paths under a real pseudo-terminal.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sodium.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/identity.h"
#include "e2e/daemon_support.h"
#include "proto/codec.h"
#include "support/http_stub.h"

namespace account_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Reply = support::HttpStub::Reply;

constexpr const char* kRequest = "/v1/auth/otp/request";
constexpr const char* kVerify = "/v1/auth/otp/verify";
// Loopback port 1, where the tests count on nothing listening, so a connection fails without
// leaving the machine.
constexpr const char* kUnreachable = "http://127.0.0.1:1";

using e2e::slurp;

// The array is zeroed and one byte longer than the length given to gethostname, so the name ends
// in a null even if it was cut. quarnd's label and its messages are expected to carry this same
// name.
std::string host_name() {
  char name[257] = {};
  ::gethostname(name, 256);
  return name;
}

// The exit status of pid, which is killed after 20 s.
int wait_for(pid_t pid) {
  const int st = e2e::wait_child(pid, "quarnd");
  // A child ended by a signal, as after the timeout, gives -1, which no real exit status from 0 to
  // 255 can equal.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A private HOME (root <dir>/.quarn/node) and a control plane for every quarnd a test starts.
class AccountTest : public ::testing::Test {
 protected:
  AccountTest() {
    char tmpl[] = "/tmp/quarnd-account-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so tmpl has to be a writable array and
    // not a pointer to a literal.
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(root());
    // The default control plane. environment() reads gate_ at each start, so a test that wants
    // another one assigns gate_ before it runs quarnd.
    gate_ = cp_.url();
  }
  ~AccountTest() override {
    // The overload with an error code does not report a failed removal by throwing, which from a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path root() const { return dir_ / ".quarn" / "node"; }
  fs::path config() const { return root() / "quarnd.json"; }
  void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  // Creates the key when there is none, so calling this is not a mere query: a quarnd started
  // afterwards finds an existing identity. Tests that expect a new one must not call it before the
  // run.
  std::string node_id() {
    return identity::endpoint_text(identity::load_or_create_key(root() / "quarnd.key")->public_key());
  }

  std::vector<std::string> environment() const {
    // No launchctl on this PATH: the service step of --init reports it and changes nothing.
    std::vector<std::string> envs{"HOME=" + dir_.string(), "QUARN_GATE_URL=" + gate_,
                                  "PATH=" + (dir_ / "bin").string()};
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      // The whole QUARN_ family is dropped, so settings of the shell running the tests cannot
      // reach quarnd. HOME and PATH are matched with their equals sign, so variables that merely
      // begin alike pass through.
      if (!v.starts_with("HOME=") && !v.starts_with("QUARN_") && !v.starts_with("PATH=")) envs.emplace_back(v);
    }
    return envs;
  }

  // A quarnd started and not yet waited for.
  struct Running {
    pid_t pid;
    fs::path out, err;
  };
  // Runs quarnd to its end with `input` as standard input (a file) and the output in files.
  Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
    return finish(start(args, input));
  }
  // Waits for a started quarnd to end (killed after 20 s).
  Outcome finish(const Running& r) {
    Outcome o;
    // Waiting comes first, so both files are complete when they are read. It also reaps the child,
    // so a Running can be finished only once.
    o.status = wait_for(r.pid);
    o.out = slurp(r.out);
    o.err = slurp(r.err);
    return o;
  }
  // Starts quarnd as run() does, without waiting for it.
  Running start(const std::vector<std::string>& args, const std::string& input = "") {
    // A number per start keeps the files of two quarnds running at the same time apart.
    const std::string n = std::to_string(runs_++);
    const fs::path in = dir_ / ("in-" + n), out = dir_ / ("out-" + n), err = dir_ / ("err-" + n);
    write(in, input);
    std::vector<std::string> envs = environment();
    std::vector<std::string> argv_s{QUARND_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // These arrays point into the strings of envs and argv_s, so neither vector may change from
    // here on. All of it is built before the fork, which leaves the child only system calls to
    // make.
    std::vector<char*> envp, argv;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    // The files are opened close-on-exec, but the copies dup2 makes on 0, 1 and 2 are not, so just
    // those three survive into quarnd. If exec fails the child ends with 127, which shows up as
    // the status.
    if (pid == 0) {
      ::dup2(::open(in.c_str(), O_RDONLY | O_CLOEXEC), 0);
      ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), 1);
      ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), 2);
      ::execve(QUARND_BIN, argv.data(), envp.data());
      ::_exit(127);
    }
    return Running{pid, out, err};
  }

  // Checks the verify request's body and its proof; the code it carried.
  std::string check_verify(const support::HttpStub::Request& req, const std::string& email) {
    EXPECT_TRUE(req.line.starts_with(std::string("POST ") + kVerify + " ")) << req.line;
    EXPECT_EQ(req.head.find("Authorization"), std::string::npos);
    const json body = json::parse(req.body);
    const std::string code = body.at("code"), proof = body.at("proof");
    // Compares the text and not the parsed value, so an extra field, a missing one or another key
    // order fails. The code and proof are taken from the body itself; the code is returned for the
    // caller to check and the proof is verified below.
    EXPECT_EQ(req.body, R"({"arch":"x86_64","code":")" + code + R"(","email":")" + email + R"(","endpointId":")" +
                            node_id() + R"(","kind":"node","label":")" + host_name() + R"(","os":"linux","proof":")" +
                            proof + R"("})");
    // A 64-byte signature is 512 bits, and at six bits a character without padding that takes 86
    // characters.
    EXPECT_EQ(proof.size(), 86u);
    auto sig = codec::base64url_decode(proof);
    EXPECT_TRUE(sig && sig->size() == 64) << proof;
    if (sig && sig->size() == 64) {
      // Rebuilds the signed statement from the address, the code and the node's id, then verifies
      // it with the public key that the id itself encodes. A proof made for another address, code
      // or node fails here.
      const std::string statement = "quarn-cp:otp-verify:" + email + ":" + code + ":" + node_id();
      auto id = identity::parse_endpoint_id(node_id());
      EXPECT_EQ(crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(statement.data()),
                                            statement.size(), id->data()),
                0);
    }
    return code;
  }

  fs::path dir_;
  support::HttpStub cp_;
  std::string gate_;
  int runs_ = 0;
};

// quarnd on a pseudo-terminal: what it writes is collected, what a user types is sent.
class Terminal {
 public:
  // envs is taken by value because exec wants pointers to mutable characters, and the strings must
  // last until the child has been replaced.
  Terminal(const std::vector<std::string>& args, std::vector<std::string> envs) {
    std::vector<std::string> argv_s{QUARND_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> envp, argv;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child gets the terminal as standard input, output and error at once. What is collected
    // therefore mixes both outputs with the echo of typed keys, and a newline arrives as \r\n.
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::execve(QUARND_BIN, argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    // Ends a child left over when an ASSERT returned early. After finish() the pid has been reaped
    // and might belong to another process, so it must not be signalled.
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
  }
  // The object owns a descriptor and a child process; a copy would close and kill them twice.
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Waits up to 10 s until the output holds `text` after what earlier waits consumed.
  bool expect(const std::string& text) {
    // One deadline for the whole wait, so output that trickles in without the wanted text cannot
    // stretch it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      // Searching from consumed_ matters for prompts that come back: after a wrong code the next
      // wait for "Enter code: " must find the new prompt and not the one already answered. Text
      // before the match, such as echoed keys, is skipped.
      if (auto at = seen_.find(text, consumed_); at != std::string::npos) {
        consumed_ = at + text.size();
        return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // read_some is false on a timeout, an error and the end of output alike; any of them means
      // the text will not be waited for further.
      if (left <= 0ms || !read_some(left)) {
        ADD_FAILURE() << "no " << testing::PrintToString(text) << " in " << testing::PrintToString(seen_);
        return false;
      }
    }
  }
  // The negation uses the result and quiets the warning about an ignored one. If keys are lost, a
  // later expect() fails.
  void type(const std::string& keys) { (void)!::write(master_, keys.data(), keys.size()); }
  // The exit status, after reading what is left of the output.
  int finish() {
    // The output is drained before the wait, since a child writing to a full terminal buffer would
    // block and never exit. The loop ends when the child closes the terminal or after 10 s of
    // silence.
    while (read_some(10s)) {
    }
    // Set before the wait, which reaps the child, so the destructor leaves the pid alone.
    ended_ = true;
    return wait_for(pid_);
  }
  const std::string& output() const { return seen_; }

 private:
  bool read_some(std::chrono::milliseconds timeout) {
    pollfd p{master_, POLLIN, 0};
    // A closed terminal also wakes poll; the read after it then fails and reports the end.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);  // EIO once the child closed the terminal
    if (n <= 0) return false;
    seen_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  std::string seen_;
  std::size_t consumed_ = 0;
};

TEST_F(AccountTest, LoginSignsInWithTheProvedCode) {
  // The relay entry is there to show that signing in changes its own fields and keeps the others.
  write(config(), R"({"relay": "https://relay.test"})");
  cp_.route(kRequest, {{202, ""}});
  cp_.route(kVerify, {{200, R"({"token":"tok-9","ignored":1})"}});
  // The address is trimmed and put in lower case, and the code loses its dash: 093-532 is sent as
  // 093532. It travels as text, so the leading zero stays.
  Outcome got = run({"login"}, "  Alice@Example.COM \n093-532\n");
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "");
  // Standard input is a file, so nothing echoes the Enter key and the arrow follows the prompt on
  // the same line.
  EXPECT_EQ(got.err,
            "  Account email:   \u2192 We emailed a code to alice@example.com\n  Enter code: \n  \u2713 Node " +
                host_name() + " registered to alice@example.com\n");
  auto reqs = cp_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].line.starts_with(std::string("POST ") + kRequest + " ")) << reqs[0].line;
  EXPECT_EQ(reqs[0].head.find("Authorization"), std::string::npos);
  EXPECT_NE(reqs[0].head.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(reqs[0].body, R"({"email":"alice@example.com"})");
  EXPECT_EQ(check_verify(reqs[1], "alice@example.com"), "093532");

  const std::string saved = slurp(config());
  const json file = json::parse(saved);
  EXPECT_EQ(file.at("token"), "tok-9");
  EXPECT_EQ(file.at("accountEmail"), "alice@example.com");
  EXPECT_EQ(file.at("relay"), "https://relay.test");
  // Only the owner may read or write the file, since it now holds the token.
  EXPECT_EQ(fs::status(config()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(got.err.find("tok-9"), std::string::npos);
}

TEST_F(AccountTest, LoginAsksAgainForAWrongCode) {
  cp_.route(kRequest, {{202, "{}"}});
  cp_.route(kVerify, {{400, R"({"error":"invalid_code","attemptsLeft":2})"},
                      {400, R"({"error":"invalid_code","attemptsLeft":-1})"},
                      {200, R"({"token":"t"})"}});
  // The codes of five and seven digits are refused before anything is sent, so six lines of input
  // make one e-mail request and three verify requests. The space in 111 111 is dropped, and an
  // attemptsLeft of -1 is shown as 0.
  Outcome got = run({"login"}, "a@b.c\n12345\n111 111\n2222222\n222222\n333333\n");
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err,
            "  Account email:   \u2192 We emailed a code to a@b.c\n"
            "  Enter code:   the code is 6 digits (like 093-532)\n"
            "  Enter code:   that code isn't right - 2 attempt(s) left\n"
            "  Enter code:   the code is 6 digits (like 093-532)\n"
            "  Enter code:   that code isn't right - 0 attempt(s) left\n"
            "  Enter code: \n  \u2713 Node " +
                host_name() + " registered to a@b.c\n");
  auto reqs = cp_.requests();
  ASSERT_EQ(reqs.size(), 4u);  // one e-mail request, three codes
  EXPECT_EQ(check_verify(reqs[1], "a@b.c"), "111111");
  EXPECT_EQ(check_verify(reqs[2], "a@b.c"), "222222");
  EXPECT_EQ(check_verify(reqs[3], "a@b.c"), "333333");
  // The signed statement contains the code, so each attempt needs a proof of its own.
  EXPECT_NE(json::parse(reqs[1].body).at("proof"), json::parse(reqs[2].body).at("proof"));
}

TEST_F(AccountTest, LoginFailuresLeaveTheFileAsItWas) {
  struct Row {
    const char* name;
    std::string input;
    std::vector<Reply> request, verify;
    std::string last_line;  // the command's failure line
    // How many requests reached the control plane: 0 when the input was refused first, 1 when the
    // e-mail step ended it, 2 when the verify step did.
    std::size_t requests;
  };
  // The e-mail step accepts 202; the row that answers 200 to it is a failure.
  const std::vector<Reply> ok{{202, ""}};
  const Row rows[] = {
      {"short address", "ab\n", ok, {}, "not a valid email address", 0},
      {"no at sign", "alice.example.com\n", ok, {}, "not a valid email address", 0},
      {"closed at email", "", ok, {}, "stdin closed (aborted)", 0},
      {"closed at code", "a@b.c\n", ok, {}, "stdin closed (aborted)", 1},
      {"closed after a short code", "a@b.c\n123", ok, {}, "stdin closed (aborted)", 1},
      {"not text", "\xff@b.c\n", ok, {}, "read stdin: stream did not contain valid UTF-8", 0},
      {"200 for the e-mail", "a@b.c\n", {{200, "{}"}}, {}, "the account service answered unexpectedly (HTTP 200)", 1},
      {"rate limited",
       "a@b.c\n",
       {{429, R"({"error":"rate_limited"})"}},
       {},
       "too many attempts - try again in 60s",
       1},
      {"unknown code",
       "a@b.c\n",
       {{403, R"({"error":"banned"})"}},
       {},
       "the account service answered banned (HTTP 403)",
       1},
      {"code with control characters",
       "a@b.c\n",
       {{403, R"({"error":"banned\u001b[2J\u009b1m\u007f"})"}},
       {},
       "the account service answered banned?[2J?1m? (HTTP 403)",
       1},
      {"token not text",
       "a@b.c\n111111\n",
       ok,
       {{200, R"({"token":42,"ok":true})"}},
       R"(malformed verify response (HTTP 200): token field missing or not a string (keys: Some(["ok", "token"])))",
       2},
      {"no token",
       "a@b.c\n111111\n",
       ok,
       {{200, "{}"}},
       "malformed verify response (HTTP 200): token field missing or not a string (keys: Some([]))",
       2},
      {"keys with control characters",
       "a@b.c\n111111\n",
       ok,
       {{200, R"({"\u009b2J":1})"}},
       R"(malformed verify response (HTTP 200): token field missing or not a string (keys: Some(["?2J"])))",
       2},
      {"not json",
       "a@b.c\n111111\n",
       ok,
       {{200, "token=1"}},
       "malformed verify response (HTTP 200): token field missing or not a string (keys: None)",
       2},
      {"expired",
       "a@b.c\n111111\n",
       ok,
       {{410, R"({"error":"code_expired"})"}},
       "that code expired or was used up - run `quarnd login` again",
       2},
      {"bad proof",
       "a@b.c\n111111\n",
       ok,
       {{401, R"({"error":"invalid_proof"})"}},
       "this node's identity key didn't match - retry, or report a bug",
       2},
      {"201 for the code",
       "a@b.c\n111111\n",
       ok,
       {{201, R"({"token":"t"})"}},
       "the account service answered unexpectedly (HTTP 201)",
       2},
  };
  node_id();  // the key exists, so the file is the only thing sign-in could change
  // Compared byte for byte after each row, so even rewriting the same values in another layout
  // would be noticed.
  const std::string before = R"({"token": "old", "accountEmail": "old@b.c"})";
  for (const auto& r : rows) {
    write(config(), before);
    // A new stub for each row starts its request count at zero. gate_ has to be set before the
    // run, as the environment is built from it then.
    support::HttpStub cp;
    gate_ = cp.url();
    cp.route(kRequest, r.request);
    cp.route(kVerify, r.verify);
    Outcome got = run({"login"}, r.input);
    EXPECT_EQ(got.status, 1) << r.name;
    // Only the end is compared, because the prompts, and in some rows the retry hint, come before
    // the failure line.
    EXPECT_TRUE(got.err.ends_with("quarnd login: " + r.last_line + "\n")) << r.name << ": " << got.err;
    EXPECT_EQ(cp.requests().size(), r.requests) << r.name;
    EXPECT_EQ(slurp(config()), before) << r.name;
  }
  gate_ = kUnreachable;
  Outcome got = run({"login"}, "a@b.c\n");
  EXPECT_EQ(got.status, 1);
  // The text in the parentheses comes from the failed connection and may vary, so the start and
  // the end are checked apart.
  EXPECT_TRUE(got.err.starts_with("  Account email: quarnd login: can't reach the account service (")) << got.err;
  EXPECT_TRUE(got.err.ends_with(") - check connectivity and retry\n")) << got.err;
  EXPECT_EQ(slurp(config()), before);
}

TEST_F(AccountTest, LoginAtATerminal) {
  cp_.route(kRequest, {{202, ""}});
  cp_.route(kVerify, {{400, R"({"error":"invalid_code","attemptsLeft":1})"}, {200, R"({"token":"tok-tty"})"}});
  Terminal t({"login"}, environment());
  ASSERT_TRUE(t.expect("  Account email: "));
  t.type("Bob@Example.com\n");
  // The terminal's echo of the address comes before this text and is passed over by the search.
  ASSERT_TRUE(t.expect("  \u2192 We emailed a code to bob@example.com\r\n  Enter code: "));
  t.type("123-456\n");
  ASSERT_TRUE(t.expect("  that code isn't right - 1 attempt(s) left\r\n  Enter code: "));
  t.type("654 321\n");
  // The first line break is the echo of the Enter key and the second is quarnd's own, the one that
  // stands alone when input comes from a file.
  ASSERT_TRUE(t.expect("\r\n\r\n  \u2713 Node " + host_name() + " registered to bob@example.com\r\n"));
  EXPECT_EQ(t.finish(), 0) << t.output();
  EXPECT_EQ(json::parse(slurp(config())).at("token"), "tok-tty");
  auto reqs = cp_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(check_verify(reqs[2], "bob@example.com"), "654321");

  // End of input (^D) at the code prompt.
  Terminal quit({"login"}, environment());
  ASSERT_TRUE(quit.expect("  Account email: "));
  quit.type("bob@example.com\n");
  ASSERT_TRUE(quit.expect("  Enter code: "));
  // At the start of a line the terminal turns ^D into an end of input, so quarnd sees the same
  // thing as with a closed file.
  quit.type("\x04");
  ASSERT_TRUE(quit.expect("quarnd login: stdin closed (aborted)\r\n"));
  EXPECT_EQ(quit.finish(), 1);
  // The file still holds the token of the first sign-in, as the abandoned one got no further than
  // the prompt.
  EXPECT_EQ(json::parse(slurp(config())).at("token"), "tok-tty");
}

TEST_F(AccountTest, Logout) {
  const std::string signed_in = R"({"relay": "https://relay.test", "token": "tok-5", "accountEmail": "a@b.c"})";
  const std::string done = "quarnd: signed out (node identity kept - `quarnd login` re-uses this device slot)\n";
  struct Row {
    const char* name;
    bool unreachable;
    int status;
    std::string body;
    // The warning printed before the sign-out message: empty after a clean 204, and just the
    // beginning in the unreachable row, where the rest depends on the connection error.
    std::string first_line;
  };
  const Row rows[] = {
      {"revoked", false, 204, "", ""},
      {"refused", false, 500, R"({ "error": "boom", "n": [1, 2] })",
       R"(quarnd: revoke answered 500 ({"error":"boom","n":[1,2]}) - signing out locally anyway)"
       "\n"},
      {"not json", false, 200, "ok", "quarnd: revoke answered 200 (null) - signing out locally anyway\n"},
      {"control characters", false, 500, R"({"error":"\u001b[2J\u009b1m\u007f"})",
       R"(quarnd: revoke answered 500 ({"error":"\u001b[2J?1m?"}) - signing out locally anyway)"
       "\n"},
      {"unreachable", true, 0, "", "quarnd: revoke unreachable ("},
  };
  for (const auto& r : rows) {
    write(config(), signed_in);
    support::HttpStub cp;
    gate_ = r.unreachable ? kUnreachable : cp.url();
    // One answer for whatever path is asked. The unreachable row never addresses this stub, so its
    // status of 0 is not sent.
    cp.reply(r.status, r.body);
    Outcome got = run({"logout"});
    // Whatever the revoke gives, the command succeeds and removes the account locally.
    EXPECT_EQ(got.status, 0) << r.name << got.err;
    EXPECT_EQ(got.out, "");
    EXPECT_TRUE(got.err.starts_with(r.first_line)) << r.name << ": " << got.err;
    EXPECT_TRUE(got.err.ends_with(done)) << r.name << ": " << got.err;
    if (!r.unreachable) {
      EXPECT_EQ(got.err, r.first_line + done) << r.name;
      auto reqs = cp.requests();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_TRUE(reqs[0].line.starts_with("POST /v1/revoke ")) << reqs[0].line;
      // The stored token is what authorises its own revocation, so it must still be at hand when
      // the request is made.
      EXPECT_NE(reqs[0].head.find("\r\nAuthorization: Bearer tok-5\r\n"), std::string::npos);
      EXPECT_EQ(reqs[0].body, "{}");
    }
    const json file = json::parse(slurp(config()));
    EXPECT_FALSE(file.contains("token")) << r.name;
    EXPECT_FALSE(file.contains("accountEmail")) << r.name;
    EXPECT_EQ(file.at("relay"), "https://relay.test");
  }
  const std::string unsigned_in = slurp(config());
  // gate_ still names the unreachable address from the last row, so an attempted revoke would
  // print its warning and break the exact comparison below.
  Outcome again = run({"logout"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "quarnd: not signed in (no token in quarnd.json)\n");
  EXPECT_TRUE(cp_.requests().empty());
  EXPECT_EQ(slurp(config()), unsigned_in);

  // A file that does not parse stops the command, and the message names its path.
  write(config(), "{broken");
  Outcome broken = run({"logout"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(broken.err.starts_with("quarnd logout: " + config().string() + ": ")) << broken.err;
}

// --init changes the relay while a sign-in or a sign-out waits on the control plane: once
// both have ended, the file holds both changes.
TEST_F(AccountTest, AnInitDuringASlowSignInOrOutIsKept) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    const char* held;  // the request answered only once --init has ended
    // The token the file must hold at the end, with nullopt for a file without one.
    std::optional<std::string> token;
  };
  const Row rows[] = {
      {"login", {"login"}, "new@b.c\n111111\n", kVerify, "tok-new"},
      {"logout", {"logout"}, "", "/v1/revoke", std::nullopt},
  };
  // The key is made beforehand, so the two processes do not also compete to create it.
  node_id();
  for (const auto& r : rows) {
    write(config(), R"({"relay": "https://old.test", "token": "tok-old", "accountEmail": "old@b.c"})");
    support::HttpStub cp;
    gate_ = cp.url();
    cp.route(kRequest, {{202, ""}});
    Reply verify{200, R"({"token":"tok-new"})"};
    Reply revoke{204, ""};
    (std::string_view(r.held) == kVerify ? verify : revoke).held = true;
    cp.route(kVerify, {verify});
    cp.route("/v1/revoke", {revoke});
    const Running slow = start(r.args, r.input);
    // Waits until the slow command is stuck on its held request. It has passed its earlier steps
    // by then, so --init is certain to run in the middle of it and not before or after.
    const bool waiting = e2e::eventually([&] {
      for (const auto& req : cp.requests()) {
        if (req.line.starts_with(std::string("POST ") + r.held + " ")) return true;
      }
      return false;
    });
    const Outcome init = run({"--init", "--force", "--relay", "https://new.test", "--no-service", "--no-account"});
    // The answer is released and the child waited for before any ASSERT, since a failed one
    // returns at once and would leave the process behind.
    cp.release();
    const Outcome done = finish(slow);
    ASSERT_TRUE(waiting) << r.name << ": " << done.err;
    EXPECT_EQ(init.status, 0) << r.name << ": " << init.err;
    EXPECT_EQ(done.status, 0) << r.name << ": " << done.err;
    const json file = json::parse(slurp(config()));
    EXPECT_EQ(file.at("relay").get<std::string>(), "https://new.test") << r.name;
    EXPECT_EQ(file.contains("token") ? std::optional(file.at("token").get<std::string>()) : std::nullopt, r.token)
        << r.name;
  }
}

// --init and logout at the same moment, again and again: neither undoes the other.
TEST_F(AccountTest, InitAndLogoutAtOnceKeepBothChanges) {
  constexpr int kRounds = 40;
  node_id();
  // With no control plane to wait for, logout gets to its change of the file soon, close to the
  // moment --init makes its own.
  gate_ = kUnreachable;
  int lost_relay = 0;
  int lost_sign_out = 0;
  for (int round = 0; round < kRounds; ++round) {
    // The file is reset with a token for the round, so what an earlier round left cannot hide a
    // loss.
    write(config(), R"({"relay": "https://old.test", "token": "tok-)" + std::to_string(round) +
                        R"(", "accountEmail": "a@b.c"})");
    // Both are started before either is waited for, so that they overlap. Which one reaches the
    // file first is left to chance, hence the many rounds.
    const Running init = start({"--init", "--force", "--relay", "https://new.test", "--no-service", "--no-account"});
    const Running logout = start({"logout"});
    const Outcome i = finish(init);
    const Outcome o = finish(logout);
    ASSERT_EQ(i.status, 0) << i.err;
    ASSERT_EQ(o.status, 0) << o.err;
    const json file = json::parse(slurp(config()));
    // Losses are counted and not asserted in the loop, so a failure tells how often it happened
    // out of all rounds.
    lost_relay += file.at("relay") == "https://new.test" ? 0 : 1;
    lost_sign_out += file.contains("token") ? 1 : 0;
  }
  EXPECT_EQ(lost_relay, 0) << "of " << kRounds;
  EXPECT_EQ(lost_sign_out, 0) << "of " << kRounds;
}

class InitTest : public AccountTest {
 protected:
  std::string summary(const std::string& word, const std::string& relay_line, const std::string& identity_word) {
    // Calling this after the run reads the identity quarnd made; calling it before would create
    // the key and turn "new" into "preserved".
    const std::string id = node_id();
    return "quarnd: " + word + " " + config().string() + "\n" + relay_line + "quarnd:   identity  " +
           identity::fingerprint(id) + " (" + identity_word + ")\nquarnd:   endpoint  " + id + "\n";
  }
  static constexpr const char* kLocalOnly = "quarnd:   relay     (none - local AF_UNIX socket only)\n";
  // Printed when standard input is no terminal and --no-account was not given, as nobody could
  // answer the sign-in prompts.
  static constexpr const char* kNonInteractive =
      "quarnd:   account   skipped (non-interactive); run `quarnd login` to register\n";
  static constexpr const char* kNoService =
      "quarnd --init: service not installed: launchctl not found on PATH - the per-user LaunchAgent needs macOS; run "
      "`quarnd` directly\n"
      "quarnd --init:   the config is written - install later with `quarnd service install`.\n";
  static constexpr const char* kNext =
      "\nNext: install the service (`quarnd service install`) or run `quarnd` directly, then `quarnd pair`.\n";
};

TEST_F(InitTest, FirstRunNeedsNoInput) {
  // Removes the directories the fixture made, so --init has to create them itself.
  fs::remove_all(dir_ / ".quarn");
  Outcome got = run({"--init"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, summary("initialized", kLocalOnly, "new") + kNonInteractive + kNoService);
  EXPECT_EQ(fs::status(config()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(cp_.requests().empty());

  const std::string key = slurp(root() / "quarnd.key");
  Outcome again =
      run({"--init", "--relay", "https://r.test", "--insecure-relay", "--no-account", "--no-service", "-y"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err,
            summary("re-initialized", "quarnd:   relay     https://r.test  (insecure TLS - dev only)\n", "preserved") +
                "quarnd:   account   skipped (--no-account); run `quarnd login` to register\n" + kNext);
  // Initialising again must not replace the identity, so the key file stays the same to the byte.
  EXPECT_EQ(slurp(root() / "quarnd.key"), key);
  EXPECT_EQ(json::parse(slurp(config())).at("insecureRelay"), true);
}

TEST_F(InitTest, RelayChoice) {
  struct Row {
    const char* name;
    std::string stored;
    std::vector<std::string> args;
    // The relay expected in the file afterwards; nullopt means that the entry is absent.
    std::optional<std::string> relay;
    bool insecure;
  };
  const Row rows[] = {
      {"relay turns lenient TLS off",
       R"({"relay":"https://old.test","insecureRelay":true})",
       {"--relay", "https://r.test"},
       "https://r.test",
       false},
      {"insecure alone keeps the relay",
       R"({"relay":"https://old.test"})",
       {"--insecure-relay"},
       "https://old.test",
       true},
      {"insecure without a relay", "{}", {"--insecure-relay"}, std::nullopt, true},
      {"nothing given keeps both",
       R"({"relay":"https://old.test","insecureRelay":true})",
       {},
       "https://old.test",
       true},
  };
  for (const auto& r : rows) {
    write(config(), r.stored);
    std::vector<std::string> args{"--init", "--force", "--no-service", "--no-account"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    Outcome got = run(args);
    EXPECT_EQ(got.status, 0) << r.name << got.err;
    const json file = json::parse(slurp(config()));
    EXPECT_EQ(file.contains("relay") ? std::optional(file.at("relay").get<std::string>()) : std::nullopt, r.relay)
        << r.name;
    // at() throws when the entry is missing, so the setting has to be written even when it is
    // false.
    EXPECT_EQ(file.at("insecureRelay"), r.insecure) << r.name;
    const std::string line =
        r.relay ? "quarnd:   relay     " + *r.relay + (r.insecure ? "  (insecure TLS - dev only)" : "") + "\n"
                : std::string(kLocalOnly);
    EXPECT_NE(got.err.find(line), std::string::npos) << r.name << ": " << got.err;
  }
}

TEST_F(InitTest, AnExistingFileIsRewrittenOnlyWhenConfirmed) {
  const std::string stored = R"({"relay": "https://old.test"})";
  const std::string ask =
      "quarnd --init: " + config().string() + " already exists. Overwrite? (node identity is kept) [y/N] ";
  const std::string aborted = "quarnd --init: aborted - " + config().string() + " left unchanged\n";
  // The answer is trimmed and compared as a whole word without regard to case, so "  yes " counts
  // and "yess" does not. The "y" without a newline shows that a last line cut short by the end of
  // input is still an answer.
  const std::pair<std::string, bool> answers[] = {
      {"Y\n", true}, {"  yes \n", true}, {"y", true},       {"n\n", false},
      {"\n", false}, {"yess\n", false},  {"nope\n", false},
  };
  for (const auto& [answer, yes] : answers) {
    write(config(), stored);
    Outcome got = run({"--init", "--no-service"}, answer);
    // Declining is a normal outcome, so it exits with 0 as well.
    EXPECT_EQ(got.status, 0) << answer;
    if (yes) {
      EXPECT_EQ(got.err, ask + summary("re-initialized", "quarnd:   relay     https://old.test\n", "new") +
                             kNonInteractive + kNext)
          << answer;
      // The next accepted answer expects the identity to be reported as new, so the key made in
      // this round has to go.
      fs::remove(root() / "quarnd.key");
    } else {
      EXPECT_EQ(got.err, ask + aborted) << answer;
      EXPECT_EQ(slurp(config()), stored);
      // No key was made: the question comes before anything is written.
      EXPECT_FALSE(fs::exists(root() / "quarnd.key"));
    }
  }
  // Closed input differs from an empty line: both decline, but here an extra line points to
  // --force.
  Outcome closed = run({"--init"}, "");
  EXPECT_EQ(closed.err, ask + "(no input - pass --force to overwrite non-interactively)\n" + aborted);
  EXPECT_EQ(slurp(config()), stored);
}

TEST_F(InitTest, ANodeKeyIsImportedAndKept) {
  std::array<unsigned char, 32> seed{};
  seed[0] = 7;
  const std::string b64 = codec::base64_encode(seed);
  write(config(), R"({"nodeKey": ")" + b64 + R"("})");
  Outcome got = run({"--init", "-y", "--no-account", "--no-service"});
  EXPECT_EQ(got.status, 0) << got.err;
  // An imported key counts as an existing identity, so the summary says preserved although the key
  // file was written just now.
  EXPECT_NE(got.err.find("(preserved)"), std::string::npos) << got.err;
  // The file holds the 32 raw bytes. The string is built from iterators because the seed contains
  // zero bytes, at which a C string would stop.
  EXPECT_EQ(slurp(root() / "quarnd.key"), std::string(seed.begin(), seed.end()));
  // After the import the key file is the one place for the secret, so the entry leaves the
  // configuration.
  EXPECT_FALSE(json::parse(slurp(config())).contains("nodeKey"));

  write(config(), "{broken");
  Outcome broken = run({"--init", "-y"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(broken.err.starts_with("quarnd --init: " + config().string() + ": ")) << broken.err;
  // -y allows overwriting a file that can be read, not one that does not parse; its text is left
  // for the user to repair.
  EXPECT_EQ(slurp(config()), "{broken");
}

TEST_F(InitTest, SignsInAtATerminal) {
  // An existing file makes the command ask before it goes on, which is the first prompt below.
  write(config(), "{}");
  cp_.route(kRequest, {{202, ""}});
  cp_.route(kVerify, {{200, R"({"token":"tok-init"})"}});
  node_id();  // made before the command reads it
  Terminal t({"--init", "--no-service"}, environment());
  ASSERT_TRUE(t.expect("[y/N] "));
  t.type("y\n");
  // The summary is printed before the sign-in starts, so the node is already initialised if that
  // fails.
  ASSERT_TRUE(t.expect("quarnd:   endpoint  " + node_id() + "\r\n\r\n  Account email: "));
  t.type("c@d.e\n");
  ASSERT_TRUE(t.expect("  Enter code: "));
  t.type("111222\n");
  ASSERT_TRUE(t.expect("  \u2713 Node " + host_name() + " registered to c@d.e\r\n\r\nNext: "));
  EXPECT_EQ(t.finish(), 0) << t.output();
  const json file = json::parse(slurp(config()));
  EXPECT_EQ(file.at("token"), "tok-init");
  EXPECT_EQ(file.at("accountEmail"), "c@d.e");

  // A failed sign-in is reported and the initialisation still succeeds.
  cp_.route(kRequest, {{500, ""}});
  // --force skips the overwrite question, so the e-mail prompt is the first to wait for. The
  // service step is left on to show that it still runs after a failed sign-in.
  Terminal fails({"--init", "--force"}, environment());
  ASSERT_TRUE(fails.expect("  Account email: "));
  fails.type("c@d.e\n");
  ASSERT_TRUE(
      fails.expect("quarnd: enrollment failed: the account service answered unexpectedly (HTTP 500)\r\n"
                   "quarnd: the node is initialized - run `quarnd login` to retry\r\n"
                   "quarnd --init: service not installed: launchctl not found on PATH"));
  EXPECT_EQ(fails.finish(), 0) << fails.output();
  // The token from the earlier sign-in outlasts both the new initialisation and the failed
  // attempt.
  EXPECT_EQ(json::parse(slurp(config())).at("token"), "tok-init");
}

// Whether a thread of pid carries the heartbeat's name (cut to the 15 bytes Linux keeps).
bool has_heartbeat_thread(pid_t pid) {
  // If the process has gone, opening the directory fails into ec and the loop has nothing to
  // visit, so the answer is false.
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    // The kernel ends comm with a newline, which is part of the comparison.
    if (slurp(task.path() / "comm") == "quarnd-heartbea\n") return true;
  }
  return false;
}

TEST(HeartbeatThreadTest, RunsUnlessSwitchedOff) {
  const std::pair<std::optional<std::string>, bool> rows[] = {
      {"0", false}, {"00", true}, {"false", true}, {"", true}, {std::nullopt, true},
  };
  // Only the exact value "0" switches the thread off; "00", "false" and an empty value leave it
  // running, as does no value at all.
  for (const auto& [value, runs] : rows) {
    e2e::Daemon d;
    if (value) d.set_env("QUARN_HEARTBEAT", *value);
    const pid_t pid = d.start_serving();
    if (runs) {
      // Started before the socket is bound; it names itself once it runs.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      // The name appears a little after the daemon begins to serve, so the check is repeated until
      // the deadline and made once more for the verdict.
      while (!has_heartbeat_thread(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
      EXPECT_TRUE(has_heartbeat_thread(pid)) << value.value_or("unset");
    } else {
      // An absence cannot be waited for. The thread would be started before the socket is bound,
      // so once a handshake has been answered it should have shown itself.
      e2e::Client(d.socket()).handshake();  // the daemon is well past its start-up
      EXPECT_FALSE(has_heartbeat_thread(pid));
    }
  }
}

}  // namespace
}  // namespace account_test
