#include "proto/frame.h"

#include <algorithm>

#include "proto/wire.h"

namespace frame {

constexpr const char* kTooLarge = "frame exceeds MAX_FRAME";

io_error::Result<Frame> read_frame(stream::ByteReader& in) {
  std::uint8_t header[4];
  if (auto r = in.read_exact(header); !r) return std::unexpected(r.error());
  std::uint32_t len = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                      (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (len == 0) return io_error::fail(io_error::Kind::InvalidData, "zero-length frame");
  if (len > wire::MAX_FRAME) return io_error::fail(io_error::Kind::InvalidData, kTooLarge);

  std::uint8_t tag_byte;
  if (auto r = in.read_exact({&tag_byte, 1}); !r) return std::unexpected(r.error());
  auto tag = tag::from_byte(tag_byte);
  if (!tag) return std::unexpected(tag.error());

  Frame f{*tag, {}};
  std::size_t remaining = len - 1;
  while (remaining > 0) {
    std::size_t chunk = std::min(remaining, wire::READ_CHUNK);
    std::size_t at = f.payload.size();
    f.payload.resize(at + chunk);  // resize grows capacity geometrically
    if (auto r = in.read_exact({f.payload.data() + at, chunk}); !r) return std::unexpected(r.error());
    remaining -= chunk;
  }
  return f;
}

io_error::Result<void> write_frame(stream::ByteWriter& out, Tag tag, std::span<const std::uint8_t> body) {
  if (body.size() > wire::MAX_BODY) return io_error::fail(io_error::Kind::InvalidInput, kTooLarge);
  std::uint32_t len = static_cast<std::uint32_t>(body.size()) + 1;
  std::uint8_t header[5] = {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                            static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len), tag::to_byte(tag)};
  if (auto r = out.write_all(header); !r) return r;
  if (!body.empty()) {
    if (auto r = out.write_all(body); !r) return r;
  }
  return out.flush();
}

}  // namespace frame
