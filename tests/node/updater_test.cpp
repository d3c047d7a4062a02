#include "node/updater.h"

#include <signal.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "hub/harness.h"
#include "hub/server/lifecycle.h"
#include "hub/server/pty.h"
#include "update/release_fixture.h"

namespace {

using namespace std::chrono_literals;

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
  const ConnContext ctx = c.context();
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
