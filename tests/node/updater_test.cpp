#include "node/updater.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "hub/harness.h"
#include "hub/server/lifecycle.h"
#include "hub/server/pty.h"
#include "update/release_fixture.h"

namespace {

using namespace std::chrono_literals;

// The processes whose session is `sid`.
std::vector<pid_t> updater_session_members(pid_t sid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    char state = 0;
    long ppid = 0, pgid = 0, session = 0;
    if (close == std::string::npos ||
        std::sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld", &state, &ppid, &pgid, &session) != 4) {
      continue;
    }
    if (session == sid && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

// The daemon's own updater hooks on a registry of real sessions, with the release server,
// clock and exec of the test: the exec hangs every terminal up, as closing the image's
// descriptors would.
class UpdaterTest : public ReleaseFixture {
 protected:
  UpdaterTest() {
    env_.set("HOME", dir_.path().string());
    env_.set("QUARN_CONFIG_DIR", dir_.path().string());
    lifecycle::publish_registry(registry_);
    hooks_.live_sessions = [this]() -> std::expected<std::uint32_t, std::string> {
      return registry_->live_counts().first;
    };
    hooks_.resolve_exe = [this] { return std::expected<std::filesystem::path, std::string>(exe_); };
    hooks_.now = [this] { return now_; };
    hooks_.reexec = [this]() -> std::expected<void, std::string> {
      for (const auto& [id, s] : reaper::snapshot(*registry_)) s->hang_up();
      return {};
    };
  }
  ~UpdaterTest() override {
    for (const pid_t sid : sids_) pty::signal_session(sid, {SIGKILL});
  }

  std::shared_ptr<Session> start(const Spawn& req, harness::Client& client) {
    auto s = spawn::spawn_pty_child(req);
    EXPECT_TRUE(s.has_value()) << s.error();
    if (!s) return nullptr;
    {
      std::lock_guard lock(registry_->sessions().mu);
      registry_->sessions().map[harness::id_of(1)] = *s;
    }
    EXPECT_TRUE((*s)->attach_sink(client.sender(), client.sink()));
    reaper::spawn_reader(harness::id_of(1), registry_, *s);
    sids_.push_back(static_cast<pid_t>(*(*s)->shell_pid));
    return *s;
  }
  auto_update::Outcome check(auto_update::Updater& u, std::string& err) {
    testing::internal::CaptureStderr();
    auto outcome = u.check();
    err = testing::internal::GetCapturedStderr();
    return outcome;
  }

  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
  auto_update::Hooks hooks_ = updater::daemon_hooks();
  auto_update::Clock::time_point now_{1000h};
  std::vector<pid_t> sids_;
};

// The re-exec after a day's deferral hangs the terminals up, which a program that ignores
// SIGHUP outlives; it is ended first, as Kill ends it.
TEST_F(UpdaterTest, OverdueReexecEndsASessionThatIgnoresTheHangUp) {
  harness::Client c(1);
  auto s = start(harness::sh_spawn("trap '' HUP; echo ready; sleep 1000"), c);
  ASSERT_TRUE(s);
  ASSERT_TRUE(harness::eventually([&] { return c.output().find("ready") != std::string::npos; }));
  const auto sid = static_cast<pid_t>(*s->shell_pid);
  // The shell, and the sleep in a process group of its own that the terminal runs.
  ASSERT_TRUE(harness::eventually([&] { return updater_session_members(sid).size() == 2; }));

  publish("0.9.0", release("new build"));
  auto_update::Updater u(hooks_);
  std::string err;
  ASSERT_EQ(check(u, err), auto_update::Outcome::Staged) << err;
  now_ += 86'400s;
  EXPECT_EQ(check(u, err), auto_update::Outcome::Reexeced);
  EXPECT_EQ(err,
            "quarnd: auto-update: release 0.9.0 deferred 86400s (>= 86400s max) with 1 live session(s) - re-exec'ing "
            "anyway\n");
  EXPECT_TRUE(harness::eventually([&] { return updater_session_members(sid).empty(); }))
      << updater_session_members(sid).size() << " process(es) left";
  EXPECT_TRUE(c.exit_code().has_value());
}

// The idle re-exec holds new sessions back until the exec; one that fails lets them start.
TEST_F(UpdaterTest, FailedReexecLetsSessionsStartAgain) {
  bool held = false;
  hooks_.reexec = [&]() -> std::expected<void, std::string> {
    std::lock_guard lock(registry_->sessions().mu);
    held = registry_->sessions().held;
    return std::unexpected(std::string("re-exec failed: Exec format error (os error 8)"));
  };
  publish("0.9.0", release("new build"));
  auto_update::Updater u(hooks_);
  std::string err;
  EXPECT_EQ(check(u, err), auto_update::Outcome::Failed);
  EXPECT_EQ(err,
            "quarnd: auto-update: idle - re-exec into release 0.9.0 (was 0.8.5)\n"
            "quarnd: auto-update: re-exec failed: Exec format error (os error 8) (next check in 1h)\n");
  EXPECT_TRUE(held);

  harness::Client c(1);
  auto [jobs, unused] = channel::bounded<Job>(1);
  const ConnContext ctx{c.sender(), jobs, std::make_shared<const std::string>("ep"), c.sink(), std::nullopt};
  const std::string body = fmt::format(
      R"({{"id":5,"op":"s","uuid":"{}","kind":"term","cols":80,"rows":24,"shell":"/bin/sh","execCmd":"exec sleep 100"}})",
      uuid::to_string(harness::id_of(1)));
  std::thread spawn([&] { spawn::handle_spawn(Frame{Tag::Spawn, {body.begin(), body.end()}}, ctx, registry_); });
  EXPECT_TRUE(harness::eventually([&] { return !c.of(Tag::Spawned).empty(); }));
  registry_->release_sessions();  // lets a Spawn still held end, so the join returns
  spawn.join();
  if (auto s = registry_->find_session(harness::id_of(1))) sids_.push_back(static_cast<pid_t>(*s->shell_pid));
}

}  // namespace
