/*
 * Tests parked::Pool by watching its own counters and the number of threads in the process. Each
 * test fills a pool, waits until its threads are parked, runs tasks on it and waits for the counts
 * to settle. Threads park and exit on their own time, so counts are polled up to a limit, and
 * latches hold tasks at known points.
 */
#include "core/parked.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Linux lists one entry per live thread in this directory, so the count also covers threads the
// pool no longer knows about.
std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

template <class P>
bool eventually(P done, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(5ms)) {
    if (done()) return true;
  }
  // One last check after the limit, so a condition that came true during the final sleep still
  // counts.
  return done();
}

class ParkedTest : public ::testing::Test {
 protected:
  // A pool whose threads are all parked, and the process's thread count with them.
  void fill(parked::Pool& pool, std::size_t n) {
    pool.fill();
    ASSERT_TRUE(eventually([&] { return pool.parked() == n; })) << pool.parked();
    at_rest = process_threads();
  }
  std::size_t at_rest = 0;
};

TEST_F(ParkedTest, ATaskTakesAParkedThreadAndStartsNone) {
  parked::Pool pool(2);
  fill(pool, 2);
  // Starts at 9, a value the pool of two cannot report, so a task that never stored its reading
  // cannot pass for one that did.
  std::atomic<std::size_t> threads_inside{0}, parked_inside{9};
  std::latch ran(1);
  ASSERT_TRUE(pool.run([&] {
    threads_inside = pool.threads();
    parked_inside = pool.parked();
    ran.count_down();
  }));
  ran.wait();
  EXPECT_EQ(threads_inside.load(), 2u);
  EXPECT_EQ(parked_inside.load(), 1u);
  EXPECT_TRUE(eventually([&] { return pool.parked() == 2; }));
  EXPECT_EQ(pool.threads(), 2u);
}

TEST_F(ParkedTest, ABurstBeyondTheParkedCountIsAllServedAtOnceAndThreadsReturnToTheirIdleLevel) {
  constexpr std::size_t kParked = 3, kBurst = 40;
  parked::Pool pool(kParked);
  fill(pool, kParked);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Every task waits for all the others: none may wait for a thread another one holds.
    std::latch all_running(kBurst);
    std::atomic<std::size_t> done{0};
    for (std::size_t i = 0; i < kBurst; ++i) {
      ASSERT_TRUE(pool.run([&] {
        all_running.arrive_and_wait();
        ++done;
      }));
    }
    EXPECT_TRUE(eventually([&] { return done.load() == kBurst; }));
    EXPECT_TRUE(eventually([&] { return pool.threads() == kParked && pool.parked() == kParked; }))
        << pool.threads() << " threads, " << pool.parked() << " parked";
    EXPECT_TRUE(eventually([&] { return process_threads() <= at_rest; })) << process_threads() << " vs " << at_rest;
  }
}

TEST_F(ParkedTest, ATasksCapturesAreReleasedBeforeItsThreadParks) {
  parked::Pool pool(1);
  fill(pool, 1);
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  // The pointer is moved into the task, which makes the task its only owner. The weak pointer can
  // expire only when the task itself is destroyed, and that must happen before the thread counts
  // as parked.
  ASSERT_TRUE(pool.run([held = std::move(held)] { EXPECT_EQ(*held, 7); }));
  EXPECT_TRUE(eventually([&] { return pool.parked() == 1; }));
  EXPECT_TRUE(watch.expired());
}

TEST_F(ParkedTest, AThrowingTaskLeavesItsThreadToParkAgain) {
  parked::Pool pool(1);
  fill(pool, 1);
  // The exception must stay inside the pool: one that escaped a thread's function would end the
  // whole process.
  ASSERT_TRUE(pool.run([] { throw std::runtime_error("boom"); }));
  EXPECT_TRUE(eventually([&] { return pool.parked() == 1; }));
  std::latch ran(1);
  ASSERT_TRUE(pool.run([&] { ran.count_down(); }));
  ran.wait();
  EXPECT_EQ(pool.threads(), 1u);
}

TEST_F(ParkedTest, APoolThatEndsTakesItsParkedThreadsWithIt) {
  const std::size_t before = process_threads();
  // Shared with the busy thread, which may still be leaving its wait when the test ends.
  auto release = std::make_shared<std::latch>(1);
  {
    parked::Pool pool(4);
    pool.fill();
    ASSERT_TRUE(eventually([&] { return pool.parked() == 4; }));
    // Takes one of the four threads and holds it, so three are parked when the pool is destroyed.
    // Those three must exit, while the destructor must not wait for the fourth.
    ASSERT_TRUE(pool.run([release] { release->wait(); }));  // busy as the pool ends
    EXPECT_EQ(pool.threads(), 4u);
    EXPECT_EQ(pool.parked(), 3u);
  }
  // Threads of other tests' pools may still be leaving as `before` is read: at most.
  EXPECT_TRUE(eventually([&] { return process_threads() <= before + 1; })) << "the busy thread outlives the pool";
  release->count_down();
  EXPECT_TRUE(eventually([&] { return process_threads() <= before; })) << process_threads() << " vs " << before;
}

}  // namespace
