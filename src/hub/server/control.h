#pragma once
// Requests that act on terminal sessions of this node (attach, detach, the writer seat,
// input, resize, kill, lists) and on the daemon as a whole (kill-all, shutdown). Each
// runs on the connection's serving thread unless noted and answers through the reply path.

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "hub/node_pool/node_pool.h"
#include "proto/session_messages.h"

#include "hub/server/registry.h"
#include "hub/server/shared.h"
#include "proto/frame.h"

namespace control {

// How long the exit thread of Shutdown lets replies drain before the process ends.
inline constexpr auto SHUTDOWN_GRACE = std::chrono::milliseconds(150);

// Attach: resize, replay from sinceOffset, live output, and the writer seat unless readOnly.
void handle_attach(const Frame& request, const ConnContext& ctx, Registry& registry);
void handle_detach(const Frame& request, const ConnContext& ctx, Registry& registry);
void handle_take_write(const Frame& request, const ConnContext& ctx, Registry& registry);
void handle_release_write(const Frame& request, const ConnContext& ctx, Registry& registry);

// Keystrokes from the seat holder go to the session's input queue; never answered.
void handle_input(const Frame& request, const ConnContext& ctx, Registry& registry);
void handle_resize(const Frame& request, const ConnContext& ctx, Registry& registry);
// Acks at once; the kill runs on its own thread.
void handle_kill(const Frame& request, const ConnContext& ctx, Registry& registry);

// How long a Scrollback may wait for room in the client's queue.
inline constexpr auto SCROLLBACK_DEADLINE = std::chrono::seconds(2);

// ---- lists
// The copied facts of one session, taken under the registry lock.
struct SessionSnapshot {
  uuid::Uuid id{};
  std::string kind;
  std::optional<std::string> cwd, exec_cmd, quarn_id, wing_id, quarn_name, wing_name, origin;
  std::optional<std::uint32_t> shell_pid;
  std::int64_t spawned_at = 0;
  std::uint64_t started_ms = 0;
  std::uint64_t last_output_ms = 0;
  std::uint64_t output_bytes = 0;
  bool alive = false;
  std::uint64_t total_written = 0;
};

SessionSnapshot session_snapshot(const uuid::Uuid& id, const Session& s);
// One listed session at `now_ms` on the start-instant clock.
SessionInfo session_info(const SessionSnapshot& snap, const std::optional<session_messages::Usage>& usage,
                         std::uint64_t now_ms);
// Every local session, in registry order, with the usage of its process tree.
std::vector<SessionInfo> collect_session_infos(Registry& registry);

void handle_list(const Frame& request, const ConnContext& ctx, Registry& registry);
// Runs on the connection's worker: this node's sessions, then one entry per linked node.
void list_across_nodes(const Frame& request, const outbound::WeakSender& reply, Registry& registry, NodePool& pool);

// Ends every local session of this node, then answers Ack {id, true} once their Exited
// events are on the clients' queues (so the Ack follows them on this connection).
void kill_all_local(const Frame& request, const ConnContext& ctx, Registry& registry);

// Acks, ends local sessions (a second Ack {0}), raises the flag and starts the exit
// thread. Returns true: the connection stops.
bool handle_shutdown(const Frame& request, const ConnContext& ctx, Registry& registry, ShutdownFlag& shutdown);

// The exit thread's body: waits SHUTDOWN_GRACE, flushes the logs and ends the process with 0.
[[noreturn]] void shutdown_exit();

}  // namespace control
