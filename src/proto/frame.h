#pragma once
// Frames: a big-endian length, a tag byte and a body (see wire.h).

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "proto/io_error.h"
#include "proto/stream.h"
#include "proto/tag.h"

struct Frame {
  Tag tag;
  std::vector<std::uint8_t> payload;
};

// Frames crossing threads are shared and never changed after they are built.
using FrameRef = std::shared_ptr<const Frame>;

namespace frame {

// Why a frame past wire::MAX_BODY (or an announced one past wire::MAX_FRAME) is refused.
inline constexpr std::string_view kTooLarge = "frame exceeds MAX_FRAME";

// Reads the next frame. The body grows by at most 64 KiB per step, so an announced
// length costs nothing until its bytes arrive. Nothing is resynchronised on failure.
io_error::Result<Frame> read_frame(stream::ByteReader& in);

// Writes one frame straight from body, header and body in one call where the stream
// allows, then flushes. Fails before writing anything when body exceeds wire::MAX_BODY.
io_error::Result<void> write_frame(stream::ByteWriter& out, Tag tag, std::span<const std::uint8_t> body);

// The five header bytes of a frame with a body of `body` bytes.
std::array<std::uint8_t, 5> header_of(Tag tag, std::size_t body);

inline FrameRef make(Tag tag, std::vector<std::uint8_t> payload) {
  return std::make_shared<const Frame>(Frame{tag, std::move(payload)});
}

// Writes the frames in order, as few calls as the stream allows, flushing after each
// call. An oversized frame fails after the frames before it were written; nothing of it
// or of those after it is written.
io_error::Result<void> write_frames(stream::ByteWriter& out, std::span<const FrameRef> frames);

}  // namespace frame
