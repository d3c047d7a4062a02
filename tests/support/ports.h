#pragma once
// Loopback TCP ports and local sockets for tests and benchmarks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <istream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

namespace support {

// A loopback port nothing is bound to right now. It is picked below the kernel's
// ephemeral range, so outgoing connections of tests running alongside cannot take it
// between this call and the caller's bind.
inline std::uint16_t free_tcp_port() {
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  const int top = low > 12000 ? low : 32768;
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> in(10000, top - 1);
  for (int tries = 0; tries < 500; ++tries) {
    const auto port = static_cast<std::uint16_t>(in(pick));
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    // No SO_REUSEADDR: a port still in TIME_WAIT is skipped as well.
    const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(s);
    if (free) return port;
  }
  return 0;
}

// A connected socket to 127.0.0.1:port, or -1.
inline int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connected socket to the Unix socket at path, or -1.
inline int connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un su{};
  su.sun_family = AF_UNIX;
  std::strncpy(su.sun_path, path.c_str(), sizeof su.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&su), sizeof su) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends all of data in pieces of at most 64 KiB; false when the socket failed first.
inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), std::min<std::size_t>(data.size(), 1 << 16), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A connection to a mapping's local end or a target: an absolute path is a Unix socket,
// anything else a port on 127.0.0.1. -1 when nothing accepts.
inline int dial_local(const std::string& local) {
  if (local.starts_with('/')) return connect_unix(local);
  return connect_loopback(static_cast<std::uint16_t>(std::stoi(local)));
}

// A loopback TCP listener on a port the kernel picks (written to `port`), or -1.
inline int listen_loopback(std::uint16_t& port, int backlog = 128) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(sa.sin_port);
  return fd;
}

// Whether a socket listens at the Unix path (as bound), as the kernel lists them for the
// network namespace of process `in_ns_of` (0: this one's): a daemon's socket file appears
// at its bind, a little before it listens, and this asks without a probe connection that
// would take its first sink id.
inline bool unix_listening(const std::string& path, pid_t in_ns_of = 0) {
  std::ifstream in(in_ns_of == 0 ? std::string("/proc/net/unix") : "/proc/" + std::to_string(in_ns_of) + "/net/unix");
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, bound;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode;
    std::getline(fields >> std::ws, bound);
    if (bound == path && flags == "00010000") return true;  // __SO_ACCEPTCON: listening
  }
  return false;
}

}  // namespace support
