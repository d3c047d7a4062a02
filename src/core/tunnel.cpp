#include "core/tunnel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <future>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "core/parked.h"

namespace tunnel {
namespace {

// Sends all of buf; false on any error or a send that takes nothing.
bool send_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void print_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// The local sockets of running ingress halves, by the descriptor the half holds.
// Invariant: a descriptor leaves the set before its half closes it, so a number here never
// names a socket reused by someone else.
struct Unfinished {
  std::mutex mu;
  std::set<int> fds;  // guarded by mu
};

Unfinished& unfinished() {
  static Unfinished u;
  return u;
}

void set_reset_on_close(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

}  // namespace

void reset_unfinished_at_exit() {
  auto& u = unfinished();
  std::lock_guard lock(u.mu);
  for (int fd : u.fds) set_reset_on_close(fd);
}

std::uint64_t pump_ingress(ZstdReader reader, int local_write) {
  {
    auto& u = unfinished();
    std::lock_guard lock(u.mu);
    u.fds.insert(local_write);
  }
  std::array<std::uint8_t, kChunk> buf;
  std::uint64_t total = 0;
  bool clean = false;
  for (;;) {
    auto n = reader.read_some(buf);
    if (!n) {
      if (n.error().kind == io_error::Kind::Interrupted) continue;
      break;
    }
    if (*n == 0) {
      clean = true;
      break;
    }
    if (!send_all(local_write, buf.data(), *n)) break;
    total += *n;
  }
  {
    auto& u = unfinished();
    std::lock_guard lock(u.mu);
    u.fds.erase(local_write);
  }
  if (clean) {
    ::shutdown(local_write, SHUT_WR);
  } else {
    // The stream was cut (reset, stopped, connection gone), not finished: the socket is
    // reset so its peer never takes a cut transfer for a complete one. Linger 0 makes the
    // last close send RST; shutting the receiving side wakes the egress half, whose
    // descriptor closes last.
    set_reset_on_close(local_write);
    ::shutdown(local_write, SHUT_RD);
  }
  { ZstdReader dropped = std::move(reader); }
  ::close(local_write);
  return clean ? total : 0;
}

std::pair<std::uint64_t, std::uint64_t> pump_egress(ZstdAutoWriter writer, int local_read, std::string label,
                                                   std::string peer) {
  std::array<std::uint8_t, kChunk> buf;
  std::uint64_t n = 0, mark = 0;
  std::size_t unflushed = 0;
  // Chunks the socket already holds go into the compressor back to back; the flush comes
  // once it has nothing more ready (or kFlushEvery is reached), so a bulk transfer is not
  // cut into 8 KiB flushes while a keystroke still leaves at once.
  auto flush = [&] {
    if (!writer.flush()) return false;
    unflushed = 0;
    if (n - mark >= kEgressStatsEvery) {
      print_line(fmt::format("quarnd: {} zstd egress raw_in={} comp_out={} ratio={:.1f}x (peer={})", label,
                             writer.raw_in(), std::max<std::uint64_t>(writer.comp_out(), 1),
                             zstd_layer::ratio(writer.raw_in(), writer.comp_out()), peer));
      mark = n;
    }
    return true;
  };
  for (;;) {
    ssize_t got = ::recv(local_read, buf.data(), buf.size(), unflushed > 0 ? MSG_DONTWAIT : 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && unflushed > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!flush()) break;
      continue;
    }
    if (got <= 0) {
      if (unflushed > 0) flush();
      // A reset or failed socket did not finish its stream: the far end must not take
      // what arrived for all of it.
      if (got < 0) writer.abandon();
      break;
    }
    auto chunk = std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(got));
    if (!writer.write_all(chunk)) break;
    n = n > UINT64_MAX - chunk.size() ? UINT64_MAX : n + chunk.size();
    unflushed += chunk.size();
    // A chunk short of the buffer took all the socket held: it goes out now, without
    // asking the socket again first.
    const bool drained = static_cast<std::size_t>(got) < buf.size();
    if ((drained || unflushed >= kFlushEvery || n - mark >= kEgressStatsEvery) && !flush()) break;
  }
  std::pair<std::uint64_t, std::uint64_t> counts{writer.raw_in(), writer.comp_out()};
  { ZstdAutoWriter dropped = std::move(writer); }
  ::close(local_read);
  return counts;
}

Cut::~Cut() { disarm(); }

void Cut::cut() {
  std::lock_guard lock(mu_);
  cut_ = true;
  if (sock_ >= 0) ::shutdown(sock_, SHUT_RDWR);
}

void Cut::arm(int sock) {
  std::lock_guard lock(mu_);
  if (sock_ >= 0) return;
  sock_ = ::fcntl(sock, F_DUPFD_CLOEXEC, 0);
  if (cut_ && sock_ >= 0) ::shutdown(sock_, SHUT_RDWR);
}

void Cut::disarm() {
  std::lock_guard lock(mu_);
  if (sock_ >= 0) ::close(sock_);
  sock_ = -1;
}

void pump_compressed(ZstdReader reader, ZstdAutoWriter writer, int local_read, int local_write, std::string label,
                     std::string peer, std::int32_t level, std::shared_ptr<Cut> cut, Lead lead) {
  print_line(fmt::format("quarnd: {} zstd ON (peer={}) level={}", label, peer, level));
  if (cut) cut->arm(local_read);

  // The direction that carries the opening bytes runs here at once; the other one goes to
  // a parked thread. Its result is read only once its task has ended.
  std::uint64_t plaintext_out = 0;
  std::pair<std::uint64_t, std::uint64_t> egress{0, 0};
  auto run_in = [&reader, local_write, &plaintext_out] { plaintext_out = pump_ingress(std::move(reader), local_write); };
  auto run_out = [&writer, local_read, &label, &peer, &egress] {
    egress = pump_egress(std::move(writer), local_read, label, peer);
  };
  const bool egress_here = lead == Lead::Egress;
  // Set as the other direction's task ends; the locals it refers to outlive it, since
  // this frame waits for that before it returns.
  std::promise<void> other_done;
  std::future<void> other_ended = other_done.get_future();
  auto other = parked::shared().run([&run_in, &run_out, egress_here, done = std::move(other_done)]() mutable {
    if (egress_here) {
      run_in();
    } else {
      run_out();
    }
    done.set_value();
  });
  if (!other) {
    // Nothing ran yet: the halves go as this throws, ending the stream.
    ::close(local_read);
    ::close(local_write);
    if (cut) cut->disarm();
    throw std::runtime_error("failed to spawn thread: " + other.error());
  }
  {
    // The other direction refers to this frame's locals: it is waited for even when this
    // direction throws. A task that throws drops its promise, which readies the future too.
    struct WaitOther {
      std::future<void>& f;
      ~WaitOther() { f.wait(); }
    } wait_other{other_ended};
    if (egress_here) {
      run_out();
    } else {
      run_in();
    }
  }
  if (cut) cut->disarm();

  auto [raw_in, comp_out] = egress;
  print_line(fmt::format(
      "quarnd: {} zstd close (peer={}) egress raw_in={} comp_out={} ratio={:.1f}x ingress plaintext_out={}", label,
      peer, raw_in, comp_out, zstd_layer::ratio(raw_in, comp_out), plaintext_out));
}

}  // namespace tunnel
