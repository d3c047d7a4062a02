#pragma once
// A resource limit of another process lowered for a while: the tests that put a running
// daemon at its descriptor or memory limit set its soft limit through prlimit(2) and give
// the old one back when they end, failed or not. Header-only.

#include <sys/resource.h>
#include <sys/types.h>

#include <gtest/gtest.h>

namespace support {

class SoftLimit {
 public:
  // One of RLIMIT_NOFILE, RLIMIT_DATA, ... (an enumeration of its own in glibc).
  using Resource = decltype(RLIMIT_NOFILE);

  // Sets the soft limit of `resource` on `pid` to `value`, keeping the hard limit.
  SoftLimit(pid_t pid, Resource resource, rlim_t value) : pid_(pid), resource_(resource) {
    ok_ = ::prlimit(pid_, resource_, nullptr, &old_) == 0;
    rlimit lowered = old_;
    lowered.rlim_cur = value;
    ok_ = ok_ && ::prlimit(pid_, resource_, &lowered, nullptr) == 0;
    EXPECT_TRUE(ok_) << "prlimit " << pid_;
  }
  ~SoftLimit() {
    if (ok_) ::prlimit(pid_, resource_, &old_, nullptr);
  }
  SoftLimit(const SoftLimit&) = delete;
  SoftLimit& operator=(const SoftLimit&) = delete;

 private:
  const pid_t pid_;
  const Resource resource_;
  rlimit old_{};
  bool ok_ = false;
};

}  // namespace support
