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
#include <string_view>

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
// Largest data part of one PushChunk and of one PullFileReply (256 KiB).
inline constexpr std::size_t MAX_CHUNK = 0x40000;
// PushChunk (PushFile body), integers big-endian:
//   push := id:u32 offset:u64 path-len:u32 path node-len:u32 node data
// node-len 0 means no node; data runs to the end of the body.
inline constexpr std::size_t PUSH_HEADER_BYTES = 20;
// PullFileReply body: pull := id:u32be eof:u8 data (eof non-zero: no data follows this chunk).
inline constexpr std::size_t PULL_HEADER_BYTES = 5;
// The fixed body of PairHello.
inline constexpr std::string_view PAIR_HELLO_BODY = "{}";

// Largest replay one Scrollback frame carries: MAX_BODY less the session id.
inline constexpr std::size_t MAX_REPLAY = MAX_BODY - SESSION_ID_BYTES;
// Output ring of a session whose Spawn names no ringBytes; "ai" kinds get the larger one.
inline constexpr std::uint64_t RING_BYTES_DEFAULT = 0x80000;
inline constexpr std::uint64_t RING_BYTES_AI = 0x200000;
// WriterChanged.writer naming no connection of the receiving node.
inline constexpr std::uint64_t WRITER_ELSEWHERE = 0xFFFFFFFFFFFFFFFF;

}  // namespace wire
