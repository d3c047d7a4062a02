/*
 * Defines the frame tags from one macro list that pairs each name with its byte value. The Tag
 * enum is expanded from that list, and so is the table behind from_byte and name, so a tag added
 * to the list reaches all of them. from_byte checks a raw byte on its way in, and to_byte converts
 * back without a check.
 */
#pragma once
// Frame tags: requests and stream openers 1-48, replies and events 128-165.

#include <cstdint>
#include <string_view>

#include "proto/io_error.h"

// X must be a macro taking a name and a value. Each value must be unique and fit in one byte: the
// enum would accept a repeated value, but the later name would replace the earlier one in the
// lookup table. The gaps at 15, 19, 26 and 142 are not tags.
#define QUARN_TAGS(X)                                                          \
  X(Hello, 1) X(Spawn, 2) X(Attach, 3) X(Input, 4) X(Resize, 5) X(Detach, 6)   \
  X(Kill, 7) X(KillAll, 8) X(List, 9) X(Shutdown, 10) X(Stats, 11)             \
  X(Foreground, 12) X(BeginPair, 13) X(PairHello, 14) X(PairProof, 16)         \
  X(TakeWrite, 17) X(ReleaseWrite, 18) X(WriteTempFile, 20) X(ListDir, 21)     \
  X(PreviewFile, 22) X(CurrentDir, 23) X(PeersStatus, 24) X(WriteFile, 25)     \
  X(MovePath, 27) X(RemovePath, 28) X(StatPath, 29) X(PullFile, 30)            \
  X(PushFile, 31) X(MkdirPath, 32) X(CopyPath, 33) X(PairNode, 34)             \
  X(NodeStatusQuery, 35) X(NodeStatesSnapshot, 36) X(ConnectNode, 37)          \
  X(DisconnectNode, 38) X(MapAdd, 39) X(MapList, 40) X(MapRemove, 41)          \
  X(TunnelOpen, 42) X(ListAcrossNodes, 43) X(MapSetEnabled, 44)                \
  X(FileMapOpen, 45) X(MintPairCode, 46) X(PollPairCode, 47)                   \
  X(AuthorizePeer, 48)                                                         \
  X(HelloOk, 128) X(Spawned, 129) X(Attached, 130) X(Scrollback, 131)          \
  X(PtyOutput, 132) X(Exited, 133) X(Ack, 134) X(Error, 135) X(ListReply, 136) \
  X(PairToken, 137) X(PairStatus, 138) X(PairChallenge, 139)                   \
  X(PairResult, 140) X(WriterChanged, 141) X(WriteTempFileReply, 143)          \
  X(ListDirReply, 144) X(PreviewFileReply, 145) X(CurrentDirReply, 146)        \
  X(PeersStatusReply, 147) X(WriteFileReply, 148) X(NodeSessionsReply, 149)    \
  X(MovePathReply, 150) X(RemovePathReply, 151) X(StatPathReply, 152)          \
  X(PullFileReply, 153) X(PushFileReply, 154) X(MkdirPathReply, 155)           \
  X(CopyPathReply, 156) X(PairNodeReply, 157) X(NodeStateChanged, 158)         \
  X(NodeStatesReply, 159) X(MapListReply, 160) X(MappingStateChanged, 161)     \
  X(MintPairCodeReply, 162) X(PollPairCodeReply, 163) X(ShedBusy, 164)         \
  X(ShedPeerThrottled, 165)

// With a fixed underlying type, casting any byte to Tag is well defined even when no enumerator
// matches, so a bare cast proves nothing; from_byte does the checking.
enum class Tag : std::uint8_t {
#define QUARN_TAG_ENUM(name, value) name = value,
  QUARN_TAGS(QUARN_TAG_ENUM)
#undef QUARN_TAG_ENUM
};

namespace tag {

// The tag whose value is the byte, or invalid data "unknown frame tag 0x0f".
io_error::Result<Tag> from_byte(std::uint8_t byte);

inline std::uint8_t to_byte(Tag t) { return static_cast<std::uint8_t>(t); }

// The tag's name as shown in logs and error texts ("HelloOk").
std::string_view name(Tag t);

// Requests a control connection serves after its handshake (2-13, 17, 18, 20-25, 27-41, 43, 44, 46-48).
bool is_control_request(Tag t);

}  // namespace tag
