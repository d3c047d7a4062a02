// The strand's executor: a pass runs on the asking thread only while the strand is idle,
// never nested, never beside another pass, and in the order queued.

#include "p2p/inline_exec.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Strand = asio::strand<inline_exec::Executor<asio::io_context::executor_type>>;

class InlineExecTest : public ::testing::Test {
 protected:
  InlineExecTest() : guard_(asio::make_work_guard(io_)), strand_(inline_exec::Executor(io_.get_executor())) {
    for (int i = 0; i < 2; ++i) runners_.emplace_back([this] { io_.run(); });
  }
  ~InlineExecTest() override {
    guard_.reset();
    io_.stop();
    for (auto& t : runners_) t.join();
  }

  // Polls until done() holds; false after five seconds.
  static bool eventually(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  Strand strand_;
  std::vector<std::thread> runners_;
};

TEST_F(InlineExecTest, IdleStrandRunsOnTheAskingThreadBeforeReturning) {
  std::thread::id ran_on;
  bool ran = inline_exec::run_here_if_free(strand_, [&] {
    ran_on = std::this_thread::get_id();
    EXPECT_TRUE(strand_.running_in_this_thread());
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(strand_.running_in_this_thread());
}

TEST_F(InlineExecTest, BusyStrandQueuesBehindWhatItHolds) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> blocker_in{false};
  std::vector<int> order;  // strand only
  asio::post(strand_, [&, released] {
    blocker_in = true;
    released.wait();
    order.push_back(1);
  });
  ASSERT_TRUE(eventually([&] { return blocker_in.load(); }));
  asio::post(strand_, [&] { order.push_back(2); });
  std::atomic<bool> third{false};
  std::thread::id ran_on;
  bool ran = inline_exec::run_here_if_free(strand_, [&] {
    order.push_back(3);
    ran_on = std::this_thread::get_id();
    third = true;
  });
  EXPECT_FALSE(ran);
  EXPECT_FALSE(third.load());
  release.set_value();
  ASSERT_TRUE(eventually([&] { return third.load(); }));
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(InlineExecTest, FromInsideThePassItIsQueuedNotNested) {
  std::vector<int> order;
  std::atomic<bool> done{false};
  bool inner_ran = true;
  inline_exec::run_here_if_free(strand_, [&] {
    order.push_back(1);
    inner_ran = inline_exec::run_here_if_free(strand_, [&] {
      order.push_back(3);
      done = true;
    });
    order.push_back(2);
  });
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_FALSE(inner_ran);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(InlineExecTest, WorkQueuedDuringAnInlinePassGoesBackToTheRuntime) {
  std::thread::id later_on;
  std::atomic<bool> later{false};
  bool ran = inline_exec::run_here_if_free(strand_, [&] {
    asio::post(strand_, [&] {
      later_on = std::this_thread::get_id();
      later = true;
    });
  });
  EXPECT_TRUE(ran);
  ASSERT_TRUE(eventually([&] { return later.load(); }));
  EXPECT_NE(later_on, std::this_thread::get_id());
}

// Plain threads asking to run here, runtime posts and timers on the strand, all at once:
// no two passes ever overlap and each thread's passes run in the order it asked.
TEST_F(InlineExecTest, ManyThreadsTimersAndPostsNeverOverlapAndKeepOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 3000;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<int> last(kThreads + 1, -1);  // strand only: the last sequence number seen per source
  std::atomic<int> disorder{0};
  std::atomic<int> done{0};
  std::atomic<uint64_t> here{0};
  auto pass = [&](int source, int seq) {
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    if (last[source] + 1 != seq) disorder.fetch_add(1);
    last[source] = seq;
    inside.fetch_sub(1);
    done.fetch_add(1);
  };
  // The runtime's own traffic: posts and timers that re-arm while the threads run.
  std::atomic<bool> stop{false};
  std::atomic<bool> timer_done{false};
  std::atomic<int> ticks{0};
  asio::steady_timer timer(strand_);
  std::function<void()> arm = [&] {
    timer.expires_after(50us);
    timer.async_wait([&](std::error_code) {
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      inside.fetch_sub(1);
      ticks.fetch_add(1);
      if (stop) {
        timer_done = true;
      } else {
        arm();
      }
    });
  };
  asio::post(strand_, arm);
  std::thread poster([&] {
    for (int i = 0; i < kPerThread; ++i) asio::post(strand_, [&, i] { pass(kThreads, i); });
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (inline_exec::run_here_if_free(strand_, [&, t, i] { pass(t, i); })) here.fetch_add(1);
      }
    });
  }
  for (auto& w : writers) w.join();
  poster.join();
  ASSERT_TRUE(eventually([&] { return done.load() == (kThreads + 1) * kPerThread; })) << done.load();
  // On a loaded machine the writers may all have met a busy strand; it is still idle now
  // and then between the timer's passes.
  for (int i = 0; here.load() == 0 && i < 1'000'000; ++i) {
    const bool ran = inline_exec::run_here_if_free(strand_, [&] {
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      inside.fetch_sub(1);
    });
    if (ran) here.fetch_add(1);
  }
  stop = true;
  ASSERT_TRUE(eventually([&] { return timer_done.load(); }));
  EXPECT_GT(ticks.load(), 1);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(disorder.load(), 0);
  EXPECT_GT(here.load(), 0u);  // an idle strand was met now and then
}

}  // namespace
