#pragma once
// Internals of the p2p layer shared by the endpoint's files (endpoint*.cpp), the
// connection's (quic_*.cpp, direct.cpp), stream_state.cpp and connection.cpp. Every ngtcp2
// call lives in the endpoint's and the connection's files.
//
// Threads: all QUIC state (fields marked "strand") is touched only on the endpoint's
// strand. User-visible state is guarded by the owning object's mutex `mu`; the strand
// takes those mutexes briefly and never calls a user handler under them (handlers are
// posted to the runtime; only a blocking open's own waiter and the handler of a stream
// that arrives while async_accept_bi waits run on the strand, neither of which waits).
// A thread that opens a stream, or writes to one that carries little, runs that pass of
// the strand itself when the strand is idle (inline_exec.h), so it must hold no stream or
// connection mutex then.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "p2p/connection.h"
#include "p2p/endpoint.h"
#include "p2p/inline_exec.h"
#include "p2p/relay_client.h"
#include "p2p/window_tuner.h"

namespace p2p_internal {

using Strand = asio::strand<inline_exec::Executor<asio::io_context::executor_type>>;
using endpoint::ConnectError;
using endpoint::EndpointConfig;
using endpoint::Incoming;
using endpoint::Refusal;

constexpr std::string_view kEndpointTarget = "quarn_p2p::endpoint";  // the endpoint's log target

constexpr std::size_t kCidLen = 16;
constexpr std::size_t kRelayPacketSize = 16384;  // QUIC packets on relay paths
// QUIC packets on a direct UDP path until a big ping (below) shows that larger ones get
// through: a link of the IPv6 minimum MTU (1280, what the narrowest tunnels are set to)
// carries them with their headers. Larger ones, sent unchecked, vanish on a narrower link
// whose "too big" reports a firewall drops, while the small packets beside them still pass.
// Not 1200: the accepting side tells the path checks' challenges by that size (note_sent).
constexpr std::size_t kUdpBasePacketSize = 1232;
constexpr std::size_t kUdpPacketSize = 1452;  // what a big ping tries where the route's MTU cannot be read
constexpr std::size_t kHandshakePacketSize = 1200;  // relay paths until the handshake completes: Initials padded to the minimum
// Bytes written and not yet acknowledged, per stream: a stream moves at most this much per
// round trip (4 MiB keeps 55 ms paths above 60 MB/s).
constexpr std::size_t kSendBufferLimit = 4 * 1024 * 1024;
// The same, summed over the streams of one connection: a peer that opens every stream it
// may, asks for large answers and reads none of them holds this much of the node's memory
// per connection rather than kSendBufferLimit per stream, while one stream alone still
// gets its whole buffer. A stream with nothing unacknowledged may always write one chunk
// past it, so a full budget slows other streams down and never shuts one out.
constexpr std::size_t kConnSendBudget = 16 * 1024 * 1024;
constexpr std::size_t kChunkCapacity = 64 * 1024;
constexpr std::size_t kInlineUnacked = 64 * 1024;  // see StreamState::send_light
constexpr std::size_t kPoolChunks = 64;  // emptied chunks an endpoint keeps for reuse (4 MiB)

// Stream data chunks of kChunkCapacity bytes, kept for reuse once emptied: fresh memory
// costs page faults, and memory handed back to the system costs TLB shootdowns.
class ChunkPool {
 public:
  // An empty chunk with room for kChunkCapacity bytes. Any thread.
  std::vector<uint8_t> take();
  // Keeps an emptied chunk (up to kPoolChunks) or lets it go. Any thread.
  void give(std::vector<uint8_t>&& chunk);

 private:
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> free_;  // guarded by mu_
};
// A blocked writer wakes once this much room is free (or the room it asked for, when less):
// a few large refills per round trip rather than a wake-up and a hand-off to the strand for
// every 64 KiB acknowledged.
constexpr std::size_t kSendLowWater = 512 * 1024;
constexpr std::size_t kAcceptQueue = 64;               // finished incoming attempts not yet accepted
// Incoming attempts still in their handshake (they run side by side, so a silent sender
// delays nobody), in total and per source (a relay sender's key or a UDP address). A new
// Initial at a full budget takes the place of the attempt that has waited longest there:
// a real handshake ends within a round trip or two, a replayed or forged one never does,
// so a flood churns through its own attempts while a real one passes between them. A flood
// from more keys than the budget holds churns faster than a slow round trip, so attempts of
// welcomed senders (EndpointConfig::welcomed) are displaced only by welcomed ones
// (handshake_to_displace).
constexpr std::size_t kMaxHandshakes = 128;
constexpr std::size_t kMaxHandshakesPerSource = 8;
// New attempts a source may start each second. Setting one up (a TLS session, a QUIC
// connection) costs far more than reading its packet: past this, a source's new Initials
// are dropped before anything is set up, so a flood of them cannot take the strand.
constexpr std::uint32_t kAttemptsPerSourcePerSecond = 32;
// A packet that would start a stranger's attempt and waited this long to be handled (the
// runtime short of CPU, a flood queued ahead of it) is dropped before anything is set up:
// the work would only hold the packets behind it, a welcomed peer's among them, longer
// still. It is longer than a sender waits before resending its Initial (a second, with no
// round trip measured yet): an honest sender tries again and gets in once the runtime has
// caught up. Welcomed senders' packets and those of known connections pass at any age.
constexpr uint64_t kStaleAttemptNs = 1'000'000'000;
// Peers refused after a finished handshake whose close is still answered (for three PTOs,
// with their QUIC and TLS state). They have left the handshake budget, so a flood of real
// handshakes from fresh keys would hold rate x 3 PTO of them; past this many the oldest goes
// at once (its close packet has already left).
constexpr std::size_t kMaxRefusedClosing = 128;
// A peer that dials again while connections of its key are open may have lost them (killed
// and started again under the same key): its new connection cannot reset them, since the
// dialer's first connection id has no reset token. Each is asked for an answer at once and
// ended, as its idle timeout would end it, when nothing comes from the peer within the
// larger of this and three PTOs; one that answers stays.
constexpr uint64_t kAnswerWaitMinNs = 2'000'000'000;
constexpr uint64_t kAnswerWaitPtos = 3;
// Bytes received on relay links and not yet taken by the strand; more are dropped.
constexpr std::size_t kRelayInflightLimit = 8 * 1024 * 1024;
// PEER_GONE reports not yet taken by the strand; more are dropped (a dialer then waits
// for its time limit instead of failing at once).
constexpr std::size_t kPeerGoneInflightLimit = 1024;

// Direct-path probes travel on the UDP socket beside QUIC; no QUIC packet starts with 0x00.
//   probe = 0x00 type:u8 id:u64 nonce:u64 mac[16]   (type 1 ping, 2 pong; mac over the rest,
//   keyed by the connection's TLS exporter "EXPORTER-quarn-p2p-probe")
// Candidates go inside the connection as one DATAGRAM frame:
//   0x01 count:u8 (ipv4[4] port:u16)*count
// and the accepting side, when its own probe is answered first, asks the dialer to probe
// again at once (its pings have just opened the way):
//   0x02
// Where the route to the peer takes datagrams larger than kUdpBasePacketSize, a padded ping
// checks that one of that size gets through (and that the peer reads it whole):
//   0x00 type:u8 id:u64 size:u64 mac[16] zero*   (type 3; size = the datagram's length)
// answered by a probe of the usual length with type 4 and the same size; packets on that
// path then grow to it. A peer that does not know the big ping drops it.
constexpr uint8_t kProbeMarker = 0x00;
constexpr std::size_t kProbeLen = 1 + 1 + 8 + 8 + 16;
constexpr uint8_t kProbePing = 1;
constexpr uint8_t kProbePong = 2;
constexpr uint8_t kProbeBigPing = 3;
constexpr uint8_t kProbeBigPong = 4;
constexpr std::size_t kBigPacketSize = 16000;  // largest QUIC packet on a direct path: four to a GSO train
constexpr unsigned kBigPingTries = 3;
// A grown path may narrow later (a tunnel comes up on the way) where no report reaches us and
// nothing splits the packets: full-size ones then vanish while acknowledgements and probes
// still pass, and the stream would stall for good. After this many probe timeouts in a row
// on a grown path, its packets go back to kUdpBasePacketSize and big pings check it again.
constexpr std::size_t kShrinkAfterPtos = 2;
constexpr uint8_t kDatagramCandidates = 1;
constexpr uint8_t kDatagramProbeNow = 2;
constexpr std::size_t kMaxLearnedCandidates = 8;  // peer addresses a dialer adds from pings (beyond the 32 announced)
// A direct path can fail one way only. When it fails from the acceptor to the dialer, the
// dialer hears nothing and keeps sending there, so the acceptor, which cannot move the
// connection, stays there too, and the dialer would go back to the relay only at its silence
// limit. An acceptor on a direct path whose packets went unacknowledged through this many
// probe timeouts sends them over the relay as well, until something is acknowledged.
constexpr std::size_t kMirrorAfterPtos = 2;
// Not before this long (or kMirrorHoldPtos PTOs, when longer) after the acceptor's current
// path changed: ngtcp2 0.12 checks the new path for up to three initial PTOs (about 3 s), and
// may then check it again with its path MTU discovery running for three PTOs more; the
// dialer's packets back on the old path meanwhile reach an assertion in ngtcp2 that aborts
// the process, and mirrored packets would call the dialer back at just that time.
constexpr uint64_t kMirrorHoldNs = 6'000'000'000;
constexpr uint64_t kMirrorHoldPtos = 6;
// A dialer on a direct path that reads such a packet of its peer from the relay (one that
// decrypts and carries more than path checks) goes back to the relay at once when nothing
// came by UDP for path_silence_limit / kRelayHeardQuietDivisor (at most kRelayHeardQuietMaxNs):
// the peer's packets sent over the relay before it saw the dialer move arrive after the move.
constexpr unsigned kRelayHeardQuietDivisor = 2;
constexpr uint64_t kRelayHeardQuietMaxNs = 1'000'000'000;

// The largest UDP payload the route to `to` takes unfragmented now: its first hop's MTU, or
// the smaller one a router on the way reported. 0 when unknown.
std::size_t route_room(const sockaddr* to, socklen_t len);
// The size a big ping to `to` tries: the largest QUIC packet the route takes whole (route_room,
// up to kBigPacketSize), kUdpPacketSize where that cannot be read, or 0 when it is no more
// than kUdpBasePacketSize or `to` is not IPv4.
std::size_t route_payload(const sockaddr* to, socklen_t len);

// What a datagram on the UDP socket is, from its first bytes.
enum class UdpKind { Reflection, Probe, Quic };
UdpKind classify_udp(std::span<const uint8_t> d);
// The same, knowing this endpoint's connection ids (ours(std::string_view) is true for one):
// a QUIC short-header packet whose greased fixed bit and protected bits all came out clear
// can start like a probe, and one that names a connection id of ours is QUIC.
template <typename Ours>
UdpKind classify_udp(std::span<const uint8_t> d, const Ours& ours) {
  UdpKind kind = classify_udp(d);
  if (kind == UdpKind::Probe && ours(std::string_view(reinterpret_cast<const char*>(d.data()) + 1, kCidLen))) {
    return UdpKind::Quic;
  }
  return kind;
}
// The connection id of a probe (classify_udp gave Probe).
uint64_t probe_conn_id(std::span<const uint8_t, kProbeLen> p);
// The addresses of a candidates DATAGRAM frame; no value when it is none or its count
// disagrees with its size.
std::optional<std::vector<sockaddr_in>> parse_candidates(std::span<const uint8_t> d);

// The relay's reports of this endpoint's public address ("quarn-reflect ip:port" on the UDP
// socket, which anyone can send to). A report counts only when it comes from the address
// the reflection probe went to, while that probe waits for its answer; the newest
// kMaxReflected addresses are kept. Strand only.
class Reflections {
 public:
  static constexpr std::size_t kMaxReflected = 4;
  static constexpr uint64_t kAnswerWaitNs = 10'000'000'000;  // how long a probe waits for its answer

  // A probe went to `relay` at `now`; it replaces any earlier one.
  void asked(const sockaddr_in& relay, uint64_t now);
  // A report from `from`: text is what follows the prefix. True when it was taken and added
  // an address (peers should hear of it); a taken report ends the probe.
  bool answer(const sockaddr* from, socklen_t len, std::string_view text, uint64_t now);
  // Newest first.
  const std::deque<sockaddr_in>& addresses() const { return addrs_; }

 private:
  std::optional<sockaddr_in> waiting_;  // the relay asked, until its answer or kAnswerWaitNs
  uint64_t asked_ns_ = 0;
  std::deque<sockaddr_in> addrs_;  // at most kMaxReflected
};

struct DirectPath {
  sockaddr_storage addr{};
  socklen_t len = 0;
  uint32_t id = 0;
  uint64_t last_pong_ns = 0;
  uint64_t rtt_ns = 0;
  unsigned big_tries = 0;    // big pings sent (kBigPingTries: given up)
  uint64_t big_sent_ns = 0;  // the last one
};

uint64_t now_ns();

struct Conn;
// An incoming attempt in its handshake, in Core::pending.
struct PendingAttempt {
  std::shared_ptr<Conn> conn;
  bool welcomed = false;  // its sender was welcomed when it came
};
// The key in `pending` (oldest first, the budget full) of the attempt a new one displaces:
// the oldest stranger's; when only welcomed attempts wait, the oldest of them for a welcomed
// newcomer and none for a stranger, which is dropped.
std::optional<uint64_t> handshake_to_displace(const std::map<uint64_t, PendingAttempt>& pending, bool welcomed);

// One stream's state between the strand and the threads using its halves.
struct StreamState;

// The unacknowledged bytes of one connection's streams, against kConnSendBudget. Shared by
// the connection and its streams, which may outlive it in their users' hands. Any thread.
class SendBudget {
 public:
  // Takes up to `want` bytes for a stream that holds `own` unacknowledged bytes: what the
  // budget has left, or a chunk's worth when the stream holds none. 0 when nothing is left.
  std::size_t take(std::size_t want, uint64_t own);
  // Bytes acknowledged or dropped with their stream; wakes the writers waiting for room once
  // a useful amount is free. REQUIRES: no stream's mu held.
  void give(uint64_t n);
  // Takes n bytes whatever is left (a stream's first bytes, given with its opening).
  void charge(std::size_t n) { held_.fetch_add(n); }
  // Room left for a stream that holds `own` unacknowledged bytes.
  std::size_t room(uint64_t own) const;
  // Registers a writer that waits for room; give() wakes it. REQUIRES: s.mu held.
  void wait(StreamState& s);

 private:
  std::atomic<uint64_t> held_{0};
  std::atomic<bool> any_waiting_{false};
  std::mutex mu_;
  std::vector<std::weak_ptr<StreamState>> waiting_;  // guarded by mu_
};

// Puts the first bytes of a stream nobody writes yet into its send buffer; all of them
// when they fit in kSendBufferLimit, whatever the connection's budget has left. Returns how
// many. REQUIRES: s.mu held (quic_stream.cpp).
std::size_t preload(StreamState& s, std::span<const uint8_t> bytes);

struct StreamState : std::enable_shared_from_this<StreamState> {
  StreamState(int64_t stream_id, ChunkPool& chunk_pool, std::shared_ptr<SendBudget> send_budget)
      : id(stream_id), pool(chunk_pool), budget(std::move(send_budget)) {}
  const int64_t id;
  ChunkPool& pool;  // the endpoint's, which outlives its streams
  const std::shared_ptr<SendBudget> budget;  // the connection's

  std::mutex mu;
  std::condition_variable cv;
  // Receive side, guarded by mu.
  std::deque<std::vector<uint8_t>> rq;
  std::size_t rq_off = 0;    // consumed bytes of rq.front()
  std::size_t rq_bytes = 0;  // unread bytes in rq and in `direct`
  // The buffer of a blocked reader: while rq is empty, arriving bytes go straight there
  // (one copy fewer), the first `direct_n` of it; the reader takes them before rq's.
  std::span<uint8_t> direct;
  std::size_t direct_n = 0;
  bool fin_received = false;
  bool recv_stopped = false;  // stop() or a dropped half
  std::optional<std::string> recv_error;
  uint64_t unreported = 0;  // consumed bytes not yet returned to the peer as credit
  std::function<void()> recv_waker;  // one async reader or biased read, woken on any change
  // Send side, guarded by mu.
  std::deque<std::vector<uint8_t>> sq;  // chunks from offset sq_base; kept until acknowledged
  uint64_t sq_base = 0;
  uint64_t written = 0;  // bytes taken from the writer
  uint64_t sent = 0;     // bytes handed to ngtcp2
  uint64_t acked = 0;    // bytes acknowledged by the peer
  bool fin_requested = false;
  bool fin_sent = false;
  bool closed = false;  // ngtcp2 closed the stream (both sides done)
  std::optional<std::string> send_error;
  std::function<void()> send_waker;
  // Called once fewer than drain_bound written bytes wait to be sent (or the stream fails).
  std::function<void()> drain_waker;
  std::size_t drain_bound = 0;
  std::size_t send_need = kSendLowWater;  // room the blocked writer waits for
  bool budget_waiting = false;  // listed in budget's waiting writers
  bool budget_returned = false;  // the stream closed: its unacknowledged bytes went back to budget
  uint64_t credit_step = 0;  // guarded by mu: consumed bytes gathered before credit goes back (0: not set yet)
  // Strand only.
  bool in_sendq = false;
  bool in_touched = false;
  bool in_stalled = false;
  std::optional<WindowTuner> tuner;  // receive window, made at the first credit

  // Room left in the stream's own send buffer. REQUIRES: mu held.
  std::size_t own_room() const { return kSendBufferLimit - static_cast<std::size_t>(written - acked); }
  // Room for a writer: what the stream's buffer and the connection's budget both take.
  // REQUIRES: mu held.
  std::size_t send_room() const { return std::min(own_room(), budget->room(written - acked)); }
  // The peer acknowledged everything below `to`. Returns the bytes that go back to the
  // budget. REQUIRES: mu held.
  uint64_t ack_to(uint64_t to);
  // The stream closed: returns what it still holds of the budget, once. REQUIRES: mu held.
  uint64_t return_budget();

  // Whether bytes just written may go out from the writer's own thread: when the stream
  // carries little (at most kInlineUnacked unacknowledged) and the strand had nothing of it
  // still to send (`sent_all_before`). A stream moving bulk leaves its passes to the
  // runtime, which overlaps them with the writer's next write. REQUIRES: mu held.
  bool send_light(bool sent_all_before) const { return sent_all_before && written - acked <= kInlineUnacked; }
  // REQUIRES: mu held.
  bool send_pending() const { return !send_error && (written > sent || (fin_requested && !fin_sent)); }
  // The drain waker once fewer than drain_bound bytes wait to be sent. REQUIRES: mu held.
  std::function<void()> take_drained() {
    if (!drain_waker || written - sent >= drain_bound) return nullptr;
    return std::exchange(drain_waker, nullptr);
  }
  // Wakes blocked readers and writers and takes the async wakers. REQUIRES: mu held.
  std::vector<std::function<void()>> take_wakers();
};

struct Conn;
struct Core;

// A user-visible handle of a connection; the last one gone closes the connection.
struct ConnHandle {
  explicit ConnHandle(std::shared_ptr<Conn> c) : conn(std::move(c)) {}
  ~ConnHandle();
  const std::shared_ptr<Conn> conn;
};

// Where a connection's packets go.
struct Route {
  std::shared_ptr<RelayLink> link;  // relayed through this link to `peer`
  EndpointId peer;
  sockaddr_storage direct{};  // when link is null: the peer's UDP address
  socklen_t direct_len = 0;
};

struct Conn : std::enable_shared_from_this<Conn> {
  enum class State { Handshake, Open, Closing, Draining, Retired };

  Conn(std::shared_ptr<Core> core, bool server);
  ~Conn();

  // Constant after setup.
  const std::shared_ptr<Core> core;
  const bool server;
  const uint64_t stable_id;
  Route route;                        // strand
  std::string relay_url;              // the relay's URL text, for paths
  std::optional<EndpointId> expected; // dialer: the key the peer must prove

  // Strand only.
  ngtcp2_conn* qc = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_storage local_sa{};
  socklen_t local_len = 0;
  sockaddr_storage remote_sa{};
  socklen_t remote_len = 0;
  asio::steady_timer timer;
  uint64_t armed = UINT64_MAX;
  asio::steady_timer deadline;  // dialer's time limit
  State state = State::Handshake;
  bool stateless_reset = false;  // the peer answered with a stateless reset
  std::vector<uint8_t> close_pkt;
  uint64_t close_sent_ns = 0;
  uint64_t retire_at_ns = 0;
  std::map<int64_t, std::shared_ptr<StreamState>> streams;
  const std::shared_ptr<SendBudget> send_budget = std::make_shared<SendBudget>();  // any thread
  std::deque<std::shared_ptr<StreamState>> sendq;
  std::vector<std::shared_ptr<StreamState>> touched;  // got bytes in this receive batch: wake once
  // Streams whose send buffer is too full for a writer while ngtcp2 has every byte of it: only
  // acknowledgements would wake their writer, and a peer's STOP_SENDING stops those (ngtcp2
  // drops the retransmissions it had queued). Checked after packets arrive.
  std::vector<std::shared_ptr<StreamState>> stalled;
  uint64_t stalled_checked_ns = 0;  // last_rx_ns at the last check
  // Acceptors of streams the packet being read opened: run on the strand once ngtcp2 has
  // read the whole packet, so they find the streams' first bytes there already.
  std::vector<std::function<void()>> accepted;
  // A local stream waiting to be opened: its handler, the bytes it sends first, and
  // whether the handler may run on the strand (it only hands the stream to a waiting thread).
  struct PendingOpen {
    std::function<void(std::expected<BiStream, std::string>)> handler;
    std::vector<uint8_t> first;
    bool on_strand = false;
  };
  std::deque<PendingOpen> pending_opens;
  std::vector<std::string> scids;  // keys of this connection in core->cids
  std::deque<std::string> retired_scids;  // keys of this connection in core->retired_cids, oldest first
  bool hs_completed = false;
  bool ev_accept = false;     // server: handshake completed, judge the peer
  bool ev_confirmed = false;  // dialer: handshake confirmed
  bool ev_opens = false;      // more local streams allowed
  bool handed_out = false;    // server: given to accept(); dialer: connect answered
  std::string hs_source;      // server: the source counted in core->handshakes while in the handshake
  uint64_t hs_seq = 0;        // server: its key in core->pending while in the handshake
  uint64_t refused_seq = 0;   // server: its key in core->refused_closing while its refusal is answered
  std::function<void(std::expected<Connection, ConnectError>)> on_connected;
  std::atomic<bool> write_posted{false};
  std::atomic<bool> send_scan{false};
  uint64_t snap_ns = 0;
  // Direct paths, strand only.
  bool direct_started = false;
  std::array<uint8_t, 32> probe_key{};
  uint64_t probe_id = 0;
  std::vector<std::pair<sockaddr_storage, socklen_t>> peer_candidates;
  std::vector<DirectPath> direct;
  // UDP addresses that sent this connection an authentic probe, newest last (at most
  // kProvenAddrs): with the current path's, the only ones its QUIC packets are taken from.
  static constexpr std::size_t kProvenAddrs = 8;
  std::deque<std::pair<sockaddr_storage, socklen_t>> proven;
  uint32_t next_path_id = 1;
  std::deque<std::vector<uint8_t>> out_datagrams;
  std::vector<std::vector<uint8_t>> in_datagrams;
  asio::steady_timer probe_timer;
  uint64_t last_rx_ns = 0;        // the peer's last packet (QUIC or an authentic probe)
  uint64_t udp_rx_ns = 0;         // the peer's last packet that decrypted, or authentic probe, by UDP
  // Acceptor on a direct path: this write pass also sends its packets over the relay (see
  // kMirrorAfterPtos).
  bool mirror = false;
  uint64_t path_changed_ns = 0;  // acceptor: when a read last changed the current path
  asio::steady_timer gone_timer;  // asks the relay again once the peer's silence is long enough
  // See check_alive: when the check under way began (0: none), and its deadline.
  uint64_t alive_check_ns = 0;
  asio::steady_timer alive_timer;
  bool migrating = false;  // dialer: a path validation is under way
  // Accepting side. When the dialer's answer to a check of the path it moved to came to a
  // challenge sent in fewer than 1200 bytes (all this end could send there yet), this
  // ngtcp2 checks the path again, padded, with path MTU discovery already running, and a
  // packet on the path the dialer left would then abort the process (ngtcp2 asserts that
  // discovery is off when the dialer moves back). Otherwise it checks the path the dialer
  // left instead, and sends its first challenge there. So a write follows each success at
  // once: unless it sent something off the current path and no challenge-sized packet on
  // it, packets off the current path are dropped until the second check reports, or until
  // it must have ended (thrice the larger of the PTO then and when the dialer left).
  // All strand.
  bool hold_off_path = false;
  bool hold_pending = false;     // set in the callback, taken after the read
  bool hold_sorting = false;     // the write after a success: what goes where is noted
  bool hold_sent_off = false;    // it sent a packet off the current path
  bool hold_sent_check = false;  // it sent a challenge-sized packet on the current path
  uint64_t hold_pto = 0;         // the PTO when the check succeeded
  uint64_t hold_until_ns = 0;
  uint64_t leave_pto = 0;        // the largest PTO seen as the dialer left a path, this round
  // The direct path whose packet size differs from kUdpBasePacketSize, and that size: that of
  // its big ping once answered, or the route's MTU once the route refused packets that size.
  sockaddr_storage sized_addr{};
  socklen_t sized_len = 0;
  std::size_t sized_payload = 0;
  bool asked_probe = false;  // accepting side: sent kDatagramProbeNow since the last relay period
  sockaddr_storage relay_local{};  // the relay path, to come back to
  socklen_t relay_local_len = 0;
  sockaddr_storage relay_remote{};
  socklen_t relay_remote_len = 0;

  // User-visible, guarded by mu.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<EndpointId> remote;
  std::optional<CloseReason> close_reason;
  std::vector<std::function<void(const CloseReason&)>> close_waiters;
  std::deque<std::shared_ptr<StreamState>> incoming;
  std::deque<std::function<void(std::expected<BiStream, std::string>)>> accept_waiters;
  std::weak_ptr<ConnHandle> handle;
  PathSnapshot snap;
  std::vector<std::shared_ptr<StreamState>> credit;  // streams with consumed bytes to report

  // Bytes of the connection's receive window taken by stream data and not yet given back
  // (written on the strand, read anywhere).
  std::atomic<uint64_t> rx_window_used{0};

  // Any thread.
  std::shared_ptr<ConnHandle> get_handle();
  // Runs write() on the strand soon; with `here`, at once on this thread when the strand
  // is idle. REQUIRES: no stream's or this connection's mu held.
  void kick(bool here);
  void post(std::function<void()> fn);

  // Strand only (quic_conn*.cpp).
  std::expected<void, std::string> init_client(const EndpointId& peer, const std::string& alpn);
  std::expected<void, std::string> init_server(const ngtcp2_pkt_hd& hd, const sockaddr* remote, socklen_t len,
                                               const uint8_t* pkt, std::size_t pktlen);
  // local: the address the packet came in on (the UDP socket's, or the relay's virtual one).
  // relayed_as_direct: a relayed packet given the current direct path (read_relayed).
  // Returns whether it decrypted and carried more than path checks and padding.
  bool on_packet(const sockaddr* local, socklen_t local_len, const sockaddr* remote, socklen_t len, const uint8_t* data,
                 std::size_t n, uint64_t ts, bool relayed_as_direct = false);
  void after_read();
  void write();
  // Fails the writers of stalled streams the peer has stopped (see `stalled`).
  void check_stalled();
  void on_timer();
  void arm_timer();
  void close_app(uint64_t code, const std::string& reason, CloseReason why);
  void fail(CloseReason why);  // ends without a close packet (peer gone, timeout)
  // Queues a stream whose consumed bytes are to go back as credit. Any thread.
  void queue_credit(const std::shared_ptr<StreamState>& s);
  void report_credit();
  // Gives n bytes back to the connection's receive window.
  void return_credit(uint64_t n);
  void open_bi(PendingOpen open);
  // Ends the receive side: gives `owed` bytes back to the windows and, when shutdown,
  // sends STOP_SENDING(code).
  void stop_recv(int64_t id, uint64_t code, uint64_t owed, bool shutdown);
  void reset_send(int64_t id, uint64_t code);
  bool on_peer_key(const EndpointId& key);  // TLS verify step
  std::shared_ptr<StreamState> stream(int64_t id);
  // Sends on `path` (ngtcp2's choice), or on the current path when null.
  void send_packet(std::vector<uint8_t> frame, std::size_t off, std::size_t n, const ngtcp2_path* path = nullptr);
  void flush_udp_batch();
  // Copies a packet into the UDP train (sent at once outside write()).
  void queue_udp(const uint8_t* pkt, std::size_t n, const sockaddr* to, socklen_t len);
  // Whether a packet of n bytes to `to` may join the train; adds one that sits at its end.
  bool batch_takes(const sockaddr* to, socklen_t len, std::size_t n) const;
  void batch_commit(const sockaddr* to, socklen_t len, std::size_t n);
  // Packets of one write pass to one UDP address, sent together (one GSO send).
  static constexpr std::size_t kGsoBytes = 64000;
  static constexpr std::size_t kGsoSegments = 64;
  struct UdpBatch {
    sockaddr_storage to{};
    socklen_t len = 0;
    std::unique_ptr<uint8_t[]> buf;  // kGsoBytes
    std::size_t bytes = 0;
    std::size_t count = 0;
    std::size_t seg = 0;
    bool closed = false;  // a short packet ended it
  } batch;
  std::unique_ptr<uint8_t[]> relay_scratch;  // kRelayPacketSize: where relay packets are written
  std::vector<std::vector<uint8_t>> relay_out;  // frames of one write pass, handed to the link together
  void flush_relay_out();
  // Adds a copy of a packet for a UDP path to relay_out (see `mirror`).
  void mirror_to_relay(const uint8_t* pkt, std::size_t n);
  bool in_write = false;  // write() gathers UDP packets and sends them when it ends
  // Direct paths (direct.cpp).
  void start_direct();
  void announce_candidates();  // sends this endpoint's candidates to the peer
  void on_probe(std::span<const uint8_t> p, const sockaddr* from, socklen_t len);
  void grow_path(uint64_t ts);  // sends a big ping on the current direct path when due
  void shrink_path();  // see kShrinkAfterPtos
  // The packet size for the current path when it is a direct one.
  std::size_t udp_payload() const;
  void learn_from_ping(const sockaddr* from, socklen_t len);  // dialer: a peer address seen in a ping
  // Whether a QUIC packet from this UDP address may reach ngtcp2: it comes on the current
  // path or from an address in `proven`.
  bool takes_udp_from(const sockaddr* from, socklen_t len) const;
  void probe_tick();
  void send_probes();
  void handle_datagrams();
  void on_path_validated(const ngtcp2_path* path, ngtcp2_path_validation_result res);
  // Accepting side: whether a packet that comes off the current path must wait (see
  // hold_off_path).
  bool holds_off_path(uint64_t ts);
  void note_sent(const ngtcp2_path& path, std::size_t n);  // while hold_sorting
  // Dialer: starts the move back to the relay path; false when ngtcp2 cannot start it now.
  bool back_to_relay(uint64_t ts);
  // Whether a relayed packet of the peer goes to read_relayed: a dialer on a direct path that
  // is not moving, whose ngtcp2 drops packets from the relay path unread.
  bool reads_relayed_as_direct() const;
  // Reads a relayed packet as if it came on the current direct path. One that decrypts and
  // carries more than path checks was sent where the peer now sends: back to the relay when
  // the direct path has been quiet. Packets of path checks alone are dropped unread, as before.
  void read_relayed(const uint8_t* data, std::size_t n, uint64_t ts);
  // The relay carrying this connection says the peer has no link there.
  void on_peer_gone(const std::string& why);
  // Asks the peer for an answer now (a PING) and ends the connection as its idle timeout
  // would when nothing comes from the peer within kAnswerWaitMinNs or kAnswerWaitPtos PTOs
  // (see kAnswerWaitMinNs). Does nothing unless open, or while a check runs.
  void check_alive();
  bool current_path_is_relay() const;
  // Whether a packet from `remote` (a UDP address or a relay path's virtual one) comes on the
  // current path.
  bool on_current_path(const sockaddr* remote, socklen_t len) const;

 private:
  void finish(const CloseReason& why);
  void retire();
  void leave_handshake_budget();
  void handle_error(int rv);
  // Writes and sends a CONNECTION_CLOSE, enters the closing state and reports why. REQUIRES: on the strand.
  void send_close(const ngtcp2_connection_close_error& e, const CloseReason& why);
  void update_snapshot(uint64_t ts);
  // Opens what pending_opens allow. Handlers to run on the strand go to `opened` when given
  // (the caller runs them after its write), else run here.
  void process_opens(std::vector<std::function<void()>>* opened = nullptr);
};

// A runtime reference that is never dropped on a runtime thread: the last reference may go
// inside a handler of the runtime itself, and a runtime must not be destroyed on its own
// thread, so another thread lets go of it then.
struct RuntimeRef {
  explicit RuntimeRef(std::shared_ptr<Runtime> r) : p(std::move(r)) {}
  ~RuntimeRef();
  Runtime* operator->() const { return p.get(); }
  std::shared_ptr<Runtime> p;
};

struct Core : std::enable_shared_from_this<Core> {
  Core(std::shared_ptr<Runtime> rt, EndpointConfig cfg);
  ~Core();

  const RuntimeRef rt;  // first: destroyed after every member that uses the runtime
  Strand strand;
  const EndpointConfig cfg;
  const EndpointId id;
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_certificate_credentials_t cred_nokey = nullptr;
  std::array<uint8_t, 32> reset_secret{};
  asio::ip::udp::socket udp;
  uint16_t port = 0;
  // Strand: this endpoint's IPv4 interface addresses with its UDP port, as last read, and
  // when (0: never). See interface_candidates.
  std::vector<sockaddr_in> candidates;
  uint64_t candidates_ns = 0;
  Reflections reflections;                    // strand: the addresses the relay saw
  ChunkPool pool;                             // any thread: stream data chunks
  std::atomic<bool> test_block_udp{false};    // tests only: lose every direct datagram
  std::atomic<unsigned> test_lose_every{0};   // tests only: lose every nth datagram received
  std::atomic<bool> test_lose_sized{false};   // tests only: test_lose_size is set
  std::mutex test_lose_mu;
  std::function<bool(std::size_t)> test_lose_size;  // guarded by test_lose_mu
  std::atomic<int> test_close_hold_ms{0};     // tests only: the strand pauses after a close packet
  std::atomic<int> test_closing_floor_ms{0};  // tests only: a closing connection stays at least this long
  std::atomic<uint64_t> inline_passes{0};     // tests only: strand passes run by the thread that asked
  std::atomic<uint64_t> attempts_started{0};  // tests only: incoming attempts set up
  std::atomic<uint64_t> stale_attempts{0};    // tests only: new attempts dropped as stale
  std::atomic<std::size_t> conn_objects{0};       // Conn objects alive
  std::atomic<std::size_t> conn_objects_peak{0};  // tests only: the most alive at once
  uint64_t test_received = 0;                 // strand: datagrams counted for test_lose_every

  // Strand only.
  // Looked up with a view of the packet's bytes: a 16-byte key is past std::string's
  // inline size, and a copy would cost an allocation per packet.
  struct CidHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  std::unordered_map<std::string, std::shared_ptr<Conn>, CidHash, std::equal_to<>> cids;
  // Ids the peer retired, of connections still here (the newest kRetiredCidsKept of each): a
  // packet the peer sent before retiring one can come long after (a relay path queues while
  // the direct path is quick), and is dropped rather than answered with a stateless reset,
  // which would end the live connection.
  static constexpr std::size_t kRetiredCidsKept = 8;
  std::unordered_map<std::string, const Conn*, CidHash, std::equal_to<>> retired_cids;
  std::unordered_set<std::shared_ptr<Conn>> conns;
  std::map<std::string, std::shared_ptr<RelayLink>> links;  // by URL text
  // The virtual address of each (relay link, sender); those of no connection are pruned
  // once the map holds more than vindex_prune_at.
  std::map<std::pair<RelayLink*, EndpointId>, uint32_t> vindex;
  static constexpr std::size_t kVindexPruneMin = 1024;
  std::size_t vindex_prune_at = kVindexPruneMin;
  uint32_t next_v = 1;
  std::vector<std::shared_ptr<Conn>> dirty;
  bool closing = false;
  std::unordered_map<uint64_t, std::weak_ptr<Conn>> probes;  // by probe id
  std::unordered_map<std::string, std::size_t> handshakes;   // incoming attempts in their handshake, by source
  std::unordered_map<std::string, uint32_t> attempts_this_second;  // new attempts by source, this second
  uint64_t attempts_second = 0;                                    // the second they count (ns / 1e9)
  std::map<uint64_t, PendingAttempt> pending;                // the same attempts, oldest first
  uint64_t next_pending = 1;
  std::map<uint64_t, Conn*> refused_closing;  // peers refused after their handshake, oldest first
  uint64_t next_refused = 1;
  std::atomic<std::size_t> relay_inflight{0};  // any thread: see kRelayInflightLimit
  std::atomic<uint64_t> relay_inflight_drops{0};
  std::atomic<std::size_t> peer_gone_inflight{0};  // any thread: see kPeerGoneInflightLimit

  // Guarded by mu.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool online = false;
  bool closed = false;
  std::deque<Incoming> accepted;
  std::deque<std::function<void(std::optional<Incoming>)>> accept_waiters;
  std::vector<std::function<void(bool)>> online_waiters;
  std::vector<std::shared_ptr<RelayLink>> all_links;  // for close and drop counts

  // Strand only (endpoint*.cpp).
  // received: when the packet came in (now_ns), for its age.
  void handle_packet(const Route& route, const sockaddr* remote, socklen_t len, const uint8_t* data, std::size_t n,
                     uint64_t received);
  // A short-header packet no connection claims: a stateless reset for one of ours, or a
  // packet for a connection this endpoint lost, which it answers with a stateless reset.
  void on_unknown_short(const Route& route, const sockaddr* remote, socklen_t len, const uint8_t* dcid,
                        std::size_t dcidlen, const uint8_t* data, std::size_t n, uint64_t ts);
  void flush_dirty();
  void start_udp_read();
  void on_udp_readable();
  // Reads the UDP socket until it is empty or kRxRounds batches came; true in the latter case.
  bool read_udp();
  void on_udp_datagram(const sockaddr* from, socklen_t len, std::span<const uint8_t> d, uint64_t received);
  static constexpr std::size_t kRxBatch = 16;
  static constexpr std::size_t kRxRounds = 8;  // batches read in one pass of the strand
  static constexpr std::size_t kRxSlot = 65536;
  std::unique_ptr<uint8_t[]> rx;  // strand: kRxBatch slots of kRxSlot bytes
  std::shared_ptr<RelayLink> link_for(const RelayUrl& url);
  // Starts a new link's thread; one that cannot start now is started again later.
  void start_link(const std::shared_ptr<RelayLink>& link);
  static constexpr std::chrono::milliseconds kLinkStartRetry{1000};
  // received: when the link handed the batch over (now_ns).
  void on_relay_batch(const std::shared_ptr<RelayLink>& link, std::vector<relay_client::Datagram> batch,
                      uint64_t received);
  void on_peer_gone(const std::shared_ptr<RelayLink>& link, const EndpointId& dst);
  void relay_sockaddr(RelayLink* link, const EndpointId& peer, sockaddr_storage& out, socklen_t& len);
  void local_relay_sockaddr(sockaddr_storage& out, socklen_t& len) const;
  void local_udp_sockaddr(sockaddr_storage& out, socklen_t& len) const;
  // This endpoint's address on the path a packet of `route` takes: relay or UDP.
  void local_sockaddr(const Route& route, sockaddr_storage& out, socklen_t& len) const;
  static bool is_relay_addr(const sockaddr* a);
  void send_udp(const sockaddr* to, socklen_t len, const uint8_t* data, std::size_t n);
  // Sends `total` bytes as datagrams of `seg` bytes (the last may be shorter) in one call
  // (Linux GSO), or one by one where GSO is not available.
  // False when the datagrams are larger than the route takes now.
  bool send_udp_batch(const sockaddr* to, socklen_t len, const uint8_t* data, std::size_t total, std::size_t seg);
  bool gso = true;  // strand: the kernel takes UDP_SEGMENT
  uint64_t last_reset_ns = 0;  // strand: when the last stateless reset went out
  void register_cid(const std::string& key, const std::shared_ptr<Conn>& c);
  // Ends the incoming attempt that has been in its handshake longest of `source`, without
  // a word to its sender and without reporting it to accept().
  void displace_oldest_handshake(const std::string& source);
  // Ends the attempt pending[seq] the same way.
  void displace_handshake(uint64_t seq);
  // Counts c, just closed on a peer refused after its handshake, and retires the oldest
  // such connection beyond kMaxRefusedClosing.
  void hold_refused_close(const std::shared_ptr<Conn>& c);
  // The admitted connection `fresh` is of `peer`: checks that the other open connections
  // of that key still answer (Conn::check_alive).
  void check_others_of(const EndpointId& peer, const Conn& fresh);
  void deliver_incoming(Incoming in);  // any thread
  void set_online(bool on);            // any thread
  void close_all_conns();
  // The host's addresses change as it moves between networks: read again when the last
  // reading is older than kCandidatesFreshNs (an announcement to every connection reads
  // once). The last list when they cannot be read. Strand.
  static constexpr uint64_t kCandidatesFreshNs = 1'000'000'000;
  const std::vector<sockaddr_in>& interface_candidates(uint64_t now);
  void ask_reflection(const sockaddr_storage& relay);  // strand
  void on_reflection(const sockaddr* from, socklen_t len, std::string_view answer);  // strand
};

std::string cid_key(const uint8_t* data, std::size_t len);

}  // namespace p2p_internal
