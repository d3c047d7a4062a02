#include "core/safe_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string_view>
#include <utility>

#include "core/fd.h"

namespace safe_path {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit

using owned_fd::Fd;

// The components of path in order; a trailing "/" becomes a final "." so that it still
// demands a directory, as it does for the kernel.
void push_components(std::deque<std::string>& todo, std::string_view path) {
  std::deque<std::string> parts;
  std::size_t at = 0;
  while (at < path.size()) {
    auto slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > at) parts.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  if (path.size() > 1 && path.back() == '/') parts.emplace_back(".");
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

// The target of the link open as fd (O_PATH | O_NOFOLLOW), read from that very link.
std::expected<std::string, int> link_target(int fd, std::size_t size_hint) {
  std::string buf(size_hint + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::expected<int, int> open(const std::string& path, int flags) {
  if (path.empty()) return std::unexpected(ENOENT);
  if (path.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  const uid_t me = ::geteuid();
  Fd cur(::open(path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) return std::unexpected(errno);
  bool is_dir = true;
  std::deque<std::string> todo;
  push_components(todo, path);
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    if (!is_dir) return std::unexpected(ENOTDIR);
    if (name == ".") continue;
    Fd next(::openat(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return std::unexpected(errno);
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != me && st.st_uid != 0) return std::unexpected(EACCES);
      if (++links > kMaxLinks) return std::unexpected(ELOOP);
      auto target = link_target(next.get(), static_cast<std::size_t>(st.st_size));
      if (!target) return std::unexpected(target.error());
      if (target->empty()) return std::unexpected(ENOENT);
      if (target->front() == '/') {
        cur = Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (cur.get() < 0) return std::unexpected(errno);
      }
      push_components(todo, *target);
      continue;  // a relative target goes on from the link's own directory
    }
    cur = std::move(next);
    is_dir = S_ISDIR(st.st_mode);
  }
  if (flags & O_PATH) return cur.release();
  // Reopened through the descriptor, so the object opened is the one the walk reached.
  const int fd = ::open(fd_path(cur.get()).c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace safe_path
