/*
 * Checks the hub's file operations against real files, together with the path-text helpers beneath
 * them and the server's tilde and working-directory rules. An operation takes a request record and
 * gives back either a reply or a failure of code and message, and failing cases compare the whole
 * failure with text built from the system's own errno wording. Tests on the fixture write into a
 * private root, run one or more requests, then look at the disk as well as the reply. Descriptor
 * limits and HOME belong to the whole process, so a test that changes them puts them back for the
 * tests that follow.
 */
#include "hub/server/fs.h"

#include "hub/fs_fixture.h"

namespace fs_test {
namespace {

// Ends the process with 0 when fn, run on a thread whose stack holds only `bytes`, held.
[[noreturn]] void exit_after_small_stack_run(std::size_t bytes, std::function<bool()> fn) {
  // Carries the function in and its result out through the single pointer a thread gets. It lives
  // on this function's stack, which holds because the thread is joined before `held` is read.
  struct Run {
    std::function<bool()> fn;
    bool held = false;
  } run{std::move(fn)};
  // The size must be at least PTHREAD_STACK_MIN; a smaller one is rejected and leaves the
  // attribute at its default.
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, bytes);
  pthread_t t;
  // Without captures the lambda converts to the plain function pointer pthread_create takes, so
  // everything it needs comes through `arg`.
  auto body = [](void* arg) -> void* {
    auto* r = static_cast<Run*>(arg);
    r->held = r->fn();
    return nullptr;
  };
  // Status 2 tells a thread that never started from a function that returned false, which gives 1.
  if (::pthread_create(&t, &attr, body, &run) != 0) std::_Exit(2);
  ::pthread_join(t, nullptr);
  // _Exit runs no destructors or atexit handlers, so a forked child leaves the fixture's directory
  // for the parent to remove.
  std::_Exit(run.held ? 0 : 1);
}

// ---------------------------------------------------------------- texts of paths

TEST(FsPathText, ParentByTextAlone) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> parent;
  };
  // An empty parent and no parent differ: "docs" has the parent "", while "/" and "" have none.
  // Trailing slashes and "." go before the last component is cut, so "/a/b/." gives "/a". A final
  // ".." is cut like a name and not resolved, so "a/.." gives "a".
  const Case cases[] = {
      {"/a/b", "/a"}, {"/a/b/", "/a"}, {"/a//b", "/a"}, {"/a/b/.", "/a"}, {"/a", "/"},   {"/docs/", "/"},
      {"docs", ""},   {".", ""},        {"a/..", "a"},   {"./x", "."},     {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::parent_text(c.path), c.parent) << c.path;
}

// A path ending in ".." has no name, since the text alone cannot tell which directory that is. A
// trailing "." is skipped instead, so "/a/b/." still yields "b".
TEST(FsPathText, FileNameIsTheLastOrdinaryComponent) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> name;
  };
  const Case cases[] = {{"/a/b", "b"},           {"/a/b/", "b"},         {"b", "b"},
                        {"/", std::nullopt},     {".", std::nullopt},    {"..", std::nullopt},
                        {"/a/..", std::nullopt}, {"/a/b/.", "b"}};
  for (const auto& c : cases) EXPECT_EQ(fs::file_name(c.path), c.name) << c.path;
}

TEST(FsPathText, LossyReplacesEachIllFormedSubsequence) {
  struct Case {
    std::string_view in, out;
  };
  // EF BF BD is U+FFFD in UTF-8. E2 82 is a proper start of a three-byte character and collapses
  // into one replacement; ED A0 can start nothing valid, so its three bytes count singly, as do C0
  // and AF. The literal "a\xFF" "b" is split because the hex escape would otherwise swallow the b.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                     // truncated sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: one per byte
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::lossy(c.in), c.out);
}

// The lead byte can change as well, as CE A9 becoming CF 89 shows, so folding has to work on whole
// characters and not on single bytes.
TEST(FsPathText, LowerFoldsAsciiAndOtherScripts) {
  EXPECT_EQ(fs::lower("Banana"), "banana");
  EXPECT_EQ(fs::lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
  EXPECT_EQ(fs::lower("\xCE\xA9"), "\xCF\x89");                    // Ω
}

TEST(FsPathText, CleanExtension) {
  // ASCII letters and digits are kept, lower-cased and cut to eight: "abcdefghijk" has eleven and
  // loses three. When nothing is left, as with "-.!", the result is "png". The é is dropped and
  // not replaced, leaving "x".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {".PNG", "png"}, {"tar.gz", "targz"}, {"jpeg-2000!", "jpeg2000"}, {"abcdefghijk", "abcdefgh"},
      {"", "png"},     {"-.!", "png"},      {"\xC3\xA9x", "x"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(fs::clean_ext(in), out) << in;
}

// ---------------------------------------------------------------- ListDir

TEST_F(FsTest, ListDirSortsDirectoriesFirstThenByLowerCaseName) {
  // The names tell the possible orders apart: by raw bytes "Banana" would come before "a", and by
  // name alone "Zeta" would come last.
  write("alpha", "12345");
  write("Banana", "");
  write("apple", "");
  write("a", "");
  write("ab", "");
  mkdir("Zeta");
  write(".hidden", "");
  auto r = fs::list_dir(ListDir{7, root_.native(), {}});
  ASSERT_TRUE(r) << r.error().msg;
  std::vector<std::string> names;
  for (const auto& e : r->entries) names.push_back(e.name);
  // The indexes used below rest on this order: 0 is the directory "Zeta" and 4 is "alpha" with its
  // five bytes.
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", ".hidden", "a", "ab", "alpha", "apple", "Banana"}));
  EXPECT_EQ(r->id, 7u);
  EXPECT_EQ(r->path, root_.native());
  EXPECT_EQ(r->parent, root_.parent_path().native());
  EXPECT_TRUE(r->entries[0].is_dir);
  // A directory reports size 0, not the size the file system gives for the directory itself.
  EXPECT_EQ(r->entries[0].size, 0u);
  EXPECT_EQ(r->entries[4].size, 5u);
  EXPECT_EQ(r->entries[4].path, at("alpha"));
  for (const auto& e : r->entries) EXPECT_FALSE(e.mtime);
}

// An entry that is a link takes its kind and size from the target. When the target is gone the
// entry stays in the listing as a non-directory of size 0, and the request still succeeds.
TEST_F(FsTest, ListDirFollowsLinksAndKeepsDanglingOnes) {
  write("file", "123");
  mkdir("dir");
  symlink(at("file"), "to-file");
  symlink(at("dir"), "to-dir");
  symlink(at("missing"), "dangling");
  auto r = fs::list_dir(ListDir{1, root_.native() + "/", {}});
  ASSERT_TRUE(r) << r.error().msg;
  std::map<std::string, FsEntryInfo> by_name;
  for (const auto& e : r->entries) by_name[e.name] = e;
  EXPECT_TRUE(by_name["to-dir"].is_dir);
  EXPECT_EQ(by_name["to-file"].size, 3u);
  EXPECT_FALSE(by_name["dangling"].is_dir);
  EXPECT_EQ(by_name["dangling"].size, 0u);
  EXPECT_EQ(by_name["file"].path, root_.native() + "/file");  // no doubled slash
}

// The path is made lossy along with the name, so for such a file the reply's path no longer names
// the file on disk.
TEST_F(FsTest, ListDirNamesThatAreNotUtf8AreReplaced) {
  write("bad\xFFname", "");
  auto r = fs::list_dir(ListDir{1, root_.native(), {}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->entries.size(), 1u);
  EXPECT_EQ(r->entries[0].name, "bad\xEF\xBF\xBDname");
  EXPECT_EQ(r->entries[0].path, at("bad\xEF\xBF\xBDname"));
}

TEST_F(FsTest, ListDirFailures) {
  write("file", "x");
  EXPECT_EQ(fs::list_dir(ListDir{1, at("file"), {}}).error(),
            failure("io", "cannot list directory: " + io_error::os_text(ENOTDIR)));
  EXPECT_EQ(fs::list_dir(ListDir{1, at("missing"), {}}).error(), failure("io", "cannot list directory: " + enoent()));
  // The length is given because a string built from the bare literal would end at the NUL and ask
  // for "a" instead.
  EXPECT_EQ(fs::list_dir(ListDir{1, std::string("a\0b", 3), {}}).error(),
            failure("io", "cannot list directory: file name contained an unexpected NUL byte"));
}

TEST_F(FsTest, ListDirWhoseReplyWouldNotFitOneFrameFails) {
  // Long request paths make every entry large; a few thousand entries pass the frame limit.
  std::string path = root_.native();
  while (path.size() < 3800) path += "/.";
  // With its number a name has at most 204 bytes, below the usual limit of 255. Each "/."
  // lengthens the request path without changing the directory it names, so one entry's path comes
  // to about 4000 bytes, and 4200 of them to roughly 16.8 million.
  std::string name(200, 'n');
  for (int i = 0; i < 4200; ++i) {
    std::string file = at(fmt::format("{}{}", name, i));
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto listed = fs::list_dir(ListDir{1, path, {}});
  ASSERT_TRUE(listed);
  // Proves the premise: list_dir builds the oversized reply without complaint, and the size is
  // refused in list_dir_body. Were the reply to fit, the failure expected next would say nothing
  // about the limit.
  ASSERT_GT(record::encode(*listed).size(), wire::MAX_BODY);
  // The limit concerns encoded bytes and not the number of entries: the same directory asked for
  // by its short path succeeds.
  EXPECT_EQ(fs::list_dir_body(ListDir{1, path, {}}).error(), failure("io", "cannot list directory: too many entries"));
  EXPECT_TRUE(fs::list_dir_body(ListDir{1, root_.native(), {}}));
}

// ---------------------------------------------------------------- StatPath

TEST_F(FsTest, StatPathDescribesTargetOrLink) {
  write("d/f", "hello");
  symlink(at("d/f"), "link");
  symlink(at("gone"), "dangling");
  struct Case {
    std::string path;
    FsEntryInfo want;
  };
  // The path comes back as it was asked, trailing slash included. A link keeps its own name but
  // shows the target's five bytes, and a dangling one is described as itself with size 0. Where
  // there is no last ordinary component, as in "/" or "d/..", the whole path serves as the name.
  const Case cases[] = {
      {at("d/f"), {"f", at("d/f"), false, 5, std::nullopt}},
      {at("d") + "/", {"d", at("d") + "/", true, 0, std::nullopt}},
      {at("link"), {"link", at("link"), false, 5, std::nullopt}},
      {at("dangling"), {"dangling", at("dangling"), false, 0, std::nullopt}},
      {"/", {"/", "/", true, 0, std::nullopt}},
      {at("d/.."), {at("d/.."), at("d/.."), true, 0, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto r = fs::stat_path(StatPath{3, c.path, {}});
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->id, 3u);
    // Comparing the JSON forms checks the encoded fields in one step and prints both entries when
    // they differ.
    EXPECT_EQ(record::to_json(r->entry), record::to_json(c.want)) << c.path;
  }
  EXPECT_EQ(fs::stat_path(StatPath{3, at("missing"), {}}).error(), failure("fs", "cannot stat path: " + enoent()));
}

// ---------------------------------------------------------------- Mkdir, Move, Remove

TEST_F(FsTest, MkdirCreatesParentsAndAcceptsExistingDirectories) {
  ASSERT_TRUE(fs::mkdir_path(MkdirPath{1, at("a/b/c"), {}}));
  EXPECT_TRUE(sfs::is_directory(at("a/b/c")));
  EXPECT_TRUE(fs::mkdir_path(MkdirPath{1, at("a/b"), {}}));
  // An empty path names nothing to create and counts as success.
  EXPECT_TRUE(fs::mkdir_path(MkdirPath{1, "", {}}));
  write("file", "");
  // The position of the file decides the error: as the last component it gives EEXIST, and in the
  // middle of the path ENOTDIR.
  EXPECT_EQ(fs::mkdir_path(MkdirPath{1, at("file"), {}}).error(),
            failure("fs", "cannot create dir: " + io_error::os_text(EEXIST)));
  // A file in the way of a parent.
  EXPECT_EQ(fs::mkdir_path(MkdirPath{1, at("file/sub"), {}}).error(),
            failure("fs", "cannot create dir: " + io_error::os_text(ENOTDIR)));
}

TEST_F(FsTest, MoveRenamesAndReplaces) {
  write("src", "new");
  write("dst", "old");
  ASSERT_TRUE(fs::move_path(MovePath{1, at("src"), at("dst"), {}}));
  EXPECT_EQ(read("dst"), "new");
  EXPECT_FALSE(sfs::exists(at("src")));
  // The first move took the source away, so repeating it fails, and "dst" is not touched by the
  // attempt.
  EXPECT_EQ(fs::move_path(MovePath{1, at("src"), at("dst"), {}}).error(), failure("fs", "cannot rename: " + enoent()));
}

TEST_F(FsTest, RemoveDeletesTreesButNeverFollowsLinks) {
  write("keep/file", "x");
  write("tree/a/b/file", "x");
  // One link lies inside the removed tree and the other is named in the request itself; both point
  // at "keep", whose file must outlive both removals.
  symlink(at("keep"), "tree/a/link");
  symlink(at("keep"), "dirlink");
  ASSERT_TRUE(fs::remove_path(RemovePath{1, at("tree"), {}}));
  EXPECT_FALSE(sfs::exists(at("tree")));
  ASSERT_TRUE(fs::remove_path(RemovePath{1, at("dirlink"), {}}));
  // symlink_status looks at the link itself, so a link left behind would be noticed even if its
  // target had been deleted.
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(at("dirlink"))));
  EXPECT_EQ(read("keep/file"), "x");
  ASSERT_TRUE(fs::remove_path(RemovePath{1, at("keep/file"), {}}));
  EXPECT_EQ(fs::remove_path(RemovePath{1, at("missing"), {}}).error(), failure("fs", "cannot stat path: " + enoent()));
}

TEST_F(FsTest, CopyAndRemoveTakeTreesDeeperThanTheDescriptorsLeft) {
  // Branches that each pass the directories a copy or removal holds open, side by side
  // at the top and deep down: the levels above them are closed and opened again on the
  // way back up.
  constexpr int kDepth = 600;
  deep_chain("tree", kDepth);
  const std::string_view branches[] = {"x", "y", "d/d/d/z", "d/d/d/w"};
  // Each branch adds 40 levels. "x" and "y" hang directly under the top, while "z" and "w" leave
  // the main chain three levels down, so the walk has to return to a directory it has already left
  // and carry on with its next entry.
  for (std::string_view b : branches) deep_chain(fmt::format("tree/{}", b), 40);
  // The file at the bottom of each chain, below `top`.
  auto bottoms = [&](const std::string& top) {
    std::vector<std::string> out;
    std::string main = top;
    for (int i = 0; i < kDepth; ++i) main += "/d";
    out.push_back(main + "/file");
    for (std::string_view b : branches) {
      std::string path = fmt::format("{}/{}", top, b);
      for (int i = 0; i < 40; ++i) path += "/d";
      out.push_back(path + "/file");
    }
    return out;
  };
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit few = saved;
  // 128 descriptors are far fewer than the 600 levels, so holding one open per level would fail
  // with EMFILE. Just the soft limit is lowered, which lets the process raise it again.
  few.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  // Both results are kept and examined after the limit is restored: a failed ASSERT returns at
  // once and would leave later tests with 128 descriptors.
  auto copied = fs::copy_path(CopyPath{1, at("tree"), at("copy"), {}});
  auto removed = fs::remove_path(RemovePath{1, at("tree"), {}});
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(copied) << copied.error().msg;
  for (const auto& file : bottoms(at("copy"))) EXPECT_EQ(::access(file.c_str(), F_OK), 0) << file;
  ASSERT_TRUE(removed) << removed.error().msg;
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(at("tree"))));
}

TEST_F(FsTest, DeepTreesAreMadeCopiedAndRemovedOnASmallStack) {
  // As deep as a path may go within PATH_MAX, and far deeper for a removal; the stack is
  // half what a secondary thread gets on macOS.
  constexpr int kCopied = 1500;
  // 1500 levels of "/d" add 3000 bytes, so the bottom file can still be named by one path. The
  // 12000 levels of "deeper" add 24000, past PATH_MAX, and can be reached just by stepping from
  // directory to directory.
  deep_chain("deep", kCopied);
  deep_chain("deeper", 12000);
  std::string copied_file = at("copy");
  for (int i = 0; i < kCopied; ++i) copied_file += "/d";
  copied_file += "/file";
  std::string made = at("made");
  while (made.size() + 2 < PATH_MAX) made += "/m";
  // access() below needs the whole path in one call, so a root too long for that is caught here
  // and not mistaken for a failed copy.
  ASSERT_LT(copied_file.size(), std::size_t{PATH_MAX});
  // The run happens in a child process, so a stack overflow kills the child with a signal and
  // shows up as a wrong exit status. The 262144 bytes leave about 174 per level for 1500 levels
  // and about 21 for 12000, too little for a call per level in the deeper tree.
  EXPECT_EXIT(exit_after_small_stack_run(256 << 10,
                                         [&] {
                                           // The steps are chained so that the first failure ends
                                           // the run with status 1. "made" stops one or two bytes
                                           // short of PATH_MAX, which leaves room for the
                                           // terminating NUL.
                                           return fs::mkdir_path(MkdirPath{1, made, {}}) &&
                                                  sfs::is_directory(made) &&
                                                  fs::copy_path(CopyPath{1, at("deep"), at("copy"), {}}) &&
                                                  ::access(copied_file.c_str(), F_OK) == 0 &&
                                                  fs::remove_path(RemovePath{1, at("copy"), {}}) &&
                                                  fs::remove_path(RemovePath{1, at("deeper"), {}});
                                         }),
              ::testing::ExitedWithCode(0), "");
  // Left to the fixture, trees this deep could outlast a descriptor limit of 1024.
  for (std::string_view left : {"made", "deep", "copy", "deeper"}) (void)fs::remove_path(RemovePath{1, at(left), {}});
  EXPECT_FALSE(sfs::exists(at("deeper")));
}

TEST_F(FsTest, RemoveOfALinkSpelledAsADirectoryRemovesOnlyTheLink) {
  // For the system a trailing slash or "/." means the directory behind the link, so a removal that
  // passed the spelling on unchanged would reach the target. The link is made anew in each round
  // because the round before removed it.
  for (std::string_view spelling : {"/", "//", "/.", "/./", "/.//./", "/./."}) {
    write("target/file", "x");
    symlink(at("target"), "link");
    std::string path = at("link") + std::string(spelling);
    ASSERT_TRUE(fs::remove_path(RemovePath{1, path, {}})) << path;
    EXPECT_FALSE(sfs::exists(sfs::symlink_status(at("link")))) << path;
    EXPECT_EQ(read("target/file"), "x") << path;
  }
}

TEST_F(FsTest, RemoveSpellingsOfDirectoriesAndFiles) {
  write("dir/sub/file", "x");
  ASSERT_TRUE(fs::remove_path(RemovePath{1, at("dir") + "/.", {}}));
  EXPECT_FALSE(sfs::exists(at("dir")));
  write("dir2/file", "x");
  ASSERT_TRUE(fs::remove_path(RemovePath{1, at("dir2") + "//", {}}));
  EXPECT_FALSE(sfs::exists(at("dir2")));
  // A file or a link to one is no directory: the spelling fails as the system answers it.
  write("file", "x");
  symlink(at("file"), "filelink");
  symlink(at("nowhere"), "dangling");
  struct Case {
    std::string path, msg;
  };
  // Such a suffix demands a directory. A file, or a link to one, answers ENOTDIR, and a dangling
  // link ENOENT because its target is looked up first. All three entries must still be there
  // afterwards.
  const Case cases[] = {
      {at("file") + "/", "cannot stat path: " + io_error::os_text(ENOTDIR)},
      {at("filelink") + "/.", "cannot stat path: " + io_error::os_text(ENOTDIR)},
      {at("dangling") + "/", "cannot stat path: " + enoent()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fs::remove_path(RemovePath{1, c.path, {}}).error(), failure("fs", c.msg)) << c.path;
  }
  EXPECT_EQ(read("file"), "x");
  EXPECT_TRUE(sfs::is_symlink(at("filelink")));
  EXPECT_TRUE(sfs::is_symlink(at("dangling")));
}

TEST_F(FsTest, RemoveRefusesALastComponentOfDotOrDotDot) {
  // "dir/link/.." resolves physically to the link target's parent, which was never named.
  write("outer/target/file", "x");
  write("outer/sibling", "y");
  write("dir/kept", "z");
  symlink(at("outer/target"), "dir/link");
  const std::string refused = std::string("cannot delete: ") + std::string(fs::kDotOrDotDot);
  // The suffixes "/../" and "/../." still end in ".." once trailing slashes and dots are dropped,
  // so they are refused too. "dir/.." is the test's own root, and following "dir/link/.." would
  // delete "outer" along with "sibling".
  for (const std::string& path : {at("dir/link") + "/..", at("dir/link") + "/../", at("dir/link") + "/../.",
                                  at("dir") + "/..", std::string("."), std::string("..")}) {
    EXPECT_EQ(fs::remove_path(RemovePath{1, path, {}}).error(), failure("fs", refused)) << path;
  }
  EXPECT_EQ(read("outer/target/file"), "x");
  EXPECT_EQ(read("outer/sibling"), "y");
  EXPECT_EQ(read("dir/kept"), "z");
  EXPECT_TRUE(sfs::is_symlink(at("dir/link")));
}

TEST(FsPathText, FinalEntryDropsTrailingSlashesAndDots) {
  struct Case {
    std::string_view path, entry;
  };
  // Stripping never empties a path that had something in it: "//" stops at "/" and "./" at ".". A
  // final ".." is kept, which lets a caller recognise it.
  const Case cases[] = {{"a/", "a"},   {"a//", "a"}, {"a/.", "a"},  {"a/./", "a"}, {"/a/b/./.", "/a/b"},
                        {"/", "/"},    {"/.", "/"},  {"//", "/"},   {".", "."},    {"./", "."},
                        {"a/..", "a/.."}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(fs::final_entry(c.path), c.entry) << c.path;
}

// ---------------------------------------------------------------- FIFOs, sockets, devices

// Each request on a FIFO, a socket and a device answers at once with the error an unreadable
// file gets; none waits for a writer or reads without end.
TEST_F(FsTest, SpecialFilesFailAtOnceWithoutBlocking) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string sock_path = at("sock");
  // sun_path is a short fixed array and the copy includes the terminating NUL, hence a strict
  // comparison.
  ASSERT_LT(sock_path.size(), sizeof sa.sun_path);
  std::memcpy(sa.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::string einval = io_error::os_text(EINVAL);
  const std::string enxio = io_error::os_text(ENXIO);
  for (const std::string& path : {at("fifo"), std::string("/dev/zero")}) {
    // The requests run on a thread of their own, so one that blocks is reported after ten seconds.
    auto done = std::async(std::launch::async, [&] {
      EXPECT_EQ(fs::preview_file(PreviewFile{1, path, 0, {}}).error(), failure("io", "cannot read file: " + einval));
      EXPECT_EQ(fs::pull_file(PullFile{1, path, 0, 16, {}}).error(), failure("fs", "cannot open file: " + einval));
      EXPECT_EQ(fs::list_dir(ListDir{1, path, {}}).error(),
                failure("io", "cannot list directory: " + io_error::os_text(ENOTDIR)));
      // The copy answers with its own text for a source that is not a regular file, where preview
      // and pull give EINVAL.
      EXPECT_EQ(fs::copy_path(CopyPath{1, path, at("copy"), {}}).error(),
                failure("fs", std::string("cannot copy: ") + std::string(fs::kNotRegular)));
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << path << " blocked";
  }
  // A socket cannot even be opened: the system's own answer.
  EXPECT_EQ(fs::preview_file(PreviewFile{1, sock_path, 0, {}}).error(), failure("io", "cannot read file: " + enxio));
  EXPECT_EQ(fs::pull_file(PullFile{1, sock_path, 0, 16, {}}).error(), failure("fs", "cannot open file: " + enxio));
  ::close(sock);
  // A directory holding them lists them without opening them.
  auto listed = fs::list_dir(ListDir{1, root_.native(), {}});
  ASSERT_TRUE(listed);
  // Exactly the FIFO and the socket: the failed copies left no "copy" behind either.
  EXPECT_EQ(listed->entries.size(), 2u);
}

// Writing to a FIFO, with a reader or without, or to a device answers at once with an
// error and leaves it as it was: nothing waits for a reader, nothing goes into the pipe,
// and a failed copy neither re-modes nor removes it.
TEST_F(FsTest, WritesToSpecialFilesFailAtOnceAndLeaveThemAlone) {
  write("src", "data");
  const std::string fifo = at("fifo"), dev = at("null");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Making a device node needs privilege, so the device checks run for root alone.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::mknod(dev.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
  }
  // Flattens a result to "ok" or to code and message, so that one vector comparison shows which of
  // the writes behaved differently.
  auto error = [](const auto& r) { return r ? std::string("ok") : r.error().code + " " + r.error().msg; };
  // Tries each way of writing to one path: a whole-file write, a pushed chunk at offset 0 and
  // another at offset 4, and a copy onto it. `expected` lists its texts in this same order.
  auto write_each = [&](const std::string& path) {
    const std::string_view x = "x";
    auto push = [&](std::uint64_t offset) {
      return fs::push_file(fsops::PushChunk{1, offset, path, std::nullopt,
                                            std::span(reinterpret_cast<const std::uint8_t*>(x.data()), x.size())});
    };
    return std::vector{error(fs::write_file(WriteFile{1, path, "x", {}})), error(push(0)), error(push(4)),
                       error(fs::copy_path(CopyPath{1, at("src"), path, {}}))};
  };
  auto expected = [&](int err) {
    const std::string cause = io_error::os_text(err);
    return std::vector<std::string>{"io cannot write file: " + cause, "fs cannot open file: " + cause,
                                    "fs cannot open file: " + cause, "fs cannot copy: " + cause};
  };
  auto alone = std::async(std::launch::async, [&] { return write_each(fifo); });
  // A future from std::async waits for its thread when destroyed. If a write is stuck, opening the
  // read end lets it go on, so the test can fail instead of hanging.
  if (alone.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "a write waited for the FIFO's reader";
    int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    alone.wait();
    ::close(release);
  }
  // Opening a FIFO for writing without blocking fails with ENXIO while nobody has it open for
  // reading.
  EXPECT_EQ(alone.get(), expected(ENXIO));
  ASSERT_TRUE(sfs::exists(fifo));
  // A reader that never reads would leave a write waiting for good.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // With a reader present that open no longer fails by itself, so the refusal has to come from the
  // kind of file, and the cause becomes EINVAL.
  EXPECT_EQ(write_each(fifo), expected(EINVAL));
  char byte;
  // The read end does not block: an empty pipe gives 0 without a writer and -1 with one still
  // open, while 1 would mean that a byte got through.
  EXPECT_LE(::read(reader, &byte, 1), 0) << "bytes went into the pipe";
  ::close(reader);
  EXPECT_EQ(sfs::status(fifo).type(), sfs::file_type::fifo);
  EXPECT_EQ(sfs::status(fifo).permissions(), sfs::perms(0600));
  if (root) {
    EXPECT_EQ(write_each(dev), expected(EINVAL));
    EXPECT_EQ(sfs::status(dev).type(), sfs::file_type::character);
    EXPECT_EQ(sfs::status(dev).permissions(), sfs::perms(0600));
  }
}

// ---------------------------------------------------------------- Preview, WriteFile, CurrentDir

TEST_F(FsTest, PreviewLimitsBinaryAndLossyText) {
  write("ten", "0123456789");
  write("nul", std::string("ab\0cd", 5));
  write("bad", "ok\xFF");
  struct Case {
    std::string path;
    std::uint64_t max;
    PreviewFileReply want;
  };
  // A maximum of 0 means no limit beyond the built-in cap. Ten bytes pass a limit of 10; at 9 the
  // content is empty, but the size still says 10. A NUL byte marks the file binary and empties the
  // content as well. Size counts bytes on disk: "ok\xFF" stays 3 although its replaced text takes
  // 5.
  const Case cases[] = {
      {at("ten"), 10, {1, "0123456789", 10, false, false}},
      {at("ten"), 9, {1, "", 10, true, false}},
      {at("ten"), 0, {1, "0123456789", 10, false, false}},
      {at("nul"), 0, {1, "", 5, false, true}},
      {at("bad"), 100, {1, "ok\xEF\xBF\xBD", 3, false, false}},
  };
  for (const auto& c : cases) {
    auto r = fs::preview_file(PreviewFile{1, c.path, c.max, {}});
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(record::to_json(*r), record::to_json(c.want)) << c.path << " " << c.max;
  }
  // A missing file fails at the stat and a directory at the read, so the two messages start
  // differently.
  EXPECT_EQ(fs::preview_file(PreviewFile{1, at("missing"), 0, {}}).error(),
            failure("io", "cannot stat file: " + enoent()));
  EXPECT_EQ(fs::preview_file(PreviewFile{1, root_.native(), 0, {}}).error(),
            failure("io", "cannot read file: " + io_error::os_text(EISDIR)));
}

TEST_F(FsTest, PreviewCapIsTwoMebibytesWhateverIsAsked) {
  // The two files lie on either side of the boundary: exactly the cap is returned whole, and one
  // byte more is too large even when the request allows UINT64_MAX.
  std::string big(fs::PREVIEW_CAP, 'x');
  write("cap", big);
  write("over", big + "x");
  EXPECT_EQ(fs::preview_file(PreviewFile{1, at("cap"), 0, {}})->content.size(), fs::PREVIEW_CAP);
  auto over = fs::preview_file(PreviewFile{1, at("over"), UINT64_MAX, {}});
  EXPECT_TRUE(over->too_large);
  EXPECT_EQ(over->size, fs::PREVIEW_CAP + 1);
}

TEST_F(FsTest, WriteFileCreatesOrTruncatesButNotParents) {
  write("f", "a long old content");
  // An id above 32 bits shows that the reply returns it without cutting it down.
  std::uint64_t id = std::uint64_t{1} << 40;
  auto r = fs::write_file(WriteFile{id, at("f"), "new", {}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, id);
  EXPECT_EQ(read("f"), "new");
  EXPECT_EQ(fs::write_file(WriteFile{1, at("no/dir/f"), "x", {}}).error(),
            failure("io", "cannot write file: " + enoent()));
}

TEST(FsCurrentDir, HomeElseWorkingDirectory) {
  const char* saved = std::getenv("HOME");
  // Copied because a later setenv or unsetenv may invalidate the pointer getenv returned.
  std::string home = saved ? saved : "";
  ::setenv("HOME", "/home/some\xFFone", 1);
  EXPECT_EQ(fs::current_dir(CurrentDir{4, {}}).path, "/home/some\xEF\xBF\xBDone");
  ::unsetenv("HOME");
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(fs::current_dir(CurrentDir{4, {}}).path, sfs::current_path().native());
  if (saved) ::setenv("HOME", home.c_str(), 1);
}

// ---------------------------------------------------------------- tilde and cwd

class ServerPathTest : public FsTest {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    if (const char* h = std::getenv("HOME")) saved_ = h;
  }
  // Runs after a failed assertion too, so a test that stops half-way still gives HOME back. The
  // base class comes last, mirroring SetUp.
  void TearDown() override {
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
    FsTest::TearDown();
  }
  // Empty when HOME was not set at the start, in which case there is nothing to put back.
  std::optional<std::string> saved_;
};

TEST_F(ServerPathTest, ExpandTilde) {
  ::setenv("HOME", "/Users/x", 1);
  // Surrounding white space is trimmed, and a tilde counts only when it stands alone or before a
  // slash, so "~other" and "a/~" stay as they are. In "~//abs" the part after "~/" is the absolute
  // "/abs", which takes the place of the home directory.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  ~/src \n", "/Users/x/src"}, {"~", "/Users/x"}, {"~other", "~other"}, {"a/~", "a/~"}, {"~//abs", "/abs"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(server::expand_tilde(in), out) << in;
  ::unsetenv("HOME");
  ::unsetenv("USERPROFILE");
  // With neither HOME nor USERPROFILE there is nothing to expand to, and the text comes back
  // unchanged.
  EXPECT_EQ(server::expand_tilde("~/src"), "~/src");
  ::setenv("USERPROFILE", "/profile", 1);
  EXPECT_EQ(server::expand_tilde("~"), "/profile");
  ::unsetenv("USERPROFILE");
}

TEST_F(ServerPathTest, ResolveCwdFallsBackToHome) {
  ::setenv("HOME", root_.c_str(), 1);
  mkdir("work");
  write("file", "");
  EXPECT_EQ(server::resolve_cwd("~/work"), at("work"));
  // An existing path is not enough: a regular file cannot be a working directory, so home is used
  // just as for a missing path, a blank one or none at all.
  EXPECT_EQ(server::resolve_cwd(at("file")), root_.native());
  EXPECT_EQ(server::resolve_cwd(at("missing")), root_.native());
  EXPECT_EQ(server::resolve_cwd("   "), root_.native());
  EXPECT_EQ(server::resolve_cwd(std::nullopt), root_.native());
  ::unsetenv("HOME");
  ::unsetenv("USERPROFILE");
  // With the home directory gone as well, the last fallback fails and the caller gets no directory
  // instead of the bad path.
  EXPECT_EQ(server::resolve_cwd(at("missing")), std::nullopt);
}

}  // namespace
}  // namespace fs_test
