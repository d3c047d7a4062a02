// Linux side of dir_watch.h: one inotify descriptor per watcher and an eventfd that stops
// its delivery thread. Both are close-on-exec.
#include "core/dir_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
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

// Delivers until stop_fd is signalled or the watch ends; true when asked to stop.
bool deliver(int ino, int stop_fd, const std::string& dir, const Handler& handler) {
  alignas(inotify_event) std::array<char, 16 * 1024> buf;
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{ino, POLLIN, 0}, pollfd{stop_fd, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      handler(std::unexpected(fmt::format("{}: {}", dir, io_error::os_text(errno))));
      return false;
    }
    if (fds[1].revents) return true;
    ssize_t n = ::read(ino, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      handler(std::unexpected(fmt::format("{}: {}", dir, io_error::os_text(errno))));
      return false;
    }
    for (ssize_t off = 0; off < n;) {
      inotify_event ev;
      std::memcpy(&ev, buf.data() + off, sizeof ev);
      const char* name = buf.data() + off + sizeof ev;
      off += static_cast<ssize_t>(sizeof ev + ev.len);
      if (ev.mask & IN_Q_OVERFLOW) {
        handler(std::unexpected(fmt::format("{}: events lost (queue overflow)", dir)));
        continue;
      }
      if (ev.mask & IN_IGNORED) {  // the directory itself is gone: the watch has ended
        handler(std::unexpected(fmt::format("{}: watch ended", dir)));
        return false;
      }
      handler(Event{{ev.len > 0 ? join(dir, name) : dir}});
    }
  }
}

}  // namespace

struct Watcher::State {
  int ino = -1;
  int stop_fd = -1;
  std::thread thread;
  ~State() {
    if (ino >= 0) ::close(ino);
    if (stop_fd >= 0) ::close(stop_fd);
  }
};

Watcher::Watcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

Watcher::~Watcher() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(state_->stop_fd, &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
}

std::expected<std::unique_ptr<Watcher>, std::string> Watcher::start(const std::string& dir, Handler handler) {
  auto state = std::make_unique<State>();
  state->ino = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (state->ino < 0) return std::unexpected(fmt::format("{}: {}", dir, io_error::os_text(errno)));
  if (::inotify_add_watch(state->ino, dir.c_str(), kMask) < 0) {
    return std::unexpected(fmt::format("{}: {}", dir, io_error::os_text(errno)));
  }
  state->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->stop_fd < 0) return std::unexpected(fmt::format("{}: {}", dir, io_error::os_text(errno)));
  auto boxed = std::make_shared<Handler>(std::move(handler));
  const int ino = state->ino, stop_fd = state->stop_fd;
  auto t = thread::spawn("quarn-dir-watch", [boxed, ino, stop_fd, dir] {
    Handler h = std::move(*boxed);
    deliver(ino, stop_fd, dir, h);
  });
  if (!t) return std::unexpected(fmt::format("{}: {}", dir, t.error()));
  state->thread = std::move(*t);
  return std::make_unique<Watcher>(std::move(state));
}

}  // namespace dir_watch
