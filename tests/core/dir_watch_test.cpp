/*
 * Tests the directory watcher on real directories under /tmp. Callbacks record what they get under
 * a mutex and signal a condition variable, while the test thread changes files and waits with a
 * time limit. Some tests also read /proc/self to check descriptor flags and count inotify watches,
 * which ties them to Linux.
 */
#include "core/dir_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Gives each test a fresh directory with a running watcher. Tests that read seen_ or errors_ must
// hold mu_, since the callback fills them while the test runs.
class DirWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the XXXXXX in place.
    char tmpl[] = "/tmp/quarn-dirwatch-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
    auto w = dir_watch::Watcher::start(dir_.string(), [this](const std::expected<dir_watch::Event, std::string>& ev) {
      std::lock_guard lock(mu_);
      if (ev) {
        for (const auto& p : ev->paths) seen_.push_back(p);
      } else {
        errors_.push_back(ev.error());
      }
      cv_.notify_all();
    });
    ASSERT_TRUE(w) << w.error();
    watcher_ = std::move(*w);
  }
  void TearDown() override {
    // The watcher goes first because its callback uses this fixture. Left to the destructor, mu_
    // and cv_ would be destroyed before it, as they are declared later.
    watcher_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Waits until a change of `name` was reported, and forgets what was seen.
  bool saw(const std::string& name) {
    std::unique_lock lock(mu_);
    const std::string want = (dir_ / name).string();
    // Full paths are compared, so a report for a.tmp does not count as one for a.log.
    bool ok = cv_.wait_for(lock, 3s, [&] { return std::find(seen_.begin(), seen_.end(), want) != seen_.end(); });
    // Without this, the report of one step would also satisfy the wait of the next.
    seen_.clear();
    return ok;
  }

  std::filesystem::path dir_;
  std::unique_ptr<dir_watch::Watcher> watcher_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;    // guarded by mu_
  std::vector<std::string> errors_;  // guarded by mu_
};

TEST_F(DirWatchTest, ReportsEveryKindOfChangeWithThePath) {
  std::ofstream(dir_ / "a.log") << "one";
  EXPECT_TRUE(saw("a.log")) << "creation";
  std::ofstream(dir_ / "a.log", std::ios::app) << "two";
  EXPECT_TRUE(saw("a.log")) << "append";
  std::ofstream(dir_ / "a.tmp") << "three";
  // Writing a.tmp is reported under its own name; it is the rename that brings up the path of
  // a.log.
  std::filesystem::rename(dir_ / "a.tmp", dir_ / "a.log");
  EXPECT_TRUE(saw("a.log")) << "rename over";
  std::filesystem::remove(dir_ / "a.log");
  EXPECT_TRUE(saw("a.log")) << "removal";
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  std::ofstream(dir_ / "b.log") << "x";
  std::filesystem::permissions(dir_ / "b.log", std::filesystem::perms::owner_read);
  EXPECT_TRUE(saw("b.log")) << "attributes";
}

TEST_F(DirWatchTest, TheWatchEndsWithItsDirectoryAndItsDescriptorsAreCloseOnExec) {
  // Every descriptor of this process past the standard three is close-on-exec.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    if (fd <= 2) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the iterator's own descriptor, already closed
    auto target = std::filesystem::read_symlink(e.path()).string();
    // The link of such a descriptor names its kind, as in "anon_inode:inotify". Descriptors of
    // other kinds are passed over, since the watcher may not be what opened them.
    if (target.find("inotify") != std::string::npos || target.find("eventfd") != std::string::npos) {
      EXPECT_NE(flags & FD_CLOEXEC, 0) << target;
    }
  }
  // Losing the watched directory reaches the callback as an error, not as an event with paths.
  std::filesystem::remove_all(dir_);
  std::unique_lock lock(mu_);
  EXPECT_TRUE(cv_.wait_for(lock, 3s, [&] { return !errors_.empty(); }));
}

// The process's inotify instances, and the directories each watches (fdinfo lines).
std::vector<int> inotify_watch_counts() {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // With an error code, a descriptor closed in the meantime yields an empty path and is skipped;
    // the other form would throw.
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.find("inotify") == std::string::npos) continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    int watches = 0;
    // The kernel writes one such line per watch, and each match adds 1.
    for (std::string line; std::getline(info, line);) watches += line.starts_with("inotify wd:");
    out.push_back(watches);
  }
  return out;
}

TEST(DirWatch, TwoHundredWatchersShareOneInstanceAndEachGetsItsEvents) {
  char tmpl[] = "/tmp/quarn-dirwatch-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const std::filesystem::path root = tmpl;
  constexpr int kDirs = 20, kWatchers = 200;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> hits(kWatchers);  // guarded by mu
  // Declared after mu, cv and hits, which the callbacks hold by reference. If an assertion returns
  // early, the watchers are therefore destroyed before what they use.
  std::vector<std::unique_ptr<dir_watch::Watcher>> watchers;
  // Spreads the files over the directories by remainder: watcher 45 has d5/f45.log, and each
  // directory serves ten watchers.
  auto file_of = [&](int i) { return root / ("d" + std::to_string(i % kDirs)) / ("f" + std::to_string(i) + ".log"); };
  for (int d = 0; d < kDirs; ++d) std::filesystem::create_directory(root / ("d" + std::to_string(d)));
  for (int i = 0; i < kWatchers; ++i) {
    const std::string dir = file_of(i).parent_path().string() + (i % 2 ? "/" : "");  // two spellings, one directory
    const std::string want = file_of(i).filename().string();
    // A watcher hears of all ten files in its directory and counts only its own. The index and
    // name are captured by value, because they change or end with each turn of the loop while the
    // callback lives on.
    auto w = dir_watch::Watcher::start(dir, [&, i, want](const auto& ev) {
      if (!ev || std::filesystem::path(ev->paths.at(0)).filename() != want) return;
      std::lock_guard lock(mu);
      ++hits[i];
      cv.notify_all();
    });
    ASSERT_TRUE(w) << w.error();
    watchers.push_back(std::move(*w));
  }
  // The braces make a list of one element: a single instance holding 20 watches.
  EXPECT_EQ(inotify_watch_counts(), std::vector<int>{kDirs}) << "one instance, each directory watched once";

  for (int i = 0; i < kWatchers; ++i) std::ofstream(file_of(i)) << i;
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return std::ranges::all_of(hits, [](int h) { return h > 0; }); }));
  }
  // Dropping the watchers of a directory removes its watch; the rest go on.
  for (int i = 0; i < kWatchers; i += kDirs) watchers[static_cast<std::size_t>(i)].reset();
  // The indices 0, 20 and so on to 180 are the ten watchers of d0. With all of them gone one watch
  // is removed, and 19 remain.
  EXPECT_EQ(inotify_watch_counts(), std::vector<int>{kDirs - 1});
  {
    std::lock_guard lock(mu);
    // Starts the count afresh, so hits from the first round cannot satisfy the second wait.
    std::ranges::fill(hits, 0);
  }
  for (int i = 0; i < kWatchers; ++i) std::ofstream(file_of(i), std::ios::app) << i;
  {
    std::unique_lock lock(mu);
    // Both halves must hold at once: watcher 41 has to be hit again, while watcher 40, dropped
    // with d0, has to stay at 0.
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] {
      for (int i = 0; i < kWatchers; ++i) {
        if ((hits[static_cast<std::size_t>(i)] > 0) != (i % kDirs != 0)) return false;
      }
      return true;
    }));
  }
  watchers.clear();
  // The shared instance stays open without watches, so the list holds one 0 and is not empty.
  EXPECT_EQ(inotify_watch_counts(), std::vector<int>{0});
  std::filesystem::remove_all(root);
}

TEST(DirWatch, AMissingDirectoryCannotBeWatched) {
  // The failure comes from start itself, not through the callback, and its text joins the path
  // with the system's error.
  auto w = dir_watch::Watcher::start("/nonexistent-quarn-dir", [](const auto&) {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "/nonexistent-quarn-dir: No such file or directory (os error 2)");
}

}  // namespace
