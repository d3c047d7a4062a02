// quarn-p2p-probe against quarn-relay, all as separate processes.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "p2p/endpoint_id.h"

#if defined(QUARN_RELAY_BIN) && defined(QUARN_P2P_PROBE_BIN)
namespace {

// A child whose stdout is read line by line.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;

  static Child start(std::vector<std::string> args) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
      dup2(fds[1], 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(fds[1]);
    c.out = fdopen(fds[0], "r");
    return c;
  }
  std::string line() {
    char buf[4096];
    if (!fgets(buf, sizeof buf, out)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  int stop() {
    kill(pid, SIGTERM);
    return wait();
  }
  int wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    if (out) fclose(out);
    out = nullptr;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST(ProbeTest, DialsEchoesAndSeesRefusalCodeAndReason) {
  auto relay = Child::start({QUARN_RELAY_BIN, "--listen", "127.0.0.1", "--port", "0", "--self-signed"});
  std::string url = relay.line();
  ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;

  auto allowed = SecretKey::generate();
  std::string allowed_hex;
  for (uint8_t b : allowed.seed) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", b);
    allowed_hex += h;
  }
  auto listener = Child::start({QUARN_P2P_PROBE_BIN, "listen", "--relay", url, "--insecure", "--echo", "--allow",
                                allowed.public_key().to_hex()});
  std::string online = listener.line();
  ASSERT_EQ(online.rfind("online ", 0), 0u) << online;
  std::string id = online.substr(7);

  auto ok = Child::start({QUARN_P2P_PROBE_BIN, "dial", "--relay", url, "--insecure", "--key", allowed_hex, "--peer", id,
                          "--send-text", "ping", "--finish", "--read-all", "--close", "0", "done"});
  EXPECT_EQ(ok.line().rfind("online ", 0), 0u);
  EXPECT_EQ(ok.line().rfind("connected " + id, 0), 0u);
  EXPECT_EQ(ok.line(), "recv 70696e67");
  EXPECT_EQ(ok.line(), "fin");
  EXPECT_EQ(ok.line(), "closed locally closed: done (code 0) kind=local code=0 reason=done");
  EXPECT_EQ(ok.wait(), 0);

  auto refused = Child::start({QUARN_P2P_PROBE_BIN, "dial", "--relay", url, "--insecure", "--peer", id});
  EXPECT_EQ(refused.line().rfind("online ", 0), 0u);
  EXPECT_EQ(refused.line(), "connect failed: closed by peer: not in allowlist (code 403) code=403 reason=not in allowlist");
  EXPECT_EQ(refused.wait(), 1);

  listener.stop();
  EXPECT_EQ(relay.stop(), 0);
}

}  // namespace
#endif
