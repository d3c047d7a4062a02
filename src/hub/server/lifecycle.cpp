#include "hub/server/lifecycle.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "build_info.h"
#include "core/host.h"
#include "core/hostinfo.h"
#include "core/logging.h"
#include "core/parked.h"
#include "overlay/overlay_client.h"
#include "core/pair.h"
#include "core/spare_fd.h"
#include "core/stale_socket.h"
#include "core/store.h"
#include "core/thread.h"
#include "core/tunnel.h"
#include "hub/compression.h"
#include "hub/mapping/mapping.h"
#include "hub/mcp.h"
#include "hub/perf.h"
#include "hub/server/dispatch.h"
#include "hub/server/pty.h"
#include "hub/server/reaper.h"
#include "hub/server/root_claim.h"
#include "hub/server/session.h"
#include "hub/server/spawn.h"
#include "hub/worker/worker.h"
#include "proto/handshake.h"
#include "proto/uuid.h"

namespace lifecycle {
namespace {

constexpr std::string_view kTarget = "quarn_hub::server::lifecycle";
constexpr std::string_view kPathTooLong = "path must be shorter than SUN_LEN";
constexpr std::string_view kInteriorNul = "paths must not contain interior null bytes";
constexpr auto kAcceptBackoff = std::chrono::milliseconds(10);
// Most frames the writer takes from its queue for one write.
constexpr std::size_t WRITE_BATCH = 32;
// Wire bytes of small frames the writer gathers into one write. A larger frame goes out
// alone, so its room comes back once it is written, not after the frames behind it.
constexpr std::size_t WRITE_GATHER = 256 * 1024;

std::atomic<std::uint64_t> g_next_sink{1};

std::mutex g_registry_slot_mu;
std::weak_ptr<Registry> g_registry_slot;  // guarded by g_registry_slot_mu

std::string os_error() { return io_error::os_text(errno); }

std::shared_ptr<Registry> published_registry() {
  std::lock_guard lock(g_registry_slot_mu);
  return g_registry_slot.lock();
}

// An unnamed thread over a move-only body (thread::spawn takes a copyable function).
template <class F>
std::expected<std::thread, std::string> spawn_unnamed(F body) {
  auto boxed = std::make_shared<F>(std::move(body));
  return thread::spawn("", [boxed] { (*boxed)(); });
}

// One owned descriptor of a connection: the serving thread reads through one, the
// writer thread writes through the other, and each closes its own.
class SocketHalf final : public stream::ByteReader, public stream::ByteWriter {
 public:
  explicit SocketHalf(int fd) : fd_(fd), io_(fd) {}
  ~SocketHalf() override { ::close(fd_); }
  SocketHalf(const SocketHalf&) = delete;
  SocketHalf& operator=(const SocketHalf&) = delete;
  // Waits for input in poll, not in a blocking read: a read blocked on a Unix socket
  // is woken whenever the client takes a frame the other half wrote (its write-space
  // wake-up), so every echoed keystroke would wake this thread for nothing, in the
  // middle of the client's own read.
  io_error::Result<std::size_t> read_some(std::span<std::uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(io_error::from_errno(errno));
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return std::unexpected(io_error::from_errno(errno));
    }
  }
  io_error::Result<std::size_t> write_some(std::span<const std::uint8_t> buf) override { return io_.write_some(buf); }
  io_error::Result<void> write_all_pieces(std::span<const std::span<const std::uint8_t>> pieces) override {
    return io_.write_all_pieces(pieces);
  }
  int fd() const { return fd_; }

 private:
  const int fd_;
  stream::FdStream io_;
};

// Creates the directory and its missing parents with mode 0700, so the root is never
// reachable by others, not even for an instant.
std::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error());
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(os_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error::os_text(ENOTDIR));
  return {};
}

// A listening socket at `path` made the owner's alone by the bind itself (its mode set
// before the bind, under a umask of 077), never by path afterwards.
std::expected<int, std::string> bind_control_socket(const std::filesystem::path& path) {
  const std::string& p = path.native();
  if (p.find('\0') != std::string::npos) return std::unexpected(std::string(kInteriorNul));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (p.size() >= sizeof(addr.sun_path)) return std::unexpected(std::string(kPathTooLong));
  std::memcpy(addr.sun_path, p.data(), p.size());

  // A live socket is another program's (often another daemon's, through --socket): taking
  // it would leave that program running unreachable. Only a refused one is stale.
  switch (stale_socket::clear_if_stale(p)) {
    case stale_socket::State::Live: return std::unexpected(fmt::format(fmt::runtime(stale_socket::kListening), p));
    case stale_socket::State::Other: ::unlink(p.c_str()); break;
    case stale_socket::State::Missing:
    case stale_socket::State::Stale: break;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error());
  if (auto made = host::make_socket_file_private(fd); !made) {
    ::close(fd);
    return std::unexpected(io_error::os_text(made.error()));
  }
  mode_t old = ::umask(077);
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  int bind_errno = errno;
  ::umask(old);
  if (rc != 0 || ::listen(fd, SOMAXCONN) != 0) {
    std::string err = io_error::os_text(rc != 0 ? bind_errno : errno);
    ::close(fd);
    return std::unexpected(err);
  }
  return fd;
}

// Out of descriptors, accept fails at once whether or not a connection waits. A waiting
// one is refused with the reserve, so its client hears now rather than once a descriptor
// frees; with none waiting, waits for one, then lets accept try first (one may have freed).
void refuse_waiting(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) {
    ::poll(&p, 1, -1);
    return;
  }
  if (!spare_fd::refuse_pending(listener)) std::this_thread::sleep_for(kAcceptBackoff);
}

// Writes a batch, giving back the room of each run of frames once it is written (the
// last run's comes with done()); a claimant may have written the start of its first
// frame already.
io_error::Result<void> write_batch(stream::ByteWriter& out, outbound::Receiver& rx, outbound::Batch& batch) {
  std::span<const FrameRef> frames = batch.frames;
  if (batch.first_sent > 0 && !frames.empty()) {
    const Frame& f = *frames.front();
    const auto header = frame::header_of(f.tag, f.payload.size());
    const std::size_t at = batch.first_sent;
    const std::span<const std::uint8_t> rest[] = {
        std::span<const std::uint8_t>(header).subspan(std::min(at, header.size())),
        std::span<const std::uint8_t>(f.payload).subspan(at > header.size() ? at - header.size() : 0)};
    if (auto r = out.write_all_pieces(rest); !r) return r;
    if (auto r = out.flush(); !r) return r;
    frames = frames.subspan(1);
    if (!frames.empty()) rx.written(batch, 1);
  }
  while (!frames.empty()) {
    std::size_t n = 1;
    std::size_t bytes = outbound::wire_size(*frames[0]);
    while (n < frames.size() && bytes + outbound::wire_size(*frames[n]) <= WRITE_GATHER) {
      bytes += outbound::wire_size(*frames[n++]);
    }
    if (auto r = frame::write_frames(out, frames.first(n)); !r) return r;
    frames = frames.subspan(n);
    if (!frames.empty()) rx.written(batch, n);
  }
  return {};
}

void writer_loop(outbound::Receiver rx, std::unique_ptr<stream::ByteWriter> out) {
  outbound::Batch batch;
  // Whatever queued up meanwhile goes out with the next frame, in one call where the
  // stream allows. Bulk frames go into the stream only while it has sent most of what it
  // holds, so what passes them in the queue is not held behind them there instead.
  while (rx.take(batch, WRITE_BATCH, out.get())) {
    // An oversized frame fails before anything of it is written; like any write
    // failure it ends the writer, and later sends count as drops.
    const bool ok = write_batch(*out, rx, batch).has_value();
    batch.frames.clear();
    rx.done(batch, ok);
    if (!ok) break;
  }
  rx.close();
  out.reset();
}

// Everything a connection holds between its start and its teardown.
struct Conn {
  ConnContext ctx;
  std::thread writer;
  std::optional<std::uint64_t> push_id;  // set once registered for pushes
};

// Steps shared by both loops: queues, writer and worker threads.
std::optional<Conn> open_conn(std::uint64_t sink, std::unique_ptr<stream::ByteWriter> writer, Epoch epoch,
                              std::optional<PeerId> peer) {
  // Output may go straight to a local client's socket when nothing waits before it.
  auto* socket = dynamic_cast<SocketHalf*>(writer.get());
  auto [reply, rx] = outbound::make(outbound::CAPACITY, peer ? outbound::PEER_BYTE_CAPACITY : outbound::BYTE_CAPACITY,
                                    socket ? socket->fd() : -1);
  auto w = spawn_unnamed([rx = std::move(rx), writer = std::move(writer)]() mutable {
    writer_loop(std::move(rx), std::move(writer));
  });
  if (!w) {
    logging::error(kTarget, "spawn connection writer", {{"error", w.error()}});
    return std::nullopt;
  }
  return Conn{ConnContext{std::move(reply), spawn_blocking_worker(), std::move(epoch), sink, peer}, std::move(*w), std::nullopt};
}

// From here on the connection receives pushed events. A local client is registered only
// once its HelloOk is queued, so that is always the first frame it reads.
void register_for_pushes(Conn& c, NodePool& pool) { c.push_id = pool.register_conn_sender(c.ctx.reply); }

void serve_requests(stream::ByteReader& in, const Conn& c, const std::shared_ptr<Registry>& registry,
                    const std::shared_ptr<ShutdownFlag>& shutdown, const std::shared_ptr<NodePool>& pool,
                    const std::shared_ptr<PairState>& pair) {
  for (;;) {
    // While the client leaves its queue full, its next request waits: the replies it
    // has not read are delayed, never dropped, and nobody else waits for it.
    // Once the writer is gone this returns at once: requests are still read, and their
    // replies counted as drops.
    (void)c.ctx.reply.wait_for_room();
    auto f = frame::read_frame(in);
    if (!f) return;
    // A peer the owner removed from peers.json meanwhile is served no further request.
    if (c.ctx.peer && pair && !pair->admits_now(*c.ctx.peer)) return;
    auto start = std::chrono::steady_clock::now();
    bool stop = false;
    try {
      stop = dispatch::dispatch(*f, c.ctx, registry, shutdown, pool, pair);
    } catch (const std::exception& e) {
      // A handler fault ends this connection through the normal teardown, never the daemon.
      logging::error(kTarget, "request handler failed", {{"tag", std::string(tag::name(f->tag))}, {"error", e.what()}});
      return;
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    perf::record_dispatch(f->tag, std::max(elapsed, std::chrono::steady_clock::duration::zero()));
    if (stop) return;
  }
}

// Teardown after the reading side is released: seal the queue, detach from sessions,
// leave the push list and every link's sinks, drop this loop's sender, wait for the
// writer to drain what local handlers still answer.
void close_conn(Conn& c, Registry& registry, NodePool& pool) {
  // First: routed jobs that run from now on register nothing and send nothing, and none
  // keeps the writer waiting (they hold the queue only weakly).
  c.ctx.reply.seal();
  spawn::detach_all(registry, c.ctx);
  if (c.push_id) pool.unregister_conn_sender_by_id(*c.push_id);
  pool.drop_sinks(c.ctx.sink);
  { outbound::Sender gone = std::move(c.ctx.reply); }
  c.writer.join();
}

// Runs a connection's reading side. What escapes it (no memory for a large frame, say)
// ends this connection only: the caller's teardown still runs, where a Conn unwound with
// its writer thread unjoined would end the process.
template <class F>
void serve_guarded(F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    logging::error(kTarget, "connection failed", {{"error", e.what()}});
  }
}

}  // namespace

void set_node_config_dir() {
  std::filesystem::path dir;
  const char* cfg = std::getenv("QUARN_CONFIG_DIR");
  const char* home = std::getenv("HOME");
  if (cfg && *cfg) {
    dir = cfg;
  } else if (home) {
    dir = std::filesystem::path(home) / ".quarn";
  } else {
    return;
  }
  // The last normal component; trailing separators give an empty filename.
  std::filesystem::path last;
  for (const auto& part : dir) {
    if (!part.empty() && part != "." && part != ".." && part != "/") last = part;
  }
  if (last != "node") dir /= "node";
  ::setenv("QUARN_CONFIG_DIR", dir.c_str(), 1);
}

std::uint64_t next_sink_id() { return g_next_sink.fetch_add(1, std::memory_order_relaxed); }

HelloOk build_hello_ok(const Hello& hello, const Registry& registry, const std::string& epoch, std::uint64_t sink) {
  HelloOk ok;
  ok.id = hello.id;
  ok.proto = wire::PROTO_VERSION;
  ok.daemon_pid = static_cast<std::uint32_t>(::getpid());
  ok.session_count = registry.session_count();
  ok.epoch = epoch;
  ok.sink_id = sink;
  ok.daemon_version = build_info::RELEASE_VERSION;
  ok.system = hostinfo::system_info();
  ok.supports_mapping = true;
  ok.mcp_port = std::nullopt;  // no automation port is published
  ok.daemon_build = build_info::BUILD_ID;
  return ok;
}

channel::Sender<Job> spawn_blocking_worker() {
  auto [tx, rx] = channel::bounded<Job>(JOB_CAPACITY);
  auto t = spawn_unnamed([rx = std::move(rx)]() mutable {
    while (auto job = rx.recv()) {
      thread::run_guarded("job", **job);
    }
  });
  // Without its thread the receiver is gone, so every job runs inline.
  if (t) t->detach();
  return tx;
}

void handle_conn(std::unique_ptr<stream::ByteReader> reader, std::unique_ptr<stream::ByteWriter> writer,
                 std::shared_ptr<Registry> registry, std::shared_ptr<ShutdownFlag> shutdown, Epoch epoch,
                 std::shared_ptr<NodePool> pool, std::optional<PeerId> peer, std::shared_ptr<PairState> pair) {
  std::uint64_t sink = next_sink_id();
  auto c = open_conn(sink, std::move(writer), epoch, peer);
  if (!c) return;

  auto in = std::make_unique<stream::BufferedReader>(*reader);
  bool greeted = false;
  serve_guarded([&] {
    auto first = frame::read_frame(*in);
    if (!first) return;
    auto hello = handshake::check_first_frame(*first);
    if (hello) {
      dispatch::send_reply(c->ctx.reply, Tag::HelloOk, build_hello_ok(*hello, *registry, *epoch, sink));
      register_for_pushes(*c, *pool);
      greeted = true;
      serve_requests(*in, *c, registry, shutdown, pool, pair);
    } else {
      dispatch::send_error(c->ctx.reply, hello.error().id, hello.error().code, hello.error().msg);
    }
  });
  if (greeted) {
    in.reset();
    reader.reset();
    close_conn(*c, *registry, *pool);
  } else {
    // The error reply is written before the reading side closes.
    close_conn(*c, *registry, *pool);
    in.reset();
    reader.reset();
  }
}

void serve_prehandshaked(std::uint64_t sink, std::unique_ptr<stream::ByteReader> reader,
                         std::unique_ptr<stream::ByteWriter> writer, std::shared_ptr<Registry> registry,
                         std::shared_ptr<ShutdownFlag> shutdown, Epoch epoch, std::shared_ptr<NodePool> pool,
                         PeerId peer, std::shared_ptr<PairState> pair) {
  auto c = open_conn(sink, std::move(writer), std::move(epoch), peer);
  if (!c) return;
  register_for_pushes(*c, *pool);
  serve_guarded([&] {
    stream::BufferedReader in(*reader);
    serve_requests(in, *c, registry, shutdown, pool, pair);
  });
  reader.reset();
  close_conn(*c, *registry, *pool);
}

void publish_registry(const std::shared_ptr<Registry>& registry) {
  std::lock_guard lock(g_registry_slot_mu);
  g_registry_slot = registry;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> live_counts() {
  auto r = published_registry();
  if (!r) return std::nullopt;
  return r->live_counts();
}

std::optional<std::uint32_t> hold_sessions(bool even_if_live) {
  auto r = published_registry();
  if (!r) return std::nullopt;
  return r->hold_sessions(even_if_live);
}

void release_sessions() {
  if (auto r = published_registry()) r->release_sessions();
}

std::expected<void, std::string> spawn_idle_gc(std::shared_ptr<Registry> registry,
                                               std::shared_ptr<ShutdownFlag> shutdown,
                                               std::filesystem::path socket_path,
                                               std::shared_ptr<root_claim::Claim> claim,
                                               std::shared_ptr<PairState> pair, std::vector<pid_t> inherited) {
  auto t = thread::spawn("", [registry = std::move(registry), shutdown = std::move(shutdown),
                              socket_path = std::move(socket_path), claim = std::move(claim), pair = std::move(pair),
                              inherited = std::move(inherited)] {
    idle_gc_loop(registry, shutdown, socket_path, claim, pair, inherited);
  });
  if (!t) return std::unexpected(t.error());
  t->detach();
  return {};
}

void idle_gc_loop(std::shared_ptr<Registry> registry, std::shared_ptr<ShutdownFlag> shutdown,
                  std::filesystem::path socket_path, std::shared_ptr<root_claim::Claim> claim,
                  std::shared_ptr<PairState> pair, std::vector<pid_t> inherited) {
  // The claim holds the pid file open, and so locked, until the process exits.
  auto next_sweep = std::chrono::steady_clock::now() + IDLE_SWEEP_PERIOD;
  for (;;) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        ROOT_CHECK_PERIOD, std::max<std::chrono::steady_clock::duration>(
                               next_sweep - std::chrono::steady_clock::now(), std::chrono::milliseconds(1))));
    // After a Shutdown the socket goes and is not made again.
    if (!shutdown->is_set()) (void)claim->check();
    // A peer taken out of peers.json loses its links now, also one that only carries a
    // tunnel's bytes and so asks for nothing that would look at the list.
    (void)pair::notice_removals(pair->allowlist());
    if (std::chrono::steady_clock::now() < next_sweep) continue;
    next_sweep = std::chrono::steady_clock::now() + IDLE_SWEEP_PERIOD;
    if (shutdown->is_set()) {
      ::unlink(socket_path.c_str());
      tunnel::reset_unfinished_at_exit();
      overlay_client::close_shared_overlays();
      logging::flush();
      ::_exit(0);
    }
    reaper::reap_exited(*registry);
    // A shell that ignores the hang-up may outlive the image that started it by long.
    if (!inherited.empty()) reaper::reap_inherited(inherited);
    reaper::reap_idle_automation_sessions(*registry);
  }
}

std::expected<void, std::string> serve(std::optional<OverlaySettings> settings) {
  auto fail = [](std::string text) -> std::expected<void, std::string> {
    logging::error(kTarget, text);
    return std::unexpected(std::move(text));
  };

  // Children that exist before this image has started any are those of the image it
  // replaced in a re-exec after an update: their sessions ended with that image's
  // terminals, but they stay this process's children, and nothing else waits for them.
  // Sessions start only once the control socket or the overlay serves.
  std::vector<pid_t> inherited = pty::children();
  reaper::reap_inherited(inherited);

  host::limit_allocator_pools();
  host::retain_freed_heap();
  (void)host::release_relocation_table();
  set_node_config_dir();
  auto root = store::quarn_root();
  if (!root) return fail(root.error());
  if (auto r = make_private_dirs(*root); !r) return fail(r.error());

  auto pid_path = *root / "daemon.pid";
  // The owner's alone, whatever the umask and however the root was made: anyone who can
  // open the file can hold its lock, and a daemon that finds it held stops without a word.
  int pid_fd = ::open(pid_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (pid_fd < 0) return fail(os_error());
  // One left wider by an earlier daemon is narrowed for the opens to come; a failure
  // leaves it as it was.
  (void)::fchmod(pid_fd, 0600);
  if (::flock(pid_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(pid_fd);
    if (err == EWOULDBLOCK) return {};  // another daemon serves: leave everything to it
    return fail(io_error::os_text(err));
  }
  std::string pid_text = fmt::format("{}\n", ::getpid());
  if (::ftruncate(pid_fd, 0) != 0 ||
      ::pwrite(pid_fd, pid_text.data(), pid_text.size(), 0) != static_cast<ssize_t>(pid_text.size())) {
    std::string err = os_error();
    ::close(pid_fd);
    return fail(err);
  }
  // Sessions end with the daemon that ran them, and nothing reads their records back: what
  // a killed daemon left is stale, and no other daemon serves this root.
  session::remove_stale_meta();

  auto sock_path = store::socket_path();
  if (!sock_path) {
    ::close(pid_fd);
    return fail(sock_path.error());
  }
  auto listener = bind_control_socket(*sock_path);
  if (!listener) {
    ::close(pid_fd);
    return fail(listener.error());
  }

  host::raise_descriptor_limit();
  // For the accept loops (this one's and the mappings'), taken while descriptors are there.
  spare_fd::reserve();

  auto registry = std::make_shared<Registry>();
  publish_registry(registry);
  auto shutdown = std::make_shared<ShutdownFlag>();
  Epoch epoch = std::make_shared<const std::string>(uuid::to_string(uuid::new_v7()));
  auto pool = std::make_shared<NodePool>();
  mcp::install_poll_store(std::make_shared<McpPollStore>());
  mapping::start_up(pool);
  // Without a relay: an empty relay text and allowlist, no overlay worker, and the
  // default hub level.
  std::shared_ptr<PairState> pair =
      settings ? PairState::create(settings->allowlist, settings->run_only, settings->relay_url.to_string(),
                                   settings->insecure_relay)
               : PairState::create({}, {}, "", false);
  if (settings && settings->pair_account) pair->set_pair_policy(PairPolicy{settings->pair_account, true});

  auto claim = std::make_shared<root_claim::Claim>(pid_path, pid_fd, *sock_path, *listener, bind_control_socket);
  if (auto r = spawn_idle_gc(registry, shutdown, *sock_path, std::move(claim), pair, std::move(inherited)); !r) {
    ::close(*listener);
    return fail(fmt::format("spawn idle sweep: {}", r.error()));
  }

  if (settings) {
    auto forward = std::make_shared<const ForwardPolicy>(
        ForwardPolicy::build(settings->forward_allow_any, settings->forward_allow));
    auto filemap = std::make_shared<const FileMapPolicy>(
        FileMapPolicy::build(settings->allow_any_file_map, settings->file_map_allow));
    compression::set_hub_level(settings->compression_level);
    // Tunnels (mapped connections here, tunnel streams of peers) start on parked threads;
    // filled now, the daemon's thread count at rest already holds them.
    parked::shared().fill();
    worker::spawn_overlay(std::move(*settings), WorkerContext{registry, shutdown, epoch, pool, pair, forward, filemap});
  }

  for (;;) {
    int fd = ::accept4(*listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (shutdown->is_set()) {
      if (fd >= 0) ::close(fd);
      break;
    }
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        refuse_waiting(*listener);
      } else if (errno == ENOBUFS || errno == ENOMEM) {
        // Out of memory, the pending connection stays queued and accept fails again at
        // once: pause briefly instead of spinning a core until memory frees.
        std::this_thread::sleep_for(kAcceptBackoff);
      }
      continue;
    }
    int write_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (write_fd < 0) {
      ::close(fd);
      continue;
    }
    auto reader = std::make_unique<SocketHalf>(fd);
    auto writer = std::make_unique<SocketHalf>(write_fd);
    auto t = spawn_unnamed([reader = std::move(reader), writer = std::move(writer), registry, shutdown, epoch, pool,
                            pair]() mutable {
      handle_conn(std::move(reader), std::move(writer), registry, shutdown, epoch, pool, std::nullopt, pair);
    });
    // A connection whose thread cannot start is closed with the lambda that owned it.
    if (t) t->detach();
  }
  ::close(*listener);
  return {};
}

}  // namespace lifecycle
