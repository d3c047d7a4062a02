#include "p2p/runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "core/thread.h"

namespace runtime {

namespace {
thread_local bool t_on_runtime = false;
}

// The hint of one thread keeps a handler's follow-up work on the thread that queued it
// instead of waking a second thread for every socket event, timer and strand hand-off (a
// futex wake and a context switch each, most of a lossy path's CPU beyond the crypto). The
// other threads still run the context: they take work posted from outside and whatever
// the reactor hands them while the first is busy. Locking stays on.
struct Runtime::Loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
};

Runtime::Runtime(std::string name) : name_(std::move(name)), loop_(std::make_unique<Loop>()), io_(&loop_->io) {}

std::expected<std::shared_ptr<Runtime>, std::string> Runtime::create(std::string name, unsigned threads) {
  std::shared_ptr<Runtime> rt(new Runtime(name));
  for (unsigned i = 0; i < threads; ++i) {
    auto t = thread::spawn(name, [r = rt.get()] {
      t_on_runtime = true;
      r->io_->run();
    });
    if (!t) return std::unexpected("runtime thread: " + t.error());
    rt->threads_.push_back(std::move(*t));
  }
  return rt;
}

Runtime::~Runtime() {
  loop_->guard.reset();
  io_->stop();
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

void Runtime::spawn_blocking(std::function<void()> task) {
  auto t = thread::spawn(name_ + "-blk", std::move(task));
  if (t) t->detach();
}

bool Runtime::on_runtime_thread() { return t_on_runtime; }

}  // namespace runtime
