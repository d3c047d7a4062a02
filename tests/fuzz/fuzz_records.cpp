// The record list and its round trip, compiled once for the fuzz targets that share them:
// the codec's instantiations for every record take most of such a target's build.

#include "fuzz_records.h"

#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "proto/fs_messages.h"
#include "proto/messages.h"
#include "proto/node_messages.h"
#include "proto/pair_messages.h"
#include "proto/pairing.h"
#include "proto/record.h"
#include "proto/session_messages.h"

namespace fuzz_records {

using All = std::tuple<
    // opening exchange and generic answers
    Hello, SystemInfo, HelloOk, ErrorReply, Ack, OpOnly,
    // terminal sessions
    Spawn, Spawned, Attach, Attached, Resize, Detach, Kill, TakeWrite, ReleaseWrite, SessionInfo, ListReply,
    NodeSessions, NodeSessionsReply, Exited, WriterChanged,
    // files
    WriteTempFile, ListDir, StatPath, RemovePath, MkdirPath, PreviewFile, CurrentDir, WriteFile, MovePath, CopyPath,
    PullFile, PathReply, FsEntryInfo, ListDirReply, PreviewFileReply, WriteFileReply, IdReply, StatPathReply,
    // nodes and mappings
    Mapping, MapAddReq, MapRemoveReq, MapSetEnabledReq, MapListReply, MappingStateChanged, NodeStatus,
    NodeStatesReply, NodeStatusQuery, NodeStatesSnapshot, ConnectNode, DisconnectNode, TunnelTarget, FileMapOpen,
    // pairing and peers
    BeginPair, PairToken, PairStatus, PairChallenge, PairProof, PairResult, PairNode, PairNodeReply, MintPairCode,
    MintPairCodeReply, PollPairCode, PollPairCodeReply, AuthorizePeer, PeerStatus, PeersStatusReply, PairingToken,
    // plain documents (the allowlist is an array of texts)
    std::vector<std::string>>;

inline constexpr std::size_t kCount = std::tuple_size_v<All>;

// Decodes body as T; what decodes must write a text that decodes to the same text.
template <class T>
void round_trip(std::span<const std::uint8_t> body) {
  auto r = record::decode<T>(body);
  if (!r) return;
  std::string once = record::to_json(*r);
  auto again = record::decode<T>(once);
  if (!again) std::abort();
  if (record::to_json(*again) != once) std::abort();
  std::string pretty = record::to_json(*r, true);
  auto from_pretty = record::decode<T>(pretty);
  if (!from_pretty || record::to_json(*from_pretty) != once) std::abort();
}

// Decodes body as the record with the given index (taken modulo kCount).
void decode_nth(std::size_t index, std::span<const std::uint8_t> body) {
  index %= kCount;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((I == index ? round_trip<std::tuple_element_t<I, All>>(body) : void()), ...);
  }(std::make_index_sequence<kCount>{});
}

}  // namespace fuzz_records
