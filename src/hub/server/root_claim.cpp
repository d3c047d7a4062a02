#include "hub/server/root_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/logging.h"
#include "core/store.h"
#include "proto/io_error.h"

namespace root_claim {
namespace {

constexpr std::string_view kTarget = "quarn_hub::server::lifecycle";

bool names(const std::filesystem::path& path, dev_t dev, ino_t ino) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

bool names_fd(const std::filesystem::path& path, int fd) {
  struct stat held {};
  return ::fstat(fd, &held) == 0 && names(path, held.st_dev, held.st_ino);
}

}  // namespace

Claim::Claim(std::filesystem::path pid_path, int pid_fd, std::filesystem::path socket_path, int listener, Bind bind)
    : pid_path_(std::move(pid_path)),
      socket_path_(std::move(socket_path)),
      listener_(listener),
      bind_(std::move(bind)),
      pid_fd_(pid_fd) {
  note_socket();
}

Claim::~Claim() { ::close(pid_fd_); }

void Claim::note_socket() {
  struct stat st {};
  if (::lstat(socket_path_.c_str(), &st) != 0) return;
  socket_dev_ = st.st_dev;
  socket_ino_ = st.st_ino;
}

bool Claim::socket_is_ours() const { return names(socket_path_, socket_dev_, socket_ino_); }

void Claim::report(std::string text) {
  if (text == last_error_) return;
  logging::error(kTarget, "cannot make the daemon's files again", {{"error", text}});
  last_error_ = std::move(text);
}

Outcome Claim::retake_pid() {
  if (auto made = store::create_private_dirs(pid_path_.parent_path()); !made) {
    report(fmt::format("create {}: {}", pid_path_.parent_path().string(), made.error()));
    return Outcome::Failed;
  }
  const int fd = ::open(pid_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    report(fmt::format("open {}: {}", pid_path_.string(), io_error::os_text(errno)));
    return Outcome::Failed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Outcome::Displaced;
    report(fmt::format("lock {}: {}", pid_path_.string(), io_error::os_text(err)));
    return Outcome::Failed;
  }
  // Removed again between the open and the lock: the next check takes the new one.
  if (!names_fd(pid_path_, fd)) {
    ::close(fd);
    return Outcome::Failed;
  }
  const std::string pid_text = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid_text.data(), pid_text.size(), 0) != static_cast<ssize_t>(pid_text.size())) {
    report(fmt::format("write {}: {}", pid_path_.string(), io_error::os_text(errno)));
    ::close(fd);
    return Outcome::Failed;
  }
  // The old file's lock goes with it; the one at the path is held from here on.
  ::close(pid_fd_);
  pid_fd_ = fd;
  return Outcome::Restored;
}

Outcome Claim::rebind_socket() {
  auto fresh = bind_(socket_path_);
  if (!fresh) {
    // A socket still there after the bind cleared stale ones is a live program's (another
    // daemon's, through --socket): probing it every second would knock at its door for good.
    struct stat st {};
    if (::lstat(socket_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      socket_taken_ = true;
      logging::error(kTarget, "another program listens at the control socket's path now; this daemon is reachable only by its links",
                     {{"socket", socket_path_.string()}});
      return Outcome::Displaced;
    }
    report(fresh.error());
    return Outcome::Failed;
  }
  // The accept loop blocks on the old socket, which nobody can reach any more. The new one
  // takes its descriptor number; shutting the old one down then wakes that accept, and the
  // loop's next accept is on the new socket.
  const int old = ::fcntl(listener_, F_DUPFD_CLOEXEC, 0);
  if (old < 0 || ::dup3(*fresh, listener_, O_CLOEXEC) < 0) {
    report(fmt::format("replace {}: {}", socket_path_.string(), io_error::os_text(errno)));
    if (old >= 0) ::close(old);
    ::close(*fresh);
    ::unlink(socket_path_.c_str());
    return Outcome::Failed;
  }
  ::close(*fresh);
  ::shutdown(old, SHUT_RDWR);
  ::close(old);
  note_socket();
  return Outcome::Restored;
}

Outcome Claim::check() {
  if (displaced_) return Outcome::Displaced;
  bool restored = false;
  if (!names_fd(pid_path_, pid_fd_)) {
    switch (retake_pid()) {
      case Outcome::Displaced:
        displaced_ = true;
        logging::error(kTarget, "another daemon serves this root now; this one is reachable only by its links",
                       {{"pid_file", pid_path_.string()}});
        return Outcome::Displaced;
      case Outcome::Failed: return Outcome::Failed;
      case Outcome::Held:
      case Outcome::Restored: restored = true; break;
    }
  }
  if (!socket_taken_ && !socket_is_ours()) {
    switch (rebind_socket()) {
      case Outcome::Failed: return Outcome::Failed;
      case Outcome::Displaced:
        if (!restored) return Outcome::Displaced;
        break;
      case Outcome::Held:
      case Outcome::Restored: restored = true; break;
    }
  }
  if (!restored) return Outcome::Held;
  last_error_.clear();
  logging::warn(kTarget, "the daemon's files were removed while it ran; made them again",
                {{"pid_file", pid_path_.string()}, {"socket", socket_path_.string()}});
  return Outcome::Restored;
}

}  // namespace root_claim
