#pragma once
// Objects the serve routine creates once and hands to every connection: the
// shutdown flag, the epoch, and the per-connection context handlers receive.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/channel.h"
#include "core/identity.h"
#include "core/outbound.h"

// The pairing state (node core); handed through to handlers, never read here.
class PairState;

// Set once by Shutdown, read by the accept loop and the idle sweep.
class ShutdownFlag {
 public:
  bool is_set() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  void raise() {
    std::lock_guard lock(mu_);
    set_ = true;
  }

 private:
  mutable std::mutex mu_;
  bool set_ = false;  // guarded by mu_; never cleared
};

// The daemon's epoch: a UUID v7 text made at serve start; read-only.
using Epoch = std::shared_ptr<const std::string>;

// An overlay peer's endpoint id (its public key).
using PeerId = identity::EndpointId;

// One boxed task for a connection's worker thread. Shared so that a job the queue
// refuses can still be run by the submitter.
using Job = std::shared_ptr<std::function<void()>>;

// Jobs one connection may have waiting before further ones run inline.
inline constexpr std::size_t JOB_CAPACITY = 256;

// What the connection loop hands every handler; handlers and jobs hold copies.
struct ConnContext {
  outbound::Sender reply;             // the connection's outbound queue
  channel::Sender<Job> jobs;          // the connection's worker queue
  Epoch epoch;
  std::uint64_t sink = 0;             // this connection's sink id
  std::optional<PeerId> peer;         // none for a local connection
};
