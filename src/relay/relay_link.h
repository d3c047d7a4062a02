#pragma once
// One link of quarn-relay, driven on the I/O threads without a thread of its own: a
// non-blocking TLS session over the accepted socket, the HTTP upgrade, HELLO and the signed
// AUTH, then SEND frames routed to their destination's link as RECV frames. Each link's own
// work runs on its strand; other links only hand it frames through enqueue().
//
// Memory follows need: an idle link holds its TLS session and no buffer; the read buffer
// holds only the part of a frame that has not arrived yet, and the write buffer exists
// while there is something to write. Frames queue in chunks of a fixed size (one
// allocation and one TLS write for many datagrams, and memory that is reused rather than
// fragmented); a chunk is written as it is, its records gathered so that one socket write
// carries many. Chunk storage goes back to the hub's pool. Ciphertext is read ahead into a
// buffer of the I/O thread's, and the links given frames during a read turn are woken at
// its end, so a busy link wakes each destination once per turn, not once per frame.
// Queued bytes count from enqueue() until sent, per link and in the hub's total; when the
// total is reached, a frame for a short queue takes the place of the oldest chunks of the
// longest (shed()).
//
// A destination is backed up when a frame fills its queue to its bound or is dropped
// there, or lengthens a long queue while all queues together are near their total. The
// frame's source is then held: it is neither read nor watched until that queue is short
// again or its link ends, or until hold_limit passes, after which it has one turn in which
// it is not held; from then on it is held again only while backed-up destinations take
// most of what it sends. A flood toward receivers that do not read then waits in the
// flooders' own sockets instead of taking the I/O threads' time (a held source is read at
// most a turn per hold_limit), a sender toward a slow receiver waits for it instead of
// losing datagrams at its queue, and a busy link with one stalled peer among many goes on
// (its datagrams to that peer are dropped).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <span>
#include <unordered_map>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "p2p/endpoint_id.h"
#include "p2p/relay_wire.h"

typedef struct gnutls_session_int* gnutls_session_t;

namespace relay_hub {
class Hub;
}

namespace relay_link {

// Bytes queued for one link (frames not yet handed to TLS) before more are dropped.
constexpr std::size_t kMaxQueuedBytes = 8u * 1024 * 1024;
// Why a link still registering is closed for one from an address holding fewer slots.
constexpr std::string_view kGaveWay = "registration slot given to another address";

class Link : public std::enable_shared_from_this<Link> {
 public:
  // Takes ownership of the connected, non-blocking socket fd of protocol proto, accepted
  // from `source` (its address, given a registration slot by the caller; the link gives
  // it back). hub outlives every link.
  Link(relay_hub::Hub& hub, asio::io_context& io, asio::ip::tcp proto, int fd, std::string source,
       std::string peer_text);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Arms the registration deadline and starts the TLS handshake.
  void start();
  // Queues a whole frame for this link. Never blocks; false when the link is closed or its
  // queue is full, or all queues together are and none is longer than this one (the frame
  // is dropped and counted). Any thread, holding no link's lock.
  bool enqueue(std::span<const uint8_t> frame) { return take({frame}) != Taken::No; }
  // The same for a frame given as its parts in order (copied into the queue), saying also
  // whether the queue is backed up after it: at its bound, or long while all queues
  // together are near their total (then the frame's source should be held: hold()).
  enum class Taken { No, Yes, BackedUp };
  Taken take(std::initializer_list<std::span<const uint8_t>> parts);
  // Drops the oldest queued frames (counted) until `want` bytes are freed or none is left
  // that is not being written; returns the bytes freed. Any thread.
  std::size_t shed(std::size_t want);
  // After take() found this link backed up or dropped a frame of source here: true when
  // the queue is still long, and source is then listed to be woken (its reading resumed)
  // once the queue is short again or the link ends. Any thread, holding no link's lock.
  bool hold(const std::shared_ptr<Link>& source);
  // Queues of at least this many bytes are backed up while all queues together are near
  // their total.
  static constexpr std::size_t kHoldQueue = 256 * 1024;
  // Bytes queued and not yet written. Any thread (a snapshot).
  std::size_t queued_bytes() const { return queued_bytes_.load(std::memory_order_relaxed); }
  // Ends the link with why as the logged reason. Any thread.
  void close(std::string why);

  // The registered key. Constant once registered (before that nobody routes by it).
  const EndpointId& key() const { return key_; }
  // The source address the link counts against. Constant.
  const std::string& source() const { return source_; }

  // While the key has other links, each link notes whom it last sent to (stamped from the
  // hub's count), so that answers reach the link their connection uses: a node may hold
  // several links of one key here (endpoints bound for two spellings of this relay, or a
  // restarted process beside its old one). A link lists at most kMaxRecentPeers (past
  // that its list starts again), and all links together the hub's kMaxNotes. Any thread.
  static constexpr std::size_t kMaxRecentPeers = 1024;
  void set_shared_key(bool shared);
  // The stamp of the last frame this link sent to dst, or 0 when it sent none it noted.
  uint64_t last_sent_to(const EndpointId& dst) const;

 private:
  enum class Phase { Handshake, Upgrade, Auth, Registered, Closing };

  // Everything below runs on strand_.
  void handshake();
  void read_ready();
  // Stops reading until resume() (a destination is backed up): arms the end of the hold.
  void start_hold();
  // Reads again after a hold; ran_out: hold_limit passed, and this turn is not held again.
  void resume(bool ran_out);
  // Consumes whole units (HTTP head or frames) from data; returns bytes used.
  std::size_t consume(const uint8_t* data, std::size_t len);
  bool on_head(std::string_view head);
  void on_auth(relay_wire::FrameType type, std::span<const uint8_t> payload);
  void on_frame(relay_wire::FrameType type, const uint8_t* frame, std::size_t payload_len);
  void flush();
  // Sends obuf_ as far as the socket takes it; false when it did not take all (a wait for
  // writability is armed) or the link ended.
  bool send_out();
  // Wakes this link's writer: at the end of the current read turn when one runs on this
  // thread, else at once.
  void schedule_flush();
  void wait_read();
  void wait_write();
  // One wait for the socket to be readable (or writable) at a time, on the strand.
  void wait(bool for_write);
  void arm_timer(std::chrono::steady_clock::time_point at);
  void on_timer();
  void register_key();
  void closing_after_flush(std::string why);
  // Uncounts n queued bytes (waking the held sources once the queue is short); REQUIRES:
  // qmu_ held.
  void release_locked(std::size_t n);
  // Resumes every held source; REQUIRES: qmu_ held.
  void wake_locked();
  // Drops chunks queue_[..qhead_) once most of queue_ is behind qhead_; REQUIRES: qmu_ held.
  void compact_locked();
  void finish(const std::string& why);
  void note_sent_to(const EndpointId& dst);
  void forget_sent();
  // GnuTLS's transport: the socket, read ahead through raw_. Strand only.
  static ssize_t push(void* self, const void* data, std::size_t len);
  static ssize_t pull(void* self, void* data, std::size_t len);
  // Brackets GnuTLS reads: lends the thread's read-ahead buffer to the link, and keeps what
  // is left of it at the end. Strand only.
  class ReadTurn;

  relay_hub::Hub& hub_;
  const std::shared_ptr<std::atomic<std::size_t>> notes_;  // the hub's count of sent_to_ entries
  asio::strand<asio::io_context::executor_type> strand_;
  asio::ip::tcp::socket sock_;
  asio::steady_timer timer_;  // the registration deadline, then the silence watch
  const std::string source_;
  const std::string peer_;
  gnutls_session_t session_ = nullptr;

  // Strand only.
  Phase phase_ = Phase::Handshake;
  bool done_ = false;
  bool counted_pending_ = true;
  bool read_waiting_ = false;
  bool write_waiting_ = false;
  bool gather_ = false;        // after the handshake: records go to obuf_, not to the socket
  bool held_ = false;          // not read: a destination is backed up (hold())
  bool free_turn_ = false;     // this read turn is not held again (a hold ran out)
  bool hold_ran_out_ = false;  // the last hold ended by hold_limit, not by a wake
  std::string close_why_;      // Phase::Closing: logged once the answer is written
  std::array<uint8_t, 32> challenge_{};
  EndpointId key_;
  // Of the registration; once registered, of the current hold (held: when to read again
  // regardless).
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::steady_clock::time_point last_rx_;   // registered: when a frame last began or ended
  // Since the last hold ran out: bytes of SEND frames (both halved as the first passes a
  // window), and of those whose destination was backed up.
  uint32_t sent_recent_ = 0;
  uint32_t backed_recent_ = 0;
  // An incomplete unit, or the frames a hold left behind; empty (no storage) between frames.
  std::vector<uint8_t> rbuf_;
  // Ciphertext read ahead of GnuTLS: in_[in_pos_..in_end_) not yet taken. During a read
  // turn in_ is the thread's buffer; what is left of it at the turn's end moves to raw_.
  uint8_t* in_ = nullptr;
  std::size_t in_pos_ = 0;
  std::size_t in_end_ = 0;
  std::vector<uint8_t> raw_;  // ciphertext left over from an earlier turn; empty (no storage) usually
  std::vector<uint8_t> wbuf_;  // a chunk being written (still counted as queued); wbuf_[woff_..] not yet encrypted
  std::size_t woff_ = 0;
  // Records made and not yet sent, in order; obuf_[ooff_..] is left. Storage from the hub's
  // pool while the link is busy.
  std::vector<uint8_t> obuf_;
  std::size_t ooff_ = 0;
  std::size_t encrypted_ = 0;  // bytes of written chunks in obuf_, counted as queued until sent

  struct Chunk {
    std::vector<uint8_t> bytes;  // whole frames, at most kChunk bytes (capacity kChunk)
    std::size_t frames = 0;
  };
  std::mutex qmu_;
  // Guarded by qmu_: chunks of frames handed in, oldest first; queue_[qhead_..] not yet
  // taken (the front is consumed by moving qhead_, by the writer or by shed()). New frames
  // go into the last chunk while they fit.
  std::vector<Chunk> queue_;
  std::size_t qhead_ = 0;
  std::size_t queued_frames_ = 0;  // guarded by qmu_: in queue_[qhead_..]
  // Written under qmu_, read anywhere: bytes in queue_[qhead_..], in wbuf_ and encrypted_.
  std::atomic<std::size_t> queued_bytes_{0};
  bool long_ = false;      // guarded by qmu_: listed in the hub's long queues
  bool flushing_ = false;  // guarded by qmu_: a flush is posted or under way
  bool closed_ = false;    // guarded by qmu_: no more frames are taken
  // Guarded by qmu_: sources held by this link, woken (and the list emptied) once it is
  // short again or closed. Each source at most once.
  std::vector<std::weak_ptr<Link>> held_sources_;

  std::atomic<bool> shared_key_{false};  // another link has the same key
  mutable std::mutex sent_mu_;           // taken after the hub's routes lock, never before it
  std::unordered_map<EndpointId, uint64_t> sent_to_;  // guarded by sent_mu_
};

}  // namespace relay_link
