#include "core/spare_fd.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/scratch.h"

namespace {

// A listening Unix socket (non-blocking, as the mappings' are) and clients of it; every
// descriptor is closed at the end.
class SpareFdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::strncpy(addr_.sun_path, (dir_.path() / "l.sock").c_str(), sizeof addr_.sun_path - 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_), 0);
    ASSERT_EQ(::listen(listener_, 8), 0);
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  // A connected client, left queued on the listener.
  int client() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_), 0);
    fds_.push_back(fd);
    return fd;
  }
  // True when the client's connection was closed by the other side.
  static bool closed(int fd) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b;
    const ssize_t n = ::recv(fd, &b, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  scratch::Dir dir_;
  sockaddr_un addr_{AF_UNIX, {}};
  int listener_ = -1;
  std::vector<int> fds_;
};

TEST_F(SpareFdTest, ClientsWaitingWhileNoDescriptorIsLeftAreClosedOneAfterAnother) {
  spare_fd::reserve();
  const int first = client(), second = client();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> filler;
  {
    // Every number below a lowered limit taken.
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(::fcntl(listener_, F_DUPFD_CLOEXEC, 0)) + 4;
    ::close(static_cast<int>(low.rlim_cur) - 4);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    const int refused_errno = errno;
    const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    const int accept_errno = errno;
    const bool first_refused = spare_fd::refuse_pending(listener_);
    const bool second_refused = spare_fd::refuse_pending(listener_);
    // Nothing waits any more: the call returns at once on the non-blocking listener.
    const bool idle_refused = spare_fd::refuse_pending(listener_);
    for (int fd : filler) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(refused_errno, EMFILE);
    EXPECT_EQ(accepted, -1);
    EXPECT_EQ(accept_errno, EMFILE);
    EXPECT_TRUE(first_refused);
    EXPECT_TRUE(second_refused);
    EXPECT_TRUE(idle_refused);
  }
  EXPECT_TRUE(closed(first));
  EXPECT_TRUE(closed(second));
  // The reserve is back: a later client is accepted as usual.
  client();
  const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(accepted, 0);
  if (accepted >= 0) ::close(accepted);
}

}  // namespace
