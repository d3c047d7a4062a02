#include "proto/frame.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "proto/wire.h"

namespace frame {


// Bodies above one chunk are read here first.
struct Scratch {
  // Larger scratch space is given back after each frame.
  static constexpr std::size_t kKeep = 2u << 20;
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t room = 0;

  // Room for at least `need` bytes, at least doubling; keeps the bytes held.
  void grow(std::size_t need) {
    std::size_t next = std::max(need, room * 2);
    auto more = std::make_unique_for_overwrite<std::uint8_t[]>(next);
    if (room > 0) std::memcpy(more.get(), bytes.get(), room);
    bytes = std::move(more);
    room = next;
  }
  void trim() {
    if (room <= kKeep) return;
    bytes.reset();
    room = 0;
  }
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// The five header bytes of a frame.
std::array<std::uint8_t, 5> header_of(Tag tag, std::size_t body) {
  auto len = static_cast<std::uint32_t>(body) + 1;
  return {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
          static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len), tag::to_byte(tag)};
}

io_error::Result<Frame> read_frame(stream::ByteReader& in) {
  std::uint8_t header[4];
  if (auto r = in.read_exact(header); !r) return std::unexpected(r.error());
  std::uint32_t len = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                      (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (len == 0) return io_error::fail(io_error::Kind::InvalidData, "zero-length frame");
  if (len > wire::MAX_FRAME) return io_error::fail(io_error::Kind::InvalidData, std::string(kTooLarge));

  std::uint8_t tag_byte;
  if (auto r = in.read_exact({&tag_byte, 1}); !r) return std::unexpected(r.error());
  auto tag = tag::from_byte(tag_byte);
  if (!tag) return std::unexpected(tag.error());

  Frame f{*tag, {}};
  const std::size_t body = len - 1;
  if (body <= wire::READ_CHUNK) {
    // One step: the whole body fits the first chunk.
    f.payload.resize(body);
    if (body > 0) {
      if (auto r = in.read_exact(f.payload); !r) return std::unexpected(r.error());
    }
    return f;
  }
  // A larger body goes through this thread's scratch buffer, which grows without zero
  // fill by at most one chunk beyond what has arrived (its room at least doubling) and
  // is kept for the next frame; the payload is allocated once, at its exact size, when
  // every byte is in.
  Scratch& sc = scratch();
  std::size_t at = 0;
  while (at < body) {
    const std::size_t step = std::min(body, at + wire::READ_CHUNK);
    if (step > sc.room) sc.grow(step);
    const std::size_t n = step - at;
    if (auto r = in.read_exact({sc.bytes.get() + at, n}); !r) {
      sc.trim();
      return std::unexpected(r.error());
    }
    at += n;
  }
  f.payload.assign(sc.bytes.get(), sc.bytes.get() + body);
  sc.trim();
  return f;
}

io_error::Result<void> write_frame(stream::ByteWriter& out, Tag tag, std::span<const std::uint8_t> body) {
  if (body.size() > wire::MAX_BODY) return io_error::fail(io_error::Kind::InvalidInput, std::string(kTooLarge));
  const auto header = header_of(tag, body.size());
  const std::span<const std::uint8_t> pieces[] = {header, body};
  if (auto r = out.write_all_pieces(pieces); !r) return r;
  return out.flush();
}

io_error::Result<void> write_frames(stream::ByteWriter& out, std::span<const FrameRef> frames) {
  constexpr std::size_t kMost = 32;  // frames per call
  std::array<std::uint8_t, 5> headers[kMost];
  std::span<const std::uint8_t> pieces[2 * kMost];
  while (!frames.empty()) {
    std::size_t n = 0, k = 0;
    bool too_large = false;
    for (; n < frames.size() && n < kMost; ++n) {
      const Frame& f = *frames[n];
      if (f.payload.size() > wire::MAX_BODY) {
        too_large = true;
        break;
      }
      headers[n] = header_of(f.tag, f.payload.size());
      pieces[k++] = headers[n];
      if (!f.payload.empty()) pieces[k++] = f.payload;
    }
    // The frames before an oversized one still go out whole.
    if (k > 0) {
      if (auto r = out.write_all_pieces({pieces, k}); !r) return r;
      if (auto r = out.flush(); !r) return r;
    }
    if (too_large) return io_error::fail(io_error::Kind::InvalidInput, std::string(kTooLarge));
    frames = frames.subspan(n);
  }
  return {};
}

}  // namespace frame
