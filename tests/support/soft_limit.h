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
  // Sets the soft limit of `resource` on `pid` to `value`, keeping the hard limit.
  SoftLimit(pid_t pid, int resource, rlim_t value) : pid_(pid), resource_(resource) {
    ok_ = ::prlimit(pid_, static_cast<__rlimit_resource>(resource_), nullptr, &old_) == 0;
    rlimit lowered = old_;
    lowered.rlim_cur = value;
    ok_ = ok_ && ::prlimit(pid_, static_cast<__rlimit_resource>(resource_), &lowered, nullptr) == 0;
    EXPECT_TRUE(ok_) << "prlimit " << pid_;
  }
  ~SoftLimit() { restore(); }
  SoftLimit(const SoftLimit&) = delete;
  SoftLimit& operator=(const SoftLimit&) = delete;

  // The old limit again, before the end of the scope.
  void restore() {
    if (ok_) ::prlimit(pid_, static_cast<__rlimit_resource>(resource_), &old_, nullptr);
    ok_ = false;
  }

 private:
  const pid_t pid_;
  const int resource_;
  rlimit old_{};
  bool ok_ = false;
};

}  // namespace support
