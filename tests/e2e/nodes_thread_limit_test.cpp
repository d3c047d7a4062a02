// A node at its process limit as it links to another: A runs as a second local user whose
// limit stands at A's own thread count (plus a few) when a request makes it dial B. A link
// whose writer or reader cannot start ends at once and the request is answered with why;
// once threads can start again, the next request dials again and B answers it. Real relay,
// real daemons.

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/nodes_support.h"
#include "proto/io_error.h"
#include "proto/uuid.h"
#include "support/local_user.h"
#include "support/proc_counts.h"
#include "support/relay_process.h"

namespace {

using namespace nodes;
using namespace std::chrono_literals;

constexpr std::string_view kThrottled = "redial throttled (MIN_REDIAL_INTERVAL)";

// Threads of the link to a node ("quarn-remote-…", "quarn-hs-watchdog-…", cut to 15 bytes).
bool has_link_thread(pid_t pid) {
  const std::string names = " " + support::thread_names(pid);
  return names.find(" quarn-remote-") != std::string::npos || names.find(" quarn-hs-watchd") != std::string::npos;
}

// A daemon's soft limit of processes (threads included), lowered for a while. Set from a
// child run as the daemon's own user: the test's root may lack the capability to set the
// limits of another user's process.
class ProcessLimit {
 public:
  ProcessLimit(const support::LocalUser& user, pid_t pid, rlim_t value) : user_(user), pid_(pid), old_(soft(pid)) {
    ok_ = old_ && set(value);
    EXPECT_TRUE(ok_) << "cannot set the process limit of " << pid;
  }
  ~ProcessLimit() {
    if (ok_) set(*old_);
  }
  ProcessLimit(const ProcessLimit&) = delete;
  ProcessLimit& operator=(const ProcessLimit&) = delete;

 private:
  // The soft limit as /proc shows it (RLIM_INFINITY for "unlimited").
  static std::optional<rlim_t> soft(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/limits", pid));
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("Max processes")) continue;
      std::istringstream fields(line.substr(std::string_view("Max processes").size()));
      std::string value;
      fields >> value;
      if (value == "unlimited") return RLIM_INFINITY;
      return static_cast<rlim_t>(std::stoull(value));
    }
    return std::nullopt;
  }
  bool set(rlim_t value) const {
    return user_.run_as([&] {
      rlimit r{};
      if (::prlimit(pid_, RLIMIT_NPROC, nullptr, &r) != 0) return false;
      r.rlim_cur = value;
      return ::prlimit(pid_, RLIMIT_NPROC, &r, nullptr) == 0;
    });
  }

  const support::LocalUser& user_;
  const pid_t pid_;
  const std::optional<rlim_t> old_;
  bool ok_ = false;
};

class NodesThreadLimitTest : public ::testing::Test {
 protected:
  void SetUp() override { relay_ = std::make_unique<support::RelayProcess>(QUARN_RELAY_BIN); }
  const std::string& relay() const { return relay_->url(); }

  // Attaches to a session B does not have, dialing B from the frame's relay facts; the
  // answer's {code, msg}. A dial within the redial interval of the last one is asked again.
  std::pair<std::string, std::string> attach(FrameClient& c, const Node& b) {
    for (int i = 0; i < 100; ++i) {
      const std::uint32_t id = next_id_++;
      c.send_json(tags::Attach, Json{{"id", id}, {"op", "attach"}, {"uuid", session_}, {"sinceOffset", 0}, {"cols", 80},
                                     {"rows", 24}, {"nodeId", b.id()}, {"relayUrl", relay()}, {"insecureRelay", true}});
      auto f = c.wait_tag(tags::Error, id, 30s);
      if (!f) return {"", "no answer"};
      auto d = f->doc();
      const std::string code = d.value("code", ""), msg = d.value("msg", "");
      if (msg != kThrottled) return {code, msg};
      std::this_thread::sleep_for(100ms);
    }
    return {"", "always throttled"};
  }

  std::unique_ptr<support::RelayProcess> relay_;
  const std::string session_ = uuid::to_string(uuid::new_v4());
  std::uint32_t next_id_ = 10;
};

TEST_F(NodesThreadLimitTest, ALinkWhoseWriterOrReaderCannotStartEndsAndTheNextRequestLinksAgain) {
  auto other = support::LocalUser::create();
  if (!other) GTEST_SKIP() << support::LocalUser::kSkip;
  Node a("A"), b("B");
  a.daemon().run_as(other->uid(), other->gid());
  a.start(relay(), {});
  b.start(relay(), {a.dial_key()});
  FrameClient c(a.socket());
  c.hello();
  const std::pair<std::string, std::string> from_b{"nosession", "unknown uuid"};
  ASSERT_EQ(attach(c, b), from_b) << a.log();

  const std::string short_id = b.id().substr(0, 8);
  const auto not_started = [&](std::string_view thread) {
    return fmt::format("spawn {}-{}: {}", thread, short_id, io_error::os_text(EAGAIN));
  };
  const struct Row {
    rlim_t spare;  // threads A may start beyond those it has
    std::vector<std::string> errors;
  } rows[] = {
      // No thread at all: the watchdogs go without (as they may), the writer cannot.
      {0, {not_started("quarn-remote-write")}},
      // The watchdogs start, and then the writer or the reader does not, depending on
      // whether the handshake's watchdog, joined just before, has left the count yet.
      {2, {not_started("quarn-remote-write"), not_started("quarn-remote-relay")}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.spare);
    c.send_json(tags::DisconnectNode, Json{{"id", 3}, {"nodeId", b.id()}});
    ASSERT_TRUE(c.wait_tag(tags::Ack, 3));
    ASSERT_TRUE(eventually([&] { return !has_link_thread(a.pid()); }, 15s)) << support::thread_names(a.pid());
    // A's threads are the user's only tasks. Counted once the count holds still: a thread
    // on its way out would leave room for one more.
    long threads = support::status_field(a.pid(), "Threads");
    for (auto still = std::chrono::steady_clock::now(), end = still + 15s;
         std::chrono::steady_clock::now() - still < 1s && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(50ms);
      if (const long now = support::status_field(a.pid(), "Threads"); now != threads) {
        threads = now;
        still = std::chrono::steady_clock::now();
      }
    }
    const std::string names = support::thread_names(a.pid());
    {
      ProcessLimit limit(*other, a.pid(), static_cast<rlim_t>(threads) + r.spare);
      const auto [code, msg] = attach(c, b);
      EXPECT_EQ(code, "remote_dispatch");
      EXPECT_TRUE(std::find(r.errors.begin(), r.errors.end(), msg) != r.errors.end()) << msg;
      // What of the link did start is gone with it.
      EXPECT_TRUE(eventually([&] { return support::status_field(a.pid(), "Threads") <= threads; }, 15s))
          << "threads before: " << names << "\nthreads now:    " << support::thread_names(a.pid());
    }
    EXPECT_EQ(attach(c, b), from_b) << "the link never came back";
  }
}

}  // namespace
