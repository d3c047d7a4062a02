#pragma once
// The threads of one node link: the relay thread that reads the node's frames and offers
// them to the link's sinks, the writer that drains the link's queue onto the stream, and
// the watchdogs of the handshake and of stuck writes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hub/node_pool/node_pool.h"

namespace remote_pool {

inline constexpr const char* kTarget = "quarn_hub::node_pool::remote_pool";
inline constexpr const char* kPerfTarget = "quarn_hub::perf";
// The writer or reader of a link that could not start: the thread's name, then the
// system's text. The dial fails with it.
inline constexpr std::string_view kThreadNotStarted = "spawn {}: {}";
// The close reason the node sees when the link is given up for want of a thread.
inline constexpr const char* kNoThreadClose = "link thread not started";
// Bytes of a decode error of the node's HelloOk shown: the error quotes the node's own
// text, which goes into the log at every dial.
inline constexpr std::size_t kShownHelloError = 256;

// Sends Hello (raw) and reads the answer: the HelloOk, or the refusal's text.
std::expected<HelloOk, std::string> remote_handshake(stream::ByteReader& reader, stream::ByteWriter& writer);

// Returns once `done` is set; when `limit` passes first, closes the connection with
// code 0 and "handshake timeout".
void wait_or_close(const std::atomic<bool>& done, std::chrono::milliseconds limit, std::chrono::milliseconds poll,
                   const Connection& connection);

// Offers the item to the link's writer queue without waiting: Full also when its bytes would
// pass LINK_QUEUE_BYTES. The item is moved from only when it was sent.
channel::SendResult offer(const RemoteEntry& link, LinkWrite& item);
// As offer, into the room the queue keeps for seats given back (LINK_SEAT_ROOM).
channel::SendResult offer_seat_return(const RemoteEntry& link, LinkWrite& item);
// Tells the local clients attached to the session through the link that `holder` holds
// its seat (the others that it is held elsewhere). REQUIRES: sinks.mu is held.
void announce_holder(RemoteEntry::Sinks& sinks, const uuid::Uuid& session, std::uint64_t holder);

// Offers the item to the link's writer queue until it fits (kNotConnected once the
// writer is gone, kQueueFull after the deadline).
std::expected<void, std::string> enqueue_with_deadline(const RemoteEntry& link, LinkWrite item,
                                                       const LinkTiming& timing);

// Starts the writer (and its watchdog when a connection is given); returns the queue. The
// writer takes each item's bytes off `queued` once it has written the item. Fails with
// kThreadNotStarted's text when the writer cannot start; a watchdog that cannot start is
// gone without.
std::expected<link_queue::Sender, std::string> spawn_remote_writer(
    const std::string& node_id, std::unique_ptr<stream::ByteWriter> writer, std::shared_ptr<std::atomic<bool>> closed,
    std::optional<Connection> connection, const LinkTiming& timing, std::shared_ptr<LinkBytes> queued);

// What the relay thread needs of its link.
struct ReaderLink {
  std::shared_ptr<NodePool> pool;
  std::string node_id;
  std::shared_ptr<std::atomic<bool>> closed;
  std::shared_ptr<RemoteEntry::Sinks> sinks;
  std::optional<std::uint64_t> remote_sink;  // the sinkId of the node's HelloOk
  std::shared_ptr<McpDropped> dropped;
  std::uint64_t generation = 0;
  std::shared_ptr<reply_map::Table> replies = std::make_shared<reply_map::Table>();
};
// Fails with kThreadNotStarted's text when the thread cannot start (the reader is dropped).
std::expected<void, std::string> spawn_remote_reader(ReaderLink link, std::unique_ptr<stream::ByteReader> reader);

// One frame read from the link: a reply goes to its requester only, output and events
// to every sink (exposed for tests).
void deliver(const ReaderLink& link, Frame frame);

}  // namespace remote_pool
