// File operations against a private directory per test.

#pragma once

#include "hub/server/fs.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "hub/server/fs_internal.h"
#include "hub/server/server.h"
#include "hub/temp_root.h"
#include "proto/io_error.h"
#include "proto/record.h"
#include "proto/wire.h"
#include "support/local_user.h"

namespace fs_test {

namespace sfs = std::filesystem;

// A private directory per test, and a small vocabulary over it.
class FsTest : public harness::TempRootTest {
 protected:
  FsTest() : TempRootTest("quarn-fs-") {}

  void mkdir(std::string_view rel) const { sfs::create_directories(at(rel)); }
  void symlink(std::string_view target, std::string_view rel) const { sfs::create_symlink(target, at(rel)); }

  static fs::Failure failure(std::string_view code, std::string_view msg) {
    return fs::Failure{std::string(code), std::string(msg)};
  }
  static std::string enoent() { return io_error::os_text(ENOENT); }

  // Makes rel with a chain of `depth` directories "d" below it and a file at its bottom,
  // one directory open at a time.
  void deep_chain(std::string_view rel, int depth) const {
    mkdir(rel);
    int fd = ::open(at(rel).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < depth; ++i) {
      ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << i;
      const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
      ASSERT_GE(fd, 0) << i;
    }
    const int file = ::openat(fd, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ::close(fd);
    ASSERT_GE(file, 0);
    ::close(file);
  }
};

}  // namespace fs_test
