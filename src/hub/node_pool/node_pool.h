#pragma once
// The daemon's one shared object for other nodes: what is known about each node,
// where to dial it, which sessions live on it, the live links, and the control
// connections that receive pushed node and mapping state.
//
// Every map and list has its own mutex. Where two are held at once, the MCP sessions
// lock comes before the routes lock; none is held while pushing, running the node
// change hook, dialing or waiting on a queue.
//
// The pool lives in a shared handle (threads it starts keep one).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "overlay/overlay_client.h"
#include "hub/node_pool/link_queue.h"
#include "hub/node_pool/link_seats.h"
#include "hub/node_pool/reply_map.h"
#include "hub/node_pool/status.h"
#include "core/outbound.h"
#include "p2p/connection.h"
#include "p2p/notify.h"
#include "p2p/runtime.h"
#include "proto/frame.h"
#include "proto/messages.h"
#include "proto/node_messages.h"
#include "proto/session_messages.h"
#include "proto/stream.h"
#include "proto/uuid.h"

class McpPollStore;

// node_status of a node that has no record.
inline constexpr std::uint8_t NODE_STATUS_UNKNOWN = 0xFF;

// Where to dial a node: its worker endpoint id, its relay and the insecure-relay flag.
using RemoteDial = overlay_client::RemoteDial;

// What is known about one node. The flag and the lock are shared handles: a thread
// that took one keeps it while the record's other fields change.
struct NodeRecord {
  NodeState state = NodeState::Connecting;
  std::optional<std::uint64_t> last_seen;  // Unix ms when the current link came up
  std::optional<std::string> daemon_version;
  std::optional<std::string> daemon_build;
  std::optional<SystemInfo> system;
  std::optional<std::uint32_t> attempt;
  std::optional<std::chrono::steady_clock::time_point> last_dial;
  std::shared_ptr<std::atomic<bool>> maintain_running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::mutex> dial_lock = std::make_shared<std::mutex>();
  // Serialises the node's link changes (install, disconnect, retirement) with the state
  // each pushes, so a later change never pushes before an earlier one.
  std::shared_ptr<std::mutex> link_lock = std::make_shared<std::mutex>();
  // DisconnectNode calls so far: a dial that began before one does not install its link.
  std::uint64_t disconnects = 0;
  // Given when a link of the node ended by itself: the maintain loop, waiting between its
  // checks of a linked node, looks again at once instead of at its next check.
  std::shared_ptr<Notify> link_ended = std::make_shared<Notify>();
  // The order records were made in: the oldest idle ones go first once there are too many.
  std::uint64_t made = 0;

  static NodeRecord make(NodeState state) {
    NodeRecord r;
    r.state = state;
    return r;
  }
};


// Items a node link's writer may have waiting.
inline constexpr std::size_t LINK_QUEUE_CAPACITY = 256;
// Body bytes a node link's writer may have waiting, the item it is writing included, before
// further items are refused as if the queue were full; an empty queue takes any one item.
// A node that reads slowly then holds at most this much (plus one item) of the daemon's memory.
inline constexpr std::size_t LINK_QUEUE_BYTES = std::size_t{64} << 20;
// Further items the queue keeps for seats given back by clients that leave: those go in
// order behind what was queued before them, and a leaving client does not wait for room.
inline constexpr std::size_t LINK_SEAT_ROOM = 256;

// The body bytes of one link's writer queue, shared by its producers and its writer.
struct LinkBytes {
  std::atomic<std::size_t> held{0};
};

// Sink ids at or above this are a link's own collectors, never a client connection.
inline constexpr std::uint64_t TEMP_SINK_BASE = std::uint64_t{1} << 56;
// The link's automation-output collector.
inline constexpr std::uint64_t MCP_COLLECTOR_SINK = std::uint64_t{1} << 57;

// Bytes of automation output that did not fit the collector, per session.
struct McpDropped {
  std::mutex mu;
  std::map<uuid::Uuid, std::uint64_t> bytes;  // guarded by mu
  // Sessions whose next Scrollback answers the pool's own re-attach; any other Scrollback
  // answers a client's Attach and replays output the poll store already holds.
  std::set<uuid::Uuid> replays;  // guarded by mu
};

// Sets a link's closed flag and wakes its close supervisor, which sleeps on the flag: an
// idle link then costs no wake-ups.
inline void mark_closed(std::atomic<bool>& closed) {
  closed.store(true);
  closed.notify_all();
}

// A dialed control stream, its kind byte written: what a dialer hands the pool.
struct DialedLink {
  std::unique_ptr<stream::ByteReader> reader;
  std::unique_ptr<stream::ByteWriter> writer;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::optional<Connection> connection;  // absent when the dialer gives plain byte streams
  std::shared_ptr<Runtime> runtime;
  overlay_client::WatchStop close_signal;
};
using Dialer = std::function<std::expected<DialedLink, std::string>(const RemoteDial&)>;

// The daemon's dialer: overlay_client::connect_remote.
Dialer overlay_dialer();

// One live link to a node, shared by the remotes map and the link's threads.
struct RemoteEntry {
  struct Sinks {
    std::mutex mu;
    std::vector<std::pair<std::uint64_t, outbound::Sender>> list;  // guarded by mu
    link_seats::Map seats;                                          // guarded by mu
    // The local client whose Attach the session's next Scrollback answers: the node sees
    // the link as one client, so its replay would otherwise reach every client attached.
    std::map<uuid::Uuid, std::uint64_t> replay_to;  // guarded by mu
    // Sessions the link stays attached to after their last local client closed: their
    // frames reach no client until one attaches again, as no one would see them locally.
    std::set<uuid::Uuid> unwatched;  // guarded by mu
  };

  RemoteEntry(link_queue::Sender w, std::uint64_t gen,
              std::shared_ptr<LinkBytes> bytes = std::make_shared<LinkBytes>())
      : writer(std::move(w)), queued(std::move(bytes)), generation(gen) {}

  // Offered only through remote_pool::offer, which keeps `queued`.
  link_queue::Sender writer;
  std::shared_ptr<LinkBytes> queued;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Sinks> sinks = std::make_shared<Sinks>();
  // Held from a change of the local seats (link_seats) until the requests that tell the
  // node of it are queued, waiting for room included: the node hears of the changes
  // several clients' threads make in the order they were made. Taken before sinks->mu.
  std::mutex seat_order;
  overlay_client::WatchStop close_signal;  // fires when the entry is destroyed
  std::optional<Connection> connection;
  std::shared_ptr<Runtime> runtime;  // drives the connection; used to open tunnel streams
  std::shared_ptr<McpDropped> mcp = std::make_shared<McpDropped>();
  // Requests sent on the link and not yet answered; shared with the relay thread.
  std::shared_ptr<reply_map::Table> replies = std::make_shared<reply_map::Table>();
  const std::uint64_t generation;
};

// One request of the pool's own on a link whose reply goes to a collector queue; the
// wait is abandoned when the guard goes, so a late reply reaches nobody.
class LinkRequest {
 public:
  LinkRequest(std::shared_ptr<reply_map::Table> replies, std::uint32_t id) : replies_(std::move(replies)), id_(id) {}
  ~LinkRequest() { replies_->abandon(id_); }
  LinkRequest(const LinkRequest&) = delete;
  LinkRequest& operator=(const LinkRequest&) = delete;

 private:
  std::shared_ptr<reply_map::Table> replies_;
  std::uint32_t id_;
};

// Cuts a blocking read of a tunnel stream short from another thread: the read and every
// later one fail, and dropping the reader then stops the stream, so both ends let go.
struct StreamCancel {
  Notify wake;
  std::atomic<bool> cancelled{false};
  void cancel() {
    cancelled.store(true);
    wake.notify();
  }
};

// The time limits of links. The defaults are the daemon's; tests shorten them.
struct LinkTiming {
  std::chrono::milliseconds min_redial{2000};        // between the starts of two dials of a node
  std::chrono::milliseconds handshake_limit{10000};  // Hello to HelloOk
  std::chrono::milliseconds write_limit{10000};      // one stuck link write
  std::chrono::milliseconds watchdog_poll{250};
  std::chrono::milliseconds enqueue_deadline{2000};  // room in a link's writer queue
  std::chrono::milliseconds enqueue_retry{10};
  std::chrono::milliseconds slow_write{100};
  std::chrono::milliseconds throttled_wait{2000};    // after "redial throttled"
  std::chrono::milliseconds reattach_limit{10000};   // answer to an automation re-attach
  // Back-off before redial attempt n.
  std::function<std::chrono::milliseconds(std::uint32_t)> backoff;
  // The maintain loop's pause between checks of a linked node.
  std::function<std::chrono::milliseconds()> jitter;
  // The wait after a "peer throttled" shed for the new attempt.
  std::function<std::chrono::milliseconds(std::uint32_t)> throttled_backoff;
  // Nodes that may have a dial target at once; ConnectNode for one more is refused.
  std::size_t max_nodes = 256;
  // Test hook: run by a maintain thread that found no target, before it lets the node go.
  std::function<void(const std::string& node_id)> maintain_exit;

  static LinkTiming defaults();
};

// One automation session served by another node.
struct McpSession {
  std::string node_id;
  std::uint64_t generation = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

class NodePool : public std::enable_shared_from_this<NodePool> {
 public:
  using NodeChangeHook = std::shared_ptr<const std::function<void(const std::string&)>>;

  // Texts of failed routing.
  static constexpr std::string_view kNotConnected = "remote node not connected (open the feather to redial)";
  static constexpr std::string_view kDialInFlight = "remote node not connected (dial already in flight, retry shortly)";
  static constexpr std::string_view kDialLockPoisoned = "dial lock poisoned";
  static constexpr std::string_view kRedialThrottled = "redial throttled (MIN_REDIAL_INTERVAL)";
  static constexpr std::string_view kQueueFull = "node congested / not responding (write queue full)";
  static constexpr std::string_view kNotConnectedFirst = "remote node not connected (open the feather first)";
  static constexpr std::string_view kNoRequestId = "request carries no id";
  // ConnectNode past the limit; {} is the limit.
  static constexpr std::string_view kTooManyNodes = "too many linked nodes (at most {})";

  explicit NodePool(status::PushTiming push_timing = {}, LinkTiming link_timing = LinkTiming::defaults(),
                    Dialer dialer = overlay_dialer());
  ~NodePool();
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;

  const LinkTiming& timing() const { return timing_; }

  // ---- node records
  // Records kept before the oldest idle one goes for a new one. Any client may name any
  // node (DisconnectNode of a node never linked makes its "offline" record), so records
  // of nodes nothing uses cannot be kept for good. Idle: no maintain thread, no
  // handle of the record held elsewhere, no dial within min_redial, and offline or
  // "connecting" (a record whose dial failed; a linked node's is online or later).
  static constexpr std::size_t kMaxRecords = 1024;
  // Bytes of node ids those records may hold (a request's node id may be megabytes long)
  // before the oldest idle ones go; the newest record stays whatever its size.
  static constexpr std::size_t kMaxRecordIdBytes = std::size_t{1} << 20;
  // Replaces the node's record fields as a whole (absent clears), pushes
  // NodeStateChanged built from these values (none when no frame carries it), then runs
  // the hook.
  void set_node_state(const std::string& node_id, NodeState state, std::optional<std::uint64_t> last_seen,
                      std::optional<std::string> daemon_version, std::optional<std::string> daemon_build,
                      std::optional<SystemInfo> system, std::optional<std::uint32_t> attempt);
  // The record's state as its byte, or NODE_STATUS_UNKNOWN.
  std::uint8_t node_status(const std::string& node_id) const;
  // (node id, copy of the record) for every known node.
  std::vector<std::pair<std::string, NodeRecord>> node_state_snapshot() const;
  // Installs the single hook run after every node state change, replacing any earlier one.
  void set_node_change_hook(NodeChangeHook hook);

  // ---- connect, disconnect and the maintain loop (gates.cpp)
  // Stores or replaces the node's dial target and makes sure its maintain thread runs;
  // refused with kTooManyNodes when max_nodes other nodes have targets.
  std::expected<void, std::string> connect_node(RemoteDial target);
  // Drops the node's target and live link and sets it offline with no attempt.
  void disconnect_node(const std::string& node_id);
  std::optional<RemoteDial> dial_target(const std::string& node_id) const;
  bool has_dial_target(const std::string& node_id) const;
  // The node's maintain-running flag and dial lock, making its record ("connecting",
  // nothing pushed) when there is none.
  std::shared_ptr<std::atomic<bool>> running_flag(const std::string& node_id);
  std::shared_ptr<std::mutex> dial_lock(const std::string& node_id);
  std::shared_ptr<std::mutex> link_lock(const std::string& node_id);
  std::shared_ptr<Notify> link_ended(const std::string& node_id);
  std::uint64_t disconnects(const std::string& node_id) const;
  // Waits for the node's dial lock and runs install_remote under it.
  std::expected<std::shared_ptr<RemoteEntry>, std::string> dial_locked(const std::string& node_id,
                                                                       const RemoteDial& target, const Dialer& dialer);
  // Body of "quarn-remote-maintain-{short id}": keeps the node linked while it has a target.
  // A loop taken back from the redial thread goes on from its attempt.
  void maintain_loop(const std::string& node_id, std::uint32_t attempt = 0);

  // ---- dialing (remote_pool.cpp); callers hold the node's dial lock
  std::expected<std::shared_ptr<RemoteEntry>, std::string> install_remote(const std::string& node_id,
                                                                          const RemoteDial& target,
                                                                          const Dialer& dialer);
  // Body of "quarn-remote-superv-{short id}": waits for the link to close, then takes it out.
  void close_supervisor(const std::string& node_id, std::shared_ptr<std::atomic<bool>> closed);
  // Removes the node's entry only when it is the link with this closed flag; returns it.
  std::shared_ptr<RemoteEntry> remove_remote_if_current(const std::string& node_id,
                                                        const std::shared_ptr<std::atomic<bool>>& closed);

  // ---- pushes
  // Adds a client's outbound sender to the push list; returns its id.
  std::uint64_t register_conn_sender(outbound::Sender sender);
  void unregister_conn_sender_by_id(std::uint64_t id);
  void push_mapping_state(const MappingStateChanged& m);

  // ---- routes
  std::optional<std::string> route_of(const uuid::Uuid& session) const;
  void bind_route(const uuid::Uuid& session, const std::string& node_id);
  void unbind_route(const uuid::Uuid& session);
  // Unbinds the session only while its route still names this node.
  void unbind_route_to(const uuid::Uuid& session, const std::string& node_id);

  // ---- routing (routing.cpp)
  // The node's link when it is not closed.
  std::shared_ptr<RemoteEntry> live_remote(const std::string& node_id) const;
  std::vector<std::string> live_remote_node_ids() const;
  // Hands a request to the node's live link, dialing with `dial` when there is none,
  // and registers (sink, reply) among the link's sinks; the reply to the request reaches
  // only `reply`, with the request's own id. A connection that is gone or closing (its
  // queue sealed) is not registered and nothing is dialed for it; only a file request
  // goes, to a live link (send_unanswered): success, as nobody waits. The
  // weak handle is upgraded only to register, so a dial never holds the connection's
  // writer open. `sent`, when given, says whether the request went to the node.
  std::expected<void, std::string> with_remote(const std::string& node_id, const std::optional<RemoteDial>& dial,
                                               std::uint64_t sink, const outbound::WeakSender& reply,
                                               const Frame& request, bool* sent = nullptr);
  std::expected<void, std::string> with_remote(const std::string& node_id, const std::optional<RemoteDial>& dial,
                                               std::uint64_t sink, const outbound::Sender& reply, const Frame& request) {
    return with_remote(node_id, dial, sink, outbound::WeakSender(reply), request);
  }
  // The same, dialing with the target stored by connect_node.
  std::expected<void, std::string> with_remote_autodial(const std::string& node_id, std::uint64_t sink,
                                                        const outbound::WeakSender& reply, const Frame& request);
  std::expected<void, std::string> with_remote_autodial(const std::string& node_id, std::uint64_t sink,
                                                        const outbound::Sender& reply, const Frame& request) {
    return with_remote_autodial(node_id, sink, outbound::WeakSender(reply), request);
  }
  // Gives `reply` the refusal `answer` in its turn: after the answers to its sender's
  // requests before it on the node's live link. False when there is no such link (or no
  // one to answer): the caller answers at once.
  bool refuse_in_turn(const std::string& node_id, std::uint64_t sink, const outbound::WeakSender& reply,
                      const Frame& answer);
  // Dials the node unless another thread is dialing it (never waits for that).
  std::expected<std::shared_ptr<RemoteEntry>, std::string> try_dial(const std::string& node_id,
                                                                    const RemoteDial& target);
  // Queues a file request whose client has gone, its answer dropped: the node still does
  // what was asked, as this node does for a client that left. Other requests are dropped.
  void send_unanswered(RemoteEntry& link, std::uint64_t sink, const Frame& request);
  // Registers the sink on the link and queues the request with nodeId null.
  std::expected<void, std::string> route_op(RemoteEntry& link, std::uint64_t sink, const outbound::WeakSender& reply,
                                            const Frame& request, bool* sent = nullptr);
  // Queues a request under an id unique on the link; its reply goes to `to` (or nowhere)
  // with the request's own id, among the frames of the sessions `about` names. Returns the
  // link id; kNotConnected once the link is closed, kQueueFull when it cannot take more,
  // frame::kTooLarge for a body no frame carries (the link's writer would end on it).
  std::expected<std::uint32_t, std::string> send_request(RemoteEntry& link, std::uint64_t sink,
                                                         std::optional<outbound::Sender> to, LinkWrite item,
                                                         std::optional<uuid::Uuid> route = std::nullopt,
                                                         std::optional<uuid::Uuid> seat = std::nullopt,
                                                         std::vector<uuid::Uuid> about = {});
  // Offers an Input frame of `sink` to the node's link without waiting; a full queue
  // drops and counts it and still succeeds, as does input from a local client that does
  // not hold the seat the link holds (dropped, as on a local session).
  std::expected<void, std::string> forward_input(const std::string& node_id, std::uint64_t sink, const Frame& input);
  // Takes a closing connection's sink off every link, so links keep none of its handles;
  // replies still due to it are dropped when they come. A seat it held for a session
  // other local clients stay attached to is given back, in turn behind the seat requests
  // being queued on that link. REQUIRES: its queue is sealed.
  void drop_sinks(std::uint64_t sink);
  // The request's meaning for the local clients behind the link (link_seats): updates
  // them, may rewrite the item the node gets, and returns the sessions whose seat the
  // link gives back first. `seated`: the request moved the local seat, which its answer
  // settles. REQUIRES: sinks.mu is held.
  static std::vector<uuid::Uuid> seat_op(RemoteEntry::Sinks& sinks, std::uint64_t sink, const Frame& request,
                                         LinkWrite& item, bool& seated);
  // Sends ReleaseWrite for the session on the link without waiting for room, its answer dropped.
  void give_back_seat(RemoteEntry& link, const uuid::Uuid& session);
  // Closes a link of the node taken out of the pool: marks it closed and answers every
  // request it still owes with an error, giving up the routes those requests bound.
  void retire_link(const std::string& node_id, RemoteEntry& link);
  // Answers the requests a link of the node can no longer answer; the routes they bound go
  // with them, as when the node refuses them: the session is not known to be there.
  void give_up_routes(const std::string& node_id, std::vector<reply_map::Waiter> waiters);

  // ---- across nodes (fanout.cpp)
  // Asks the node for its sessions on a collector of its own; none on no link, no room,
  // no answer within `timeout`.
  std::optional<ListReply> request_list(const std::string& node_id, std::uint32_t request_id,
                                        std::chrono::milliseconds timeout);
  // One thread "quarn-list-fan-{i}" per node, asking with request id + i + 1 (wrapping).
  // A thread that could not start is an empty (not joinable) handle with no result.
  struct ListJob {
    std::thread thread;
    std::shared_ptr<std::optional<ListReply>> result = std::make_shared<std::optional<ListReply>>();
  };
  std::vector<ListJob> spawn_list_fanout(const std::vector<std::string>& node_ids, std::uint32_t request_id,
                                         std::chrono::milliseconds timeout);
  // Queues KillAll on every live link, forgets routes to the nodes reached, returns their
  // ids. Each node's answer goes to `reply` only (as that client's sink), or nowhere.
  std::vector<std::string> forward_kill_all(const Frame& request, std::uint64_t sink = TEMP_SINK_BASE,
                                            std::optional<outbound::Sender> reply = std::nullopt);

  // ---- tunnel streams (tunnel_open.cpp)
  // Opens a stream on the node's link, writes the kind byte and the descriptor frame's
  // bytes and flushes; the halves then belong to the caller. Blocks up to 15 s for the
  // open; never call it on a runtime thread.
  struct TunnelHalves {
    std::unique_ptr<stream::ByteReader> reader;
    std::unique_ptr<stream::ByteWriter> writer;
    // Ends a read of `reader` from another thread (null for streams that cannot be cut).
    std::shared_ptr<StreamCancel> cancel;
  };
  std::expected<TunnelHalves, std::string> open_tunnel_stream(const std::string& node_id, std::uint8_t kind,
                                                              std::span<const std::uint8_t> descriptor);

  // ---- remote automation sessions (mcp_remote.cpp)
  // Records the automation session a Spawn sent to the node, while the Spawn's route to the
  // node still stands; else the node's refusal or the session's end came first, and the
  // buffer the Spawn began in `store` under `generation` is retired instead.
  void register_mcp_session(const uuid::Uuid& session, const std::string& node_id, std::uint16_t cols,
                            std::uint16_t rows, std::uint64_t generation, McpPollStore* store);
  // The node refused a request that bound the session to it: the route and any automation
  // record of the session on that node go, and the record's buffer is retired.
  void forget_refused(const uuid::Uuid& session, const std::string& node_id);
  bool is_mcp_session(const uuid::Uuid& session) const;
  // Whether it is an automation session served by that node.
  bool is_mcp_session(const uuid::Uuid& session, std::string_view node_id) const;
  void forget_mcp_session(const uuid::Uuid& session, std::uint64_t generation);
  std::uint32_t next_mcp_request_id();
  void release_mcp_request_id(std::uint32_t id);
  // The process's poll store once an automation session was registered, else null.
  McpPollStore* poll_store() const;
  // Sessions of that node bound to that generation, removed with their routes.
  std::vector<std::pair<uuid::Uuid, McpSession>> take_mcp_sessions(const std::string& node_id,
                                                                   std::uint64_t generation);
  // Binds every automation session of the node to `generation` again and returns them.
  std::vector<std::pair<uuid::Uuid, McpSession>> rebind_mcp_sessions(const std::string& node_id,
                                                                     std::uint64_t generation);
  // The relay thread's route clean-up for an Exited on a link of `generation`.
  void route_cleanup_on_exit(const uuid::Uuid& session, const std::string& node_id, std::uint64_t generation);
  std::atomic<std::uint64_t>& collector_counter() { return collector_counter_; }

 private:
  const status::PushTiming push_timing_;
  const LinkTiming timing_;
  const Dialer dialer_;

  // Finds the node's record or makes it with `state`; making one past kMaxRecords or
  // kMaxRecordIdBytes first drops the oldest idle records. REQUIRES: records_mu_ held.
  NodeRecord& record_locked(const std::string& node_id, NodeState state);

  mutable std::mutex records_mu_;
  std::unordered_map<std::string, NodeRecord> records_;  // guarded by records_mu_
  std::uint64_t records_made_ = 0;                       // guarded by records_mu_
  std::size_t record_id_bytes_ = 0;                      // guarded by records_mu_: of the keys of records_

  status::PushList pushes_;

  mutable std::mutex mcp_ids_mu_;
  std::set<std::uint32_t> mcp_ids_;  // guarded by mcp_ids_mu_

  mutable std::mutex mcp_sessions_mu_;
  std::map<uuid::Uuid, McpSession> mcp_sessions_;  // guarded by mcp_sessions_mu_

  mutable std::mutex poll_store_mu_;
  McpPollStore* poll_store_ = nullptr;  // guarded by poll_store_mu_; set once, lives for the process

  mutable std::mutex remotes_mu_;
  std::unordered_map<std::string, std::shared_ptr<RemoteEntry>> remotes_;  // guarded by remotes_mu_

  mutable std::mutex routes_mu_;
  std::map<uuid::Uuid, std::string> routes_;  // guarded by routes_mu_

  mutable std::mutex targets_mu_;
  std::unordered_map<std::string, RemoteDial> targets_;  // guarded by targets_mu_

  mutable std::mutex hook_mu_;
  NodeChangeHook hook_;  // guarded by hook_mu_

  // Nodes waiting for their next redial, served by one thread ("quarn-redial") for all:
  // a maintain loop parks its node here instead of sleeping on a thread of its own.
  struct Redials {
    std::mutex mu;
    std::condition_variable cv;  // wakes the redial thread and maintain loops waiting out a back-off
    // (node id, attempt) by due time; guarded by mu
    std::multimap<std::chrono::steady_clock::time_point, std::pair<std::string, std::uint32_t>> due;
    bool started = false;                                                  // guarded by mu
    bool stop = false;                                                     // guarded by mu
  };
  // Hands the node to the redial thread until `at` (at once when the node moved since it was
  // dialed with `dialed`); its maintain flag stays set meanwhile.
  bool park_redial(const std::string& node_id, std::uint32_t attempt, std::chrono::steady_clock::time_point at,
                   const RemoteDial& dialed);
  // Waits out a back-off of a node dialed with `dialed`, cut short once it moves elsewhere. A
  // wait that ended once the node has no target any more would change when the loop notices
  // a disconnect: it waits whole back-offs, as a redial schedule does.
  void wait_redial(const std::string& node_id, const RemoteDial& dialed, std::chrono::milliseconds wait);
  // Brings the node's parked redial forward to now and wakes its waiting maintain loop.
  void redial_moved_now(const std::string& node_id);
  // The node's target names another relay (or flag) than `dialed`. Takes targets_mu_.
  bool moved_since(const std::string& node_id, const RemoteDial& dialed) const;
  static bool elsewhere(const RemoteDial& a, const RemoteDial& b);
  void spawn_maintain(const std::string& node_id, std::uint32_t attempt);
  const std::shared_ptr<Redials> redials_ = std::make_shared<Redials>();

  std::atomic<std::uint64_t> collector_counter_{0};
  std::atomic<std::uint64_t> next_mcp_request_{0};
  std::atomic<std::uint64_t> next_generation_{0};
};

// The first 8 characters of a node id (the whole id when shorter), for thread names and logs.
std::string short_node_id(std::string_view node_id);

// Milliseconds since the Unix epoch (0 before it).
std::uint64_t unix_ms();
