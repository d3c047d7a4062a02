#pragma once
// Terminal session records: the requests Spawn, Attach, Resize, Detach, Kill, TakeWrite,
// ReleaseWrite and their replies; listings (SessionInfo, ListReply, NodeSessions); the
// pushed events Exited and WriterChanged; the binary terminal bodies (Input, Scrollback,
// PtyOutput). Helpers: the forwarded copy of a request, the attach replay, the liveness
// class of a listed session, the relayed writer seat.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "proto/record.h"
#include "proto/uuid.h"
#include "proto/wire.h"

// Start a session, or join the live one with the same uuid (tag Spawn).
struct Spawn {
  std::uint32_t id = 0;
  std::string op;
  std::string uuid;
  std::string kind;
  std::optional<std::string> cwd;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> shell;
  std::optional<std::string> ssh_user;
  std::optional<std::string> ssh_host;
  std::optional<std::string> exec_cmd;
  std::optional<std::uint64_t> ring_bytes;
  std::optional<std::string> quarn_id;
  std::optional<std::string> wing_id;
  std::optional<std::string> quarn_name;
  std::optional<std::string> wing_name;
  std::optional<std::string> origin;  // key left out when none
  std::optional<std::string> node_id;
  std::optional<std::string> relay_url;     // key left out when none
  std::optional<bool> insecure_relay;       // key left out when none
};

// Answer to Spawn (tag Spawned); written only.
struct Spawned {
  std::uint32_t id = 0;
  std::string uuid;
  std::optional<std::uint32_t> shell_pid;
  bool reused = false;
  std::optional<std::string> epoch;  // key left out when none
};

// Join a live session and ask for the output after since_offset (tag Attach).
struct Attach {
  std::uint32_t id = 0;
  std::string op;
  std::string uuid;
  std::int64_t since_offset = 0;  // negative: no replay
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> node_id;
  std::optional<std::string> relay_url;  // key left out when none
  std::optional<bool> insecure_relay;    // key left out when none
  bool read_only = false;
};

// Answer to Attach (tag Attached); a Scrollback with [from_offset, to_offset) follows
// when that range is not empty.
struct Attached {
  std::uint32_t id = 0;
  std::string uuid;
  std::optional<std::uint32_t> shell_pid;
  std::uint64_t from_offset = 0;
  std::uint64_t to_offset = 0;
  std::optional<std::string> epoch;  // written as null when none
  bool reset = false;
  std::uint64_t dropped_bytes = 0;
};

struct Resize {
  std::uint32_t id = 0;
  std::string op;
  std::string uuid;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> node_id;
};

struct Detach {
  std::uint32_t id = 0;
  std::string op;
  std::vector<std::string> uuids;  // may be empty
  std::optional<std::string> node_id;
};

// Kill, TakeWrite and ReleaseWrite share their keys; Kill requires id and op, the
// writer-seat requests default them.
struct Kill {
  std::uint32_t id = 0;
  std::string op;
  std::string uuid;
  std::optional<std::string> node_id;
};

struct TakeWrite {
  std::uint32_t id = 0;
  std::string op;
  std::string uuid;
  std::optional<std::string> node_id;
};

struct ReleaseWrite {
  std::uint32_t id = 0;
  std::string op;
  std::string uuid;
  std::optional<std::string> node_id;
};

// One terminal session as a listing reports it.
struct SessionInfo {
  std::string uuid;
  std::optional<std::uint32_t> shell_pid;
  std::string kind;
  std::optional<std::string> cwd;
  std::optional<std::string> exec_cmd;
  bool alive = false;
  std::uint64_t total_written = 0;
  std::int64_t spawned_at = 0;  // Unix milliseconds
  std::optional<std::string> quarn_id;
  std::optional<std::string> wing_id;
  std::optional<std::string> quarn_name;
  std::optional<std::string> wing_name;
  std::optional<std::string> origin;  // key left out when none
  std::optional<float> cpu;           // written as null when not finite
  std::optional<std::uint64_t> memory_bytes;
  std::optional<std::string> node_id;
  std::optional<std::string> liveness;
  std::optional<std::uint64_t> last_output_ms_ago;
};

// Answer to List (tag ListReply).
struct ListReply {
  std::uint32_t id = 0;
  std::vector<SessionInfo> sessions;
};

// The sessions of one node in a NodeSessionsReply; written only.
struct NodeSessions {
  std::optional<std::string> node_id;  // none: the answering node
  bool node_online = false;
  std::vector<SessionInfo> sessions;
};

// Answer to ListAcrossNodes (tag NodeSessionsReply); written only.
struct NodeSessionsReply {
  std::uint32_t id = 0;
  std::vector<NodeSessions> nodes;
};

// Pushed once when a session's process has ended (tag Exited).
struct Exited {
  std::uint32_t id = 0;
  std::string op;
  std::string uuid;
  std::int32_t code = 0;  // -1 when no status fits or none was obtained
};

// Pushed when a session's writer seat is settled (tag WriterChanged).
struct WriterChanged {
  std::uint32_t id = 0;
  std::string uuid;
  std::optional<std::uint64_t> writer;  // sink id of the holder; none: the seat is free
};

// A binary terminal body: Input (tag Input) or PtyOutput (tags Scrollback, PtyOutput).
// `data` views the frame body it was read from.
struct TerminalBody {
  uuid::Uuid session{};
  std::span<const std::uint8_t> data;
};
using InputBody = TerminalBody;
using PtyOutput = TerminalBody;

template <>
struct record::Def<Spawn> {
  static constexpr std::string_view name = "Spawn";
  static constexpr std::size_t array_required = 7;
  static constexpr auto fields = std::tuple{
      req("id", &Spawn::id),
      req("op", &Spawn::op),
      req("uuid", &Spawn::uuid),
      req("kind", &Spawn::kind),
      opt("cwd", &Spawn::cwd),
      req("cols", &Spawn::cols),
      req("rows", &Spawn::rows),
      opt("shell", &Spawn::shell),
      opt("sshUser", &Spawn::ssh_user),
      opt("sshHost", &Spawn::ssh_host),
      opt("execCmd", &Spawn::exec_cmd),
      opt("ringBytes", &Spawn::ring_bytes),
      opt("quarnId", &Spawn::quarn_id),
      opt("wingId", &Spawn::wing_id),
      opt("quarnName", &Spawn::quarn_name),
      opt("wingName", &Spawn::wing_name),
      opt("origin", &Spawn::origin).omit(),
      opt("nodeId", &Spawn::node_id),
      opt("relayUrl", &Spawn::relay_url).omit(),
      opt("insecureRelay", &Spawn::insecure_relay).omit(),
  };
};

template <>
struct record::Def<Spawned> {
  static constexpr std::string_view name = "Spawned";
  static constexpr std::size_t array_required = 4;
  static constexpr auto fields = std::tuple{
      req("id", &Spawned::id),
      req("uuid", &Spawned::uuid),
      opt("shellPid", &Spawned::shell_pid),
      req("reused", &Spawned::reused),
      opt("epoch", &Spawned::epoch).omit(),
  };
};

template <>
struct record::Def<Attach> {
  static constexpr std::string_view name = "Attach";
  static constexpr std::size_t array_required = 6;
  static constexpr auto fields = std::tuple{
      req("id", &Attach::id),
      req("op", &Attach::op),
      req("uuid", &Attach::uuid),
      req("sinceOffset", &Attach::since_offset),
      req("cols", &Attach::cols),
      req("rows", &Attach::rows),
      opt("nodeId", &Attach::node_id),
      opt("relayUrl", &Attach::relay_url).omit(),
      opt("insecureRelay", &Attach::insecure_relay).omit(),
      dflt("readOnly", &Attach::read_only),
  };
};

template <>
struct record::Def<Attached> {
  static constexpr std::string_view name = "Attached";
  static constexpr std::size_t array_required = 5;
  static constexpr auto fields = std::tuple{
      req("id", &Attached::id),
      req("uuid", &Attached::uuid),
      opt("shellPid", &Attached::shell_pid),
      req("fromOffset", &Attached::from_offset),
      req("toOffset", &Attached::to_offset),
      opt("epoch", &Attached::epoch),
      dflt("reset", &Attached::reset),
      dflt("droppedBytes", &Attached::dropped_bytes),
  };
};

template <>
struct record::Def<Resize> {
  static constexpr std::string_view name = "Resize";
  static constexpr std::size_t array_required = 5;
  static constexpr auto fields = std::tuple{
      req("id", &Resize::id),
      req("op", &Resize::op),
      req("uuid", &Resize::uuid),
      req("cols", &Resize::cols),
      req("rows", &Resize::rows),
      opt("nodeId", &Resize::node_id),
  };
};

template <>
struct record::Def<Detach> {
  static constexpr std::string_view name = "Detach";
  static constexpr std::size_t array_required = 3;
  static constexpr auto fields = std::tuple{
      req("id", &Detach::id),
      req("op", &Detach::op),
      req("uuids", &Detach::uuids),
      opt("nodeId", &Detach::node_id),
  };
};

template <>
struct record::Def<Kill> {
  static constexpr std::string_view name = "Kill";
  static constexpr std::size_t array_required = 3;
  static constexpr auto fields = std::tuple{
      req("id", &Kill::id),
      req("op", &Kill::op),
      req("uuid", &Kill::uuid),
      opt("nodeId", &Kill::node_id),
  };
};


// Any array shorter than three elements fails as "invalid length 2".
template <>
struct record::Def<TakeWrite> {
  static constexpr std::string_view name = "TakeWrite";
  static constexpr std::size_t array_required = 3;
  static constexpr auto fields = std::tuple{
      dflt("id", &TakeWrite::id),
      dflt("op", &TakeWrite::op),
      req("uuid", &TakeWrite::uuid),
      opt("nodeId", &TakeWrite::node_id),
  };
};

template <>
struct record::Def<ReleaseWrite> {
  static constexpr std::string_view name = "ReleaseWrite";
  static constexpr std::size_t array_required = 3;
  static constexpr auto fields = std::tuple{
      dflt("id", &ReleaseWrite::id),
      dflt("op", &ReleaseWrite::op),
      req("uuid", &ReleaseWrite::uuid),
      opt("nodeId", &ReleaseWrite::node_id),
  };
};

// The array form needs `shellPid` and `cwd` (null allowed); `execCmd` may be left out,
// the required fields after it set the length.
template <>
struct record::Def<SessionInfo> {
  static constexpr std::string_view name = "SessionInfo";
  static constexpr std::size_t array_required = 4;
  static constexpr auto fields = std::tuple{
      req("uuid", &SessionInfo::uuid),
      opt("shellPid", &SessionInfo::shell_pid),
      req("kind", &SessionInfo::kind),
      opt("cwd", &SessionInfo::cwd),
      opt("execCmd", &SessionInfo::exec_cmd),
      req("alive", &SessionInfo::alive),
      req("totalWritten", &SessionInfo::total_written),
      req("spawnedAt", &SessionInfo::spawned_at),
      opt("quarnId", &SessionInfo::quarn_id),
      opt("wingId", &SessionInfo::wing_id),
      opt("quarnName", &SessionInfo::quarn_name),
      opt("wingName", &SessionInfo::wing_name),
      opt("origin", &SessionInfo::origin).omit(),
      opt("cpu", &SessionInfo::cpu),
      opt("memoryBytes", &SessionInfo::memory_bytes),
      opt("nodeId", &SessionInfo::node_id),
      opt("liveness", &SessionInfo::liveness),
      opt("lastOutputMsAgo", &SessionInfo::last_output_ms_ago),
  };
};

template <>
struct record::Def<ListReply> {
  static constexpr std::string_view name = "ListReply";
  static constexpr std::size_t array_required = 2;
  static constexpr auto fields = std::tuple{
      req("id", &ListReply::id),
      req("sessions", &ListReply::sessions),
  };
};

template <>
struct record::Def<NodeSessions> {
  static constexpr std::string_view name = "NodeSessions";
  static constexpr std::size_t array_required = 3;
  static constexpr auto fields = std::tuple{
      opt("nodeId", &NodeSessions::node_id),
      req("nodeOnline", &NodeSessions::node_online),
      req("sessions", &NodeSessions::sessions),
  };
};

template <>
struct record::Def<NodeSessionsReply> {
  static constexpr std::string_view name = "NodeSessionsReply";
  static constexpr std::size_t array_required = 2;
  static constexpr auto fields = std::tuple{
      req("id", &NodeSessionsReply::id),
      req("nodes", &NodeSessionsReply::nodes),
  };
};

// An empty array fails as "invalid length 1".
template <>
struct record::Def<Exited> {
  static constexpr std::string_view name = "Exited";
  static constexpr std::size_t array_required = 4;
  static constexpr auto fields = std::tuple{
      dflt("id", &Exited::id),
      req("op", &Exited::op),
      req("uuid", &Exited::uuid),
      req("code", &Exited::code),
  };
};

template <>
struct record::Def<WriterChanged> {
  static constexpr std::string_view name = "WriterChanged";
  static constexpr std::size_t array_required = 2;
  static constexpr auto fields = std::tuple{
      dflt("id", &WriterChanged::id),
      req("uuid", &WriterChanged::uuid),
      opt("writer", &WriterChanged::writer),
  };
};

namespace session_messages {

// ---- forwarding to another node

// The copy of a request that a node forwards: `nodeId` none, every other field as
// decoded. Encoding it writes the defaults out and drops keys the record lacks.
template <class Request>
Request forwarded(Request r) {
  r.node_id.reset();
  return r;
}

// Spawn also ends a non-empty `execCmd` with "\r" unless its last character is white
// space, so the remote shell runs the command.
Spawn forwarded(Spawn r);

// ---- output ring and replay

// Capacity of a session's output ring: `ringBytes` (0 counts as 1), else the default for
// its kind; never above wire::MAX_REPLAY, so a replay always fits one frame.
std::uint64_t ring_capacity(const std::optional<std::uint64_t>& ring_bytes, std::string_view kind);

// What an Attach gets back. The replayed range is [from_offset, to_offset).
struct Replay {
  std::uint64_t from_offset = 0;
  std::uint64_t to_offset = 0;
  bool reset = false;
  std::uint64_t dropped_bytes = 0;

  std::uint64_t size() const { return to_offset - from_offset; }
};

// Replay for `since_offset` from a session whose output count is `total` and whose ring
// holds the bytes from `oldest_held` on.
// REQUIRES: oldest_held <= total.
Replay plan_replay(std::int64_t since_offset, std::uint64_t total, std::uint64_t oldest_held);

// ---- listings

enum class Liveness { Active, Idle, PossiblyStalled, Dead };

// "active", "idle", "possiblyStalled", "dead".
std::string_view liveness_name(Liveness l);

struct Activity {
  Liveness liveness = Liveness::Idle;
  std::optional<std::uint64_t> last_output_ms_ago;
};

// Activity class at `now_ms` of a session created at `created_ms` whose newest output came
// at `last_output_ms` (none before its first output); all Unix milliseconds.
Activity classify(bool alive, std::optional<std::int64_t> last_output_ms, std::int64_t created_ms,
                  std::int64_t now_ms);

// Usage figures of a session's process tree, as the usage sampler reports them.
struct Usage {
  float cpu = 0;
  std::uint64_t memory_bytes = 0;
};

// Fills `cpu` and `memoryBytes` together: both hold a value exactly when there are figures.
void set_usage(SessionInfo& info, const std::optional<Usage>& usage);

// ---- events

// The `writer` a relaying node gives its local client `local_sink` for an event read on a
// link whose HelloOk gave `link_sink` (none: the event passes unchanged).
std::optional<std::uint64_t> relayed_writer(std::optional<std::uint64_t> writer,
                                            std::optional<std::uint64_t> link_sink, std::uint64_t local_sink);

// ---- binary terminal bodies

// Session id and data of a body; none when it is shorter than the 16 id bytes.
std::optional<TerminalBody> read_terminal_body(std::span<const std::uint8_t> body);

// The 16 id bytes followed by the data.
// REQUIRES: data.size() <= wire::MAX_REPLAY (a larger body cannot be framed).
std::vector<std::uint8_t> terminal_body(const uuid::Uuid& session, std::span<const std::uint8_t> data);

}  // namespace session_messages
