/*
 * Keeps one permit slot per thread, null until a caller sets it.
 */
#include "p2p/inline_exec.h"

namespace inline_exec::detail {

const asio::execution_context*& permit() {
  thread_local const asio::execution_context* slot = nullptr;
  return slot;
}

}  // namespace inline_exec::detail
