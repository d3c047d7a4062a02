/*
 * Checks the file layer on real files in a scratch directory: where the root and socket lie,
 * replacing a file through a temporary and a rename, creating without replacing, locking, and
 * judging who may write to the root. Plain writes use a temporary named after the target, so two
 * targets can share one, and several tests race such writes between threads and processes. Unique
 * writes pick a fresh temporary each time, which a sweep removes once its writer is dead. The
 * trust tests start from a correct layout, spoil one entry at a time and put it back before the
 * next case.
 */
#include "core/store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/scratch.h"
#include "support/local_user.h"
#include "proto/io_error.h"

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  mode_t mode_of(const fs::path& p) {
    // Keeping 07777 rather than 0777 preserves the sticky bit, so a mode of 01777 can be restored
    // after a test changes it.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // A failed ASSERT ends only this helper, so the calling test carries on with its next line.
  void write_ok(const fs::path& p, std::string_view bytes, std::optional<mode_t> mode = std::nullopt) {
    auto r = store::atomic_write_bytes(p, bytes, mode);
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  scratch::Dir dir_;
  scratch::Env env_;
};

TEST_F(StoreTest, RootAndSocketFollowTheEnvironment) {
  // An absent optional unsets the variable, while an empty string sets it to nothing; the rows
  // tell the two apart.
  struct Row {
    std::optional<std::string> config_dir, home, socket;
    std::string root, sock;  // "" in root: fails with the text in sock
  };
  // An empty QUARN_CONFIG_DIR counts as unset and gives way to HOME, but an empty HOME is accepted
  // and yields the relative path .quarn. A non-empty QUARN_SOCKET needs no root, so it works with
  // HOME unset; an empty one falls back to the root and fails with it.
  const Row rows[] = {
      {"/r/node", "/h", std::nullopt, "/r/node", "/r/node/daemon.sock"},
      {"", "/h", std::nullopt, "/h/.quarn", "/h/.quarn/daemon.sock"},
      {std::nullopt, "", "", ".quarn", ".quarn/daemon.sock"},
      {std::nullopt, std::nullopt, "/run/s.sock", "", "/run/s.sock"},
      {std::nullopt, std::nullopt, std::nullopt, "", "HOME is not set"},
      {std::nullopt, std::nullopt, "", "", "HOME is not set"},
  };
  for (const Row& row : rows) {
    // A fresh Env for each row, so that one row's variables do not carry over into the next.
    scratch::Env env;
    auto put = [&](const char* name, const std::optional<std::string>& v) {
      if (v) env.set(name, *v);
      else env.unset(name);
    };
    put("QUARN_CONFIG_DIR", row.config_dir);
    put("HOME", row.home);
    put("QUARN_SOCKET", row.socket);
    auto root = store::quarn_root();
    auto sock = store::socket_path();
    if (row.root.empty()) {
      ASSERT_FALSE(root.has_value()) << row.sock;
      EXPECT_EQ(root.error(), "HOME is not set");
    } else {
      ASSERT_TRUE(root.has_value()) << row.root;
      EXPECT_EQ(root->string(), row.root);
    }
    if (row.sock == "HOME is not set") {
      ASSERT_FALSE(sock.has_value());
      EXPECT_EQ(sock.error(), row.sock);
    } else {
      ASSERT_TRUE(sock.has_value()) << row.sock;
      EXPECT_EQ(sock->string(), row.sock);
    }
  }
}

TEST_F(StoreTest, TempPathReplacesTheExtension) {
  // Only the last extension goes, so a.b.c becomes a.b.tmp, and the leading dot of .hidden starts
  // no extension. The first two rows share one temporary, which the tests of concurrent writes
  // rely on.
  const std::pair<const char*, const char*> rows[] = {
      {"/r/quarnd.key", "/r/quarnd.tmp"}, {"/r/quarnd.json", "/r/quarnd.tmp"}, {"peers.json", "peers.tmp"},
      {"/s/meta.json", "/s/meta.tmp"},    {"/r/a.b.c", "/r/a.b.tmp"},          {"/r/noext", "/r/noext.tmp"},
      {"/r/.hidden", "/r/.hidden.tmp"},
  };
  for (auto [target, tmp] : rows) EXPECT_EQ(store::temp_path(target).string(), tmp) << target;
}

TEST_F(StoreTest, CreatesMissingParentsAndLeavesNoTemporary) {
  const fs::path target = dir_.path() / "a" / "b" / "c" / "file.json";
  write_ok(target, "hello");
  EXPECT_EQ(scratch::slurp(target), "hello");
  EXPECT_FALSE(fs::exists(dir_.path() / "a" / "b" / "c" / "file.tmp"));
  EXPECT_EQ(fs::directory_iterator(target.parent_path()) == fs::directory_iterator(), false);
  // Exactly one entry: the target itself, with nothing else left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(StoreTest, ModeIsExactWhateverTheUmask) {
  // The umask belongs to the whole process, so it is saved here and put back before the checks. A
  // mode that is given must come out exact: 0640 stays 0640 even under 077. With no mode the umask
  // applies to 0666, which gives 0644 under 022 and 0600 under 077.
  const mode_t old = ::umask(022);
  write_ok(dir_.path() / "quarn.key", "k", 0600);
  write_ok(dir_.path() / "peers.json", "[]");
  ::umask(077);
  write_ok(dir_.path() / "other.key", "k", 0640);
  write_ok(dir_.path() / "meta.json", "{}");
  ::umask(old);
  EXPECT_EQ(mode_of(dir_.path() / "quarn.key"), 0600u);
  EXPECT_EQ(mode_of(dir_.path() / "peers.json"), 0644u);
  EXPECT_EQ(mode_of(dir_.path() / "other.key"), 0640u);
  EXPECT_EQ(mode_of(dir_.path() / "meta.json"), 0600u);
}

TEST_F(StoreTest, ReplacesTargetAndStaleTemporaryWhole) {
  const fs::path target = dir_.path() / "peers.json";
  write_ok(target, "a much longer old content");
  {
    // The leftover is longer than the next content, so a write that reused it without truncating
    // would leave a tail behind "new".
    FILE* f = std::fopen((dir_.path() / "peers.tmp").c_str(), "we");
    std::fputs("stale temporary content that is long", f);
    std::fclose(f);
  }
  write_ok(target, "new");
  EXPECT_EQ(scratch::slurp(target), "new");
  // Empty content is a valid write: the target stays and has length zero.
  write_ok(target, "");
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
}

// Something other than a file of ours at the temporary is replaced, never written through.
TEST_F(StoreTest, LinkOrFifoAtTheTemporaryIsReplacedNotWrittenThrough) {
  const fs::path target = dir_.path() / "meta.json";
  const fs::path tmp = dir_.path() / "meta.tmp";
  const fs::path outside = dir_.path() / "outside.txt";
  enum class Kind { Symlink, HardLink, Fifo };
  // Each round plants a different kind of entry at meta.tmp. The outside file is rewritten first
  // and the target removed last, so the rounds do not depend on each other.
  for (Kind kind : {Kind::Symlink, Kind::HardLink, Kind::Fifo}) {
    SCOPED_TRACE(static_cast<int>(kind));
    write_ok(outside, "untouched");
    int reader = -1;
    switch (kind) {
      case Kind::Symlink: fs::create_symlink(outside, tmp); break;
      case Kind::HardLink: fs::create_hard_link(outside, tmp); break;
      case Kind::Fifo:
        ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
        // A reader, so that a write-through would not wait for one.
        reader = ::open(tmp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        break;
    }
    auto r = store::atomic_write_bytes(target, std::string_view("{\"uuid\":\"u\"}"));
    if (reader >= 0) {
      char b;
      // With no writer the read gives 0, and an open but silent writer gives -1; only bytes in the
      // FIFO would give 1.
      EXPECT_LE(::read(reader, &b, 1), 0) << "bytes went into the FIFO";
      ::close(reader);
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(scratch::slurp(target), "{\"uuid\":\"u\"}");
    // symlink_status does not follow links, so a planted link that had been renamed onto the
    // target would show up here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(scratch::slurp(outside), "untouched");
    // Looks at the name itself, so even a dangling link would count as left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    fs::remove(target);
  }
}

TEST_F(StoreTest, FailedRenameNamesTargetAndKeepsTemporary) {
  const fs::path target = dir_.path() / "peers.json";
  // A file cannot be renamed over a directory, so the write gets as far as its last step and fails
  // there.
  fs::create_directories(target / "inside");
  auto r = store::atomic_write_bytes(target, std::string_view("[\"x\"]"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "rename to " + target.string() + ": " + io_error::os_text(EISDIR));
  // The temporary is already complete when the rename fails, and it is kept with the full new
  // content.
  EXPECT_EQ(scratch::slurp(dir_.path() / "peers.tmp"), "[\"x\"]");
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST_F(StoreTest, FailuresNameTheStep) {
  // A file in the way of the parent directory.
  write_ok(dir_.path() / "blocker", "x");
  // The parent "blocker/sub" cannot be made below a regular file, so the error names that
  // directory and not the target.
  auto r = store::atomic_write_bytes(dir_.path() / "blocker" / "sub" / "f.json", std::string_view("{}"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "create " + (dir_.path() / "blocker" / "sub").string() + ": " + io_error::os_text(ENOTDIR));

  // A directory where the temporary would go.
  const fs::path target = dir_.path() / "quarnd.json";
  write_ok(target, "old");
  fs::create_directory(dir_.path() / "quarnd.tmp");
  // The temporary cannot be opened, so the write stops before the rename and the old target
  // survives.
  r = store::atomic_write_bytes(target, std::string_view("new"), 0600);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "write " + (dir_.path() / "quarnd.tmp").string() + ": " + io_error::os_text(EISDIR));
  EXPECT_EQ(scratch::slurp(target), "old");

  // The NUL is appended by itself because a C string literal would end at it. The path keeps it,
  // and the write must report it instead of cutting the name short to "bad".
  std::string with_nul = (dir_.path() / "bad").string();
  with_nul += '\0';
  with_nul += "x.json";
  r = store::atomic_write_bytes(fs::path(with_nul), std::string_view("{}"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "write " + store::temp_path(fs::path(with_nul)).string() +
                           ": file name contained an unexpected NUL byte");
}

TEST_F(StoreTest, WritesSharingATemporaryNeverMix) {
  // Both targets map to quarnd.tmp. Their contents differ in letter and in length, 32 against 4096
  // bytes, so a mixture of the two would show in either file.
  const fs::path key = dir_.path() / "quarnd.key";
  const fs::path json = dir_.path() / "quarnd.json";
  const std::string key_bytes(32, 'k');
  const std::string json_bytes(4096, 'j');
  std::thread a([&] {
    // Thirty rounds on each side make it likely that the two writes overlap; each must succeed,
    // not only the last.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(store::atomic_write_bytes(key, key_bytes, 0600).has_value());
  });
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(store::atomic_write_bytes(json, json_bytes, 0600).has_value());
  a.join();
  EXPECT_EQ(scratch::slurp(key), key_bytes);
  EXPECT_EQ(scratch::slurp(json), json_bytes);
}

// A save that cannot finish (a slow disk's flush, or a command holding its directory) holds
// up no write of this process through another temporary.
TEST_F(StoreTest, AStalledWriteHoldsUpNoWriteThroughAnotherTemporary) {
  const fs::path slow_dir = dir_.path() / "slow";
  fs::create_directories(slow_dir);
  // flock belongs to the open file description, so this lock also blocks a write in the same
  // process that opens the directory anew.
  const int held = ::open(slow_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::atomic<bool> slow_done{false};
  std::thread slow([&] {
    EXPECT_TRUE(store::atomic_write_bytes(slow_dir / "mapping.json", std::string_view("[]"), 0600).has_value());
    slow_done = true;
  });
  // Stalled once it waits for the directory's lock.
  auto waits_on_flock = [] {
    // In /proc/locks a waiting request is marked with an arrow. The blanks around the process id
    // keep 12 from matching inside 3125.
    std::istringstream locks(scratch::slurp("/proc/locks"));
    const std::string me = " " + std::to_string(::getpid()) + " ";
    for (std::string line; std::getline(locks, line);) {
      if (line.find("-> FLOCK") != std::string::npos && line.find(me) != std::string::npos) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Going on before the first write is really waiting would prove nothing about the second, so the
  // state is polled with a limit of ten seconds.
  while (!waits_on_flock() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(waits_on_flock()) << "the first write never reached the directory's lock";

  std::atomic<bool> other_done{false};
  // This target differs from the stalled one in both directory and temporary, and its missing
  // parents are created on the way.
  std::thread other([&] {
    EXPECT_TRUE(store::atomic_write_bytes(dir_.path() / "sessions" / "s1" / "meta.json", std::string_view("{}"))
                    .has_value());
    other_done = true;
  });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits on the flag with a limit instead of joining, so a blocked write becomes a failed check
  // and not a hung test.
  while (!other_done && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(other_done) << "a write of another directory waited for the stalled one";
  // The first write must still be stalled here, otherwise the second was never tested against it.
  EXPECT_FALSE(slow_done);

  ::close(held);
  // The joins come after the lock's descriptor is closed; joining the slow thread first would wait
  // forever on a lock this thread holds.
  other.join();
  slow.join();
  EXPECT_EQ(scratch::slurp(slow_dir / "mapping.json"), "[]");
  EXPECT_EQ(scratch::slurp(dir_.path() / "sessions" / "s1" / "meta.json"), "{}");
}

// The daemon and a command (login saving quarnd.json while the daemon imports quarnd.key,
// or two daemons starting at once) are separate processes sharing quarnd.tmp.
TEST_F(StoreTest, WritesSharingATemporaryNeverMixAcrossProcesses) {
  const fs::path key = dir_.path() / "quarnd.key";
  const fs::path json = dir_.path() / "quarnd.json";
  const std::string key_bytes(32, 'k');
  const std::string json_bytes(4096, 'j');
  constexpr int kRounds = 400;
  // Each writer reads its target back after every write: nobody else writes it, so it
  // must hold exactly what was just written.
  auto hammer = [](const fs::path& target, const std::string& bytes) {
    // Reading back each round catches a loss that a later good write would cover up, which a check
    // after the loop alone would miss.
    for (int i = 0; i < kRounds; ++i) {
      if (!store::atomic_write_bytes(target, bytes, 0600)) return false;
      auto back = store::read_file(target);
      if (!back || *back != bytes) return false;
    }
    return true;
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child without running destructors or the test framework's own ending, so the
  // scratch directory stays in place for the parent.
  if (child == 0) _exit(hammer(key, key_bytes) ? 0 : 1);
  const bool parent_ok = hammer(json, json_bytes);
  int status = 0;
  // The child must be finished before the final reads, or they could fall between two of its
  // writes.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(parent_ok) << "quarnd.json was lost or mixed";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "quarnd.key was lost or mixed";
  // Compares inside EXPECT_TRUE and reports only the size, so a failure does not print the whole
  // content.
  EXPECT_TRUE(scratch::slurp(key) == key_bytes) << scratch::slurp(key).size() << " bytes";
  EXPECT_TRUE(scratch::slurp(json) == json_bytes) << scratch::slurp(json).size() << " bytes";
}

TEST_F(StoreTest, UniqueWriteOfPiecesHoldsThemInOrder) {
  const fs::path target = dir_.path() / "copy.bin";
  const std::string big(300 * 1024, 'x');
  auto span = [](const std::string& s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  // No pieces and one empty piece both give an empty file. The last case mixes empty, tiny and
  // large pieces: 2 + 0 + 2 + 307200 + 1 = 307205 bytes.
  struct Case {
    std::vector<std::string> pieces;
  } cases[] = {{{}}, {{""}}, {{"one"}}, {{"ab", "", "cd", big, "e"}}};
  // All cases write the same target, so each also replaces the content of the one before.
  for (const auto& c : cases) {
    std::vector<std::span<const std::uint8_t>> pieces;
    std::string whole;
    for (const auto& p : c.pieces) {
      pieces.push_back(span(p));
      whole += p;
    }
    ASSERT_TRUE(store::atomic_write_unique(target, pieces, 0600)) << c.pieces.size() << " pieces";
    EXPECT_TRUE(scratch::slurp(target) == whole) << c.pieces.size() << " pieces, " << whole.size() << " bytes";
    EXPECT_EQ(mode_of(target), 0600u);
  }
}

TEST_F(StoreTest, UniqueWriteLeavesNeighboursAndTmpNamesAlone) {
  const fs::path target = dir_.path() / "copy.txt";
  const fs::path tmp_name = dir_.path() / "copy.tmp";
  // copy.tmp is the name a plain write of copy.txt would use as its temporary, so it shows that a
  // unique write picks another.
  write_ok(tmp_name, "unrelated");
  const std::string a = "first version", b = "second";
  auto span = [](const std::string& s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  ASSERT_TRUE(store::atomic_write_unique(target, span(a), 0600));
  ASSERT_TRUE(store::atomic_write_unique(target, span(b), 0600));

  EXPECT_EQ(*store::read_file(target), b);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(*store::read_file(tmp_name), "unrelated");
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    (void)e;
    ++entries;
  }
  // The two entries are copy.txt and the unrelated copy.tmp.
  EXPECT_EQ(entries, 2u) << "no temporary is left behind";
}

TEST_F(StoreTest, UniqueWritesOfOneDirectoryDoNotMix) {
  // Two copies in one directory replaced at the same time each end whole.
  const std::string big_a(1 << 20, 'a'), big_b(1 << 20, 'b');
  auto span = [](const std::string& s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  // a.bin and a.txt would share a.tmp under the plain naming. Here each write has a temporary of
  // its own, so the two threads need not take turns on one.
  std::thread t1([&] {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(store::atomic_write_unique(dir_.path() / "a.bin", span(big_a), 0600));
  });
  std::thread t2([&] {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(store::atomic_write_unique(dir_.path() / "a.txt", span(big_b), 0600));
  });
  t1.join();
  t2.join();
  EXPECT_EQ(*store::read_file(dir_.path() / "a.bin"), big_a);
  EXPECT_EQ(*store::read_file(dir_.path() / "a.txt"), big_b);
}

TEST_F(StoreTest, UniqueWriteFailsWholeWhenTheTargetIsADirectory) {
  fs::create_directories(dir_.path() / "d" / "inner");
  const std::string a = "x";
  auto r = store::atomic_write_unique(dir_.path() / "d", std::span(reinterpret_cast<const std::uint8_t*>(a.data()), 1),
                                      0600);
  ASSERT_FALSE(r);
  // Only the start of the message is compared, leaving the system's wording open.
  EXPECT_TRUE(r.error().starts_with("rename to " + (dir_.path() / "d").string() + ": ")) << r.error();
  EXPECT_TRUE(fs::is_directory(dir_.path() / "d" / "inner"));
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    (void)e;
    ++entries;
  }
  // Only d remains. Unlike the plain write above, a failed unique write removes its temporary.
  EXPECT_EQ(entries, 1u);
}

// A writer killed in the middle leaves its temporary; a sweep removes that one alone, not
// one whose writer still holds it (another mapping, another daemon) nor another tool's.
TEST_F(StoreTest, ASweepRemovesOnlyTheTemporaryOfAWriterThatDied) {
  const fs::path target = dir_.path() / "copy.bin";
  // Lists what a unique write of copy.bin leaves under way: a dot, the target's name, then the
  // .quarnd- mark before the random part.
  auto temps = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().filename().native().starts_with(".copy.bin.quarnd-")) out.push_back(e.path());
    }
    return out;
  };
  std::optional<fs::path> left;
  // Tried again in the rare case the write ends before the kill lands.
  for (int attempt = 0; attempt < 20 && !left; ++attempt) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // 64 MiB keeps the write busy long enough for the parent to see the temporary and kill the
      // child.
      const std::vector<std::uint8_t> big(64u << 20, 'x');
      _exit(store::atomic_write_unique(target, big, 0600) ? 0 : 1);
    }
    // Spins without sleeping to catch the temporary early. waitpid returns 0 while the child runs,
    // so the loop also ends when the child finishes first.
    bool ended = false;
    while (!ended && temps().empty()) ended = ::waitpid(child, nullptr, WNOHANG) == child;
    // A child already reaped above must not be signalled, as its id may belong to another process
    // by now.
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    // Looks again after the kill, because the rename may have happened just before it; then
    // nothing is left and the next attempt starts.
    if (auto t = temps(); !t.empty()) left = t.front();
  }
  ASSERT_TRUE(left) << "no kill landed while the temporary existed";

  // The name lacks the .quarnd- mark, so the sweep must pass it over although it starts like the
  // target.
  const fs::path others = dir_.path() / ".copy.bin.AbCd01";
  write_ok(others, "another tool's");
  const fs::path live = dir_.path() / ".copy.bin.quarnd-LiVe01";
  write_ok(live, "being written");
  const int fd = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A writer's lock on its temporary marks it as alive. Holding that lock here stands for a writer
  // still at work.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // The name fits the pattern, yet a directory is no temporary file and must stay.
  fs::create_directory(dir_.path() / ".copy.bin.quarnd-Dir001");

  auto sweep = [&] {
    std::vector<std::string> removed;
    for (const auto& p : store::sweep_unique_temps(target)) removed.push_back(p.string());
    return removed;
  };
  // Only the killed writer's file goes: its lock ended with the process.
  EXPECT_EQ(sweep(), std::vector<std::string>{left->string()});
  EXPECT_FALSE(fs::exists(*left));
  EXPECT_EQ(*store::read_file(live), "being written");
  EXPECT_EQ(*store::read_file(others), "another tool's");
  EXPECT_TRUE(fs::is_directory(dir_.path() / ".copy.bin.quarnd-Dir001"));
  ::close(fd);
  // With the descriptor closed the lock is gone, so the file spared by the first sweep is now
  // taken as abandoned.
  EXPECT_EQ(sweep(), std::vector<std::string>{live.string()}) << "its writer is gone";
  const std::string a = "whole";
  ASSERT_TRUE(store::atomic_write_unique(target, std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()), 0600));
  EXPECT_EQ(*store::read_file(target), a);
}

TEST_F(StoreTest, ExclusiveCreateNeverReplaces) {
  const fs::path target = dir_.path() / "sub" / "k.key";
  auto span = [](std::string_view s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  // The result has two layers: an error when the call fails, otherwise true for a file created and
  // false for one that was already there.
  auto first = store::create_exclusive(target, span("first"), 0600);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  auto second = store::create_exclusive(target, span("second"), 0600);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second) << "the target existed";
  EXPECT_EQ(*store::read_file(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);
  // The missing parent is made with 0700, closed to group and others.
  EXPECT_EQ(mode_of(target.parent_path()), 0700u);
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(target.parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "no temporary is left behind";
}

TEST_F(StoreTest, FileLockExcludesOtherHoldersUntilReleased) {
  const fs::path lock_path = dir_.path() / "x.lock";
  auto held = store::FileLock::acquire(lock_path);
  ASSERT_TRUE(held) << held.error();
  // Another process: a child that takes the lock and exits at once. It first closes what
  // it inherited, the held lock's descriptor among them, as an exec would.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close_range(3, ~0U, 0);
    // Blocks until the parent lets go, then reports by exit status whether the lock was obtained.
    _exit(store::FileLock::acquire(lock_path) ? 0 : 1);
  }
  std::atomic<bool> taken{false};
  // A second acquire opens the file on its own, so it has to wait even though the holder is in the
  // same process.
  std::thread thread_side([&] {
    auto again = store::FileLock::acquire(lock_path);
    EXPECT_TRUE(again);
    taken = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int status = 0;
  // With WNOHANG, 0 means that the child has not exited, so it has not got past the lock.
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the other process waits";
  EXPECT_FALSE(taken.load()) << "another holder in this process waits";
  // Assigning an error destroys the FileLock held inside, which releases it and lets the two
  // waiters in one after the other.
  held = std::unexpected(std::string("released"));
  thread_side.join();
  EXPECT_TRUE(taken.load());
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(mode_of(lock_path), 0600u);
}

// A root laid out as the daemon makes it: directories 0700, every file 0600.
class RootTrustTest : public StoreTest {
 protected:
  // The scratch directory already exists because the base class is built first. The modes are set
  // by chmod, since the umask would otherwise have a say in them.
  RootTrustTest() {
    fs::create_directory(node_dir());
    ::chmod(root().c_str(), 0700);
    ::chmod(node_dir().c_str(), 0700);
    for (const char* name : kFiles) write_ok(node_dir() / name, "x", 0600);
  }
  fs::path root() const { return dir_.path(); }
  fs::path node_dir() const { return dir_.path() / "node"; }
  // These files are the ones the tests spoil one by one; each is expected to be judged by
  // check_root_trust.
  static constexpr const char* kFiles[] = {"quarnd.key", "quarn.key", "device.key",
                                           "quarnd.json", "peers.json", "mapping.json"};
};

TEST_F(RootTrustTest, ModesWritableByOthersAreRefusedWithThePathAndTheMode) {
  struct Case {
    std::string rel;  // "" is the root itself
    mode_t mode;
    std::string fault;  // "" passes
  };
  // Write access for others is reported ahead of the group's, so 0777 names others and 0770 the
  // group. The sticky bit is no excuse, and read access alone passes, as 0755 and 0750 show.
  std::vector<Case> cases = {
      {"", 0777, "writable by others (mode 0777)"},
      {"", 0770, "writable by group (mode 0770)"},
      {"", 01777, "writable by others (mode 1777)"},
      {"", 0755, ""},
      {"node", 0702, "writable by others (mode 0702)"},
      {"node", 0750, ""},
  };
  for (const char* name : kFiles) {
    cases.push_back({std::string("node/") + name, 0666, "writable by others (mode 0666)"});
    cases.push_back({std::string("node/") + name, 0620, "writable by group (mode 0620)"});
    cases.push_back({std::string("node/") + name, 0644, ""});
  }
  for (const auto& c : cases) {
    const fs::path p = c.rel.empty() ? root() : root() / c.rel;
    // The old mode is put back after each case, so a refusal can only come from the entry under
    // test.
    const mode_t before = mode_of(p);
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    auto r = store::check_root_trust(root(), node_dir());
    if (c.fault.empty()) {
      EXPECT_TRUE(r) << c.rel << " " << r.error();
    } else {
      ASSERT_FALSE(r) << c.rel;
      EXPECT_EQ(r.error(), "refusing " + p.string() + ": " + c.fault);
    }
    ::chmod(p.c_str(), before);
  }
  // Passes again once each mode is restored, which shows that the refusals came from the modes
  // alone.
  EXPECT_TRUE(store::check_root_trust(root(), node_dir()));
}

TEST_F(RootTrustTest, AnotherUsersRootNodeOrFileIsRefused) {
  // Giving files to another user takes privileges, so the test is skipped where no such user can
  // be set up.
  auto other = support::LocalUser::create();
  if (!other) GTEST_SKIP() << support::LocalUser::kSkip;
  std::vector<std::string> rels = {"", "node"};
  for (const char* name : kFiles) rels.push_back(std::string("node/") + name);
  for (const auto& rel : rels) {
    const fs::path p = rel.empty() ? root() : root() / rel;
    ASSERT_EQ(::chown(p.c_str(), other->uid(), other->gid()), 0);
    auto r = store::check_root_trust(root(), node_dir());
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error(), fmt::format("refusing {}: owned by uid {}, not {}", p.string(), other->uid(), ::geteuid()));
    // Ownership returns to the current user before the next entry, since an earlier fault could
    // otherwise be the one reported.
    ASSERT_EQ(::chown(p.c_str(), ::geteuid(), ::getegid()), 0);
  }
  // A link to another user's file is judged by the file it reaches.
  write_ok(dir_.path() / "theirs.json", "[]", 0600);
  ASSERT_EQ(::chown((dir_.path() / "theirs.json").c_str(), other->uid(), other->gid()), 0);
  fs::remove(node_dir() / "peers.json");
  fs::create_symlink(dir_.path() / "theirs.json", node_dir() / "peers.json");
  auto r = store::check_root_trust(root(), node_dir());
  ASSERT_FALSE(r);
  // The message names the link inside the node directory, not the file it leads to, though the
  // owner shown is that file's.
  EXPECT_EQ(r.error(), fmt::format("refusing {}: owned by uid {}, not {}", (node_dir() / "peers.json").string(),
                                   other->uid(), ::geteuid()));
}

TEST_F(RootTrustTest, MissingPiecesPassAndANodeRootNamedDirectlyIsCheckedOnce) {
  scratch::Dir fresh;
  // Neither directory exists yet, as on a first start, and that is no fault.
  EXPECT_TRUE(store::check_root_trust(fresh.path() / "root", fresh.path() / "root" / "node"));
  for (const char* name : kFiles) fs::remove(node_dir() / name);
  EXPECT_TRUE(store::check_root_trust(root(), node_dir()));
  // Named as ".../node" itself, its parent is none of the user's choosing and is not judged.
  ASSERT_EQ(::chmod(root().c_str(), 0777), 0);
  // Root and node directory are the same path here. The parent's 0777 would be refused if the
  // parent were passed as the root.
  EXPECT_TRUE(store::check_root_trust(node_dir(), node_dir()));
  ::chmod(root().c_str(), 0700);
}
