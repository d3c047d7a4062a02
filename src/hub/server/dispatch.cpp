#include "hub/server/dispatch.h"

#include "hub/perf.h"
#include "hub/server/control.h"
#include "hub/server/dispatch_nodes.h"
#include "hub/server/dispatch_peers.h"
#include "hub/server/fs_job.h"
#include "hub/server/pair_broker.h"
#include "hub/server/pair_requests.h"
#include "proto/fs_messages.h"
#include "proto/messages.h"
#include "proto/node_messages.h"
#include "proto/pair_messages.h"
#include "proto/session_messages.h"

namespace dispatch {
namespace {

// Stats and Foreground: reserved; the id is read as an OpOnly body, 0 when that fails.
void reserved(const Frame& f, const ConnContext& ctx) {
  auto op = record::decode<OpOnly>(f.payload);
  send_error(ctx.reply, op ? op->id : 0, kUnimplemented, kReservedForV2);
}

void unexpected(const ConnContext& ctx) { send_error(ctx.reply, 0, kProtocol, kUnexpectedTag); }

// A KillAll goes to every linked node marked as this node's own ("nodeId":"local"). The
// mark counts only on a stream from another node, which is how node links arrive: a
// local client's KillAll is always forwarded, whatever its nodeId says, and a marked one
// from a linked node is served here only, so between nodes linked both ways it never
// comes back.
void kill_all(const Frame& f, const ConnContext& ctx, Registry& registry, NodePool& pool) {
  auto req = record::decode<OpOnly>(f.payload);
  const bool forwarded = ctx.peer && req && req->node_id == "local";
  if (!forwarded) {
    OpOnly marked = req ? *req : OpOnly{0, "killAll", std::nullopt};
    marked.node_id = "local";
    pool.forward_kill_all(Frame{Tag::KillAll, record::encode(marked)}, ctx.sink, ctx.reply);
  }
  control::kill_all_local(f, ctx, registry);
}

}  // namespace

bool dispatch(const Frame& f, const ConnContext& ctx, const std::shared_ptr<Registry>& registry,
              const std::shared_ptr<ShutdownFlag>& shutdown, const std::shared_ptr<NodePool>& pool,
              const std::shared_ptr<PairState>& pair) {
  NodePool& p = *pool;
  switch (f.tag) {
    case Tag::Spawn: spawn_arm(f, ctx, registry, pool); break;
    case Tag::Attach: attach_arm(f, ctx, *registry, pool); break;
    case Tag::Input: input_arm(f, ctx, *registry, p); break;
    case Tag::Resize: resize_arm(f, ctx, *registry, pool); break;
    case Tag::Detach: detach_arm(f, ctx, *registry, pool); break;
    case Tag::Kill: kill_arm(f, ctx, *registry, pool); break;
    case Tag::KillAll: kill_all(f, ctx, *registry, p); break;
    case Tag::List: list_arm(f, ctx, *registry, pool); break;
    case Tag::Shutdown: return control::handle_shutdown(f, ctx, *registry, *shutdown);
    case Tag::Stats: reserved(f, ctx); break;
    case Tag::Foreground: reserved(f, ctx); break;
    case Tag::BeginPair: pair_requests::handle_begin_pair(f, ctx, pair.get()); break;
    case Tag::TakeWrite: take_write_arm(f, ctx, *registry, pool); break;
    case Tag::ReleaseWrite: release_write_arm(f, ctx, *registry, pool); break;
    case Tag::WriteTempFile: queue_fs_job(ctx, f, pool, fs::run_job); break;
    case Tag::ListDir: queue_fs_job(ctx, f, pool, fs::run_job); break;
    case Tag::PreviewFile: queue_fs_job(ctx, f, pool, fs::run_job); break;
    case Tag::CurrentDir: queue_fs_job(ctx, f, pool, fs::run_job); break;
    case Tag::PeersStatus: peers_status_arm(f, ctx, *registry, p); break;
    case Tag::WriteFile: queue_fs_job(ctx, f, pool, fs::run_job); break;
    case Tag::MovePath: queue_fs_job(ctx, f, pool, fs::run_job); break;
    case Tag::RemovePath: queue_fs_job(ctx, f, pool, fs::run_job); break;
    case Tag::StatPath: queue_fs_job(ctx, f, pool, fs::run_job); break;
    case Tag::PullFile: queue_fs_job(ctx, f, pool, fs::run_job); break;
    case Tag::PushFile: queue_fs_job(ctx, f, pool, fs::run_job); break;
    case Tag::MkdirPath: queue_fs_job(ctx, f, pool, fs::run_job); break;
    case Tag::CopyPath: queue_fs_job(ctx, f, pool, fs::run_job); break;
    case Tag::PairNode: pair_node_arm(f, ctx); break;
    case Tag::NodeStatusQuery: node_status_query_arm(f, ctx, p); break;
    case Tag::NodeStatesSnapshot: node_states_snapshot_arm(f, ctx, p); break;
    case Tag::ConnectNode: connect_node_arm(f, ctx, p); break;
    case Tag::DisconnectNode: disconnect_node_arm(f, ctx, p); break;
    case Tag::MapAdd: map_add_arm(f, ctx); break;
    case Tag::MapList: map_list_arm(f, ctx); break;
    case Tag::MapRemove: map_remove_arm(f, ctx); break;
    case Tag::ListAcrossNodes: list_across_nodes_arm(f, ctx, registry, pool); break;
    case Tag::MapSetEnabled: map_set_enabled_arm(f, ctx); break;
    case Tag::MintPairCode: pair_broker::handle_mint_pair_code(f, ctx); break;
    case Tag::PollPairCode: pair_broker::handle_poll_pair_code(f, ctx); break;
    case Tag::AuthorizePeer: authorize_peer_arm(f, ctx, pair.get()); break;
    default: unexpected(ctx); break;  // Hello, PairHello, PairProof, stream openers, replies, events
  }
  return false;
}

void offer(const outbound::Sender& reply, FrameRef frame) {
  if (reply.send(std::move(frame)) != channel::SendResult::Sent) perf::count_out_drop(perf::kControlReply);
}

void send_error(const outbound::Sender& reply, std::uint32_t id, std::string_view code, std::string_view msg) {
  send_reply(reply, Tag::Error, ErrorReply{id, std::string(code), std::string(msg)});
}

void send_error(const RoutedCtx& ctx, std::uint32_t id, std::string_view code, std::string_view msg) {
  if (auto reply = ctx.reply.lock()) send_error(*reply, id, code, msg);
}

void submit(const ConnContext& ctx, std::function<void()> job, std::size_t held) {
  if (held > 0 && ctx.job_bytes) {
    ctx.job_bytes->take(held);
    // Given back when the job is destroyed: after it ran, or unrun with a gone worker.
    std::shared_ptr<void> room(nullptr, [bytes = ctx.job_bytes, held](void*) { bytes->give(held); });
    job = [job = std::move(job), room = std::move(room)] { job(); };
  }
  // What a job queues on its own connection keeps the order of the jobs (inline replies
  // and output may pass it); only its queue's identity is kept, not the queue.
  job = [job = std::move(job), queue = ctx.reply.id()] {
    outbound::JobReplies replies(queue);
    job();
  };
  auto boxed = std::make_shared<std::function<void()>>(std::move(job));
  if (ctx.jobs.try_send(boxed) != channel::SendResult::Sent) (*boxed)();
}

void queue_fs_job(const ConnContext& ctx, const Frame& request, const std::shared_ptr<NodePool>& pool,
                  FsHandler handler) {
  // A request for another node keeps only a weak handle of the connection while it
  // reaches that node; one for this node keeps the connection until it has answered.
  if (fs::routed_node(request)) {
    return submit(ctx, [request, ctx = RoutedCtx(ctx), pool] { fs::run_routed(request, ctx, pool); },
                  request.payload.size());
  }
  submit(ctx, [request, ctx, pool, handler] { handler(request, ctx, pool); }, request.payload.size());
}

}  // namespace dispatch
