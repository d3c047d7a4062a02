#include "hub/server/session.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <thread>

#include <signal.h>

#include "core/start_clock.h"
#include "core/store.h"
#include "core/thread.h"
#include "hub/server/reaper.h"
#include "proto/record.h"
#include "proto/uuid.h"

template <>
struct record::Def<session::SessionMeta> {
  using M = session::SessionMeta;
  static constexpr std::string_view name = "SessionMeta";
  static constexpr std::size_t array_required = 6;
  static constexpr auto fields = std::tuple{
      req("uuid", &M::uuid),
      req("kind", &M::kind),
      opt("cwd", &M::cwd),
      opt("execCmd", &M::exec_cmd),
      opt("shellPid", &M::shell_pid),
      req("spawnedAt", &M::spawned_at),
      opt("quarnId", &M::quarn_id).omit(),
      opt("wingId", &M::wing_id).omit(),
      opt("quarnName", &M::quarn_name).omit(),
      opt("wingName", &M::wing_name).omit(),
      opt("origin", &M::origin).omit(),
  };
};

Session::Session(SessionInit init)
    : kind(std::move(init.kind)),
      cwd(std::move(init.cwd)),
      exec_cmd(std::move(init.exec_cmd)),
      quarn_id(std::move(init.quarn_id)),
      wing_id(std::move(init.wing_id)),
      quarn_name(std::move(init.quarn_name)),
      wing_name(std::move(init.wing_name)),
      origin(std::move(init.origin)),
      shell_pid(init.shell_pid),
      spawned_at(init.spawned_at),
      generation(init.generation),
      started_ms(init.started_ms),
      exec_embedded(init.exec_embedded),
      master_(std::move(init.master)),
      pty_writer_(std::move(init.writer)),
      child_(init.child),
      ring_(init.ring_capacity) {}

Session::~Session() {
  reaper::signal_group_kill(*this);
  std::lock_guard lock(child_mu_);
  child_.kill();
  (void)child_.wait();
}

bool Session::is_alive() const {
  std::lock_guard lock(alive_mu_);
  return alive_;
}

void Session::set_alive(bool v) {
  std::lock_guard lock(alive_mu_);
  alive_ = v;
}

void Session::resize(pty::WinSize size) {
  std::lock_guard lock(master_mu_);
  (void)pty::resize(master_.get(), size);
}

std::optional<pid_t> Session::foreground_group() const {
  std::lock_guard lock(master_mu_);
  return pty::foreground_group(master_.get());
}

std::expected<pty::Fd, std::string> Session::clone_reader() const {
  std::lock_guard lock(master_mu_);
  return pty::duplicate(master_.get());
}

std::expected<std::optional<std::int64_t>, std::string> Session::try_wait_child() {
  std::lock_guard lock(child_mu_);
  return child_.try_wait();
}

std::expected<std::int64_t, std::string> Session::kill_and_wait_child() {
  std::lock_guard lock(child_mu_);
  child_.kill();
  return child_.wait();
}

std::int64_t Session::wait_child() {
  pid_t pid;
  {
    std::lock_guard lock(child_mu_);
    auto polled = child_.try_wait();
    if (polled && *polled) return **polled;
    pid = child_.pid();
  }
  // Waiting with the lock held would keep a kill thread from ever reaching the child.
  pty::wait_ended(pid);
  std::lock_guard lock(child_mu_);
  auto code = child_.wait();
  return code ? *code : 0;
}

std::uint64_t Session::deliver_output(const uuid::Uuid& id, std::span<const std::uint8_t> chunk) {
  auto frame = frame::make(Tag::PtyOutput, session_messages::terminal_body(id, chunk));
  const std::uint64_t key = outbound::session_key(id);
  // Clients with nothing waiting get the frame written straight to their socket, after
  // the locks are released; each claim holds its connection's write turn meanwhile, so
  // nothing overtakes it.
  std::vector<outbound::Claim> claims;
  std::uint64_t total;
  {
    std::lock_guard ring_lock(ring_mu_);
    ring_.append(chunk);
    total = ring_.total_written();
    std::lock_guard sinks_lock(sinks_mu_);
    std::erase_if(sinks_, [&](const SinkHandle& h) {
      outbound::Claim claim;
      const auto r = h.sender.offer_output(frame, key, claim);
      if (claim) claims.push_back(std::move(claim));
      return r != channel::SendResult::Sent;
    });
  }
  for (auto& c : claims) c.write();
  return total;
}

std::optional<Session::Snapshot> Session::attach_with_replay(const uuid::Uuid& id, std::int64_t since_offset,
                                                             const outbound::Sender& sender, std::uint64_t sink) {
  Snapshot snap;
  OutputRing::View held;
  {
    std::lock_guard ring_lock(ring_mu_);
    snap.replay = session_messages::plan_replay(since_offset, ring_.total_written(), ring_.evicted());
    if (snap.replay.size() > 0) held = ring_.view_since(snap.replay.from_offset);
    // Registered before the ring is released: the next chunk reaches this client live.
    if (!attach_sink(sender, sink)) return std::nullopt;
  }
  // Copied after the ring is released, as a large scrollback takes a while: the output
  // reader, and every other client of the session with it, must not wait on that.
  if (held.size() > 0) {
    snap.scrollback.reserve(wire::SESSION_ID_BYTES + held.size());
    snap.scrollback.assign(id.begin(), id.end());
    held.copy_to(snap.scrollback);
  }
  return snap;
}

std::uint64_t Session::total_written() const {
  std::lock_guard lock(ring_mu_);
  return ring_.total_written();
}

bool Session::attach_sink(const outbound::Sender& sender, std::uint64_t sink) {
  std::lock_guard lock(sinks_mu_);
  // The exit step sets the flag under this lock as it sends Exited.
  if (exited_sent.load()) return false;
  if (std::any_of(sinks_.begin(), sinks_.end(), [&](const SinkHandle& h) { return h.sink_id == sink; })) return true;
  sinks_.push_back(SinkHandle{sender, sink});
  return true;
}

void Session::remove_sink(std::uint64_t sink) {
  std::lock_guard lock(sinks_mu_);
  std::erase_if(sinks_, [&](const SinkHandle& h) { return h.sink_id == sink; });
}

bool Session::has_sinks() const {
  std::lock_guard lock(sinks_mu_);
  return !sinks_.empty();
}

void Session::broadcast(Tag tag, std::vector<std::uint8_t> payload, std::uint64_t key) {
  auto frame = frame::make(tag, std::move(payload));
  std::lock_guard lock(sinks_mu_);
  offer_to_sinks(frame, key);
}

bool Session::send_exited(const uuid::Uuid& id, std::vector<std::uint8_t> payload) {
  auto frame = frame::make(Tag::Exited, std::move(payload));
  // Flag and offer in one hold of the lock: an exit step that loses the flag to another
  // (the output reader and a kill-all, say) must not return, and have its caller answer,
  // while the winner's Exited is still on its way to the queues.
  std::lock_guard lock(sinks_mu_);
  if (exited_sent.exchange(true)) return false;
  // Behind every chunk of output queued before it.
  offer_to_sinks(frame, outbound::session_key(id));
  // Exited is the last frame a client gets of the session: a kill's exit step can send it
  // while the terminal still holds the last words of its processes ("Killed").
  sinks_.clear();
  return true;
}

bool Session::exited_out() const {
  std::lock_guard lock(sinks_mu_);
  return exited_sent.load();
}

void Session::offer_to_sinks(const FrameRef& frame, std::uint64_t key) {
  std::erase_if(sinks_, [&](const SinkHandle& h) { return h.sender.try_send(frame, key) != channel::SendResult::Sent; });
}

bool Session::take_writer(const uuid::Uuid& id, std::uint64_t sink, const std::optional<SeatPeer>& peer) {
  bool taken = false;
  // The seat stays locked until its holder is announced: changes racing on other
  // connections are announced in the order they were made, so the last word is the truth.
  std::lock_guard seat(seat_mu_);
  {
    std::lock_guard peer_lock(peer_mu_);
    if (!writer_seat_ || (peer && writer_peer_ == peer)) {
      writer_seat_ = sink;
      writer_peer_ = peer;
      taken = true;
    }
  }
  announce_writer(id, writer_seat_);
  return taken;
}

bool Session::release_writer(const uuid::Uuid& id, std::uint64_t sink) {
  std::lock_guard seat(seat_mu_);  // until announced, as in take_writer
  if (writer_seat_ != sink) return false;
  writer_seat_.reset();
  {
    std::lock_guard peer_lock(peer_mu_);
    writer_peer_.reset();
  }
  announce_writer(id, std::nullopt);
  return true;
}

void Session::seize_writer(const uuid::Uuid& id, std::uint64_t sink, const std::optional<SeatPeer>& peer) {
  std::lock_guard seat(seat_mu_);  // until announced, as in take_writer
  {
    std::lock_guard peer_lock(peer_mu_);
    writer_peer_ = peer;
  }
  if (writer_seat_ == sink) return;
  writer_seat_ = sink;
  announce_writer(id, sink);
}

void Session::set_writer(std::uint64_t sink, const std::optional<SeatPeer>& peer) {
  std::lock_guard seat(seat_mu_);
  writer_seat_ = sink;
  std::lock_guard peer_lock(peer_mu_);
  writer_peer_ = peer;
}

bool Session::writer_is(std::uint64_t sink) const {
  std::lock_guard seat(seat_mu_);
  return writer_seat_ == sink;
}

void Session::announce_writer(const uuid::Uuid& id, std::optional<std::uint64_t> writer) {
  broadcast(Tag::WriterChanged, record::encode(WriterChanged{0, uuid::to_string(id), writer}), outbound::session_key(id));
}

void Session::write_to_terminal(std::span<const std::uint8_t> bytes, bool queued) {
  const std::uint64_t size = bytes.size();
  std::lock_guard lock(writer_mu_);
  while (!bytes.empty()) {
    // A terminal that fails or hangs up loses the input; nobody waits for an answer.
    auto n = pty::write_some(pty_writer_.get(), bytes, hangup_.fd());
    if (!n || *n == 0) break;
    input_taken_.fetch_add(*n, std::memory_order_relaxed);
    bytes = bytes.subspan(*n);
  }
  if (queued) {
    // Chunks put on the queue around offer_input were not counted; never below zero.
    auto held = input_queued_bytes_.load(std::memory_order_acquire);
    while (!input_queued_bytes_.compare_exchange_weak(held, held - std::min(held, size), std::memory_order_acq_rel)) {
    }
    unpend();
  }
}

void Session::send_exec_cmd() {
  if (!exec_cmd || exec_embedded) return;
  write_to_terminal(std::span(reinterpret_cast<const std::uint8_t*>(exec_cmd->data()), exec_cmd->size()));
}

const InputSender& Session::input_queue() {
  std::lock_guard lock(input_mu_);
  if (input_) return *input_;
  auto [tx, rx] = channel::bounded<std::vector<std::uint8_t>>(INPUT_QUEUE_CAPACITY);
  auto queue = std::make_shared<channel::Receiver<std::vector<std::uint8_t>>>(std::move(rx));
  std::weak_ptr<Session> weak = weak_from_this();
  // A weak reference: queued input never keeps a finished session alive. The queue
  // closes when the session, the only long-lived sender, goes away.
  auto t = thread::spawn("quarn-pty-write", [queue, weak] {
    while (auto chunk = queue->recv()) {
      auto s = weak.lock();
      if (!s) return;
      s->write_to_terminal(*chunk, true);
    }
  });
  // Without the thread the chunks stay queued until the queue is full.
  if (t) t->detach();
  input_ = std::move(tx);
  return *input_;
}

InputOffer Session::offer_input(std::vector<std::uint8_t> chunk, std::chrono::milliseconds stall) {
  {
    // Nothing queued and nothing being written: try the terminal at once, without ever
    // waiting (a keystroke then skips the input thread). What the terminal has no room
    // for is queued before the lock goes, so nothing can overtake it.
    std::unique_lock lock(writer_mu_, std::try_to_lock);
    if (lock && input_pending_.load(std::memory_order_acquire) == 0) {
      auto n = pty::write_some(pty_writer_.get(), chunk, -1, false);
      // A failing terminal loses the input, as it does on the input thread.
      if (!n) return InputOffer::Queued;
      input_taken_.fetch_add(*n, std::memory_order_relaxed);
      if (*n == chunk.size()) {
        stalled_at_.store(kNotStalled, std::memory_order_relaxed);
        return InputOffer::Queued;
      }
      chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
      input_pending_.fetch_add(1, std::memory_order_acq_rel);
      // Nothing was pending, so the queue is empty and takes the rest.
      if (push_counted(input_queue(), chunk) != channel::SendResult::Sent) unpend();
      return InputOffer::Queued;
    }
  }
  const InputSender& q = input_queue();
  input_pending_.fetch_add(1, std::memory_order_acq_rel);
  const InputOffer r = queue_input(q, chunk, stall);
  if (r != InputOffer::Queued) unpend();
  return r;
}

channel::SendResult Session::push_counted(const InputSender& q, std::vector<std::uint8_t>& chunk) {
  const std::uint64_t n = chunk.size();
  input_queued_bytes_.fetch_add(n, std::memory_order_acq_rel);
  const auto r = q.try_push(chunk);
  if (r != channel::SendResult::Sent) input_queued_bytes_.fetch_sub(n, std::memory_order_acq_rel);
  return r;
}

void Session::unpend() {
  // Chunks put on the queue around offer_input are not counted; never below zero.
  auto n = input_pending_.load(std::memory_order_acquire);
  while (n > 0 && !input_pending_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
  }
}

InputOffer Session::queue_input(const InputSender& q, std::vector<std::uint8_t>& chunk, std::chrono::milliseconds stall) {
  std::uint64_t seen = input_taken_.load(std::memory_order_relaxed);
  // Still stalled since the last drop: no second wait.
  const bool stalled = stalled_at_.load(std::memory_order_relaxed) == seen;
  auto deadline = std::chrono::steady_clock::now() + stall;
  for (;;) {
    // Over the byte budget the queue is as full as with 64 chunks on it.
    const std::uint64_t held = input_queued_bytes_.load(std::memory_order_acquire);
    const bool room = held == 0 || held + chunk.size() <= INPUT_QUEUE_BYTES;
    if (room) {
      switch (push_counted(q, chunk)) {
        case channel::SendResult::Sent: stalled_at_.store(kNotStalled, std::memory_order_relaxed); return InputOffer::Queued;
        case channel::SendResult::Closed: return InputOffer::Closed;
        case channel::SendResult::Full: break;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (const std::uint64_t taken = input_taken_.load(std::memory_order_relaxed); taken != seen) {
      seen = taken;
      deadline = now + stall;
    } else if (stalled || now >= deadline) {
      stalled_at_.store(seen, std::memory_order_relaxed);
      return InputOffer::Dropped;
    }
    // Progress inside one long write shows only in input_taken_, so look again soon.
    const auto next = std::min(deadline, now + std::chrono::milliseconds(20));
    if (room) q.wait_for_room(next);
    else std::this_thread::sleep_until(next);
  }
}

void Session::hang_up() {
  bool held;
  {
    std::lock_guard lock(master_mu_);
    held = pty::slave_held(master_.get());
  }
  // Nobody left on the terminal (the common case) needs no walk over every process.
  if (held && shell_pid && *shell_pid <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    const auto sid = static_cast<pid_t>(*shell_pid);
    pty::signal_session(sid, {SIGHUP, SIGCONT});  // SIGCONT: stopped jobs see the hang-up too
  }
  release_terminal();
}

void Session::release_terminal() {
  hung_up_.store(true, std::memory_order_release);
  hangup_.fire();
}

void Session::close_terminal() {
  {
    std::lock_guard lock(master_mu_);
    master_.reset();
  }
  std::lock_guard lock(writer_mu_);
  pty_writer_.reset();
}

namespace session {
namespace {

bool valid_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

std::expected<void, std::string> write_meta(std::string_view id, const SessionMeta& meta) {
  if (!valid_id(id)) return std::unexpected(std::string(kInvalidId));
  auto root = store::quarn_root();
  if (!root) return std::unexpected(root.error());
  return store::atomic_write_bytes(*root / "sessions" / id / "meta.json", record::to_json(meta, true));
}

void remove_meta(std::string_view id) {
  if (!valid_id(id)) return;
  auto root = store::quarn_root();
  if (!root) return;
  std::error_code ec;
  std::filesystem::remove_all(*root / "sessions" / id, ec);
}

void remove_stale_meta() {
  auto root = store::quarn_root();
  if (!root) return;
  const auto dir = *root / "sessions";
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec))) return;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto id = uuid::parse(name);
    if (!id || uuid::to_string(*id) != name) continue;
    std::error_code kind;
    if (!std::filesystem::is_directory(it->symlink_status(kind))) continue;
    std::error_code gone;
    std::filesystem::remove_all(it->path(), gone);
  }
}

std::uint64_t uptime_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(start_clock::uptime()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace session
