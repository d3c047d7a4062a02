#pragma once
// The backstops of one overlay connection: hooks that run once when the connection
// closes, such as releasing a serving thread's slot if the thread still holds it. The
// connection gets a single close handler that runs them all; a serving thread that ends
// first takes its hook back, so a long-lived connection keeps records only for its live
// streams, however many it has carried.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace backstop {

class Handle;

class Backstops : public std::enable_shared_from_this<Backstops> {
 public:
  Backstops() = default;
  Backstops(const Backstops&) = delete;
  Backstops& operator=(const Backstops&) = delete;

  // Holds hook until the connection closes (fire) or the handle goes, whichever is
  // first. Once fired, the hook runs at once on the caller's thread.
  [[nodiscard]] Handle add(std::function<void()> hook);
  // The connection has closed: runs every hook still held, outside the lock, once.
  void fire();
  // Hooks held now.
  std::size_t held() const;

 private:
  friend class Handle;
  void remove(std::uint64_t id);

  mutable std::mutex mu_;
  // Guarded by mu_.
  bool fired_ = false;
  std::uint64_t next_id_ = 0;
  std::unordered_map<std::uint64_t, std::function<void()>> hooks_;
};

// Takes its hook back when destroyed (a hook already running or run is not waited for).
class Handle {
 public:
  Handle() = default;
  Handle(std::shared_ptr<Backstops> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
  Handle(Handle&&) noexcept = default;
  Handle& operator=(Handle&& o) noexcept;
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

 private:
  std::shared_ptr<Backstops> owner_;
  std::uint64_t id_ = 0;
};

}  // namespace backstop
