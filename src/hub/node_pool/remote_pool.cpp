#include "hub/node_pool/remote_pool.h"

#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "core/logging.h"
#include "core/start_clock.h"
#include "core/thread.h"
#include "hub/compression.h"
#include "hub/node_pool/overlay_supervisor.h"
#include "hub/perf.h"
#include "proto/handshake.h"
#include "proto/messages.h"
#include "proto/session_messages.h"
#include "proto/wire.h"

namespace remote_pool {
namespace {

// Reads nothing: a failed wrap's link ends at once.
class EmptyReader final : public stream::ByteReader {
 public:
  io_error::Result<std::size_t> read_some(std::span<std::uint8_t>) override { return 0; }
};
// Takes and drops everything.
class DiscardWriter final : public stream::ByteWriter {
 public:
  io_error::Result<std::size_t> write_some(std::span<const std::uint8_t> buf) override { return buf.size(); }
};

bool is_output(Tag tag) { return tag == Tag::Scrollback || tag == Tag::PtyOutput; }

// When a write began, for the watchdog: on the monotonic clock, since a wall clock set
// forward (a time sync, a wake from sleep) would make every write in progress look stuck.
// Never 0, which means no write.
std::uint64_t write_stamp_ms() {
  const auto up = std::chrono::duration_cast<std::chrono::milliseconds>(start_clock::uptime()).count();
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(up, 0)), 1);
}

// The write stamp once the writer has ended: the watchdog then ends too.
constexpr std::uint64_t kWriterGone = UINT64_MAX;

// Marks the writer ended, waking a watchdog asleep on the stamp.
void writer_gone(std::atomic<std::uint64_t>& started_ms) {
  started_ms.store(kWriterGone);
  started_ms.notify_all();
}

// Stamps the start of a write (0: none), waking a watchdog asleep while nothing was written.
void stamp_write(std::atomic<std::uint64_t>& started_ms, std::uint64_t stamp) {
  started_ms.store(stamp);
  if (stamp != 0) started_ms.notify_all();
}

void write_watchdog(std::shared_ptr<std::atomic<std::uint64_t>> started_ms, std::shared_ptr<std::atomic<bool>> closed,
                    Connection connection, LinkTiming timing) {
  const auto limit = static_cast<std::uint64_t>(timing.write_limit.count());
  while (!closed->load()) {
    const std::uint64_t stamp = started_ms->load();
    if (stamp == kWriterGone) return;
    if (stamp == 0) {
      // Nothing being written: asleep until a write begins or the writer ends, rather than
      // checking four times a second for the life of an idle link.
      started_ms->wait(0);
      continue;
    }
    const std::uint64_t now = write_stamp_ms();
    const std::uint64_t elapsed = now > stamp ? now - stamp : 0;
    if (elapsed >= limit) {
      connection.close(0, "write timeout");
      mark_closed(*closed);
      return;
    }
    std::this_thread::sleep_for(timing.watchdog_poll);
  }
}

void writer_main(std::string node_id, std::unique_ptr<stream::ByteWriter> writer,
                 link_queue::Receiver queue, std::shared_ptr<std::atomic<bool>> closed,
                 std::shared_ptr<std::atomic<std::uint64_t>> started_ms, LinkTiming timing, std::shared_ptr<LinkBytes> queued) {
  struct Done {
    std::shared_ptr<std::atomic<std::uint64_t>> s;
    ~Done() { writer_gone(*s); }
  } mark_done{started_ms};
  const std::string short_id = short_node_id(node_id);
  // A client's file chunks go into the stream only while it has sent most of what it
  // holds, so other clients' requests that pass them are not queued behind them there.
  // A chunk waiting for the stream to send counts as a stuck write for the watchdog, and
  // as time spent writing it for the slow-write warning.
  std::chrono::steady_clock::duration chunk_waited{};
  std::optional<std::chrono::steady_clock::time_point> waiting_since;
  const auto held = [&](bool waiting) {
    stamp_write(*started_ms, waiting ? write_stamp_ms() : 0);
    const auto now = std::chrono::steady_clock::now();
    if (waiting) {
      waiting_since = now;
    } else if (waiting_since) {
      chunk_waited += now - *waiting_since;
      waiting_since.reset();
    }
  };
  const auto report = [&](const LinkWrite& item, std::chrono::steady_clock::duration spent) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(spent);
    if (elapsed < timing.slow_write) return;
    logging::warn(kPerfTarget, "slow remote write: node link congested or wedged",
                  {{"node", short_id}, {"what", item.label}, {"elapsed_ms", static_cast<std::uint64_t>(elapsed.count())}});
  };
  while (auto item = queue.recv(writer.get(), held)) {
    const auto waited = link_queue::is_bulk(*item) ? std::exchange(chunk_waited, {}) : std::chrono::steady_clock::duration{};
    if (closed->load()) return report(*item, waited);
    stamp_write(*started_ms, write_stamp_ms());
    const auto t0 = std::chrono::steady_clock::now();
    auto r = frame::write_frame(*writer, item->tag, item->body);
    started_ms->store(0);
    queued->held.fetch_sub(item->body.size());
    report(*item, waited + (std::chrono::steady_clock::now() - t0));
    if (!r) {
      mark_closed(*closed);
      return;
    }
  }
}

void relay_main(ReaderLink link, std::unique_ptr<stream::ByteReader> reader) {
  while (!link.closed->load()) {
    auto f = frame::read_frame(*reader);
    if (!f) break;
    deliver(link, std::move(*f));
  }
  mark_closed(*link.closed);
  // Nothing more can come: whoever still waits for an answer gets one now.
  link.pool->give_up_routes(link.node_id, link.replies->close());
}

// Offers one shared frame to every sink; `personal` builds a sink's own copy instead.
// A frame of a session that local clients came to through the link goes to those
// attached to it (and to the link's collectors), with the session's key as the node gave
// it: one session's flood does not hold up another's echo in a client's queue, and the
// session's events keep their place behind its output. `routed`: this node routes the
// session to the link's node. REQUIRES: link.sinks->mu is held.
// `only`: the one client sink the frame is for (a replay answering its Attach); the
// collectors still see it.
template <class Personal>
void offer_all(const ReaderLink& link, const FrameRef& shared, bool count_drops, const std::optional<uuid::Uuid>& session,
               bool routed, Personal personal, std::optional<std::uint64_t> only = std::nullopt) {
  auto& list = link.sinks->list;
  const bool output = is_output(shared->tag);
  const std::uint64_t key = session ? outbound::session_key(*session) : 0;
  std::erase_if(list, [&](auto& entry) {
    const auto [id, sender] = std::pair<std::uint64_t, const outbound::Sender&>(entry.first, entry.second);
    if (output && id >= TEMP_SINK_BASE && id != MCP_COLLECTOR_SINK) return false;
    if (only && id < TEMP_SINK_BASE && id != *only) return false;
    if (session && id < TEMP_SINK_BASE &&
        (link.sinks->unwatched.contains(*session) || !link_seats::receives(link.sinks->seats, *session, id, routed))) {
      return false;
    }
    FrameRef f = personal(id);
    // A client's own copy may be longer than the node's frame (a seat holder's number for
    // a short one): past the limit it would end the client's writer.
    if (!f || f->payload.size() > wire::MAX_BODY) return false;
    switch (output && key != 0 ? sender.try_send_output(f, key) : sender.try_send(f, key)) {
      case channel::SendResult::Sent: return false;
      case channel::SendResult::Closed: return true;
      case channel::SendResult::Full:
        if (id == MCP_COLLECTOR_SINK && count_drops && shared->payload.size() >= 16) {
          uuid::Uuid u{};
          std::copy_n(shared->payload.begin(), 16, u.begin());
          // Only this node's automation sessions are counted: a count per any uuid the node
          // names would grow for as long as the link lives.
          if (!link.pool->is_mcp_session(u, link.node_id)) return id < TEMP_SINK_BASE;
          std::lock_guard dl(link.dropped->mu);
          // A client's replay holds output the session's buffer already counts.
          if (shared->tag != Tag::Scrollback || link.dropped->replays.erase(u) > 0) {
            link.dropped->bytes[u] += shared->payload.size() - 16;
          }
        }
        return id < TEMP_SINK_BASE;
    }
    return false;
  });
}

}  // namespace

std::expected<HelloOk, std::string> remote_handshake(stream::ByteReader& reader, stream::ByteWriter& writer) {
  const std::int32_t level = compression::hub_level();
  Hello hello = handshake::hello(static_cast<std::uint32_t>(::getpid()), static_cast<std::uint32_t>(level < 0 ? 3 : level));
  const std::string body = record::to_json(hello);
  if (auto w = frame::write_frame(writer, Tag::Hello, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())); !w) {
    return std::unexpected(fmt::format("write Hello: {}", w.error().message));
  }
  auto f = frame::read_frame(reader);
  if (!f) return std::unexpected(fmt::format("read HelloOk: {}", f.error().message));
  switch (f->tag) {
    case Tag::HelloOk: {
      auto ok = record::decode<HelloOk>(f->payload);
      if (!ok) return std::unexpected(logging::shown(ok.error(), remote_pool::kShownHelloError));
      if (ok->proto != wire::PROTO_VERSION) {
        return std::unexpected(fmt::format("remote proto mismatch: {} != {}", ok->proto, wire::PROTO_VERSION));
      }
      return *ok;
    }
    case Tag::Error: return std::unexpected("remote worker refused the handshake");
    case Tag::ShedBusy: return std::unexpected("overlay handshake failed: node under pressure");
    case Tag::ShedPeerThrottled: return std::unexpected("overlay handshake failed: peer throttled");
    default: return std::unexpected(fmt::format("expected HelloOk, got {}", tag::name(f->tag)));
  }
}

void wait_or_close(const std::atomic<bool>& done, std::chrono::milliseconds limit, std::chrono::milliseconds poll,
                   const Connection& connection) {
  std::chrono::milliseconds elapsed{0};
  while (elapsed < limit) {
    if (done.load()) return;
    std::this_thread::sleep_for(poll);
    elapsed += poll;
  }
  if (done.load()) return;
  connection.close(0, "handshake timeout");
}

namespace {

channel::SendResult push(const RemoteEntry& link, LinkWrite& item, bool seat_return) {
  const std::size_t size = item.body.size();
  const std::size_t before = link.queued->held.fetch_add(size);
  auto r = channel::SendResult::Full;
  // Only seats given back may use the room above LINK_QUEUE_CAPACITY and the byte bound.
  if (seat_return) r = link.writer.try_push(item);
  else r = link.writer.try_push(item, LINK_QUEUE_CAPACITY, before);
  if (r != channel::SendResult::Sent) link.queued->held.fetch_sub(size);
  return r;
}

}  // namespace

channel::SendResult offer(const RemoteEntry& link, LinkWrite& item) { return push(link, item, false); }

channel::SendResult offer_seat_return(const RemoteEntry& link, LinkWrite& item) { return push(link, item, true); }

void announce_holder(RemoteEntry::Sinks& sinks, const uuid::Uuid& session, std::uint64_t holder) {
  auto it = sinks.seats.find(session);
  if (it == sinks.seats.end()) return;
  const auto body = [&](std::uint64_t writer) {
    return messages::frame_of(Tag::WriterChanged, WriterChanged{0, uuid::to_string(session), writer});
  };
  for (const auto& [id, sender] : sinks.list) {
    if (!it->second.attached.contains(id)) continue;
    if (sender.try_send(body(id == holder ? id : wire::WRITER_ELSEWHERE)) != channel::SendResult::Sent) {
      perf::count_out_drop(perf::kControlReply);
    }
  }
}

std::expected<void, std::string> enqueue_with_deadline(const RemoteEntry& link, LinkWrite item,
                                                       const LinkTiming& timing) {
  const auto deadline = std::chrono::steady_clock::now() + timing.enqueue_deadline;
  for (;;) {
    switch (offer(link, item)) {
      case channel::SendResult::Sent: return {};
      case channel::SendResult::Closed: return std::unexpected(std::string(NodePool::kNotConnected));
      case channel::SendResult::Full: break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(std::string(NodePool::kQueueFull));
    std::this_thread::sleep_for(timing.enqueue_retry);
  }
}

std::expected<link_queue::Sender, std::string> spawn_remote_writer(
    const std::string& node_id, std::unique_ptr<stream::ByteWriter> writer, std::shared_ptr<std::atomic<bool>> closed,
    std::optional<Connection> connection, const LinkTiming& timing, std::shared_ptr<LinkBytes> queued) {
  auto [tx, rx] = link_queue::make(LINK_QUEUE_CAPACITY + LINK_SEAT_ROOM, LINK_QUEUE_CAPACITY / 2, LINK_QUEUE_BYTES / 2,
                                   LINK_QUEUE_BYTES);
  auto started = std::make_shared<std::atomic<std::uint64_t>>(0);
  const std::string short_id = short_node_id(node_id);
  if (connection) {
    if (auto t = thread::spawn("quarn-remote-wdog-" + short_id, [started, closed, c = *connection, timing] {
          write_watchdog(started, closed, c, timing);
        })) {
      t->detach();
    }
  }
  auto body = std::make_shared<std::tuple<std::unique_ptr<stream::ByteWriter>, link_queue::Receiver>>(
      std::move(writer), std::move(rx));
  const std::string name = "quarn-remote-write-" + short_id;
  auto t = thread::spawn(name, [node_id, body, closed, started, timing, queued] {
    writer_main(node_id, std::move(std::get<0>(*body)), std::move(std::get<1>(*body)), closed, started, timing, queued);
  });
  if (!t) {
    writer_gone(*started);  // lets the watchdog go
    return std::unexpected(fmt::format(kThreadNotStarted, name, t.error()));
  }
  t->detach();
  return std::move(tx);
}

std::expected<void, std::string> spawn_remote_reader(ReaderLink link, std::unique_ptr<stream::ByteReader> reader) {
  const std::string name = "quarn-remote-relay-" + short_node_id(link.node_id);
  auto boxed = std::make_shared<std::unique_ptr<stream::ByteReader>>(std::move(reader));
  auto t = thread::spawn(name, [link = std::move(link), boxed]() mutable {
    relay_main(std::move(link), std::move(*boxed));
  });
  if (!t) return std::unexpected(fmt::format(kThreadNotStarted, name, t.error()));
  t->detach();
  return {};
}

void deliver(const ReaderLink& link, Frame frame) {
  if (!reply_map::is_event(frame.tag)) {
    reply_map::deliver_reply(
        *link.replies, frame,
        [&](const reply_map::Refused& r) {
          link.pool->forget_refused(r.session, link.node_id);
          std::lock_guard lock(link.sinks->mu);
          link_seats::refused(link.sinks->seats, r.session, r.sink);
        },
        [&](const uuid::Uuid& session) {
          std::lock_guard lock(link.sinks->mu);
          if (auto holder = link_seats::taken(link.sinks->seats, session)) announce_holder(*link.sinks, session, *holder);
        },
        [&](std::uint64_t sink) {
          auto a = record::decode<Attached>(frame.payload);
          auto session = a ? uuid::parse(a->uuid) : std::nullopt;
          if (!session) return;
          std::lock_guard lock(link.sinks->mu);
          // The node replays only when it has output from the offset; the pool's own
          // re-attach replays to the collectors, as any other output.
          if (a->from_offset < a->to_offset && sink < TEMP_SINK_BASE) {
            link.sinks->replay_to.insert_or_assign(*session, sink);
          } else {
            link.sinks->replay_to.erase(*session);
          }
        });
    return;
  }
  std::optional<uuid::Uuid> session;
  // Whether this node sends the session's requests to the link's node, taken before an
  // exit clears that: the node may name any uuid, also one of a session served here or
  // on another node, whose clients must not take its frames for their session's.
  const auto routed_here = [&] { return session && link.pool->route_of(*session) == link.node_id; };
  bool routed = false;
  if (frame.tag == Tag::Exited) {
    if (auto ex = record::decode<Exited>(frame.payload)) {
      session = uuid::parse(ex->uuid);
      routed = routed_here();
      if (session) link.pool->route_cleanup_on_exit(*session, link.node_id, link.generation);
    }
  } else if (is_output(frame.tag)) {
    if (auto t = session_messages::read_terminal_body(frame.payload)) session = t->session;
    routed = routed_here();
  }
  if (frame.tag == Tag::WriterChanged) {
    if (auto wc = record::decode<WriterChanged>(frame.payload)) {
      session = uuid::parse(wc->uuid);
      routed = routed_here();
      const bool to_link = wc->writer && link.remote_sink && *wc->writer == *link.remote_sink;
      FrameRef original = frame::make(frame.tag, std::move(frame.payload));
      std::lock_guard lock(link.sinks->mu);
      const link_seats::Seat* seat = nullptr;
      if (session) {
        link_seats::seat_moved(link.sinks->seats, *session, to_link);
        if (auto it = link.sinks->seats.find(*session); it != link.sinks->seats.end()) seat = &it->second;
      }
      offer_all(link, original, false, session, routed, [&](std::uint64_t sink) -> FrameRef {
        auto writer = session_messages::relayed_writer(wc->writer, link.remote_sink, sink);
        // The link's seat is one local client's; the others see it held elsewhere.
        if (to_link && seat && seat->holder != sink) writer = wire::WRITER_ELSEWHERE;
        return messages::frame_of(Tag::WriterChanged, WriterChanged{0, wc->uuid, writer});
      });
      return;
    }
  }
  FrameRef shared = frame::make(frame.tag, std::move(frame.payload));
  std::lock_guard lock(link.sinks->mu);
  std::optional<std::uint64_t> only;
  if (frame.tag == Tag::Scrollback && session) {
    if (auto node = link.sinks->replay_to.extract(*session)) only = node.mapped();
  }
  offer_all(link, shared, frame.tag != Tag::WriterChanged, session, routed, [&](std::uint64_t) { return shared; }, only);
  if (frame.tag == Tag::Exited && session) {
    link.sinks->seats.erase(*session);
    link.sinks->replay_to.erase(*session);
    link.sinks->unwatched.erase(*session);
  }
}

}  // namespace remote_pool

// ---- dialing

std::expected<std::shared_ptr<RemoteEntry>, std::string> NodePool::install_remote(const std::string& node_id,
                                                                                  const RemoteDial& target,
                                                                                  const Dialer& dialer) {
  using namespace remote_pool;
  if (auto live = live_remote(node_id)) return live;
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t disconnects_before = 0;
  {
    std::lock_guard lock(records_mu_);
    auto it = records_.find(node_id);
    if (it != records_.end() && it->second.last_dial) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *it->second.last_dial);
      if (elapsed < timing_.min_redial) {
        logging::debug(remote_pool::kTarget, "remote_pool: redial throttled - MIN_REDIAL_INTERVAL not elapsed",
                       {{"node", node_id},
                        {"elapsed_ms", static_cast<std::uint64_t>(elapsed.count())},
                        {"min_ms", static_cast<std::uint64_t>(timing_.min_redial.count())}});
        return std::unexpected(std::string(kRedialThrottled));
      }
    }
    NodeRecord& r = record_locked(node_id, NodeState::Connecting);
    r.last_dial = now;
    disconnects_before = r.disconnects;
  }

  auto dialed = dialer(target);
  if (!dialed) return std::unexpected(dialed.error());
  DialedLink link = std::move(*dialed);
  const std::string short_id = short_node_id(node_id);

  auto hs_done = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::thread> watchdog;
  if (link.connection) {
    if (auto t = thread::spawn("quarn-hs-watchdog-" + short_id, [hs_done, c = *link.connection, timing = timing_] {
          wait_or_close(*hs_done, timing.handshake_limit, timing.watchdog_poll, c);
        })) {
      watchdog = std::move(*t);
    }
  }
  auto hello_ok = remote_handshake(*link.reader, *link.writer);
  hs_done->store(true);
  if (watchdog && watchdog->joinable()) watchdog->join();

  std::optional<std::string> failure;
  std::unique_ptr<stream::ByteReader> reader_half;
  std::unique_ptr<stream::ByteWriter> writer_half;
  if (!hello_ok) {
    logging::warn(remote_pool::kTarget, fmt::format("remote handshake error for {}: {}", node_id, hello_ok.error()));
    set_node_state(node_id, NodeState::Offline, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    mark_closed(*link.closed);
    failure = hello_ok.error();
    reader_half = std::move(link.reader);
    writer_half = std::move(link.writer);
  } else if (auto wrapped = compression::wrap_remote_halves(std::move(link.reader), std::move(link.writer)); !wrapped) {
    logging::error(remote_pool::kTarget, fmt::format("remote wrap error for {}: {}", node_id, wrapped.error()));
    failure = fmt::format("overlay wrap failed: {}", wrapped.error());
    set_node_state(node_id, NodeState::Offline, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    mark_closed(*link.closed);
    reader_half = std::make_unique<EmptyReader>();
    writer_half = std::make_unique<DiscardWriter>();
  } else {
    reader_half = std::make_unique<LayerReader>(std::move(wrapped->reader));
    writer_half = std::make_unique<LayerWriter>(std::move(wrapped->writer));
  }

  // From here the node's link changes one at a time, each with its own push.
  auto node_lock = link_lock(node_id);
  std::unique_lock serial(*node_lock);
  if (disconnects(node_id) != disconnects_before) {
    // DisconnectNode came while this dial ran: the link is closed unused, and nothing is
    // pushed after the "offline" it reported.
    serial.unlock();
    mark_closed(*link.closed);
    if (link.connection) link.connection->close(0, "node disconnected");
    return std::unexpected(std::string(kNotConnected));
  }
  const std::uint64_t generation = next_generation_.fetch_add(1) + 1;
  auto queued = std::make_shared<LinkBytes>();
  auto writer = spawn_remote_writer(node_id, std::move(writer_half), link.closed, link.connection, timing_, queued);
  // The first of the link's writer and reader that could not start.
  std::optional<std::string> not_started;
  if (!writer) not_started = writer.error();
  auto entry = std::make_shared<RemoteEntry>(writer ? std::move(*writer) : link_queue::make(1, 1, 0).first,
                                             generation, std::move(queued));
  entry->closed = link.closed;
  entry->close_signal = std::move(link.close_signal);
  entry->connection = link.connection;
  entry->runtime = link.runtime;
  std::shared_ptr<RemoteEntry> replaced;
  {
    std::lock_guard lock(remotes_mu_);
    if (auto it = remotes_.find(node_id); it != remotes_.end()) replaced = std::exchange(it->second, entry);
    else remotes_.emplace(node_id, entry);
  }
  if (replaced) retire_link(node_id, *replaced);
  replaced.reset();
  if (!not_started) {
    auto r = spawn_remote_reader(ReaderLink{shared_from_this(), node_id, entry->closed, entry->sinks,
                                            hello_ok ? hello_ok->sink_id : std::nullopt, entry->mcp, generation,
                                            entry->replies},
                                 std::move(reader_half));
    if (!r) not_started = r.error();
  }
  if (not_started) {
    // Without its writer nothing would reach the node, without its reader nobody would
    // read its answers, and either way the link would look live for good: it ends now,
    // as a link whose node went away, and a later request dials again.
    if (!failure) {
      logging::error(remote_pool::kTarget, fmt::format("remote link error for {}: {}", node_id, *not_started));
      set_node_state(node_id, NodeState::Offline, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
      failure = *not_started;
      if (link.connection) link.connection->close(0, kNoThreadClose);
    }
    // Taken out here, as its supervisor would: its queue closes, so a writer that did
    // start ends.
    retire_link(node_id, *entry);
    remove_remote_if_current(node_id, entry->closed);
  } else {
    if (!failure) {
      set_node_state(node_id, NodeState::Online, unix_ms(), hello_ok->daemon_version, hello_ok->daemon_build,
                     hello_ok->system, std::nullopt);
    }
    if (auto t = thread::spawn("quarn-remote-superv-" + short_id,
                               [pool = shared_from_this(), node_id, closed = entry->closed] {
                                 pool->close_supervisor(node_id, closed);
                               })) {
      t->detach();
    }
  }
  serial.unlock();
  if (entry->closed->load()) return std::unexpected(failure.value_or("overlay handshake failed"));
  return entry;
}

void NodePool::close_supervisor(const std::string& node_id, std::shared_ptr<std::atomic<bool>> closed) {
  // Whoever closes the link wakes this (mark_closed, or the connection's own close).
  while (!closed->load()) closed->wait(false);
  auto node_lock = link_lock(node_id);
  std::lock_guard serial(*node_lock);
  auto dropped = remove_remote_if_current(node_id, closed);
  const bool ended = dropped != nullptr;
  if (dropped) retire_link(node_id, *dropped);
  dropped.reset();
  // A newer link of the node has reported its own state; an old link's end says nothing.
  if (!has_dial_target(node_id) && !live_remote(node_id)) {
    set_node_state(node_id, NodeState::Offline, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  }
  if (ended) link_ended(node_id)->notify();
}

std::shared_ptr<RemoteEntry> NodePool::remove_remote_if_current(const std::string& node_id,
                                                                const std::shared_ptr<std::atomic<bool>>& closed) {
  std::lock_guard lock(remotes_mu_);
  auto it = remotes_.find(node_id);
  if (it == remotes_.end() || it->second->closed != closed) return nullptr;
  auto dropped = std::move(it->second);
  remotes_.erase(it);
  return dropped;
}

Dialer overlay_dialer() {
  return [](const RemoteDial& target) -> std::expected<DialedLink, std::string> {
    auto link = overlay_client::connect_remote(target);
    if (!link) return std::unexpected(link.error());
    DialedLink out;
    out.reader = std::move(link->reader);
    out.writer = std::move(link->writer);
    out.closed = link->closed;
    out.connection = link->connection;
    out.runtime = link->runtime;
    out.close_signal = std::move(link->watch_stop);
    return out;
  };
}

LinkTiming LinkTiming::defaults() {
  LinkTiming t;
  t.backoff = overlay_supervisor::backoff_delay_for_test;
  t.jitter = [] { return overlay_supervisor::backoff_delay_for_test(0); };
  t.throttled_backoff = [](std::uint32_t attempt) {
    const std::uint32_t k = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 20);
    const std::uint64_t secs = std::min<std::uint64_t>(std::uint64_t{72} << k, 600);
    return std::chrono::milliseconds(secs * 1000);
  };
  return t;
}
