/*
 * Turns a file request's frame into work and an answer. run_job picks the message type from the
 * tag, decodes the body, then either passes the frame to the node pool or calls a local handler,
 * whose Result becomes a reply or an error frame. run_routed does the hand-over alone, with a
 * RoutedCtx, and expects a frame for which routed_node gave a node. No state is kept here between
 * requests, so everything a job needs comes in through the frame, the context and the pool.
 */
#include "hub/server/fs_job.h"

#include <fmt/format.h>

#include "core/logging.h"
#include "hub/perf.h"
#include "hub/server/dispatch.h"
#include "hub/server/fs.h"
#include "proto/json.h"
#include "proto/messages.h"

namespace fs {
namespace {

// The id is used for the error branch alone: a successful reply record is sent as it is, with
// whatever id the operation put in it.
template <class R>
void answer(const outbound::Sender& reply, Tag tag, std::uint32_t id, const Result<R>& r) {
  if (r) dispatch::send_reply(reply, tag, *r);
  else dispatch::send_error(reply, id, r.error().code, r.error().msg);
}

constexpr std::string_view kTarget = "quarn_hub::server::fs";

// ErrorReply ids are 32 bits wide: a wider WriteFile id is answered locally with 0 and,
// when routing fails, with its low 32 bits.
std::uint32_t local_error_id(std::uint64_t id) { return id > UINT32_MAX ? 0 : static_cast<std::uint32_t>(id); }

// Hands the request to the node it names; false when this node serves it.
bool route(const Frame& f, const ConnContext& ctx, NodePool& pool, const std::optional<std::string>& node,
           std::uint32_t id) {
  // No node and the text "local" mean the same here, as in routed_node; the two tests must stay in
  // step.
  if (!node || *node == "local") return false;
  auto routed = pool.with_remote_autodial(*node, ctx.sink, ctx.reply, f);
  if (!routed) dispatch::send_error(ctx.reply, id, dispatch::kRemoteDispatch, routed.error());
  // True also when the hand-over failed, since that was just answered. False would make the caller
  // run the request on this node, on files the client never meant, and answer it twice.
  return true;
}

// Serves a request here. A handler that fails (no memory for a large reply, say) still
// answers: its client would otherwise wait for good on a connection that serves on.
template <class Serve>
void serve_here(std::string_view what, std::uint32_t id, const outbound::Sender& reply, Serve serve) {
  try {
    serve();
  } catch (const std::exception& e) {
    logging::error(kTarget, "request failed", {{"request", std::string(what)}, {"error", e.what()}});
    // Building the error can run out of memory too, so it has a guard of its own; without it the
    // second exception would leave the job.
    try {
      dispatch::send_error(reply, id, dispatch::kIo, e.what());
    } catch (const std::exception&) {
      // Nothing is left to answer with.
    }
  }
}

// Handler is called with the decoded request and the reply sender before serve_here returns, which
// is why the lambda can capture locals by reference.
template <class Req, class Handler>
void serve_json(const Frame& f, const ConnContext& ctx, NodePool& pool, Handler handle) {
  auto req = record::decode<Req>(f.payload);
  if (!req) {
    // A body that does not decode yields no id to quote, hence 0.
    dispatch::send_error(ctx.reply, 0, dispatch::kProtocol, fmt::format("bad {}", record::Def<Req>::name));
    return;
  }
  // The two error paths narrow a wide id differently: 4294967301 (2^32 + 5) goes to route as 5,
  // but to serve_here as 0.
  if (route(f, ctx, pool, req->node_id, static_cast<std::uint32_t>(req->id))) return;
  serve_here(record::Def<Req>::name, local_error_id(req->id), ctx.reply, [&] { handle(*req, ctx.reply); });
}

// The same steps as serve_json for the one request whose body is not JSON but the form decode_push
// reads.
void serve_push(const Frame& f, const ConnContext& ctx, NodePool& pool) {
  auto chunk = fsops::decode_push(f.payload);
  if (!chunk) {
    dispatch::send_error(ctx.reply, 0, dispatch::kProtocol, "bad PushFile");
    return;
  }
  if (route(f, ctx, pool, chunk->node, chunk->id)) return;
  serve_here("PushFile", chunk->id, ctx.reply, [&] { handle_push_file(*chunk, ctx.reply); });
}

// The top-level "nodeId" string of a JSON body, when it has one.
std::optional<std::string> json_node(std::span<const std::uint8_t> body) {
  json::Reader r(body);
  if (r.peek_ws() != '{' || !r.enter()) return std::nullopt;
  std::string scratch;
  bool first = true;
  while (r.next_key(first) > 0) {
    std::string_view key;
    if (!r.parse_str(scratch, key)) return std::nullopt;
    // Compared now and kept as a bool, because the value's parse_str reuses scratch, which key may
    // point into.
    const bool is_node = key == "nodeId";
    if (!r.parse_colon()) return std::nullopt;
    // Only a string counts: a null or a number under this key is skipped like any other value, and
    // the search goes on.
    if (is_node && r.peek_ws() == '"') {
      r.eat();
      std::string_view value;
      if (!r.parse_str(scratch, value)) return std::nullopt;
      // Returns at the first match without reading the rest, so a body that is broken further on
      // still names its node. For {"nodeId":"a","id":"x"} this gives "a" even if the full decode
      // refuses the id.
      return std::string(value);
    }
    // Steps over nested objects whole, so a "nodeId" inside one is not taken for the request's
    // own.
    if (!r.skip_value()) return std::nullopt;
  }
  return std::nullopt;
}

// A body the node it names would refuse is refused here, in its turn: after the answers to
// the client's requests before it on that node's link, as the node itself answers them.
void refuse_routed(const Frame& f, const dispatch::RoutedCtx& ctx, NodePool& pool, std::string msg) {
  // The full decode has failed, so the node is looked up again by routed_node's lighter scan.
  auto node = routed_node(f);
  const ErrorReply refusal{0, std::string(dispatch::kProtocol), msg};
  if (node && pool.refuse_in_turn(*node, ctx.sink, ctx.reply, Frame{Tag::Error, record::encode(refusal)})) return;
  // Reached when no node can be read from the body or the pool did not take the refusal; the error
  // then goes straight to the client.
  dispatch::send_error(ctx, 0, dispatch::kProtocol, msg);
}

// Returns without an answer when the decoded request names no node, and does not test for "local":
// the choice of node must have been made with routed_node before.
template <class Req>
void route_json(const Frame& f, const dispatch::RoutedCtx& ctx, NodePool& pool) {
  auto req = record::decode<Req>(f.payload);
  if (!req) return refuse_routed(f, ctx, pool, fmt::format("bad {}", record::Def<Req>::name));
  if (!req->node_id) return;
  auto routed = pool.with_remote_autodial(*req->node_id, ctx.sink, ctx.reply, f);
  if (!routed) dispatch::send_error(ctx, static_cast<std::uint32_t>(req->id), dispatch::kRemoteDispatch, routed.error());
}

void route_push(const Frame& f, const dispatch::RoutedCtx& ctx, NodePool& pool) {
  auto chunk = fsops::decode_push(f.payload);
  // Answered directly, not through refuse_routed: routed_node reads a push with this same decoder,
  // so a push that fails here names no node whose turn it could wait for.
  if (!chunk) return dispatch::send_error(ctx, 0, dispatch::kProtocol, "bad PushFile");
  if (!chunk->node) return;
  auto routed = pool.with_remote_autodial(*chunk->node, ctx.sink, ctx.reply, f);
  if (!routed) dispatch::send_error(ctx, chunk->id, dispatch::kRemoteDispatch, routed.error());
}

}  // namespace

std::optional<std::string> routed_node(const Frame& f) {
  std::optional<std::string> node;
  if (f.tag == Tag::PushFile) {
    // A push that does not decode leaves node empty, so it counts as a request for this node,
    // where serve_push answers it with the error.
    if (auto chunk = fsops::decode_push(f.payload)) node = chunk->node;
  } else {
    node = json_node(f.payload);
  }
  if (!node || *node == "local") return std::nullopt;
  return node;
}

// Must list the same tags as run_job. A file tag added to one switch alone is answered with
// kUnexpectedTag by the other.
void run_routed(const Frame& f, const dispatch::RoutedCtx& ctx, const std::shared_ptr<NodePool>& pool) {
  NodePool& p = *pool;
  switch (f.tag) {
    case Tag::WriteTempFile: return route_json<WriteTempFile>(f, ctx, p);
    case Tag::ListDir: return route_json<ListDir>(f, ctx, p);
    case Tag::PreviewFile: return route_json<PreviewFile>(f, ctx, p);
    case Tag::CurrentDir: return route_json<CurrentDir>(f, ctx, p);
    case Tag::WriteFile: return route_json<WriteFile>(f, ctx, p);
    case Tag::MovePath: return route_json<MovePath>(f, ctx, p);
    case Tag::RemovePath: return route_json<RemovePath>(f, ctx, p);
    case Tag::StatPath: return route_json<StatPath>(f, ctx, p);
    case Tag::PullFile: return route_json<PullFile>(f, ctx, p);
    case Tag::PushFile: return route_push(f, ctx, p);
    case Tag::MkdirPath: return route_json<MkdirPath>(f, ctx, p);
    case Tag::CopyPath: return route_json<CopyPath>(f, ctx, p);
    default: return dispatch::send_error(ctx, 0, dispatch::kProtocol, dispatch::kUnexpectedTag);
  }
}

void handle_list_dir(const ListDir& req, const outbound::Sender& reply) {
  auto body = list_dir_body(req);
  if (!body) return dispatch::send_error(reply, req.id, body.error().code, body.error().msg);
  // list_dir_body gives the finished payload, so it is framed as it stands rather than encoded
  // from a record by send_reply.
  dispatch::offer(reply, frame::make(Tag::ListDirReply, std::move(*body)));
}

void handle_stat_path(const StatPath& req, const outbound::Sender& reply) {
  answer(reply, Tag::StatPathReply, req.id, stat_path(req));
}
void handle_mkdir_path(const MkdirPath& req, const outbound::Sender& reply) {
  answer(reply, Tag::MkdirPathReply, req.id, mkdir_path(req));
}
void handle_move_path(const MovePath& req, const outbound::Sender& reply) {
  answer(reply, Tag::MovePathReply, req.id, move_path(req));
}
void handle_copy_path(const CopyPath& req, const outbound::Sender& reply) {
  answer(reply, Tag::CopyPathReply, req.id, copy_path(req));
}
void handle_remove_path(const RemovePath& req, const outbound::Sender& reply) {
  answer(reply, Tag::RemovePathReply, req.id, remove_path(req));
}
void handle_preview_file(const PreviewFile& req, const outbound::Sender& reply) {
  answer(reply, Tag::PreviewFileReply, req.id, preview_file(req));
}
void handle_write_file(const WriteFile& req, const outbound::Sender& reply) {
  // The id of WriteFile is wider than an ErrorReply can hold, so it is narrowed here by the same
  // rule serve_json uses for a handler that throws.
  answer(reply, Tag::WriteFileReply, local_error_id(req.id), write_file(req));
}
void handle_current_dir(const CurrentDir& req, const outbound::Sender& reply) {
  // current_dir returns a plain record, not a Result, so there is no error branch.
  dispatch::send_reply(reply, Tag::CurrentDirReply, current_dir(req));
}
void handle_push_file(const fsops::PushChunk& chunk, const outbound::Sender& reply) {
  answer(reply, Tag::PushFileReply, chunk.id, push_file(chunk));
}
void handle_write_temp_file(const WriteTempFile& req, const outbound::Sender& reply) {
  answer(reply, Tag::WriteTempFileReply, req.id, write_temp_file(req));
}

void handle_pull_file(const PullFile& req, const outbound::Sender& reply) {
  // The payload comes with its header already filled in, and is moved into the frame so that a
  // large chunk is not copied.
  auto body = pull_file(req);
  if (!body) return dispatch::send_error(reply, req.id, body.error().code, body.error().msg);
  // Waits for room like every reply; dropped only once the connection is gone. A chunk
  // is bulk: other clients' replies and output pass it.
  if (reply.send_bulk(frame::make(Tag::PullFileReply, std::move(*body))) != channel::SendResult::Sent) {
    perf::count_out_drop(perf::kRawReply);
  }
}

void run_job(const Frame& f, const ConnContext& ctx, const std::shared_ptr<NodePool>& pool) {
  NodePool& p = *pool;
  switch (f.tag) {
    case Tag::WriteTempFile: return serve_json<WriteTempFile>(f, ctx, p, handle_write_temp_file);
    case Tag::ListDir: return serve_json<ListDir>(f, ctx, p, handle_list_dir);
    case Tag::PreviewFile: return serve_json<PreviewFile>(f, ctx, p, handle_preview_file);
    case Tag::CurrentDir: return serve_json<CurrentDir>(f, ctx, p, handle_current_dir);
    case Tag::WriteFile: return serve_json<WriteFile>(f, ctx, p, handle_write_file);
    case Tag::MovePath: return serve_json<MovePath>(f, ctx, p, handle_move_path);
    case Tag::RemovePath: return serve_json<RemovePath>(f, ctx, p, handle_remove_path);
    case Tag::StatPath: return serve_json<StatPath>(f, ctx, p, handle_stat_path);
    case Tag::PullFile: return serve_json<PullFile>(f, ctx, p, handle_pull_file);
    case Tag::PushFile: return serve_push(f, ctx, p);
    case Tag::MkdirPath: return serve_json<MkdirPath>(f, ctx, p, handle_mkdir_path);
    case Tag::CopyPath: return serve_json<CopyPath>(f, ctx, p, handle_copy_path);
    // The body is not decoded for an unknown tag, so the error carries id 0.
    default: dispatch::send_error(ctx.reply, 0, dispatch::kProtocol, dispatch::kUnexpectedTag); return;
  }
}

}  // namespace fs
