#pragma once
// Objects the serve routine creates once and hands to every connection: the
// shutdown flag, the epoch, and the per-connection context handlers receive.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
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

// Bytes of request frames one connection's waiting jobs may keep (frames reach 16 MiB,
// so the job count alone would let a client park gigabytes behind one slow job).
inline constexpr std::size_t JOB_BYTES_CAPACITY = std::size_t{64} << 20;

// The request bytes a connection's jobs keep; taking waits while the connection is over
// JOB_BYTES_CAPACITY, so its reader stops reading until its worker catches up.
class JobBytes {
 public:
  // Counts n more bytes, first waiting until they fit (anything fits when none are held).
  void take(std::size_t n) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return held_ == 0 || held_ + n <= JOB_BYTES_CAPACITY; });
    held_ += n;
  }
  void give(std::size_t n) {
    {
      std::lock_guard lock(mu_);
      held_ -= std::min(held_, n);
    }
    room_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable room_;
  std::size_t held_ = 0;  // guarded by mu_
};

// What the connection loop hands every handler; handlers and jobs hold copies.
struct ConnContext {
  outbound::Sender reply;             // the connection's outbound queue
  channel::Sender<Job> jobs;          // the connection's worker queue
  Epoch epoch;
  std::uint64_t sink = 0;             // this connection's sink id
  std::optional<PeerId> peer;         // none for a local connection
  std::shared_ptr<JobBytes> job_bytes = std::make_shared<JobBytes>();  // shared by its copies
  // Jobs of routed session requests not run yet; shared by its copies.
  std::shared_ptr<std::atomic<std::size_t>> routed_jobs = std::make_shared<std::atomic<std::size_t>>(0);
};
