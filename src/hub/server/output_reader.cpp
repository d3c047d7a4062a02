#include "hub/server/output_reader.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/logging.h"
#include "core/thread.h"
#include "hub/mcp.h"
#include "hub/server/reaper.h"

namespace output_reader {
namespace {

// Chunks read from one terminal before the others get their turn.
constexpr int kChunksPerTurn = 16;

struct Watch {
  uuid::Uuid id;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<Session> session;
  pty::Fd fd;
  // After a hang-up only what is left is read, and not forever: a survivor of the
  // hang-up that keeps writing must not keep the session.
  int after_hangup = reaper::HANGUP_DRAIN_CHUNKS;
};

// A watch is polled under two keys: its number times two for the terminal, plus one for
// the session's hang-up. Numbers are never reused, so a stale key finds nothing.
constexpr std::uint64_t terminal_key(std::uint64_t n) { return n * 2; }
constexpr std::uint64_t hangup_key(std::uint64_t n) { return n * 2 + 1; }

class Readers {
 public:
  Readers() = default;
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;
  explicit operator bool() const { return static_cast<bool>(poller_); }

  bool add(std::unique_ptr<Watch> w) {
    const int terminal = w->fd.get();
    const int hangup = w->session->hangup_fd();
    // Registered under the lock, so the reader cannot end the watch (and close its
    // descriptor) halfway; output already waiting is reported once the lock goes.
    std::lock_guard lock(mu_);
    const std::uint64_t n = next_++;
    if (!poller_.add(terminal, terminal_key(n))) return false;
    poller_.add(hangup, hangup_key(n));
    watches_.emplace(n, std::move(w));
    return true;
  }

  // The reader thread's loop; never returns.
  void run() {
    // Not zero-filled: nothing reads past what a read wrote.
    auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(reaper::READ_CHUNK);
    const std::span<std::uint8_t> buf(bytes.get(), reaper::READ_CHUNK);
    std::vector<std::uint64_t> keys;
    for (;;) {
      poller_.wait(keys);
      for (const std::uint64_t key : keys) {
        const std::uint64_t n = key / 2;
        Watch* w;
        {
          // Only this thread removes watches, so the pointer outlives the lock.
          std::lock_guard lock(mu_);
          auto it = watches_.find(n);
          if (it == watches_.end()) continue;  // ended earlier in this batch
          w = it->second.get();
        }
        // Whatever one session throws ends that session, never the reader of all.
        try {
          if (!serve(*w, buf)) end(n);
        } catch (const std::exception& e) {
          logging::error(reaper::kTarget, "output reader failed", {{"error", e.what()}});
          if (watching(n)) end(n);
        }
      }
    }
  }

 private:
  // Reads what the terminal has now, a turn's worth at most; false once its output ended.
  static bool serve(Watch& w, std::span<std::uint8_t> buf) {
    Session& s = *w.session;
    for (int i = 0; i < kChunksPerTurn; ++i) {
      const auto n = pty::read_ready(w.fd.get(), buf);
      // Nothing left after a hang-up ends the output.
      if (!n) return !s.hung_up();
      if (*n == 0) return false;
      if (s.hung_up() && --w.after_hangup < 0) return false;
      const std::span<const std::uint8_t> chunk(buf.data(), *n);
      s.output_bytes.fetch_add(*n, std::memory_order_relaxed);
      s.last_output_ms.store(std::max<std::uint64_t>(session::uptime_ms(), 1), std::memory_order_relaxed);
      const std::uint64_t total = s.deliver_output(w.id, chunk);
      if (auto* store = mcp::poll_store()) store->push(w.id, s.generation, chunk, total);
    }
    return true;
  }

  bool watching(std::uint64_t n) {
    std::lock_guard lock(mu_);
    return watches_.contains(n);
  }

  void end(std::uint64_t n) {
    std::unique_ptr<Watch> w;
    {
      std::lock_guard lock(mu_);
      auto it = watches_.find(n);
      w = std::move(it->second);
      watches_.erase(it);
      poller_.remove(w->fd.get());
      poller_.remove(w->session->hangup_fd());
    }
    auto s = std::move(w->session);
    if (s->hung_up()) {
      // The master side closes here, with this reader's own handle.
      w->fd.reset();
      s->close_terminal();
    }
    w->fd.reset();
    if (auto polled = s->try_wait_child(); polled && *polled) {
      return reaper::finish_session(*w->registry, w->id, s, reaper::exit_code_of(**polled));
    }
    // A child that left the terminal may run on for long: waiting for it here would stop
    // every other session's output.
    auto t = thread::spawn("", [id = w->id, registry = w->registry, s] {
      reaper::finish_session(*registry, id, s, reaper::exit_code_of(s->wait_child()));
    });
    if (t) return t->detach();
    // The session stays alive until the exit sweep sees its child gone.
    logging::error(reaper::kTarget, "failed to spawn thread");
  }

  pty::Poller poller_;
  std::mutex mu_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Watch>> watches_;  // guarded by mu_
  std::uint64_t next_ = 1;                                             // guarded by mu_
};

// The process-wide readers, started on first use; null when they cannot start (no
// descriptor for the poller, no thread). A failed start is not kept: the shortage may be
// over by the next session's. Shared with the thread, which runs until the process ends.
std::shared_ptr<Readers> readers() {
  static std::mutex mu;
  static std::shared_ptr<Readers> started;  // guarded by mu
  std::lock_guard lock(mu);
  if (started) return started;
  auto made = std::make_shared<Readers>();
  if (!*made) return nullptr;
  auto t = thread::spawn("quarn-pty-read", [made] { made->run(); });
  if (!t) return nullptr;
  t->detach();
  started = std::move(made);
  return started;
}

}  // namespace

bool watch(const uuid::Uuid& id, std::shared_ptr<Registry> registry, std::shared_ptr<Session> s, pty::Fd fd) {
  auto r = readers();
  if (!r) return false;
  return r->add(std::make_unique<Watch>(Watch{id, std::move(registry), std::move(s), std::move(fd)}));
}

}  // namespace output_reader
