#include "core/spare_fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

namespace spare_fd {
namespace {

std::mutex g_mu;
int g_spare = -1;  // guarded by g_mu

// REQUIRES: g_mu is held.
void open_spare() {
  if (g_spare < 0) g_spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace

void reserve() {
  std::lock_guard lock(g_mu);
  open_spare();
}

bool refuse_pending(int listener) {
  // Held across the accept, which does not wait (see REQUIRES), so that two loops never
  // give up the one reserve at once.
  std::lock_guard lock(g_mu);
  open_spare();
  if (g_spare < 0) return false;
  ::close(g_spare);
  g_spare = -1;
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
  open_spare();
  return true;
}

}  // namespace spare_fd
