/*
 * Moves bytes between spans and descriptors, memory or vectors, and turns partial transfers into
 * whole ones. Subclasses supply read_some or write_some, which may move fewer bytes than asked,
 * and the base class loops repeat them until the span is used up. Readers can be stacked:
 * BufferedReader and PrefixedReader draw on another ByteReader and pass its errors on. A failed
 * loop does not report how many bytes had already moved.
 */
#include "proto/stream.h"

#include <algorithm>
#include <cstring>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace stream {

io_error::Result<void> ByteReader::read_exact(std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = read_some(buf);
    if (!n) {
      if (n.error().kind == io_error::Kind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    // Without this check, end of stream would loop forever, since a zero count never shrinks buf.
    // Bytes read before the failure are already gone from the source.
    if (*n == 0) return io_error::fail(io_error::Kind::UnexpectedEof, "failed to fill whole buffer");
    buf = buf.subspan(*n);
  }
  return {};
}

io_error::Result<void> ByteWriter::write_all(std::span<const std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = write_some(buf);
    if (!n) {
      if (n.error().kind == io_error::Kind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return io_error::fail(io_error::Kind::WriteZero, "failed to write whole buffer");
    buf = buf.subspan(*n);
  }
  return {};
}

io_error::Result<void> ByteWriter::write_all_pieces(std::span<const std::span<const std::uint8_t>> pieces) {
  for (auto piece : pieces) {
    if (auto r = write_all(piece); !r) return r;
  }
  return {};
}

io_error::Result<void> FdStream::write_all_pieces(std::span<const std::span<const std::uint8_t>> pieces) {
  constexpr std::size_t kMaxIov = 64;
  std::size_t next = 0;    // first piece not wholly written
  std::size_t offset = 0;  // bytes of pieces[next] already written
  while (next < pieces.size()) {
    iovec iov[kMaxIov];
    std::size_t n = 0;
    for (std::size_t i = next; i < pieces.size() && n < kMaxIov; ++i) {
      auto p = pieces[i];
      // Only the first piece can be partly sent, so only it is cut by offset.
      if (i == next) p = p.subspan(offset);
      if (p.empty()) continue;
      iov[n++] = iovec{const_cast<std::uint8_t*>(p.data()), p.size()};
    }
    // Only empty pieces are left, so there is nothing to send.
    if (n == 0) break;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    ssize_t w = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE; the writev fallback
    // has no such flag.
    if (w < 0 && errno == ENOTSOCK) w = ::writev(fd_, iov, static_cast<int>(n));
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error::from_errno(errno));
    }
    if (w == 0) return io_error::fail(io_error::Kind::WriteZero, "failed to write whole buffer");
    auto left = static_cast<std::size_t>(w);
    // Steps over each piece the call finished, empty ones included. With pieces of 10, 0 and 20
    // bytes and 15 written, next ends at the third piece and offset at 5.
    while (next < pieces.size() && left >= pieces[next].size() - offset) {
      left -= pieces[next].size() - offset;
      offset = 0;
      ++next;
    }
    // Adds rather than assigns, because a piece may take several calls: 5 bytes and then 8 leave
    // offset at 13.
    offset += left;
  }
  return {};
}

io_error::Result<std::size_t> BufferedReader::read_some(std::span<std::uint8_t> buf) {
  if (buf.empty()) return 0;
  if (pos_ == end_) {
    // Allowed only while the buffer is empty; otherwise newer bytes would overtake buffered ones.
    if (buf.size() >= kCapacity) return in_.read_some(buf);
    if (!buf_) buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(kCapacity);
    auto n = in_.read_some({buf_.get(), kCapacity});
    // pos_ and end_ are still equal here, so the next call simply tries the stream again.
    if (!n) return n;
    pos_ = 0;
    end_ = *n;
    if (*n == 0) return 0;
  }
  // Hands out what is buffered, even if less than asked, rather than risk blocking on another
  // read.
  std::size_t n = std::min(buf.size(), end_ - pos_);
  std::memcpy(buf.data(), buf_.get() + pos_, n);
  pos_ += n;
  return n;
}

io_error::Result<std::size_t> FdStream::read_some(std::span<std::uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(io_error::from_errno(errno));
  }
}

io_error::Result<std::size_t> FdStream::write_some(std::span<const std::uint8_t> buf) {
  for (;;) {
    // send() with MSG_NOSIGNAL on sockets; plain write() on anything else.
    ssize_t n = ::send(fd_, buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(io_error::from_errno(errno));
  }
}

io_error::Result<std::size_t> SpanReader::read_some(std::span<std::uint8_t> buf) {
  std::size_t n = std::min(buf.size(), bytes_.size() - pos_);
  // The check avoids calling memcpy with the null pointer an empty span may hold.
  if (n > 0) std::memcpy(buf.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

io_error::Result<std::size_t> PrefixedReader::read_some(std::span<std::uint8_t> buf) {
  // A read stops at the end of the prefix, so the caller may get a short count before rest_ is
  // touched.
  if (pos_ < prefix_.size()) {
    std::size_t n = std::min(buf.size(), prefix_.size() - pos_);
    std::memcpy(buf.data(), prefix_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  return rest_.read_some(buf);
}

io_error::Result<std::size_t> VectorWriter::write_some(std::span<const std::uint8_t> buf) {
  bytes_.insert(bytes_.end(), buf.begin(), buf.end());
  return buf.size();
}

}  // namespace stream
