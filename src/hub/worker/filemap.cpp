#include "hub/worker/filemap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <expected>
#include <vector>

#include <fmt/format.h>

#include "core/channel.h"
#include "core/dir_watch.h"
#include "core/logging.h"
#include "core/safe_path.h"
#include "hub/server/fs_internal.h"
#include "hub/worker/peer_caps.h"
#include "hub/worker/worker.h"
#include "proto/frame.h"
#include "proto/fsops.h"
#include "proto/io_error.h"
#include "proto/record.h"
#include "proto/wire.h"

namespace filemap {
namespace {

constexpr std::string_view kTarget = "quarn_hub::worker::filemap";

void warn(const std::string& text) { logging::warn(kTarget, text); }

// Fills buf from fd until it is full or the file ends; none on a read error.
std::optional<std::size_t> read_full(int fd, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Under a restricted policy the listed path is followed through links of this user or
// root only, on every open: another user who can write the file's directory could
// otherwise swap the file for a link to any file of ours and have it served. Allow-any
// serves whatever the path reaches anyway.
std::expected<int, int> open_path(const std::string& path, int flags, bool any_link) {
  if (!any_link) return safe_path::open(path, flags);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

// The file opened for reading, or the errno that stands for why not. The open does not
// wait (a FIFO without a writer would hold the serving thread for good), and anything but
// a regular file is refused like an unreadable one: a FIFO, socket or device has no
// contents to serve as a file, and its reads could wait or never end. The descriptor stays
// non-blocking, so a regular file that is a kernel stream (the kernel log) fails its read
// once drained instead of holding the serving thread until the kernel logs again.
std::expected<fs::Fd, int> open_regular(const std::string& path, bool any_link) {
  auto opened = open_path(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, any_link);
  if (!opened) return std::unexpected(opened.error());
  fs::Fd fd(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  return fd;
}

// One frame, then a flush of the compressed stream; false on failure.
bool send(ZstdAutoWriter& out, Tag tag, std::span<const std::uint8_t> body) {
  return frame::write_frame(out, tag, body).has_value() && out.flush().has_value();
}

std::string_view last_component(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::uint64_t> mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  const auto secs = static_cast<unsigned __int128>(st.st_mtim.tv_sec);
  const unsigned __int128 ms = secs * 1000 + static_cast<unsigned __int128>(st.st_mtim.tv_nsec) / 1000000;
  return ms > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ms);
}

// Requests about the descriptor's file until the client ends its stream or sends
// something else.
void request_loop(const std::string& path, bool any_link, ZstdReader& in, ZstdAutoWriter& out,
                  const std::string& peer) {
  for (;;) {
    auto f = frame::read_frame(in);
    if (!f) return;
    if (f->tag == Tag::PullFile) {
      auto req = record::decode<PullFile>(f->payload);
      if (!req) {
        warn(fmt::format("filemap bad PullFile (peer={}); closing", peer));
        return;
      }
      if (serve_pull(path, any_link, *req, out, peer)) return;
    } else if (f->tag == Tag::StatPath) {
      auto req = record::decode<StatPath>(f->payload);
      if (!req) {
        warn(fmt::format("filemap bad StatPath (peer={}); closing", peer));
        return;
      }
      if (serve_stat(path, any_link, req->id, out, peer)) return;
    } else {
      warn(fmt::format("filemap unexpected op {} on ro stream (peer={}); closing", tag::name(f->tag), peer));
      return;
    }
  }
}

}  // namespace

bool push_file(const std::string& path, bool any_link, ZstdAutoWriter& out, const std::string& peer) {
  auto fd = open_regular(path, any_link);
  if (!fd) {
    warn(fmt::format("filemap subscribe open failed (peer={}): {}; closing", peer, io_error::os_text(fd.error())));
    return true;
  }
  // The first 5 bytes hold the chunk's header; the data is read in after them.
  std::vector<std::uint8_t> body(5 + wire::MAX_CHUNK);
  std::uint64_t total = 0;
  for (;;) {
    auto got = read_full(fd->get(), std::span(body).subspan(5));
    if (!got) return true;
    const bool last = *got < wire::MAX_CHUNK;
    // Emptied or cut short while it was read, the file now ends before what this push
    // already sent: that start and no end make no version of it. Ending the stream drops
    // the unfinished version on the subscriber's side, which then takes the file anew.
    if (struct stat st {}; last && ::fstat(fd->get(), &st) == 0 &&
                           static_cast<std::uint64_t>(st.st_size) < total + *got) {
      warn(fmt::format("filemap subscribe file shrank while pushed (peer={}); closing", peer));
      return true;
    }
    body[0] = body[1] = body[2] = 0;
    body[3] = kPushId;
    body[4] = last ? 1 : 0;
    if (!send(out, Tag::PullFileReply, std::span(body).first(5 + *got))) return true;
    total = total > UINT64_MAX - *got ? UINT64_MAX : total + *got;
    if (last) {
      logging::info(kTarget, fmt::format("filemap subscribe pushed {} bytes (peer={})", total, peer));
      return false;
    }
  }
}

bool serve_pull(const std::string& path, bool any_link, const PullFile& req, ZstdAutoWriter& out,
                const std::string& peer) {
  auto fd = open_regular(path, any_link);
  if (!fd) {
    warn(fmt::format("filemap open failed (peer={}): {}; closing", peer, io_error::os_text(fd.error())));
    return true;
  }
  struct stat st {};
  const std::uint64_t size = ::fstat(fd->get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (req.offset > static_cast<std::uint64_t>(INT64_MAX) ||
      ::lseek(fd->get(), static_cast<off_t>(req.offset), SEEK_SET) < 0) {
    return true;
  }
  const std::size_t want = std::min<std::size_t>(req.len, wire::MAX_CHUNK);
  // The data is read in after the header's room: the reply needs no copy of it.
  std::vector<std::uint8_t> body(wire::PULL_HEADER_BYTES + want);
  std::size_t got = 0;
  if (want > 0) {
    auto n = read_full(fd->get(), std::span(body).subspan(wire::PULL_HEADER_BYTES));
    if (!n) return true;
    got = *n;
  }
  body.resize(wire::PULL_HEADER_BYTES + got);
  const std::uint64_t end = req.offset > UINT64_MAX - got ? UINT64_MAX : req.offset + got;
  const bool eof = got < want || end >= size;
  fsops::set_pull_header(body, req.id, eof);
  return !send(out, Tag::PullFileReply, body);
}

bool serve_stat(const std::string& path, bool any_link, std::uint32_t id, ZstdAutoWriter& out,
                const std::string& peer) {
  struct stat st {};
  int err = 0;
  if (any_link) {
    if (::stat(path.c_str(), &st) != 0) err = errno;
  } else if (auto fd = safe_path::open(path, O_PATH | O_CLOEXEC); !fd) {
    err = fd.error();
  } else {
    if (::fstat(*fd, &st) != 0) err = errno;
    ::close(*fd);
  }
  if (err != 0) {
    warn(fmt::format("filemap stat failed (peer={}): {}; closing", peer, io_error::os_text(err)));
    return true;
  }
  auto name = fs::file_name(path);
  FsEntryInfo info{fs::lossy(name ? *name : std::string_view(path)), path, S_ISDIR(st.st_mode),
                   S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0, mtime_ms(st)};
  return !send(out, Tag::StatPathReply, record::encode(StatPathReply{id, std::move(info)}));
}

void serve_subscribe(const std::string& path, bool any_link, ZstdAutoWriter& out, RecvStream& in,
                     const std::string& peer, std::uint32_t level, const Connection& conn) {
  logging::info(kTarget, fmt::format("filemap subscribe (peer={}) zstd level={}", peer, level));

  auto parent = fs::parent_text(path);
  const std::string dir = parent && !parent->empty() ? std::string(*parent) : std::string(".");
  auto own = fs::file_name(path);
  const std::string name(own ? *own : last_component(path));

  // Signals carry nothing: a full queue already holds a pending push. Each also wakes the
  // wait on the subscriber's stream below.
  auto [tx, rx] = channel::bounded<char>(64);
  auto changed = std::make_shared<Notify>();
  auto watcher = dir_watch::Watcher::start(dir, [tx = std::move(tx), changed, name](const auto& ev) {
    if (!ev) return;
    for (const auto& p : ev->paths) {
      if (last_component(p) == name) {
        tx.try_send('c');
        changed->notify();
        return;
      }
    }
  });
  // The watch starts before the initial copy, so a change made while it is sent is not missed.
  if (push_file(path, any_link, out, peer)) return;
  if (!watcher) {
    warn(fmt::format("filemap subscribe watch failed (peer={}): {}; closing", peer, watcher.error()));
    return;
  }
  // Until the file changes, waits on the subscriber's stream, which carries nothing more:
  // its end (FIN, reset, a lost connection) ends the subscription at once, releasing the
  // watch, the slot and this thread, instead of at the next push that would fail.
  const auto next_change = [&] {
    std::array<std::uint8_t, 512> discard;
    for (;;) {
      if (rx.try_recv()) return true;
      auto r = in.read_or(discard, *changed, std::chrono::steady_clock::now() + kIdleTick);
      if (r) {
        if (*r == 0) return false;  // the subscriber finished its side: it is gone
        continue;
      }
      if (r.error().kind == io_error::Kind::TimedOut) {
        if (rx.disconnected()) return false;  // the watch ended
        if (conn.close_reason()) return false;
        continue;
      }
      if (r.error().message != quic_stream::kBackstopFired) return false;  // reset or lost
    }
  };
  while (next_change()) {
    // Fold a burst: push once nothing more came for the quiet time.
    while (rx.recv_until(std::chrono::steady_clock::now() + kQuietTime)) {
    }
    if (rx.disconnected()) return;
    if (push_file(path, any_link, out, peer)) return;
  }
}

void serve_filemap_stream(BiStream stream, ConnFacts facts, std::shared_ptr<const FileMapPolicy> policy) {
  // Declared first so it goes last: the slot and the process-wide count are released
  // only after the writer has ended its frame and the stream halves are gone.
  std::optional<peer_caps::PeerThreadGuard> guard;
  // Taken back from the connection when the thread ends, just before the guard releases.
  backstop::Handle backstop;
  auto send_half = std::make_unique<SendStream>(std::move(stream.send));
  auto recv_half = std::make_unique<RecvStream>(std::move(stream.recv));
  const std::string& peer = facts.fingerprint;

  auto slot = peer_caps::acquire_slot(*send_half, facts.peer, peer_caps::SlotKind::FileMap, peer, facts.conn_number);
  if (!slot) return;
  guard.emplace(slot, peer);
  if (facts.rt) backstop = worker::reap_slot_on_close(facts, slot, nullptr);
  slot.reset();

  auto opener = frame::read_frame(*recv_half);
  if (!opener) return;
  if (opener->tag != Tag::FileMapOpen) {
    warn(fmt::format("filemap stream opener was {}, expected FileMapOpen (peer={}); closing", tag::name(opener->tag),
                     peer));
    return;
  }
  auto desc = record::decode<FileMapOpen>(opener->payload);
  if (!desc) {
    warn(fmt::format("filemap descriptor parse failed (peer={}); closing", peer));
    return;
  }
  if (desc->mode != "ro") {
    warn(fmt::format("filemap-deny (peer={}) - mode not ro (read-write not supported); closing", peer));
    return;
  }
  if (!policy->allows(desc->remote)) {
    warn(fmt::format("filemap-deny (peer={}) - path not in fileMapAllow; closing", peer));
    return;
  }
  const std::uint32_t level = desc->compression_level;
  if (level < 1 || level > 22) {
    warn(fmt::format("filemap rejected - compressionLevel out of range (peer={}); closing", peer));
    return;
  }
  auto writer = ZstdAutoWriter::create(std::move(send_half), static_cast<std::int32_t>(level));
  if (!writer) {
    warn(fmt::format("filemap zstd egress init failed (peer={}): {}; closing", peer, writer.error().message));
    return;
  }
  if (desc->subscribe) {
    serve_subscribe(desc->remote, policy->allow_any, *writer, *recv_half, peer, level, facts.conn);
    return;
  }
  auto reader = ZstdReader::create(std::move(recv_half));
  if (!reader) {
    warn(fmt::format("filemap zstd ingress init failed (peer={}): {}; closing", peer, reader.error().message));
    return;
  }
  request_loop(desc->remote, policy->allow_any, *reader, *writer, peer);
}

}  // namespace filemap
