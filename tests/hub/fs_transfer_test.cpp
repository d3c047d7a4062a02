/*
 * Runs chunked file pulls, offset pushes and base64 paste files against a real temporary
 * directory, checking both the bytes on disk and the exact failure text. The first fixture turns a
 * relative name and an offset into one pull or push request, and the tests compare the reply with
 * the file that results. The second fixture builds on it by pointing TMPDIR at the test's own
 * root, so paste files land where they can be listed and pruning sees only what the test put
 * there. Paste names carry a counter that runs on across calls in the process, so tests compare
 * counter values relative to an earlier paste and never to a fixed number.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hub/server/fs.h"
#include "hub/temp_root.h"
#include "proto/io_error.h"
#include "proto/wire.h"
#include "support/local_user.h"

namespace {

namespace sfs = std::filesystem;

class FsTransferTest : public harness::TempRootTest {
 protected:
  FsTransferTest() : TempRootTest("quarn-xfer-") {}

  // (eof, data) of a pull, or the failure's message.
  std::pair<bool, std::string> pull(std::string_view rel, std::uint64_t offset, std::uint32_t len) const {
    auto body = fs::pull_file(PullFile{9, at(rel), offset, len, {}});
    EXPECT_TRUE(body) << body.error().msg;
    // EXPECT_TRUE does not stop the test, so a failed pull returns (false, "") here rather than
    // dereferencing an error result.
    if (!body) return {};
    auto r = fsops::decode_pull_reply(*body);
    EXPECT_EQ(r->id, 9u);
    return {r->eof, std::string(r->data.begin(), r->data.end())};
  }

  fs::Result<IdReply> push(std::string_view rel, std::uint64_t offset, std::string_view data) const {
    // The chunk holds a span over the caller's bytes, not a copy, so `data` has to stay alive
    // until push_file returns. Id 5 is what a successful reply must echo.
    fsops::PushChunk c{5, offset, at(rel), std::nullopt,
                       std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())};
    return fs::push_file(c);
  }
};

TEST_F(FsTransferTest, PullChunksAndTheirEofFlag) {
  write("ten", "0123456789");
  struct Case {
    std::uint64_t offset;
    std::uint32_t len;
    bool eof;
    std::string_view data;
  };
  // The flag says whether the reply reaches the end of the ten bytes: 8+4 yields just "89" with
  // eof, while 0+0 yields nothing and no eof because bytes remain. Offsets at or past the end are
  // not errors. The 1<<40 offset would become 0 if cut to 32 bits, and would then return "0123".
  const Case cases[] = {
      {0, 10, true, "0123456789"}, {0, 4, false, "0123"}, {8, 4, true, "89"}, {0, 0, false, ""},
      {10, 0, true, ""},           {50, 0, true, ""},     {50, 4, true, ""},
      {std::uint64_t{1} << 40, 4, true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pull("ten", c.offset, c.len), std::pair(c.eof, std::string(c.data))) << c.offset << "+" << c.len;
  }  write("empty", "");
  EXPECT_EQ(pull("empty", 0, 10), std::pair(true, std::string()));
  // Unlike the zero-length pull of "ten", this one reports eof, since offset 0 is already the end.
  EXPECT_EQ(pull("empty", 0, 0), std::pair(true, std::string()));
}

TEST_F(FsTransferTest, PullCarriesAtMostMaxChunk) {
  write("chunk", std::string(wire::MAX_CHUNK, 'a'));
  write("more", std::string(wire::MAX_CHUNK + 10, 'b'));
  auto [eof, data] = pull("chunk", 0, wire::MAX_CHUNK);
  // A file of exactly one full chunk reports eof together with its data, so the reader needs no
  // extra empty pull to learn that it is done.
  EXPECT_TRUE(eof);
  EXPECT_EQ(data.size(), wire::MAX_CHUNK);
  // The request asks for more than a reply may carry, so the length is capped and eof stays false
  // for the ten bytes left. The next pull starts at MAX_CHUNK and collects them.
  std::tie(eof, data) = pull("more", 0, 1'000'000);
  EXPECT_FALSE(eof);
  EXPECT_EQ(data.size(), wire::MAX_CHUNK);
  std::tie(eof, data) = pull("more", wire::MAX_CHUNK, 1'000'000);
  EXPECT_TRUE(eof);
  EXPECT_EQ(data.size(), 10u);
}

TEST_F(FsTransferTest, PullFailures) {
  auto missing = fs::pull_file(PullFile{1, at("missing"), 0, 4, {}});
  EXPECT_EQ(missing.error(), (fs::Failure{"fs", "cannot open file: " + io_error::os_text(ENOENT)}));
  write("f", "x");
  // 1<<63 does not fit a signed file offset, so the open succeeds and the seek is what fails.
  auto seek = fs::pull_file(PullFile{1, at("f"), std::uint64_t{1} << 63, 4, {}});
  EXPECT_EQ(seek.error(), (fs::Failure{"fs", "cannot seek file: " + io_error::os_text(EINVAL)}));
  // A directory can be opened read-only and only refuses the read, which reaches the third failure
  // message.
  auto dir = fs::pull_file(PullFile{1, root_.native(), 0, 4, {}});
  EXPECT_EQ(dir.error(), (fs::Failure{"fs", "cannot read file: " + io_error::os_text(EISDIR)}));
}

TEST_F(FsTransferTest, PushStartsAtZeroAndWritesAtOffsets) {
  write("f", "old content here");
  // A push at offset 0 truncates first: without that, the tail of the 16 old bytes would follow
  // "abcd".
  ASSERT_TRUE(push("f", 0, "abcd"));
  EXPECT_EQ(read("f"), "abcd");
  ASSERT_TRUE(push("f", 10, "XY"));
  // Writing at 10 in a 4-byte file leaves bytes 4 to 9 as zeros. The explicit length 12 is needed
  // because the literal contains NULs.
  EXPECT_EQ(read("f"), std::string("abcd\0\0\0\0\0\0XY", 12));
  // A nonzero offset overwrites in place and keeps the rest of the file.
  ASSERT_TRUE(push("f", 1, "B"));
  EXPECT_EQ(read("f"), std::string("aBcd\0\0\0\0\0\0XY", 12));
  // Even an empty chunk at offset 0 truncates, and below it creates a missing file, which is how
  // an empty file gets transferred.
  ASSERT_TRUE(push("f", 0, ""));
  EXPECT_EQ(read("f"), "");
  auto r = push("created", 0, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 5u);
  EXPECT_TRUE(sfs::exists(at("created")));
}

TEST_F(FsTransferTest, PushChunkSizeLimit) {
  std::string exact(wire::MAX_CHUNK, 'z');
  ASSERT_TRUE(push("f", 0, exact));
  EXPECT_EQ(read("f"), exact);
  EXPECT_EQ(push("f", 0, exact + "z").error(), (fs::Failure{"protocol", "chunk exceeds MAX_CHUNK"}));
  // The old content survives, so the size check has to come before the open that truncates.
  EXPECT_EQ(read("f"), exact);
}

TEST_F(FsTransferTest, PushFailures) {
  // Only a push at offset 0 may create the file; a later chunk for a missing file fails and leaves
  // nothing behind.
  EXPECT_EQ(push("missing", 100, "x").error(),
            (fs::Failure{"fs", "cannot open file: " + io_error::os_text(ENOENT)}));
  EXPECT_FALSE(sfs::exists(at("missing")));
  write("f", "x");
  EXPECT_EQ(push("f", std::uint64_t{1} << 63, "x").error(),
            (fs::Failure{"fs", "cannot seek file: " + io_error::os_text(EINVAL)}));
  EXPECT_EQ(push("f/sub", 0, "x").error(), (fs::Failure{"fs", "cannot open file: " + io_error::os_text(ENOTDIR)}));
}

// ---------------------------------------------------------------- paste files

class PasteTest : public FsTransferTest {
 protected:
  void SetUp() override {
    FsTransferTest::SetUp();
    // Copied into a string because the setenv that follows may invalidate the pointer from getenv.
    if (const char* t = std::getenv("TMPDIR")) saved_ = t;
    ::setenv("TMPDIR", root_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_) ::setenv("TMPDIR", saved_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    FsTransferTest::TearDown();
  }

  std::vector<std::string> pastes() const {
    std::vector<std::string> out;
    for (const auto& e : sfs::directory_iterator(root_)) {
      if (e.path().filename().native().starts_with("quarn-paste-")) out.push_back(e.path().filename());
    }
    // Directory iteration order is unspecified, so sorting lets tests index into the result.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Paste file names of this process have the counter between the pid and the extension.
  static std::uint64_t counter_of(const std::string& path) {
    auto name = sfs::path(path).filename().native();
    auto dash = name.rfind('-');
    // stoull stops at the dot, so "quarn-paste-123-7.png" gives 7.
    return std::stoull(name.substr(dash + 1));
  }

  // Stays empty when TMPDIR was not set, which tells TearDown to unset the variable instead of
  // restoring it.
  std::optional<std::string> saved_;
};

TEST_F(PasteTest, WritesANewPrivateFileAndNamesIt) {
  auto r = fs::write_temp_file(WriteTempFile{3, "aGk=", "tar.GZ", {}});
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->id, 3u);
  auto name = sfs::path(r->path).filename().native();
  EXPECT_EQ(sfs::path(r->path).parent_path(), root_);
  // The requested extension "tar.GZ" comes out as "targz": the dot is dropped and the letters are
  // lowercased.
  EXPECT_EQ(name, fmt::format("quarn-paste-{}-{}.targz", ::getpid(), counter_of(r->path)));
  EXPECT_EQ(read(name), "hi");
  struct stat st {};
  ASSERT_EQ(::stat(r->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Empty data still makes a file, and an empty extension falls back to png.
  auto next = fs::write_temp_file(WriteTempFile{4, "", "", {}});
  ASSERT_TRUE(next);
  EXPECT_EQ(counter_of(next->path), counter_of(r->path) + 1);
  EXPECT_TRUE(next->path.ends_with(".png"));
  EXPECT_EQ(sfs::file_size(next->path), 0u);
}

TEST_F(PasteTest, PlantedLinkIsNeverFollowedAndTheNextNameIsTaken) {
  // Learn the next counter value, then plant links at the next two names.
  auto first = fs::write_temp_file(WriteTempFile{1, "", "bin", {}});
  ASSERT_TRUE(first);
  std::uint64_t n = counter_of(first->path);
  write("target", "precious");
  for (std::uint64_t k = n + 1; k <= n + 2; ++k) {
    sfs::create_symlink(at("target"), at(fmt::format("quarn-paste-{}-{}.bin", ::getpid(), k)));
  }
  auto r = fs::write_temp_file(WriteTempFile{2, "aGk=", "bin", {}});
  ASSERT_TRUE(r) << r.error().msg;
  // The names n+1 and n+2 are occupied by links, so the writer moves on to n+3 instead of failing.
  EXPECT_EQ(counter_of(r->path), n + 3);
  EXPECT_EQ(read("target"), "precious");
  EXPECT_FALSE(sfs::is_symlink(r->path));
}

TEST_F(PasteTest, DecodeFailures) {
  struct Case {
    std::string_view data, msg;
  };
  const Case cases[] = {
      {"aGk", "base64 decode failed: invalid length at 0"},
      {"aG k", "base64 decode failed: invalid symbol at 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fs::write_temp_file(WriteTempFile{1, std::string(c.data), "", {}}).error(),
              (fs::Failure{"decode", std::string(c.msg)}));
  }
  // A decode failure must come before any file is created.
  EXPECT_TRUE(pastes().empty());
}

TEST_F(PasteTest, TempDirectoryThatIsAFileFailsAndUsesUpTheCounter) {
  auto before = fs::write_temp_file(WriteTempFile{1, "", "", {}});
  ASSERT_TRUE(before);
  write("file", "");
  ::setenv("TMPDIR", at("file").c_str(), 1);
  auto r = fs::write_temp_file(WriteTempFile{1, "", "", {}});
  EXPECT_EQ(r.error(), (fs::Failure{"io", "temp write failed: " + io_error::os_text(ENOTDIR)}));
  ::setenv("TMPDIR", root_.c_str(), 1);
  auto after = fs::write_temp_file(WriteTempFile{1, "", "", {}});
  // The failed attempt took one number, so if the first paste was 7, this one is 9.
  EXPECT_EQ(counter_of(after->path), counter_of(before->path) + 2);
}

// A full disk, as the file size limit stands in for one: the paste that fails leaves no
// partial file behind, since nobody learns its name.
TEST_F(PasteTest, FailedWriteLeavesNoPasteFile) {
  // The default action of SIGXFSZ ends the process; with it ignored, the write returns EFBIG
  // instead.
  auto saved_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit is lowered, so the saved value can be put back without privileges.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 8192 base64 characters decode to 6144 bytes, which crosses the 4096-byte limit partway
  // through.
  auto r = fs::write_temp_file(WriteTempFile{1, std::string(8192, 'A'), "bin", {}});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, saved_handler);
  // Limit and handler are process-wide, so both are restored before this assertion can return
  // early.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (fs::Failure{"io", "temp write failed: " + io_error::os_text(EFBIG)}));
  EXPECT_TRUE(pastes().empty());
}

TEST_F(PasteTest, PruneKeepsTheTwentyNewest) {
  // 24 old paste files (one a directory, which cannot be unlinked) with ascending times.
  for (int i = 0; i < 24; ++i) {
    // Two-digit numbers make name order match time order, which the indexed checks below rely on.
    std::string name = fmt::format("quarn-paste-1-{:02}.png", i);
    if (i == 0) sfs::create_directory(at(name));
    else write(name, "");
    struct timespec times[2] = {{1000 + i, 0}, {1000 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at(name).c_str(), times, 0), 0);
  }
  write("unrelated", "");
  auto r = fs::write_temp_file(WriteTempFile{1, "", "", {}});
  ASSERT_TRUE(r);
  auto left = pastes();
  // The new paste and 05 to 23 make up the twenty; 01 to 04 are removed, and 00 is due for removal
  // too but is a directory.
  ASSERT_EQ(left.size(), 21u);  // 20 plus the directory that stays
  EXPECT_EQ(left.front(), "quarn-paste-1-00.png");
  EXPECT_EQ(left[1], "quarn-paste-1-05.png");
  EXPECT_TRUE(sfs::exists(r->path));
  EXPECT_TRUE(sfs::exists(at("unrelated")));
}

// In a shared temporary directory another user's paste names, dated in the future, are
// neither counted nor removed, and the paste just written is never pruned.
TEST_F(PasteTest, PruneTouchesOnlyThisUsersFilesAndNeverTheNewOne) {
  auto other = support::LocalUser::create();
  if (!other) GTEST_SKIP() << support::LocalUser::kSkip;
  ::chmod(root_.c_str(), 01777);
  const std::string dir = root_.native();
  std::vector<std::string> theirs;  // named before the fork: the child allocates nothing
  for (int i = 0; i < 25; ++i) theirs.push_back(dir + "/quarn-paste-9-" + std::to_string(i) + ".png");
  // The files must really belong to the other user, so they are created under that identity; the
  // sticky, world-writable root permits it.
  ASSERT_TRUE(other->run_as([&] {
    for (int i = 0; i < 25; ++i) {
      const std::string& name = theirs[static_cast<std::size_t>(i)];
      int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0) return false;
      ::close(fd);
      struct timespec future[2] = {{4000000000 + i, 0}, {4000000000 + i, 0}};
      if (::utimensat(AT_FDCWD, name.c_str(), future, 0) != 0) return false;
    }
    return true;
  }));
  // Twenty own pastes dated in the future: the new one is the oldest by date, and still kept.
  for (int i = 0; i < 20; ++i) {
    std::string name = fmt::format("quarn-paste-1-{:02}.png", i);
    write(name, "");
    struct timespec times[2] = {{3000000000 + i, 0}, {3000000000 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at(name).c_str(), times, 0), 0);
  }
  auto r = fs::write_temp_file(WriteTempFile{1, "aGk=", "", {}});
  ASSERT_TRUE(r);
  EXPECT_EQ(read(sfs::path(r->path).filename().native()), "hi");
  // Own files number 21 with the new one, so exactly one goes: 00, the oldest apart from the new
  // paste. Had the 25 foreign files counted towards the twenty, 01 would have gone as well.
  EXPECT_EQ(pastes().size(), 25u + 20u);
  EXPECT_FALSE(sfs::exists(at("quarn-paste-1-00.png")));
  EXPECT_TRUE(sfs::exists(at("quarn-paste-1-01.png")));
  for (int i = 0; i < 25; ++i) EXPECT_TRUE(sfs::exists(at("quarn-paste-9-" + std::to_string(i) + ".png"))) << i;
}

TEST_F(PasteTest, ExactlyTwentyRemoveNothing) {
  // Nineteen old files plus the new one sit exactly on the limit.
  for (int i = 0; i < 19; ++i) write(fmt::format("quarn-paste-1-{}.png", i), "");
  ASSERT_TRUE(fs::write_temp_file(WriteTempFile{1, "", "", {}}));
  EXPECT_EQ(pastes().size(), 20u);
}

}  // namespace
