/*
 * Sums CPU and memory over process trees from snapshots that a background thread measures. A
 * request stamps the demand time, starts the thread if needed and adds up whatever snapshot is
 * published, so the first one may get an empty map. The thread measures while that stamp is
 * recent, then swaps in a new immutable snapshot; the slot's mutex guards just the pointer.
 */
#include "core/stats.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/thread.h"

namespace stats {
namespace {

constexpr const char* kThreadName = "quarn-stats-sampler";

// The published snapshot. Held by this file and by the sampler thread, which keeps it
// alive while static destructors run at exit.
struct Slot {
  std::mutex mu;
  std::shared_ptr<const Snapshot> latest = std::make_shared<const Snapshot>();  // guarded by mu
};
const std::shared_ptr<Slot> slot = std::make_shared<Slot>();

[[noreturn]] void run_sampler(const std::shared_ptr<Slot>& into);

std::once_flag started;
std::atomic<std::uint64_t> last_demand_ms{0};

// Milliseconds since the demand clock's base, fixed at first use.
std::uint64_t now_ms() {
  static const auto base = std::chrono::steady_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - base);
  return ms.count() > 0 ? static_cast<std::uint64_t>(ms.count()) : 0;
}

}  // namespace

std::map<std::uint32_t, Usage> tree_usage(const Snapshot& snap, std::span<const std::uint32_t> pids) {
  std::map<std::uint32_t, Usage> out;
  for (const std::uint32_t pid : pids) {
    // A pid the snapshot lacks gets no entry, not a zero one.
    if (!snap.usage.contains(pid)) continue;
    Usage sum;
    std::vector<std::uint32_t> stack{pid};
    std::set<std::uint32_t> seen;
    while (!stack.empty()) {
      const std::uint32_t p = stack.back();
      stack.pop_back();
      // With links 1 -> 2 -> 1, the second pop of 1 is skipped here, so the walk ends.
      if (!seen.insert(p).second) continue;
      if (auto u = snap.usage.find(p); u != snap.usage.end()) {
        sum.cpu += u->second.cpu;
        sum.memory += u->second.memory;
      }
      if (auto c = snap.children.find(p); c != snap.children.end()) {
        stack.insert(stack.end(), c->second.begin(), c->second.end());
      }
    }
    out[pid] = sum;
  }
  return out;
}

std::map<std::uint32_t, Usage> sample_usage(std::span<const std::uint32_t> pids) {
  if (pids.empty()) return {};
  last_demand_ms.store(now_ms(), std::memory_order_relaxed);
  ensure_sampler_started();
  std::shared_ptr<const Snapshot> snap;
  {
    std::lock_guard lock(slot->mu);
    snap = slot->latest;
  }
  return tree_usage(*snap, pids);
}

Snapshot snapshot_of(const host::ProcessTable& table) {
  Snapshot snap;
  for (const auto& [pid, p] : table.processes()) {
    snap.usage.emplace(pid, Usage{p.cpu, p.memory});
    // Parent 0 adds no link, so no tree is summed through it.
    if (p.parent != 0) snap.children[p.parent].push_back(pid);
  }
  return snap;
}

void ensure_sampler_started() {
  std::call_once(started, [] {
    auto t = thread::spawn(kThreadName, [into = slot] { run_sampler(into); });
    if (t) t->detach();  // a failed start is dropped: snapshots stay empty
  });
}

void sampler_loop() { run_sampler(slot); }

namespace {

[[noreturn]] void run_sampler(const std::shared_ptr<Slot>& into) {
  host::ProcessTable table;
  for (;;) {
    const std::uint64_t now = now_ms();
    const std::uint64_t demand = last_demand_ms.load(std::memory_order_relaxed);
    // A request can stamp its time after now was read: with now 5000 and demand 5001 the unsigned
    // difference would wrap and skip the measurement. Now 20000 with demand 10000 still measures;
    // with 9999 it does not.
    if (demand > now || now - demand <= kDemandWindowMs) {
      table.refresh();
      auto snap = std::make_shared<const Snapshot>(snapshot_of(table));
      // Taken only after the measurement, so readers wait just for the pointer swap; released
      // before the sleep.
      std::lock_guard lock(into->mu);
      into->latest = std::move(snap);
    }
    std::this_thread::sleep_for(kPeriod);
  }
}

}  // namespace

}  // namespace stats
