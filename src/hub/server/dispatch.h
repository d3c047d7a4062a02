#pragma once
// Routes one request frame, after the handshake, to its handler, and the one reply
// path every handler answers through. A reply waits for room in a full outbound queue
// (only the connection's own serving thread and worker send replies, so only its own
// requests wait); a queue whose writer is gone drops it and counts it.

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "hub/node_pool/node_pool.h"
#include "hub/server/registry.h"
#include "hub/server/shared.h"
#include "proto/frame.h"
#include "proto/record.h"
#include "proto/wire.h"

namespace dispatch {

// Error codes and fixed texts of the control server.
inline constexpr std::string_view kProtocol = "protocol";
inline constexpr std::string_view kUnimplemented = "unimplemented";
inline constexpr std::string_view kIo = "io";
inline constexpr std::string_view kRemoteDispatch = "remote_dispatch";
inline constexpr std::string_view kUnexpectedTag = "unexpected tag";
inline constexpr std::string_view kReservedForV2 = "reserved for v2";
inline constexpr std::string_view kReplyTooLarge = "reply too large";

// Handles one request on the serving thread; true when the connection is to stop
// (only after Shutdown).
bool dispatch(const Frame& request, const ConnContext& ctx, const std::shared_ptr<Registry>& registry,
              const std::shared_ptr<ShutdownFlag>& shutdown, const std::shared_ptr<NodePool>& pool,
              const std::shared_ptr<PairState>& pair);

// Puts a built frame on the outbound queue, waiting for room while the connection
// lives; a closed queue drops it and counts it under "control-reply".
void offer(const outbound::Sender& reply, FrameRef frame);

void send_error(const outbound::Sender& reply, std::uint32_t id, std::string_view code, std::string_view msg);

// Sends `rec` as compact JSON under `tag`. A body too large for one frame is answered
// with ErrorReply {id, "io", "reply too large"} instead, so it can never end the writer.
template <class R>
void send_reply(const outbound::Sender& reply, Tag tag, const R& rec) {
  std::string body = record::to_json(rec);
  if (body.size() > wire::MAX_BODY) {
    std::uint32_t id = 0;
    if constexpr (requires { { rec.id } -> std::convertible_to<std::uint32_t>; }) id = rec.id;
    send_error(reply, id, kIo, kReplyTooLarge);
    return;
  }
  offer(reply, frame::make(tag, std::vector<std::uint8_t>(body.begin(), body.end())));
}

// Runs `job` on the connection's worker thread; when the queue is full or its thread
// has gone, runs it at once on the calling thread instead. `held` is the size of the
// request the job keeps: the caller first waits until the connection's jobs have room
// for it (JobBytes), and the room is given back when the job is done.
void submit(const ConnContext& ctx, std::function<void()> job, std::size_t held = 0);

// A handler of a file operation, run as a job.
using FsHandler = void (*)(const Frame& request, const ConnContext& ctx, const std::shared_ptr<NodePool>& pool);

// Queues a file-operation handler with copies of the request and the context.
void queue_fs_job(const ConnContext& ctx, const Frame& request, const std::shared_ptr<NodePool>& pool,
                  FsHandler handler);

// ---- terminal session arms (dispatch_sessions.cpp): decode, then this node's handler
// or the hand-over to the node the request names.
void spawn_arm(const Frame& f, const ConnContext& ctx, const std::shared_ptr<Registry>& registry,
               const std::shared_ptr<NodePool>& pool);
void attach_arm(const Frame& f, const ConnContext& ctx, Registry& registry, const std::shared_ptr<NodePool>& pool);
void input_arm(const Frame& f, const ConnContext& ctx, Registry& registry, NodePool& pool);
void resize_arm(const Frame& f, const ConnContext& ctx, Registry& registry, const std::shared_ptr<NodePool>& pool);
void detach_arm(const Frame& f, const ConnContext& ctx, Registry& registry, const std::shared_ptr<NodePool>& pool);
void kill_arm(const Frame& f, const ConnContext& ctx, Registry& registry, const std::shared_ptr<NodePool>& pool);
void list_arm(const Frame& f, const ConnContext& ctx, Registry& registry, const std::shared_ptr<NodePool>& pool);
void take_write_arm(const Frame& f, const ConnContext& ctx, Registry& registry, const std::shared_ptr<NodePool>& pool);
void release_write_arm(const Frame& f, const ConnContext& ctx, Registry& registry,
                       const std::shared_ptr<NodePool>& pool);
void list_across_nodes_arm(const Frame& f, const ConnContext& ctx, const std::shared_ptr<Registry>& registry,
                           const std::shared_ptr<NodePool>& pool);

// ---- requests for other nodes
inline constexpr std::string_view kMissingRelayFacts = "remote feather is missing relay facts (relayUrl) on the frame";

// The node a request goes to, or none for this node: a nodeId other than "local", else
// the node the session was routed to.
std::optional<std::string> route_target(const NodePool& pool, const std::optional<std::string>& node_id,
                                        std::string_view uuid_text);

// How to dial the node: the request's relay facts, else the stored target; none after
// an ErrorReply {id, "remote_dispatch", ...} was sent.
std::optional<RemoteDial> dial_facts(const ConnContext& ctx, const NodePool& pool, const std::string& node_id,
                                     const std::optional<std::string>& relay_url, const std::optional<bool>& insecure,
                                     std::uint32_t id);

// What a routed job keeps of its connection: a weak handle of its queue, so that the
// connection's teardown never waits for a job that is reaching another node, and a job
// that runs after the connection closed does nothing.
struct RoutedCtx {
  outbound::WeakSender reply;
  std::uint64_t sink = 0;
  explicit RoutedCtx(const ConnContext& ctx) : reply(ctx.reply), sink(ctx.sink) {}
};
// send_error while the connection is still open.
void send_error(const RoutedCtx& ctx, std::uint32_t id, std::string_view code, std::string_view msg);

// Hands the frame to the node's link, dialing with a stored target when needed; a
// failure answers ErrorReply {id, "remote_dispatch", ...}. Runs as a job.
void queue_routed(const ConnContext& ctx, const std::shared_ptr<NodePool>& pool, const std::string& node_id,
                  const Frame& f, std::uint32_t id);
void queue_routed_with_facts(const ConnContext& ctx, const std::shared_ptr<NodePool>& pool, const std::string& node_id,
                             std::optional<RemoteDial> facts, const Frame& f, std::uint32_t id,
                             std::optional<std::string> uuid_text, bool made_route = false);
// The body of a facts job: true when the node took the request. A failure unbinds the
// route of uuid_text; a request whose client closed before it was sent unbinds it only
// when the request made it (made_route), as another client may use it.
bool forward_with_facts(const RoutedCtx& ctx, NodePool& pool, const std::string& node_id,
                        const std::optional<RemoteDial>& facts, const Frame& f, std::uint32_t id,
                        const std::optional<std::string>& uuid_text, bool made_route = false);

}  // namespace dispatch
