#pragma once
// One terminal session: a child on a pseudo-terminal, the ring of its recent output, the
// clients attached to it, the single writer seat, and the flags that carry it from spawn
// to exit. Shared: the registry, its output reader, kill threads and request handlers
// hold it; its input thread only weakly. The last strong reference tears it down.
//
// Lock order: the registry's session mutex before any of these. Of the session's own
// mutexes only ring then sinks (output delivery and attach), seat then peer (the writer
// seat) and seat then sinks (announcing a change of the seat) are ever held together;
// nothing takes ring or seat while holding sinks.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/outbound.h"
#include "hub/server/output_ring.h"
#include "hub/server/pty.h"
#include "proto/frame.h"
#include "proto/session_messages.h"
#include "proto/uuid.h"

// One client's attachment: where its frames go and its connection's sink id.
struct SinkHandle {
  outbound::Sender sender;
  std::uint64_t sink_id = 0;
};

// An overlay peer's endpoint id.
using SeatPeer = std::array<std::uint8_t, 32>;

// Everything spawn decides before the session exists.
struct SessionInit {
  std::string kind;
  std::optional<std::string> cwd;
  std::optional<std::string> exec_cmd;  // normalised
  std::optional<std::string> quarn_id, wing_id, quarn_name, wing_name, origin;
  std::optional<std::uint32_t> shell_pid;
  pty::Fd master;
  pty::Fd writer;
  pid_t child = 0;
  std::uint64_t ring_capacity = 1;
  std::int64_t spawned_at = 0;
  std::uint64_t generation = 0;
  std::uint64_t started_ms = 0;
  bool exec_embedded = false;
};

// Input chunks waiting for the terminal, and the queue's capacity.
using InputSender = channel::Sender<std::vector<std::uint8_t>>;
inline constexpr std::size_t INPUT_QUEUE_CAPACITY = 64;
// Bytes the input queue holds (the chunk being written included) before it counts as
// full, so 64 chunks of the largest frame cannot pile up for a slow program. A single
// chunk is always taken into an empty queue, whatever its size.
inline constexpr std::uint64_t INPUT_QUEUE_BYTES = std::uint64_t{1} << 20;

// How long input waits for room in a full input queue while the program takes none of
// it; after that the program counts as stalled and its input is dropped.
inline constexpr auto INPUT_STALL = std::chrono::seconds(1);

enum class InputOffer { Queued, Dropped, Closed };

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(SessionInit init);
  // Teardown: SIGKILL to what is left of the process groups, then reap the child.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Constant after construction.
  const std::string kind;
  const std::optional<std::string> cwd;
  const std::optional<std::string> exec_cmd;
  const std::optional<std::string> quarn_id, wing_id, quarn_name, wing_name, origin;
  const std::optional<std::uint32_t> shell_pid;
  const std::int64_t spawned_at;   // Unix milliseconds
  const std::uint64_t generation;  // keys the session's output in the poll store
  const std::uint64_t started_ms;  // on the daemon's start-instant clock
  const bool exec_embedded;        // the command went in the shell's arguments

  // Written by the output reader alone, read without a lock.
  std::atomic<std::uint64_t> last_output_ms{0};  // at least 1 once there was output
  std::atomic<std::uint64_t> output_bytes{0};
  // Set by the first exit step, under the sinks lock (send_exited); keeps Exited to one.
  std::atomic<bool> exited_sent{false};
  // Set while a kill thread works on the session; a further kill meanwhile starts none.
  std::atomic<bool> killing{false};

  bool is_alive() const;
  void set_alive(bool v);

  // ---- terminal (master lock)
  void resize(pty::WinSize size);
  std::optional<pid_t> foreground_group() const;
  std::expected<pty::Fd, std::string> clone_reader() const;

  // ---- child (child lock, held for one call)
  std::expected<std::optional<std::int64_t>, std::string> try_wait_child();
  // Kills and reaps the child; its code, or the wait's error.
  std::expected<std::int64_t, std::string> kill_and_wait_child();
  // Blocks until the child has ended, without holding the lock while it waits, and
  // returns its code (0 when none can be had).
  std::int64_t wait_child();

  // ---- output (ring lock, then sinks inside it)
  // Appends one chunk and offers it as PtyOutput to every attached client in the same
  // step, so an attach sees each chunk either in its replay or live, never both or
  // neither. Returns the ring's total after the append.
  std::uint64_t deliver_output(const uuid::Uuid& id, std::span<const std::uint8_t> chunk);

  // What an attach gets: offsets and the bytes to replay.
  struct Snapshot {
    session_messages::Replay replay;
    std::vector<std::uint8_t> scrollback;  // Scrollback body: session id, then the replayed bytes
  };
  // Plans the replay for since_offset and registers the client under the same ring lock;
  // nothing once the exit was reported.
  std::optional<Snapshot> attach_with_replay(const uuid::Uuid& id, std::int64_t since_offset, const outbound::Sender& sender,
                              std::uint64_t sink);
  std::uint64_t total_written() const;
  // Tests: runs fn while holding the output ring.
  void test_with_ring_held(const std::function<void()>& fn) const {
    std::lock_guard lock(ring_mu_);
    fn();
  }

  // ---- sinks
  // Registers a client; one handle per sink id. False, and nothing registered, once the
  // exit was reported: a client attached later would never hear of it.
  [[nodiscard]] bool attach_sink(const outbound::Sender& sender, std::uint64_t sink);
  // Removes the client's handle, if any.
  void remove_sink(std::uint64_t sink);
  bool has_sinks() const;
  // Offers one shared frame to every client without waiting; clients whose queue
  // refuses it lose their attachment. `key`: the session's (outbound::session_key), for
  // a frame that must not pass its output.
  void broadcast(Tag tag, std::vector<std::uint8_t> payload, std::uint64_t key = 0);
  // Broadcasts the session's one Exited; false, and nothing sent, when it was sent before.
  // A caller that finds it sent returns only once it is on the clients' queues.
  bool send_exited(const uuid::Uuid& id, std::vector<std::uint8_t> payload);
  // True once Exited is on the queues of the clients attached at the exit.
  bool exited_out() const;

  // ---- writer seat
  // Takes the seat when it is empty or held for the same overlay peer; announces the
  // resulting holder either way. A local connection never displaces a holder.
  bool take_writer(const uuid::Uuid& id, std::uint64_t sink, const std::optional<SeatPeer>& peer);
  // Empties the seat when `sink` holds it and announces that; else nothing.
  bool release_writer(const uuid::Uuid& id, std::uint64_t sink);
  // TakeWrite: the seat goes to `sink` from anyone; announced only when it changed hands.
  void seize_writer(const uuid::Uuid& id, std::uint64_t sink, const std::optional<SeatPeer>& peer);
  // Gives the seat to the spawning client without announcing it.
  void set_writer(std::uint64_t sink, const std::optional<SeatPeer>& peer);
  bool writer_is(std::uint64_t sink) const;
  // WriterChanged {0, uuid, writer} to every client.
  void announce_writer(const uuid::Uuid& id, std::optional<std::uint64_t> writer);

  // ---- input
  // Types the command into the terminal when it was not passed in the arguments.
  void send_exec_cmd();
  // The input queue, created with its "quarn-pty-write" thread on first use; set once,
  // so the reference stays valid as long as the session.
  const InputSender& input_queue();
  // Queues one input chunk. A full queue is waited on for as long as the program keeps
  // taking input; once it has taken nothing for `stall` the chunk is dropped, and so is
  // every later chunk until it takes input again, so a stuck program costs its writer's
  // connection one wait, not one per chunk.
  InputOffer offer_input(std::vector<std::uint8_t> chunk, std::chrono::milliseconds stall = INPUT_STALL);

  // ---- hang-up
  // Hangs the terminal up after its child is gone: SIGHUP and SIGCONT to what is left of
  // its session (background jobs), then the output reader ends, reports the exit and
  // closes the master side.
  void hang_up();
  // Stops reading the terminal, without a signal: the output reader takes what is left,
  // then ends and closes the master side. What still holds the slave side is on its own.
  void release_terminal();
  bool hung_up() const { return hung_up_.load(std::memory_order_acquire); }
  // The descriptor a blocked terminal read or write watches for the hang-up.
  int hangup_fd() const { return hangup_.fd(); }
  // Closes the master side (every handle the session holds).
  void close_terminal();

 private:
  // REQUIRES: `queued` when the bytes are a chunk taken from the input queue.
  void write_to_terminal(std::span<const std::uint8_t> bytes, bool queued = false);
  // Waits for room in a full queue while the program takes input (offer_input).
  InputOffer queue_input(const InputSender& q, std::vector<std::uint8_t>& chunk, std::chrono::milliseconds stall);
  // One queued chunk fewer waits for the terminal.
  void unpend();
  // Pushes a chunk, counting its bytes while it is queued or being written.
  channel::SendResult push_counted(const InputSender& q, std::vector<std::uint8_t>& chunk);
  // REQUIRES: sinks_mu_ held.
  void offer_to_sinks(const FrameRef& frame, std::uint64_t key);

  mutable std::mutex alive_mu_;
  bool alive_ = true;  // guarded by alive_mu_; never true again once false

  mutable std::mutex master_mu_;
  pty::Fd master_;  // guarded by master_mu_

  std::mutex writer_mu_;
  pty::Fd pty_writer_;  // guarded by writer_mu_; each write of one chunk is whole

  std::mutex child_mu_;
  pty::Child child_;  // guarded by child_mu_

  mutable std::mutex ring_mu_;
  OutputRing ring_;  // guarded by ring_mu_

  mutable std::mutex sinks_mu_;
  std::vector<SinkHandle> sinks_;  // guarded by sinks_mu_; order of attachment

  mutable std::mutex seat_mu_;
  std::optional<std::uint64_t> writer_seat_;  // guarded by seat_mu_
  std::mutex peer_mu_;
  std::optional<SeatPeer> writer_peer_;  // guarded by peer_mu_

  std::mutex input_mu_;
  std::optional<InputSender> input_;  // guarded by input_mu_; set once

  // Chunks offered to the queue and not yet written whole; input goes straight to the
  // terminal only at zero. Changed under writer_mu_ when it matters for order.
  std::atomic<std::int64_t> input_pending_{0};
  // Input bytes the terminal has accepted; how a waiting offer sees progress.
  std::atomic<std::uint64_t> input_taken_{0};
  // Bytes of the chunks on the queue and of the one the input thread is writing.
  std::atomic<std::uint64_t> input_queued_bytes_{0};
  // input_taken_ when input was last dropped for a stall; kNotStalled otherwise.
  static constexpr std::uint64_t kNotStalled = ~std::uint64_t{0};
  std::atomic<std::uint64_t> stalled_at_{kNotStalled};

  pty::Waker hangup_;
  std::atomic<bool> hung_up_{false};
};

namespace session {

// The record kept in sessions/<id>/meta.json.
struct SessionMeta {
  std::string uuid;  // the Spawn's text, as received
  std::string kind;
  std::optional<std::string> cwd;
  std::optional<std::string> exec_cmd;
  std::optional<std::uint32_t> shell_pid;
  std::int64_t spawned_at = 0;
  std::optional<std::string> quarn_id, wing_id, quarn_name, wing_name, origin;  // keys left out when none
};

inline constexpr std::string_view kInvalidId = "invalid quarn id";

// Writes <root>/sessions/<id>/meta.json, pretty-printed, through the durable write.
// `id` is the lower-case hyphenated UUID.
std::expected<void, std::string> write_meta(std::string_view id, const SessionMeta& meta);

// Removes <root>/sessions/<id> with everything in it; every failure is ignored.
void remove_meta(std::string_view id);

// Removes every <root>/sessions/<id> directory; for the start-up of a daemon that holds the
// root's lock and has no session yet. Links and names that are no session UUID are left.
void remove_stale_meta();

// Milliseconds since the daemon's start instant.
std::uint64_t uptime_ms();

}  // namespace session
