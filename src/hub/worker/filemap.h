#pragma once
// File-map streams (kind 0x03) of allowlisted peers: one allowed file, read-only. The
// dispatcher starts this serving thread; it claims a file-map slot, reads the FileMapOpen
// frame, checks the mode, the file-map policy and the level, wraps both directions in
// zstd and then either pushes the whole file now and after every quiet change
// (subscription) or answers StatPath and PullFile about that file (requests). Only the
// descriptor's file is served; paths inside requests are not used.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/zstd_layer.h"
#include "hub/worker/filemap_policy.h"
#include "hub/worker/context.h"
#include "p2p/quic_stream.h"
#include "proto/fs_messages.h"
#include "proto/messages.h"

namespace filemap {

// A subscription looks at its connection and its watch at least this often.
inline constexpr auto kIdleTick = std::chrono::milliseconds(250);
// A burst of changes is pushed once nothing more happened for this long.
inline constexpr auto kQuietTime = std::chrono::milliseconds(200);
// Chunk id of every push.
inline constexpr std::uint32_t kPushId = 1;

// Serving-thread body.
void serve_filemap_stream(BiStream stream, ConnFacts facts, std::shared_ptr<const FileMapPolicy> policy);

// The subscription: a first push, then a push after each quiet change, until the
// subscriber's stream `in` ends, the connection closes, a push fails or the watch ends.
// Every open of path follows any link when any_link is set (allow-any), otherwise only
// links of this user or root (see safe_path).
void serve_subscribe(const std::string& path, bool any_link, ZstdAutoWriter& out, RecvStream& in,
                     const std::string& peer, std::uint32_t level, const Connection& conn);

// One push of the whole file in MAX_CHUNK pieces, the last flagged; true: stop.
bool push_file(const std::string& path, bool any_link, ZstdAutoWriter& out, const std::string& peer);

// Answers one StatPath about path; true: stop.
bool serve_stat(const std::string& path, bool any_link, std::uint32_t id, ZstdAutoWriter& out,
                const std::string& peer);

// Answers one PullFile from path; true: stop.
bool serve_pull(const std::string& path, bool any_link, const PullFile& req, ZstdAutoWriter& out,
                const std::string& peer);

}  // namespace filemap
