#include "core/parked.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/thread.h"

namespace parked {
namespace {

// Where one parked thread waits for its next task.
struct Slot {
  std::condition_variable cv;
  // Both guarded by State::mu.
  std::move_only_function<void()> task;
  bool stop = false;
};

}  // namespace

struct Pool::State {
  explicit State(std::size_t max) : max_parked(max) {}

  const std::size_t max_parked;
  mutable std::mutex mu;
  // State below is guarded by mu.
  std::vector<Slot*> idle;  // the most recently parked last: its stack is the warmest
  std::size_t starting = 0;  // threads of fill() that have not parked yet
  std::size_t alive = 0;
  bool stopping = false;
};

namespace {

// A pool thread's body: the first task (if any), then park-and-run until the pool has
// enough parked threads or stops.
void serve(const std::shared_ptr<Pool::State>& s, std::move_only_function<void()> task, bool from_fill) {
  Slot slot;
  for (;;) {
    if (task) {
      thread::run_guarded("", [&] { task(); });
      // The task's captures (sockets, stream halves) go before the thread parks.
      task = nullptr;
    }
    std::unique_lock lock(s->mu);
    if (from_fill) {
      --s->starting;
      from_fill = false;
    }
    if (s->stopping || s->idle.size() >= s->max_parked) {
      --s->alive;
      return;
    }
    s->idle.push_back(&slot);
    slot.cv.wait(lock, [&] { return slot.task || slot.stop; });
    if (!slot.task) {
      --s->alive;
      return;
    }
    task = std::move(slot.task);
    slot.task = nullptr;
  }
}

}  // namespace

Pool::Pool(std::size_t max_parked) : s_(std::make_shared<State>(max_parked)) {}

Pool::~Pool() {
  std::lock_guard lock(s_->mu);
  s_->stopping = true;
  for (Slot* slot : s_->idle) {
    slot->stop = true;
    slot->cv.notify_one();
  }
  s_->idle.clear();
}

std::expected<void, std::string> Pool::run(std::move_only_function<void()> task) {
  {
    std::lock_guard lock(s_->mu);
    if (!s_->idle.empty()) {
      Slot* slot = s_->idle.back();
      s_->idle.pop_back();
      slot->task = std::move(task);
      // Notified under the lock: once it is released, the thread may run the task and
      // end, and its slot with it.
      slot->cv.notify_one();
      return {};
    }
    ++s_->alive;
  }
  auto boxed = std::make_shared<std::move_only_function<void()>>(std::move(task));
  auto t = thread::spawn("", [s = s_, boxed] { serve(s, std::move(*boxed), false); });
  if (!t) {
    std::lock_guard lock(s_->mu);
    --s_->alive;
    return std::unexpected(t.error());
  }
  t->detach();
  return {};
}

void Pool::fill() {
  for (;;) {
    {
      std::lock_guard lock(s_->mu);
      if (s_->stopping || s_->idle.size() + s_->starting >= s_->max_parked) return;
      ++s_->starting;
      ++s_->alive;
    }
    auto t = thread::spawn("", [s = s_] { serve(s, nullptr, true); });
    if (!t) {
      std::lock_guard lock(s_->mu);
      --s_->starting;
      --s_->alive;
      return;
    }
    t->detach();
  }
}

std::size_t Pool::parked() const {
  std::lock_guard lock(s_->mu);
  return s_->idle.size();
}

std::size_t Pool::threads() const {
  std::lock_guard lock(s_->mu);
  return s_->alive;
}

Pool& shared() {
  // The daemon ends with _exit, so this is never destroyed under a running thread.
  static Pool pool(kMaxParked);
  return pool;
}

}  // namespace parked
