#pragma once
// The executor under the endpoint's strand: an io_context's executor that may also run the
// strand's next pass on the thread that asks for it. A plain thread with bytes to send then
// sends them itself when the strand is idle, instead of waking a runtime thread for it.
//
// The strand keeps its rules: its handlers run one at a time and in the order queued. A
// pass runs here only when the strand holds nothing (asio's strand schedules its invoker
// only for the first handler of an idle strand); what is queued while it runs goes back to
// the runtime once it ends, so the caller does its own handler and no more.

#include <type_traits>
#include <utility>

#include <asio/dispatch.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/require.hpp>

namespace inline_exec {

namespace detail {
// The context whose next possibly-blocking execute may run here, on this thread; cleared
// when taken.
const asio::execution_context*& permit();
}  // namespace detail

template <typename Inner>
class Executor {
 public:
  explicit Executor(const Inner& inner) noexcept : inner_(inner) {}

  template <typename Property>
    requires asio::can_query<const Inner&, Property>::value
  decltype(auto) query(const Property& p) const noexcept(asio::is_nothrow_query<const Inner&, Property>::value) {
    return asio::query(inner_, p);
  }

  template <typename Property>
    requires asio::can_require<const Inner&, Property>::value
  auto require(const Property& p) const {
    return Executor<std::decay_t<decltype(asio::require(inner_, p))>>(asio::require(inner_, p));
  }

  template <typename Property>
    requires asio::can_prefer<const Inner&, Property>::value
  auto prefer(const Property& p) const {
    return Executor<std::decay_t<decltype(asio::prefer(inner_, p))>>(asio::prefer(inner_, p));
  }

  template <typename Function>
  void execute(Function&& f) const {
    auto& slot = detail::permit();
    if (slot != nullptr && slot == &asio::query(inner_, asio::execution::context) &&
        asio::query(inner_, asio::execution::blocking) != asio::execution::blocking.never) {
      slot = nullptr;  // the permit covers this one call, never what it runs in turn
      std::decay_t<Function> fn(std::forward<Function>(f));
      fn();
      return;
    }
    asio::execution::execute(inner_, std::forward<Function>(f));
  }

  friend bool operator==(const Executor& a, const Executor& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const Executor& a, const Executor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
};

// Runs fn on strand: here, before returning, when the strand is idle; else queued behind
// what the strand holds, as a post would. True when it ran here. Never runs here when
// called from the strand itself (that would nest one pass in another).
// REQUIRES: the caller holds no lock that strand handlers take.
template <typename Strand, typename Function>
bool run_here_if_free(const Strand& strand, Function&& fn) {
  if (strand.running_in_this_thread()) {
    asio::post(strand, std::forward<Function>(fn));
    return false;
  }
  auto& slot = detail::permit();
  const asio::execution_context* ctx = &asio::query(strand, asio::execution::context);
  slot = ctx;
  asio::dispatch(strand, std::forward<Function>(fn));
  bool ran = slot == nullptr;
  slot = nullptr;
  return ran;
}

}  // namespace inline_exec
