// Copies of files and trees: replacing, merging, links, modes, holes, failures.

#include "hub/fs_fixture.h"

namespace fs_test {
namespace {

TEST_F(FsTest, CopyFilesReplacingAndCreatingParents) {
  write("src", "content");
  ::chmod(at("src").c_str(), 0640);
  write("existing", "something longer than the source");
  ASSERT_TRUE(fs::copy_path(CopyPath{1, at("src"), at("existing"), {}}));
  EXPECT_EQ(read("existing"), "content");
  EXPECT_EQ(sfs::status(at("existing")).permissions(), sfs::perms(0640));
  ASSERT_TRUE(fs::copy_path(CopyPath{1, at("src"), at("new/parent/copy"), {}}));
  EXPECT_EQ(read("new/parent/copy"), "content");
  symlink(at("src"), "link");
  ASSERT_TRUE(fs::copy_path(CopyPath{1, at("link"), at("from-link"), {}}));
  EXPECT_FALSE(sfs::is_symlink(at("from-link")));
  EXPECT_EQ(read("from-link"), "content");
}

TEST_F(FsTest, CopyDirectoryMergesIntoExisting) {
  write("src/a", "1");
  write("src/sub/b", "2");
  write("dst/old", "3");
  ASSERT_TRUE(fs::copy_path(CopyPath{1, at("src"), at("dst"), {}}));
  EXPECT_EQ(read("dst/a"), "1");
  EXPECT_EQ(read("dst/sub/b"), "2");
  EXPECT_EQ(read("dst/old"), "3");
}

TEST_F(FsTest, CopyFailures) {
  mkdir("dir");
  write("dir/f", "x");
  symlink(at("dir"), "dirlink");
  write("file", "x");
  struct Case {
    std::string src, dst, msg;
  };
  const Case cases[] = {
      {at("dirlink"), at("out"),
       "cannot copy: the source path is neither a regular file nor a symlink to a regular file"},
      {at("missing"), at("out"), "cannot copy: " + enoent()},
      {at("dir"), at("dir/inner"), "cannot copy: the destination lies inside the source directory"},
      {at("dir"), at("dir"), "cannot copy: the destination lies inside the source directory"},
      {at("dir"), at("dirlink/x/y"), "cannot copy: the destination lies inside the source directory"},
      {at("dir"), at("file/sub"), "cannot copy: " + io_error::os_text(ENOTDIR)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fs::copy_path(CopyPath{1, c.src, c.dst, {}}).error(), failure("fs", c.msg)) << c.src << " " << c.dst;
  }
  EXPECT_FALSE(sfs::exists(at("dir/inner")));
  EXPECT_FALSE(sfs::exists(at("dir/x")));
}

// A destination that is the source itself, named directly, through a link, or met as a
// hard link inside a copied directory, keeps its contents.
TEST_F(FsTest, CopyOntoTheSourceItselfKeepsItsContents) {
  write("f", "precious");
  symlink(at("f"), "alias");
  write("tree/g", "kept");
  mkdir("backup");
  sfs::create_hard_link(at("tree/g"), at("backup/g"));
  EXPECT_TRUE(fs::copy_path(CopyPath{1, at("f"), at("f"), {}}));
  EXPECT_TRUE(fs::copy_path(CopyPath{1, at("f"), at("alias"), {}}));
  EXPECT_EQ(read("f"), "precious");
  EXPECT_TRUE(fs::copy_path(CopyPath{1, at("tree"), at("backup"), {}}));
  EXPECT_EQ(read("tree/g"), "kept");
  EXPECT_EQ(read("backup/g"), "kept");
}

// Another user who can write into the destination plants links where the copy will put
// files and a directory; the copy fails those entries and never writes through them.
TEST_F(FsTest, CopyIntoADirectoryNeverFollowsALinkPlantedThere) {
  auto other = support::LocalUser::create();
  if (!other) GTEST_SKIP() << support::LocalUser::kSkip;
  write("src/report.txt", "report");
  ::chmod(at("src/report.txt").c_str(), 0644);
  write("src/sub/notes.txt", "notes");
  write("secret/authorized_keys", "keys");
  ::chmod(at("secret/authorized_keys").c_str(), 0600);
  mkdir("shared");
  ::chmod(root_.c_str(), 0711);
  ::chmod(at("shared").c_str(), 01777);
  const std::string shared = at("shared"), secret = at("secret"), keys = at("secret/authorized_keys"),
                    report = at("shared/report.txt"), sub = at("shared/sub");
  // The child only uses paths made before the fork: it allocates nothing.
  ASSERT_TRUE(other->run_as([&] {
    return ::symlink(keys.c_str(), report.c_str()) == 0 && ::symlink(secret.c_str(), sub.c_str()) == 0;
  }));
  const std::string eloop = io_error::os_text(ELOOP);
  EXPECT_EQ(fs::copy_path(CopyPath{1, at("src"), shared, {}}).error(), failure("fs", "cannot copy: " + eloop));
  ::unlink(at("shared/report.txt").c_str());
  // A link where a directory goes is no directory to descend into.
  EXPECT_EQ(fs::copy_path(CopyPath{1, at("src"), shared, {}}).error(),
            failure("fs", "cannot copy: " + io_error::os_text(ENOTDIR)));
  EXPECT_EQ(read("secret/authorized_keys"), "keys");
  EXPECT_EQ(sfs::status(at("secret/authorized_keys")).permissions(), sfs::perms(0600));
  EXPECT_FALSE(sfs::exists(at("secret/notes.txt")));
  EXPECT_TRUE(sfs::is_symlink(at("shared/sub")));
}

// A program another user made set-user (or set-group) to themselves, copied by this
// daemon, would run as this user for anyone: the copy keeps the permission bits only, as
// cp does, whether the file is named or met inside a copied directory.
TEST_F(FsTest, CopyOfAnotherUsersSetUserProgramIsNoSetUserProgramOfOurs) {
  auto other = support::LocalUser::create();
  if (!other) GTEST_SKIP() << support::LocalUser::kSkip;
  mkdir("theirs/tree");
  ::chmod(root_.c_str(), 0755);
  for (const auto& dir : {at("theirs"), at("theirs/tree")}) ASSERT_EQ(::chown(dir.c_str(), other->uid(), other->gid()), 0);
  const std::string tool = at("theirs/tool"), inner = at("theirs/tree/tool");
  ASSERT_TRUE(other->run_as([&] {
    for (const char* p : {tool.c_str(), inner.c_str()}) {
      const int fd = ::open(p, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
      if (fd < 0 || ::write(fd, "#!/bin/sh\n", 10) != 10 || ::fchmod(fd, 06755) != 0) return false;
      ::close(fd);
    }
    return true;
  }));
  ASSERT_EQ(sfs::status(tool).permissions(), sfs::perms(06755));
  ASSERT_TRUE(fs::copy_path(CopyPath{1, tool, at("mine/tool"), {}}));
  ASSERT_TRUE(fs::copy_path(CopyPath{1, at("theirs/tree"), at("mine/tree"), {}}));
  for (const auto& rel : {"mine/tool", "mine/tree/tool"}) {
    struct stat st {};
    ASSERT_EQ(::stat(at(rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_uid, ::geteuid()) << rel;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << rel;
    EXPECT_EQ(read(rel), "#!/bin/sh\n") << rel;
  }
}

// A directory kept private (0700, its files readable by anyone who gets that far) stays
// private in its copy, as cp -r keeps it: a copy that opened its directories to everyone
// let another local user read every file in them. Directories the copy finds in place
// keep their own bits.
TEST_F(FsTest, CopyOfAPrivateDirectoryIsAsPrivate) {
  auto other = support::LocalUser::create();
  if (!other) GTEST_SKIP() << support::LocalUser::kSkip;
  write("private/notes", "secret notes");
  write("private/sub/more", "more secrets");
  for (const auto& [rel, mode] : {std::pair{"private/notes", 0644}, {"private/sub/more", 0644},
                                  {"private/sub", 0750}, {"private", 0700}}) {
    ASSERT_EQ(::chmod(at(rel).c_str(), static_cast<mode_t>(mode)), 0);
  }
  mkdir("shared");
  ::chmod(root_.c_str(), 0755);
  ::chmod(at("shared").c_str(), 0755);
  const mode_t old = ::umask(022);
  const bool copied = fs::copy_path(CopyPath{1, at("private"), at("shared/copy"), {}}).has_value();
  ::umask(old);
  ASSERT_TRUE(copied);
  EXPECT_EQ(read("shared/copy/notes"), "secret notes");
  EXPECT_EQ(sfs::status(at("shared/copy")).permissions(), sfs::perms(0700));
  EXPECT_EQ(sfs::status(at("shared/copy/sub")).permissions(), sfs::perms(0750));
  const std::string notes = at("shared/copy/notes"), more = at("shared/copy/sub/more");
  EXPECT_TRUE(other->run_as([&] {
    for (const char* p : {notes.c_str(), more.c_str()}) {
      if (::open(p, O_RDONLY | O_CLOEXEC) >= 0 || errno != EACCES) return false;
    }
    return true;
  })) << "another user read the copy of a private directory";
  // Merged into directories already there, which keep their bits; a read-only source
  // directory still takes its entries.
  ASSERT_EQ(::chmod(at("private/sub").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(at("shared/copy").c_str(), 0711), 0);
  ASSERT_TRUE(fs::copy_path(CopyPath{1, at("private"), at("shared/copy"), {}}));
  ASSERT_TRUE(fs::copy_path(CopyPath{1, at("private"), at("shared/again"), {}}));
  EXPECT_EQ(sfs::status(at("shared/copy")).permissions(), sfs::perms(0711));
  EXPECT_EQ(sfs::status(at("shared/again/sub")).permissions(), sfs::perms(0755));
  EXPECT_EQ(read("shared/again/sub/more"), "more secrets");
}

// Within a copied directory the source's bits go only on files the copy creates; a file
// already there keeps its own. The destination named itself keeps the source's bits.
TEST_F(FsTest, CopySetsTheSourceModeOnlyOnFilesItCreates) {
  write("src/a", "new a");
  write("src/b", "new b");
  ::chmod(at("src/a").c_str(), 0644);
  ::chmod(at("src/b").c_str(), 0644);
  write("dst/a", "old");
  ::chmod(at("dst/a").c_str(), 0600);
  ASSERT_TRUE(fs::copy_path(CopyPath{1, at("src"), at("dst"), {}}));
  EXPECT_EQ(read("dst/a"), "new a");
  EXPECT_EQ(sfs::status(at("dst/a")).permissions(), sfs::perms(0600));
  EXPECT_EQ(read("dst/b"), "new b");
  EXPECT_EQ(sfs::status(at("dst/b")).permissions(), sfs::perms(0644));
}

// Writes size bytes of which only `data` at each offset is stored; the rest are holes.
void write_sparse(const std::string& path, off_t size, std::initializer_list<off_t> offsets, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  for (off_t at : offsets) ASSERT_EQ(::pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

off_t allocated(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_blocks * 512;
}

TEST_F(FsTest, CopyKeepsHoles) {
  const off_t size = 16 << 20;
  const std::string data(4096, 'd');
  write_sparse(at("sparse"), size, {0, 10 << 20, size - 4096}, data);
  if (allocated(at("sparse")) >= (1 << 20)) GTEST_SKIP() << "this file system stores no holes";
  ASSERT_TRUE(fs::copy_path(CopyPath{1, at("sparse"), at("copy"), {}}));
  EXPECT_EQ(sfs::file_size(at("copy")), static_cast<std::uintmax_t>(size));
  EXPECT_LT(allocated(at("copy")), 1 << 20);
  EXPECT_TRUE(read("copy") == read("sparse"));
  // A file that ends in a hole keeps its size.
  write_sparse(at("tail-hole"), 1 << 20, {0}, "head");
  ASSERT_TRUE(fs::copy_path(CopyPath{1, at("tail-hole"), at("tail-copy"), {}}));
  EXPECT_EQ(sfs::file_size(at("tail-copy")), std::uintmax_t{1} << 20);
  EXPECT_EQ(read("tail-copy").substr(0, 4), "head");
}

// The source shrinks between the size the copy noted and its reads (as when someone
// rewrites it meanwhile): the copy holds what the source held, never a tail of zeros.
TEST_F(FsTest, CopyOfASourceThatShrankEndsWhereTheSourceDoes) {
  std::string bytes(64 << 10, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
  const off_t noted = 1 << 20;
  struct Row {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const Row rows[] = {
      {"dense", [&](const std::string& p) { std::ofstream(p, std::ios::binary) << bytes; }},
      // Data, then a hole: the shrink falls where no read meets it.
      {"sparse", [&](const std::string& p) {
         write_sparse(p, 4 << 20, {0}, bytes);
         ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(bytes.size()) + 4096), 0);
       }},
  };
  for (const auto& row : rows) {
    const std::string src = at(std::string(row.name) + ".src"), dst = at(std::string(row.name) + ".dst");
    row.make(src);
    struct stat st {};
    ASSERT_EQ(::stat(src.c_str(), &st), 0);
    fs::Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    fs::Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_GE(in.get(), 0);
    ASSERT_GE(out.get(), 0);
    ASSERT_TRUE(fs::copy_contents(in.get(), out.get(), noted)) << row.name;
    out = fs::Fd();
    EXPECT_EQ(sfs::file_size(dst), static_cast<std::uintmax_t>(st.st_size)) << row.name;
    EXPECT_TRUE(read(std::string(row.name) + ".dst") == read(std::string(row.name) + ".src")) << row.name;
  }
}

// A full disk, as the file size limit stands in for one: the copy that fails leaves no
// partial file; in a directory copy the files already complete stay.
TEST_F(FsTest, CopyFailingPartWayRemovesThePartialFile) {
  const std::size_t limit = 1 << 20;
  write("big", std::string(4 * limit, 'b'));
  write("tree/small", "s");
  write("tree/big", std::string(4 * limit, 'b'));
  write("old", "old content");
  auto saved_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto file = fs::copy_path(CopyPath{1, at("big"), at("copy"), {}});
  auto over = fs::copy_path(CopyPath{1, at("big"), at("old"), {}});
  auto tree = fs::copy_path(CopyPath{1, at("tree"), at("tree-copy"), {}});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, saved_handler);
  const auto efbig = failure("fs", "cannot copy: " + io_error::os_text(EFBIG));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), efbig);
  EXPECT_FALSE(sfs::exists(at("copy")));
  ASSERT_FALSE(over);
  EXPECT_FALSE(sfs::exists(at("old")));
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error(), efbig);
  EXPECT_FALSE(sfs::exists(at("tree-copy/big")));
  if (sfs::exists(at("tree-copy/small"))) {
    EXPECT_EQ(read("tree-copy/small"), "s");
  }
}

}  // namespace
}  // namespace fs_test
