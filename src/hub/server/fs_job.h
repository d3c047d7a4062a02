#pragma once
// The job every file request runs on its connection's worker: decode the body, serve it
// here or hand it unchanged to the node it names, and answer on the connection. Each
// local handler sends exactly one frame: its reply or an ErrorReply with the request's id.

#include <memory>

#include "hub/node_pool/node_pool.h"
#include "core/outbound.h"
#include "hub/server/dispatch.h"
#include "hub/server/shared.h"
#include "proto/frame.h"
#include "proto/fs_messages.h"
#include "proto/fsops.h"

namespace fs {

// The job body of the twelve file tags; dispatch queues it with copies of the request
// and the context.
void run_job(const Frame& request, const ConnContext& ctx, const std::shared_ptr<NodePool>& pool);

// The node a file request names, when it is not this one ("local" or none): read on the
// serving thread, so the hand-over runs as a routed job.
std::optional<std::string> routed_node(const Frame& request);
// The job body of a file request for another node.
void run_routed(const Frame& request, const dispatch::RoutedCtx& ctx, const std::shared_ptr<NodePool>& pool);

void handle_list_dir(const ListDir& req, const outbound::Sender& reply);
void handle_stat_path(const StatPath& req, const outbound::Sender& reply);
void handle_mkdir_path(const MkdirPath& req, const outbound::Sender& reply);
void handle_move_path(const MovePath& req, const outbound::Sender& reply);
void handle_copy_path(const CopyPath& req, const outbound::Sender& reply);
void handle_remove_path(const RemovePath& req, const outbound::Sender& reply);
void handle_preview_file(const PreviewFile& req, const outbound::Sender& reply);
void handle_write_file(const WriteFile& req, const outbound::Sender& reply);
void handle_current_dir(const CurrentDir& req, const outbound::Sender& reply);
// The binary reply goes without waiting; a full queue drops it and counts "raw-reply".
void handle_pull_file(const PullFile& req, const outbound::Sender& reply);
void handle_push_file(const fsops::PushChunk& chunk, const outbound::Sender& reply);
void handle_write_temp_file(const WriteTempFile& req, const outbound::Sender& reply);

}  // namespace fs
