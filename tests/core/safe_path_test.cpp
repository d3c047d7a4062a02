#include "core/safe_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "scratch.h"
#include "support/local_user.h"

namespace {

namespace fsys = std::filesystem;

void put(const fsys::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The file's contents through safe_path::open, or "errno N".
std::string read_via(const std::string& path) {
  auto fd = safe_path::open(path, O_RDONLY);
  if (!fd) return "errno " + std::to_string(fd.error());
  std::string all;
  char buf[256];
  for (ssize_t n; (n = ::read(*fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  ::close(*fd);
  return all;
}

std::string err(int e) { return "errno " + std::to_string(e); }

// Links of our own are followed the way the kernel follows them, wherever they sit in
// the path; what the kernel refuses is refused with the same errno.
TEST(SafePathTest, OwnLinksResolveAsTheKernelDoes) {
  scratch::Dir d;
  const fsys::path& at = d.path();
  fsys::create_directories(at / "sub");
  put(at / "file", "F");
  put(at / "sub" / "inner", "I");
  fsys::create_symlink("file", at / "to_file");
  fsys::create_symlink(at / "file", at / "to_abs");
  fsys::create_symlink("sub", at / "to_sub");
  fsys::create_symlink("sub/../file", at / "to_dotdot");
  fsys::create_symlink("to_file", at / "chain");
  fsys::create_symlink("loop", at / "loop");
  fsys::create_symlink("nothing", at / "dangling");
  fsys::create_symlink("sub/", at / "to_sub_slash");
  struct Row {
    std::string path;
    std::string want;
  } rows[] = {
      {"file", "F"},
      {"to_file", "F"},
      {"to_abs", "F"},
      {"chain", "F"},
      {"to_sub/inner", "I"},
      {"to_sub/../file", "F"},
      {"to_sub_slash/inner", "I"},
      {"./sub/./inner", "I"},
      {"to_dotdot", "F"},
      {"file/", err(ENOTDIR)},
      {"file/.", err(ENOTDIR)},
      {"file/x", err(ENOTDIR)},
      {"loop", err(ELOOP)},
      {"dangling", err(ENOENT)},
      {"missing", err(ENOENT)},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(read_via((at / r.path).string()), r.want) << r.path;
    // The same as a plain open, which follows every link.
    const int plain = ::open((at / r.path).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(plain >= 0, !r.want.starts_with("errno")) << r.path;
    if (plain >= 0) ::close(plain);
  }
  EXPECT_EQ(read_via(""), err(ENOENT));

  // O_PATH gives the object itself, here the directory a link leads to.
  auto fd = safe_path::open((at / "to_sub").string(), O_PATH);
  ASSERT_TRUE(fd);
  struct stat st {};
  ASSERT_EQ(::fstat(*fd, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ::close(*fd);
}

// A link another user made is not followed, as the last component or on the way.
TEST(SafePathTest, AnotherUsersLinkIsRefused) {
  auto other = support::LocalUser::create();
  if (!other) GTEST_SKIP() << support::LocalUser::kSkip;
  scratch::Dir d;
  const fsys::path& at = d.path();
  ASSERT_EQ(::chmod(at.c_str(), 0777), 0);
  fsys::create_directories(at / "sub");
  put(at / "secret", "S");
  put(at / "sub" / "inner", "I");
  const fsys::path secret = at / "secret", their_file = at / "their_file", their_dir = at / "their_dir";
  // Paths made before the fork: the child allocates nothing.
  ASSERT_TRUE(other->run_as([&] {
    return ::symlink(secret.c_str(), their_file.c_str()) == 0 && ::symlink("sub", their_dir.c_str()) == 0;
  }));
  fsys::create_symlink("their_file", at / "ours_to_theirs");
  for (const char* path : {"their_file", "their_dir/inner", "ours_to_theirs"}) {
    EXPECT_EQ(read_via((at / path).string()), err(EACCES)) << path;
    EXPECT_FALSE(safe_path::open((at / path).string(), O_PATH)) << path;
  }
}

}  // namespace
