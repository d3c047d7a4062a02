#pragma once
// Parked threads: a task handed to a pool starts on a thread that waits parked for work
// when one does, else on a new thread, so setting up a tunnel pays no thread start. Each
// thread runs one task at a time under the catch-all guard; after it, the task's captures
// are released and the thread parks again while fewer than the pool's limit are parked,
// or ends. Nothing is ever queued: a task runs at once or its thread cannot start.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace parked {

// Threads the process keeps parked at most: those of two tunnels set up at once (a mapped
// connection's thread and its pump's second direction; the serving side's stream thread
// and its pump's second direction).
inline constexpr std::size_t kMaxParked = 4;

class Pool {
 public:
  // Keeps at most max_parked threads parked; starts none.
  explicit Pool(std::size_t max_parked);
  // Parked threads end; a busy thread ends once its task returns. Nothing is joined: the
  // threads hold the pool's shared state, not the pool.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs task on a parked thread, else on a new one; fails with the system error's text
  // when no thread can start (the task is then dropped unrun). Never blocks on a task.
  std::expected<void, std::string> run(std::move_only_function<void()> task);
  // Starts threads until max_parked are parked or about to park; stops at the first
  // thread that cannot start.
  void fill();
  // Threads parked now.
  std::size_t parked() const;
  // Threads of the pool alive now, parked or busy.
  std::size_t threads() const;

 // Shared by the pool and its threads; opaque outside parked.cpp.
  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The process's pool (kMaxParked), for the threads of tunnels. The daemon fills it when
// it serves the overlay, so its thread count at rest already includes the parked ones.
Pool& shared();

}  // namespace parked
