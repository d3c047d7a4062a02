#pragma once
// The outbound queue of one client connection: shared frames drained by the
// connection's writer thread. Bounded in frames and in bytes; a frame's bytes count from
// when it is queued until the writer has written it, so an unread client holds at most
// BYTE_CAPACITY (plus one frame) of the daemon's memory. The writer gives frames' bytes
// back as it writes them (small ones a run at a time), not once its whole batch is
// written: a reply waiting for room waits for the frames ahead of it, not for a batch.
//
// Output and pushes are offered without waiting and are refused when the queue is full.
// Replies wait for room instead, and the connection reads no further request while its
// queue is full, so a reply is delayed, never lost, and a client that does not read
// holds up only its own requests.
//
// A queue made with its connection's socket lets output skip the writer thread: offered
// to an idle queue (nothing queued, nothing being written), a frame is claimed and
// written straight to the socket without blocking; whatever the socket does not take
// goes to the writer ahead of anything queued meanwhile. Whoever writes (the writer or
// one claimant) holds the write turn, so frames never interleave or overtake.
//
// Bulk frames (chunks of a file transfer) queue in a lane of their own (core/lanes.h):
// other frames pass them, so a reply or a key's echo waits for the chunk being written,
// not for every chunk queued before it. Replies of the connection's jobs keep their order
// (JobReplies): once a bulk frame is queued, later ones queue behind it. Bulk frames take
// at most half the queue, and a writer that paces its stream hands it one only while the
// stream holds little unsent.
//
// A terminal session's frames carry its key (session_key) and keep their order among
// themselves. Its output turns bulk while the session has more than lanes::Backlog::kBurst bytes
// waiting on the connection (queued, or handed to a paced stream that has not yet said it
// holds little unsent), so one session's flood does not hold up another's echo or a
// reply. What a paced writer so holds back would otherwise wait in its stream: up to
// lanes::Backlog::kHeld of it counts against neither bound of the queue, so output is refused no
// sooner than if the stream held it. Output of such a session is refused a reserve short of
// both bounds (lanes::Backlog::reserve): another session's output still finds room once a
// flood has filled the rest, instead of losing its attachment too.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/channel.h"
#include "proto/stream.h"
#include "proto/frame.h"

namespace outbound {

// Frames one client may have waiting before further output is refused.
inline constexpr std::size_t CAPACITY = 1024;
// Bytes one client may have waiting before further output is refused.
inline constexpr std::size_t BYTE_CAPACITY = std::size_t{64} << 20;
// The same for a connection that serves an overlay peer. A peer keeps several such
// connections at once, and one that asks for large answers and reads none would hold
// BYTE_CAPACITY in each; its stream's own send buffer is behind the queue, so a few MiB
// keep it busy.
inline constexpr std::size_t PEER_BYTE_CAPACITY = std::size_t{8} << 20;

using SendResult = channel::SendResult;
using Clock = std::chrono::steady_clock;

// The bytes a frame takes on the wire.
std::size_t wire_size(const Frame& f);

// The key of a session's frames: never 0 nor a connection's jobs' key.
std::uint64_t session_key(std::span<const std::uint8_t, 16> session);

class State;
class WeakSender;

// A frame claimed for a direct write: made under the producer's locks, written after
// them. Dropped unwritten, it hands the whole frame to the writer.
class Claim {
 public:
  Claim() = default;
  Claim(Claim&&) noexcept = default;
  Claim& operator=(Claim&&) = delete;
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim();
  explicit operator bool() const { return s_ != nullptr; }
  // Writes what the socket takes at once and hands the rest to the writer.
  void write();

 private:
  friend class State;
  std::shared_ptr<State> s_;
  FrameRef frame_;
};

// A producer handle; copies count as further senders.
class Sender {
 public:
  explicit Sender(std::shared_ptr<State> s);
  Sender(const Sender& o);
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept;
  ~Sender();

  // Queues the frame unless the queue is full or its writer is gone; never waits. With a
  // session's key it keeps its place among that session's frames.
  SendResult try_send(FrameRef frame, std::uint64_t key = 0) const;
  // As try_send, but an idle queue with a socket hands the frame over as `claim`
  // instead (Sent); the caller writes it once it holds no lock.
  SendResult offer(FrameRef frame, Claim& claim) const;
  // As offer, for a chunk of session `key`'s output: bulk while that session has more than
  // lanes::Backlog::kBurst bytes waiting.
  SendResult offer_output(FrameRef frame, std::uint64_t key, Claim& claim) const;
  // As try_send, for a chunk of session `key`'s output, bulk as with offer_output.
  SendResult try_send_output(FrameRef frame, std::uint64_t key) const;
  // Queues the frame, waiting for room as long as the writer lives. Only the
  // connection's own threads (its serving loop and its worker) may wait here.
  SendResult send(FrameRef frame) const;
  // As send, for a bulk frame: it waits for room in the bulk frames' half of the queue.
  SendResult send_bulk(FrameRef frame) const;
  // Blocks until the queue has room for a frame of `size` wire bytes, the writer is
  // gone, or the deadline passes; true when there is room.
  bool wait_for_room(std::optional<Clock::time_point> deadline = std::nullopt, std::size_t size = 1) const;
  // Identity of the queue, for comparing senders.
  const void* id() const { return s_.get(); }
  // Marks the owner as closing: weak handles no longer upgrade, and holders that would
  // keep a copy for later (a node link's sinks) see it and take none.
  void seal() const;
  bool sealed() const;

 private:
  friend class WeakSender;
  struct Adopt {};
  Sender(std::shared_ptr<State> s, Adopt) : s_(std::move(s)) {}

  std::shared_ptr<State> s_;
};

// A handle that does not keep the connection's writer waiting: work that may block for
// long (reaching another node) holds this and upgrades only for a moment.
class WeakSender {
 public:
  explicit WeakSender(const Sender& s) : s_(s.s_) {}

  // A sender while the queue is neither sealed nor closed and still has one.
  std::optional<Sender> lock() const;

 private:
  std::weak_ptr<State> s_;
};

// While one lives, the frames this thread queues on the queue `queue` (a Sender's id) are
// replies of that connection's jobs: they keep their order among themselves, also behind
// bulk frames. Set by the worker around each job.
class JobReplies {
 public:
  explicit JobReplies(const void* queue);
  ~JobReplies();
  JobReplies(const JobReplies&) = delete;
  JobReplies& operator=(const JobReplies&) = delete;

 private:
  const void* outer_;
};

// While one lives, the frames this thread queues on the queue `queue` (a Sender's id) are
// answers about session `key`: they keep their place among that session's frames. Set by
// the handlers of requests that name a session.
class SessionReplies {
 public:
  SessionReplies(const void* queue, std::uint64_t key);
  // Answers about the sessions of `keys`: each goes after every frame of theirs queued
  // before it. No key: the thread's answers are left as they were.
  SessionReplies(const void* queue, std::vector<std::uint64_t> keys);
  ~SessionReplies();
  SessionReplies(const SessionReplies&) = delete;
  SessionReplies& operator=(const SessionReplies&) = delete;

 private:
  const std::vector<std::uint64_t> keys_;
  const void* outer_queue_;
  std::uint64_t outer_key_;
  const std::vector<std::uint64_t>* outer_keys_;
};

// What the writer takes in one go: frames in the order they are to be written.
struct Batch {
  std::vector<FrameRef> frames;
  std::size_t first_sent = 0;  // wire bytes of the first frame a claimant already wrote
  std::size_t bytes = 0;       // still counted: released by written() and done()
  std::size_t released = 0;    // frames from the front whose bytes written() released
};

// The consumer handle; dropping it closes the queue so senders see Closed.
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<State> s);
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  // The next frame, its bytes released at once; nothing once every sender is gone and
  // the queue is drained (or, with a deadline, when it passes).
  std::optional<FrameRef> recv();
  std::optional<FrameRef> recv_until(Clock::time_point deadline);
  std::optional<FrameRef> try_recv();

  // The writer's side: blocks for the next frames, at most `most` and at most one bulk
  // frame (the last), into `batch`; false once nothing more can come (the queue is then
  // closed). Holds the write turn and keeps their bytes counted until written() or
  // done(); a failed write closes the queue first. With `paced` (the stream the writer
  // writes to), a bulk frame is taken only while that stream holds fewer than
  // lanes::kBulkUnsent bytes unsent; other frames do not wait for it.
  bool take(Batch& batch, std::size_t most, stream::ByteWriter* paced = nullptr);
  // The batch's next `n` frames are written whole: their bytes are released, waiting
  // senders see the room, and the batch lets go of them. The write turn stays held.
  void written(Batch& batch, std::size_t n);
  void done(Batch& batch, bool written = true);

  // True once every sender is gone (or the queue was closed).
  bool disconnected();
  void close();

 private:
  std::shared_ptr<State> s_;
};

// `socket` (-1: none) is the connection's socket, for claimed frames; it must stay open
// until the writer's take() has answered false or its done() reported a failed write.
std::pair<Sender, Receiver> make(std::size_t capacity = CAPACITY, std::size_t byte_capacity = BYTE_CAPACITY,
                                 int socket = -1);

}  // namespace outbound
