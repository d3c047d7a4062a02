#pragma once
// The small asynchronous runtime that drives an endpoint: an asio io_context run by a few
// named threads, plus threads for blocking tasks. Several runtimes may live in a process.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// asio stays out of this header: most of its includers only hold a runtime.
namespace asio {
class io_context;
}

namespace runtime {

class Runtime {
 public:
  // Starts `threads` threads named `name` running the io_context; fails with a text when a
  // thread cannot start.
  static std::expected<std::shared_ptr<Runtime>, std::string> create(std::string name, unsigned threads = 2);
  // Stops the io_context and joins its threads (detaches when called on one of them).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return *io_; }
  // Runs task on a fresh thread for blocking work (named "<name>-blk").
  void spawn_blocking(std::function<void()> task);

  // True on a thread that runs some Runtime's io_context: blocking calls of the p2p layer
  // must not be made there.
  static bool on_runtime_thread();

 private:
  struct Loop;  // the io_context and the work guard that keeps it running
  explicit Runtime(std::string name);

  const std::string name_;
  const std::unique_ptr<Loop> loop_;
  asio::io_context* const io_;  // loop_'s
  std::vector<std::thread> threads_;  // constant after create
};

}  // namespace runtime

using runtime::Runtime;
