#include "proto/stream.h"

#include <algorithm>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace stream {

io_error::Result<void> ByteReader::read_exact(std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = read_some(buf);
    if (!n) {
      if (n.error().kind == io_error::Kind::Interrupted) continue;
      return std::unexpected(n.error());
    }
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
  if (n > 0) std::memcpy(buf.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

io_error::Result<std::size_t> PrefixedReader::read_some(std::span<std::uint8_t> buf) {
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
