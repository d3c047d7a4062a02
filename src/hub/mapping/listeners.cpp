// TCP and Unix-socket mappings: a local listener whose every connection is carried over
// its own tunnel stream on the node's link, compressed both ways.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "core/host.h"
#include "core/logging.h"
#include "core/parked.h"
#include "core/spare_fd.h"
#include "core/stale_socket.h"
#include "core/store.h"
#include "core/tunnel.h"
#include "hub/compression.h"
#include "hub/mapping/mapping.h"
#include "proto/io_error.h"

namespace {

using mapping::kTarget;

// Stream-kind bytes of tunnel streams (the overlay worker reads them first).
constexpr std::uint8_t kStreamTcp = 0x01;
constexpr std::uint8_t kStreamUnix = 0x02;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() { return std::exchange(fd, -1); }
};

std::expected<int, std::string> bind_tcp(const mapping::BindAddr& addr) {
  auto fail = [&](int err) { return std::unexpected(fmt::format("bind {} (port in use?): {}", addr.text, io_error::os_text(err))); };
  Fd s(::socket(addr.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return fail(errno);
  int one = 1;
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&addr.addr), addr.len) != 0) return fail(errno);
  if (::listen(s.fd, 128) != 0) return fail(errno);
  return s.release();
}

// Whether path names the daemon's control socket, as the same file or the same text.
bool is_control_socket(const std::string& path) {
  auto own = store::socket_path();
  if (!own) return false;
  struct stat a {}, b {};
  if (::stat(path.c_str(), &a) == 0 && ::stat(own->c_str(), &b) == 0) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }
  std::error_code ec1, ec2;
  auto mine = std::filesystem::absolute(path, ec1).lexically_normal();
  auto theirs = std::filesystem::absolute(*own, ec2).lexically_normal();
  return !ec1 && !ec2 && mine == theirs;
}

std::expected<int, std::string> bind_unix(const std::string& path) {
  auto fail = [&](int err) { return std::unexpected(fmt::format("bind {} (in use?): {}", path, io_error::os_text(err))); };
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.find('\0') != std::string::npos) return fail(EINVAL);
  if (path.size() >= sizeof sa.sun_path) return fail(ENAMETOOLONG);
  // The daemon's own socket is live too; naming it gets its own answer, since taking it
  // would lock the user out of the daemon.
  if (is_control_socket(path)) return std::unexpected(fmt::format("{} is the daemon's own socket", path));
  // Only a stale socket is removed: a live one is a program's, any other file stays and
  // the bind below fails on it, so a mistyped path never costs the user a file.
  if (mapping::clear_stale_socket(path) == mapping::UnixPathState::Live) {
    return std::unexpected(fmt::format(fmt::runtime(stale_socket::kListening), path));
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return fail(errno);
  // A connection is carried with the owner's standing on the node, so the socket is the
  // owner's alone whatever the umask.
  if (auto made = host::make_socket_file_private(s.fd); !made) return fail(made.error());
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return fail(errno);
  if (::listen(s.fd, 128) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return fail(err);
  }
  return s.release();
}

void set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

// The send side of a tunnel stream not opened yet: what the compressor writes is held, to
// go out with the stream's opening, until the stream's writer is attached.
class HeldWriter final : public stream::ByteWriter {
 public:
  struct Slot {
    std::vector<std::uint8_t> held;
    std::unique_ptr<stream::ByteWriter> inner;  // the stream's, once attached
  };
  // The slot is shared only until the stream is attached; the writer then owns it alone,
  // so dropping the writer drops the stream's send side.
  explicit HeldWriter(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  io_error::Result<std::size_t> write_some(std::span<const std::uint8_t> buf) override {
    if (slot_->inner) return slot_->inner->write_some(buf);
    slot_->held.insert(slot_->held.end(), buf.begin(), buf.end());
    return buf.size();
  }
  io_error::Result<void> flush() override { return slot_->inner ? slot_->inner->flush() : io_error::Result<void>{}; }

 private:
  std::shared_ptr<Slot> slot_;
};

}  // namespace

struct MappingManager::Listening {
  Listening(int listener, Mapping mapping, ListenerHandle h, std::pair<dev_t, ino_t> file)
      : fd(listener), m(std::move(mapping)), handle(std::move(h)), socket_file(file) {}
  // A re-enable waiting for the mapping is released only once the listener is closed: else
  // its bind can find the address still in use.
  ~Listening() {
    ::close(fd);
    handle.finished->set();
  }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

  // All constant after construction.
  const int fd;  // non-blocking
  const Mapping m;
  const ListenerHandle handle;
  const std::shared_ptr<std::atomic<std::uint32_t>> active = std::make_shared<std::atomic<std::uint32_t>>(0);
  const std::pair<dev_t, ino_t> socket_file;  // the Unix socket this listener made; {0, 0} for TCP
};

std::expected<void, std::string> MappingManager::start_listener(const Mapping& m) {
  const bool tcp = m.kind == "tcp";
  std::expected<int, std::string> bound;
  std::pair<dev_t, ino_t> socket_file{0, 0};
  if (tcp) {
    auto addr = mapping::resolve_tcp_bind(m.local);
    if (!addr) return std::unexpected(addr.error());
    bound = bind_tcp(*addr);
  } else {
    bound = bind_unix(m.local);
    struct stat st {};
    if (bound && ::lstat(m.local.c_str(), &st) == 0) socket_file = {st.st_dev, st.st_ino};
  }
  if (!bound) return std::unexpected(bound.error());

  ListenerHandle handle;
  set_nonblocking(*bound, true);
  auto listening = std::make_shared<Listening>(*bound, m, handle, socket_file);
  auto self = shared_from_this();
  auto t = parked::shared().run([self, listening]() mutable { self->run_accept_loop(std::move(listening)); });
  if (!t) {
    // The task went unrun, so ours is the last hold: the listener closes here.
    if (!tcp) ::unlink(m.local.c_str());
    return std::unexpected(fmt::format("spawn accept loop: {}", t.error()));
  }
  // The listening took a parked thread, if one was parked: the pool is topped up again, so
  // that as many stay parked for connections' set-up as before the mapping started.
  parked::shared().fill();
  keep_handle(m.id, handle);
  push_state(m, mapping::kBound, 0);
  return {};
}

void MappingManager::run_accept_loop(std::shared_ptr<Listening> l) {
  const bool tcp = l->m.kind == "tcp";
  for (;;) {
    if (l->handle.stop->load()) {
      if (!tcp) {
        // Remove our own socket only: the path may since hold another listener's.
        struct stat st {};
        if (::lstat(l->m.local.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
            std::pair{st.st_dev, st.st_ino} == l->socket_file) {
          ::unlink(l->m.local.c_str());
        }
      }
      return;
    }
    int c = ::accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      const int err = errno;
      if (err == EBADF || err == ENOTSOCK || err == EINVAL) return;  // the listener is closed
      pollfd p{l->fd, POLLIN, 0};
      // Out of descriptors, accept fails whether or not a client waits; one that waits is
      // refused with the reserve, so it hears now rather than once a descriptor frees.
      const bool no_fd = err == EMFILE || err == ENFILE;
      if (no_fd && ::poll(&p, 1, 0) == 1 && spare_fd::refuse_pending(l->fd)) continue;
      // Nothing waiting: wait on the listener, so a client is taken as soon as it comes
      // and the stop flag is still seen within one poll. Any other error (a connection
      // that failed while queued, no reserve to refuse with) passes: pause and go on.
      const bool idle = err == EAGAIN || err == EWOULDBLOCK || err == EINTR || (no_fd && p.revents == 0);
      ::poll(idle ? &p : nullptr, idle ? 1 : 0,
             static_cast<int>((idle ? mapping::kAcceptPoll : mapping::kAcceptRetry).count()));
      continue;
    }
    Fd conn(c);
    set_nonblocking(c, false);
    if (l->active->fetch_add(1) >= mapping::kMaxConns) {
      l->active->fetch_sub(1);
      continue;
    }
    // The listening goes on on a parked thread; this one serves the connection. When no
    // thread can take the listening, the connection is refused instead.
    Mapping m = l->m;
    auto stop = l->handle.stop;
    auto active = l->active;
    auto self = shared_from_this();
    auto next = parked::shared().run([self, l]() mutable { self->run_accept_loop(std::move(l)); });
    if (!next) {
      active->fetch_sub(1);
      continue;
    }
    l.reset();
    serve_inbound(conn.release(), std::move(m), std::move(stop), std::move(active));
    return;
  }
}

void MappingManager::push_conns(const std::string& id, const std::atomic<std::uint32_t>& active) {
  for (std::uint32_t n = active.load();;) {
    push_state(id, mapping::kBound, n);
    const std::uint32_t now = active.load();
    if (now == n) return;
    n = now;
  }
}

void MappingManager::serve_inbound(int local, Mapping m, std::shared_ptr<std::atomic<bool>> stop,
                                   std::shared_ptr<std::atomic<std::uint32_t>> active) {
  // The count comes down however this ends (the pump throws when it cannot start a
  // thread); a connection that was carried reports the new count.
  struct Leave {
    MappingManager& self;
    const std::string& id;
    std::atomic<std::uint32_t>& active;
    bool carried = false;
    ~Leave() {
      active.fetch_sub(1);
      if (carried) self.push_conns(id, active);
    }
  } leave{*this, m.id, *active};
  Fd conn(local);
  const bool tcp = m.kind == "tcp";
  const std::uint8_t kind = tcp ? kStreamTcp : kStreamUnix;
  const std::string label = tcp ? "tunnel-tcp" : "tunnel-unix";
  const std::int32_t level = compression::hub_level();
  auto desc = mapping::build_tunnel_descriptor(m.kind, m.remote, static_cast<std::uint32_t>(level));
  if (!desc) {
    logging::warn(kTarget, fmt::format("mapping {} bad descriptor: {}", m.id, desc.error()));
    return;
  }
  // Bytes the client sent already go out with the stream's opening, as the start of the
  // egress zstd frame (the same bytes on the wire as when the pump sends them): the far
  // side has them without waiting for this thread to wake from the open and send them.
  auto slot = std::make_shared<HeldWriter::Slot>();
  std::optional<ZstdAutoWriter> early;
  std::array<std::uint8_t, tunnel::kChunk> first;
  const ssize_t waiting = stop->load() ? 0 : ::recv(local, first.data(), first.size(), MSG_DONTWAIT);
  if (waiting > 0) {
    auto w = ZstdAutoWriter::create(std::make_unique<HeldWriter>(slot), level);
    if (!w) {
      logging::warn(kTarget, fmt::format("mapping {} {} zstd egress init failed: {}", m.id, label, w.error().message));
      return;
    }
    if (!w->write_all(std::span(first.data(), static_cast<std::size_t>(waiting))) || !w->flush()) return;
    early.emplace(std::move(*w));
  }
  std::vector<std::uint8_t> opening = std::move(*desc);
  opening.insert(opening.end(), slot->held.begin(), slot->held.end());
  auto halves = open_stream(m.node_id, kind, opening);
  if (!halves) {
    logging::warn(kTarget, fmt::format("mapping {} open tunnel failed: {}", m.id, halves.error()));
    return;
  }
  // A mapping stopped while the stream opened carries nothing more.
  if (stop->load()) return;
  Fd dup(::fcntl(local, F_DUPFD_CLOEXEC, 0));
  if (dup.fd < 0) return;
  std::optional<ZstdAutoWriter> writer;
  if (early) {
    slot->held.clear();
    slot->inner = std::move(halves->writer);
    slot.reset();
    writer = std::move(early);
  } else if (auto w = ZstdAutoWriter::create(std::move(halves->writer), level)) {
    writer.emplace(std::move(*w));
  } else {
    logging::warn(kTarget, fmt::format("mapping {} {} zstd egress init failed: {}", m.id, label, w.error().message));
    return;
  }
  auto reader = ZstdReader::create(std::move(halves->reader));
  if (!reader) {
    logging::warn(kTarget, fmt::format("mapping {} {} zstd ingress init failed: {}", m.id, label, reader.error().message));
    return;
  }
  leave.carried = true;
  push_conns(m.id, *active);
  tunnel::pump_compressed(std::move(*reader), std::move(*writer), conn.release(), dup.release(), label, m.node_id,
                          level);
}
