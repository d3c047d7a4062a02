/*
 * Checks that a spawned thread carries its name cut to fifteen bytes, and that an exception
 * leaving a thread's body does not take the process down.
 */
#include "core/thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <stdexcept>

namespace {

TEST(ThreadTest, NamesAreCutToFifteenBytes) {
  EXPECT_EQ(thread::cut_name("quarn-remote-maintain-0123abcd"), "quarn-remote-ma");
  EXPECT_EQ(thread::cut_name("quarn-overlay"), "quarn-overlay");
  std::string seen;
  auto t = thread::spawn("quarn-remote-superv-89abcdef", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen = buf;
  });
  ASSERT_TRUE(t);
  // The join orders the body's write to seen before the read below.
  t->join();
  EXPECT_EQ(seen, "quarn-remote-su");
}

TEST(ThreadTest, AnExceptionEscapingTheBodyIsContained) {
  bool after = false;
  auto t = thread::spawn("quarn-test", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(t);
  t->join();
  thread::run_guarded("inline", [&] { after = true; });
  EXPECT_TRUE(after);
}

}  // namespace
