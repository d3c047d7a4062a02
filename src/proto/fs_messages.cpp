/*
 * Turns a received file request into the body that travels on to the serving node. The tag selects
 * the record type, and that type's field table drives both the decode and the encode, so the two
 * sides agree on key names. Binary push bodies go through fsops instead.
 */
#include "proto/fs_messages.h"

#include "proto/fsops.h"

namespace fs_messages {
namespace {

template <class R>
std::optional<std::vector<std::uint8_t>> reencode(std::span<const std::uint8_t> body) {
  auto r = record::decode<R>(body);
  if (!r) return std::nullopt;
  // Only the target node is cleared; the id and the other fields keep their decoded values.
  r->node_id.reset();
  return record::encode(*r);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> forward_body(Tag tag, std::span<const std::uint8_t> body) {
  switch (tag) {
    case Tag::WriteTempFile: return reencode<WriteTempFile>(body);
    case Tag::ListDir: return reencode<ListDir>(body);
    case Tag::PreviewFile: return reencode<PreviewFile>(body);
    case Tag::CurrentDir: return reencode<CurrentDir>(body);
    case Tag::WriteFile: return reencode<WriteFile>(body);
    case Tag::MovePath: return reencode<MovePath>(body);
    case Tag::RemovePath: return reencode<RemovePath>(body);
    case Tag::StatPath: return reencode<StatPath>(body);
    case Tag::PullFile: return reencode<PullFile>(body);
    case Tag::MkdirPath: return reencode<MkdirPath>(body);
    case Tag::CopyPath: return reencode<CopyPath>(body);
    // The chunk's data still views body here, so forward_push has to copy it before body goes
    // away.
    case Tag::PushFile: {
      auto chunk = fsops::decode_push(body);
      if (!chunk) return std::nullopt;
      return fsops::forward_push(*chunk);
    }
    default: return std::nullopt;
  }
}

}  // namespace fs_messages
