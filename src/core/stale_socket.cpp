#include "core/stale_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace stale_socket {

State clear_if_stale(const std::string& path) {
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::lstat(path.c_str(), &st) != 0) return State::Missing;
  if (!S_ISSOCK(st.st_mode)) return State::Other;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return State::Missing;
  std::memcpy(sa.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Without a probe nothing is known: the socket stays, and the bind fails on it.
  if (fd < 0) return State::Live;
  int rc;
  do rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  while (rc != 0 && errno == EINTR);
  const int err = rc == 0 ? 0 : errno;
  ::close(fd);
  if (err == ENOENT) return State::Missing;  // removed meanwhile
  // Any other answer (accepted, backlog full, no permission) may be a live program's.
  if (err != ECONNREFUSED) return State::Live;
  ::unlink(path.c_str());  // a failure shows up as the bind's own error
  return State::Stale;
}

}  // namespace stale_socket
