// Linux side of dir_watch.h: one inotify instance and one delivery thread for the whole
// process, started with the first watcher. The user's inotify instances are few (128 by
// default, shared with every other program), so every watcher shares this one, and each
// directory is watched once however many watchers follow it.
#include "core/dir_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/thread.h"
#include "proto/io_error.h"

namespace dir_watch {
namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string join(const std::string& dir, const char* name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// One watcher as the hub knows it: its directory as it was given and its handler.
struct Sub {
  int wd;
  std::string dir;
  Handler handler;
};

// The process's one instance. Handlers run on the delivery thread under mu, so once a
// watcher is removed none of its handler runs again.
class Hub : public std::enable_shared_from_this<Hub> {
 public:
  // Installed once; the delivery thread holds it too, so it outlives static destruction.
  static Hub& get() {
    static const std::shared_ptr<Hub> hub = std::make_shared<Hub>();
    return *hub;
  }

  std::expected<std::uint64_t, std::string> add(const std::string& dir, Handler handler) {
    std::lock_guard lock(mu_);
    if (ino_ < 0) {
      ino_ = ::inotify_init1(IN_CLOEXEC);
      if (ino_ < 0) return std::unexpected(fmt::format("{}: {}", dir, io_error::os_text(errno)));
    }
    if (!thread_started_) {
      const int ino = ino_;
      auto t = thread::spawn("quarn-dir-watch", [self = shared_from_this(), ino] { self->deliver(ino); });
      if (!t) return std::unexpected(fmt::format("{}: {}", dir, t.error()));
      t->detach();
      thread_started_ = true;
    }
    // The same directory gives the same wd; the mask is the same for all.
    const int wd = ::inotify_add_watch(ino_, dir.c_str(), kMask);
    if (wd < 0) return std::unexpected(fmt::format("{}: {}", dir, io_error::os_text(errno)));
    const std::uint64_t id = next_id_++;
    subs_.emplace(id, Sub{wd, dir, std::move(handler)});
    ++refs_[wd];
    return id;
  }

  void remove(std::uint64_t id) {
    Handler gone;
    std::lock_guard lock(mu_);
    auto it = subs_.find(id);
    if (it == subs_.end()) return;  // its watch already ended
    gone = std::move(it->second.handler);
    const int wd = it->second.wd;
    subs_.erase(it);
    if (--refs_[wd] == 0) {
      refs_.erase(wd);
      ::inotify_rm_watch(ino_, wd);
    }
  }

 private:
  void deliver(int ino) {
    alignas(inotify_event) std::array<char, 64 * 1024> buf;
    for (;;) {
      ssize_t n = ::read(ino, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        fail_all(io_error::os_text(errno));
        continue;
      }
      std::lock_guard lock(mu_);
      for (ssize_t off = 0; off < n;) {
        inotify_event ev;
        std::memcpy(&ev, buf.data() + off, sizeof ev);
        const char* name = buf.data() + off + sizeof ev;
        off += static_cast<ssize_t>(sizeof ev + ev.len);
        if (ev.mask & IN_Q_OVERFLOW) {
          for (auto& [id, sub] : subs_) sub.handler(std::unexpected(fmt::format("{}: events lost (queue overflow)", sub.dir)));
          continue;
        }
        if (ev.mask & IN_IGNORED) {
          ended(ev.wd);
          continue;
        }
        for (auto& [id, sub] : subs_) {
          if (sub.wd == ev.wd) sub.handler(Event{{ev.len > 0 ? join(sub.dir, name) : sub.dir}});
        }
      }
    }
  }

  // The directory of wd is gone (or its watch was removed): its watchers end here, and
  // their handlers are destroyed. REQUIRES: mu_ held.
  void ended(int wd) {
    if (!refs_.erase(wd)) return;  // removed by its last watcher
    for (auto it = subs_.begin(); it != subs_.end();) {
      if (it->second.wd != wd) {
        ++it;
        continue;
      }
      it->second.handler(std::unexpected(fmt::format("{}: watch ended", it->second.dir)));
      it = subs_.erase(it);
    }
  }

  void fail_all(const std::string& cause) {
    std::lock_guard lock(mu_);
    for (auto& [id, sub] : subs_) sub.handler(std::unexpected(fmt::format("{}: {}", sub.dir, cause)));
  }

  std::mutex mu_;
  // Guarded by mu_.
  int ino_ = -1;
  bool thread_started_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Sub> subs_;
  std::map<int, std::size_t> refs_;  // watchers per watched directory (wd)
};

}  // namespace

struct Watcher::State {
  std::uint64_t id = 0;
};

Watcher::Watcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

Watcher::~Watcher() { Hub::get().remove(state_->id); }

std::expected<std::unique_ptr<Watcher>, std::string> Watcher::start(const std::string& dir, Handler handler) {
  auto id = Hub::get().add(dir, std::move(handler));
  if (!id) return std::unexpected(id.error());
  auto state = std::make_unique<State>();
  state->id = *id;
  return std::make_unique<Watcher>(std::move(state));
}

}  // namespace dir_watch
