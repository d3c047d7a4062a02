#pragma once
// The wire format of every control connection and overlay stream.
//
//   stream    := frame*
//   frame     := length:u32be tag:u8 body:byte[length - 1]
//   length    := 1 ..= MAX_FRAME            (tag plus body; 0 is never valid)
//   body      := JSON record | binary body | empty, chosen by the tag
//   binary    := session-id:16 bytes        (Input, Scrollback, PtyOutput; RFC 9562 order)
//   overlay   := kind:u8 frame*             (kind: STREAM_CONTROL, STREAM_TCP, STREAM_UNIX, STREAM_FILEMAP)

#include <cstddef>
#include <cstdint>

namespace wire {

// Largest length a reader accepts (tag plus body).
inline constexpr std::uint32_t MAX_FRAME = 0x1000000;
// Largest body a writer accepts: MAX_FRAME - 1.
inline constexpr std::size_t MAX_BODY = MAX_FRAME - 1;
// Body bytes a reader asks the stream for in one step.
inline constexpr std::size_t READ_CHUNK = 0x10000;
// Protocol version carried by every Hello and HelloOk.
inline constexpr std::uint32_t PROTO_VERSION = 4;
// Zstd level of overlay control streams when a Hello names none.
inline constexpr std::uint32_t DEFAULT_COMPRESSION_LEVEL = 3;
// Bytes of a session id at the head of a binary terminal body.
inline constexpr std::size_t SESSION_ID_BYTES = 16;

// Largest replay one Scrollback frame carries: MAX_BODY less the session id.
inline constexpr std::size_t MAX_REPLAY = MAX_BODY - SESSION_ID_BYTES;
// Output ring of a session whose Spawn names no ringBytes; "ai" kinds get the larger one.
inline constexpr std::uint64_t RING_BYTES_DEFAULT = 0x80000;
inline constexpr std::uint64_t RING_BYTES_AI = 0x200000;
// WriterChanged.writer naming no connection of the receiving node.
inline constexpr std::uint64_t WRITER_ELSEWHERE = 0xFFFFFFFFFFFFFFFF;

}  // namespace wire
