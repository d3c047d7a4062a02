/*
 * Answers requests in one of three ways: a decoded request naming another node goes to the node
 * pool, any other decoded one is told it is not served, and one whose body failed to decode is
 * refused. The header's answer template chooses between the last case and the first two.
 */
#include "hub/server/unserved.h"

#include <fmt/format.h>

#include "hub/server/dispatch.h"
#include "proto/messages.h"

namespace unserved {

// A tag left out here loses its node id in answer, so it is handled as local even when it names
// another node.
bool routable(Tag tag) {
  switch (tag) {
    case Tag::Spawn: case Tag::Attach: case Tag::Resize: case Tag::Detach: case Tag::Kill: case Tag::List:
    case Tag::TakeWrite: case Tag::ReleaseWrite: case Tag::PeersStatus: case Tag::WriteTempFile: case Tag::ListDir:
    case Tag::PreviewFile: case Tag::CurrentDir: case Tag::WriteFile: case Tag::MovePath: case Tag::RemovePath:
    case Tag::StatPath: case Tag::PullFile: case Tag::PushFile: case Tag::MkdirPath: case Tag::CopyPath:
      return true;
    default:
      return false;
  }
}

void answer_decoded(const Frame& request, const ConnContext& ctx, NodePool& pool, const Facts& facts) {
  // The dereference below relies on is_local being true for an unset node_id.
  if (!messages::is_local(facts.node_id)) {
    auto routed = pool.with_remote_autodial(*facts.node_id, ctx.sink, ctx.reply, request);
    if (!routed) dispatch::send_error(ctx.reply, facts.id, dispatch::kRemoteDispatch, routed.error());
    return;
  }
  dispatch::send_error(ctx.reply, facts.id, dispatch::kUnimplemented, kNotServedYet);
}

// The id sits in the body that failed to decode, so replies carry 0.
void answer_undecodable(const Frame& request, const ConnContext& ctx) {
  switch (request.tag) {
    case Tag::ListAcrossNodes:
    case Tag::NodeStatesSnapshot:
      // These read what they can of their body and never refuse it.
      dispatch::send_error(ctx.reply, 0, dispatch::kUnimplemented, kNotServedYet);
      return;
    default:
      dispatch::send_error(ctx.reply, 0, dispatch::kProtocol, fmt::format("bad {}", tag::name(request.tag)));
  }
}

void answer_binary(const Frame&, const ConnContext& ctx, const std::shared_ptr<NodePool>&) {
  dispatch::send_error(ctx.reply, 0, dispatch::kUnimplemented, kNotServedYet);
}

}  // namespace unserved
