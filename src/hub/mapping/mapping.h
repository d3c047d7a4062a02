#pragma once
// Mappings of local TCP ports, Unix sockets and files onto targets on remote nodes: the
// table, kept in mapping.json; the thread that runs each enabled mapping; and the state
// of each mapping, pushed to local clients through the node pool.
//
// The table lock and the listener-map lock are never held together, and neither is held
// while a listener binds, a thread starts or the node pool is called. mapping.json is
// written only under the table lock, so it always matches one state of the table.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/zstd_layer.h"
#include "hub/node_pool/node_pool.h"
#include "proto/node_messages.h"
#include "proto/wire.h"

namespace mapping {

inline constexpr std::string_view kTarget = "quarn_hub::mapping";

inline constexpr std::string_view kStorePoisoned = "mapping store poisoned";
inline constexpr std::string_view kReadWriteFile = "read-write file mapping not supported yet";

// Mapping states, the `status` of MappingStateChanged.
inline constexpr std::string_view kBinding = "binding";
inline constexpr std::string_view kBound = "bound";
inline constexpr std::string_view kOffline = "offline";
inline constexpr std::string_view kDisabled = "disabled";

// Connections one TCP or Unix mapping carries at once.
inline constexpr std::uint32_t kMaxConns = 64;
// How often an idle accept loop looks at its stop flag.
inline constexpr auto kAcceptPoll = std::chrono::milliseconds(50);
// Accept errors other than "nothing waiting" (descriptor pressure with no reserve to
// refuse a client with, a pending network error) are retried after this pause; only a
// closed listener ends the loop.
inline constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// How long a re-enable waits for the mapping's previous thread to finish its clean-up.
inline constexpr auto kReenableWait = std::chrono::milliseconds(1000);
// Largest file generation kept (512 MiB).
inline constexpr std::size_t kGenerationCap = 536870912;
// Longest wait for one answer of the node during a file pull.
inline constexpr auto kPullAnswer = std::chrono::milliseconds(5000);
// `len` of every PullFile of a file sync.
inline constexpr std::uint32_t kPullPiece = 262144;
// Pulls of one cycle that may find the file changed under them before the cycle gives up.
inline constexpr int kPullAttempts = 3;

// An IP socket address that a TCP mapping listens on.
struct BindAddr {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string text;  // "127.0.0.1:8080" or "[::1]:8080"
};

// mapping.json in the root.
std::expected<std::filesystem::path, std::string> mapping_path();

// The table of the file; a missing file is an empty table. Failures: "read mapping.json:
// {}" and "parse mapping.json: {}".
std::expected<std::vector<Mapping>, std::string> load(const std::filesystem::path& path);

// Writes the table pretty-printed, atomically, with mode 0600.
std::expected<void, std::string> save(const std::filesystem::path& path, const std::vector<Mapping>& mappings);

// A port alone (127.0.0.1 with it) or an IP socket address; host names are refused.
std::expected<BindAddr, std::string> resolve_tcp_bind(std::string_view text);

// What may be at a Unix mapping's path before it binds.
enum class UnixPathState { Missing, Socket, Live, Other };
// Looks at the path without following a symlink; a socket whose connect is refused is
// removed (the stale socket of an earlier listener, Socket); one a program still accepts
// on (Live) and anything else are left alone.
UnixPathState clear_stale_socket(const std::string& path);

// The complete frames that open tunnel and file-map streams.
std::expected<std::vector<std::uint8_t>, std::string> build_tunnel_descriptor(std::string_view kind,
                                                                             std::string_view target,
                                                                             std::uint32_t level);
std::expected<std::vector<std::uint8_t>, std::string> build_filemap_descriptor(std::string_view remote,
                                                                              std::string_view mode,
                                                                              std::uint32_t level, bool subscribe);

// The next PullFileReply of a file-map stream: (last flag, data). Other frames are
// skipped; a read error, an ErrorReply or a body under 5 bytes fails.
struct PullChunk {
  bool last = false;
  // The reply's whole body, kept as read: the data is not copied out of it.
  std::vector<std::uint8_t> body;
  std::span<const std::uint8_t> data() const { return std::span(body).subspan(wire::PULL_HEADER_BYTES); }
};
std::optional<PullChunk> read_pull_file_reply(stream::ByteReader& reader);

// One version of a mapped file as it arrives: the node's replies in order, each kept as it
// was read (copied into one growing buffer as they came, a large file cost its reader more
// than its sender spent reading and compressing it). A small reply joins the one before it.
class Generation {
 public:
  // False, taking nothing, when the chunk would carry the version past kGenerationCap.
  bool add(PullChunk chunk);
  std::uint64_t size() const { return size_; }
  // The version's bytes in order.
  std::vector<std::span<const std::uint8_t>> pieces() const;

 private:
  std::vector<PullChunk> chunks_;
  std::uint64_t size_ = 0;
};

}  // namespace mapping

// A running mapping's stop flag and the signal its thread gives once it has finished
// (listener closed, socket file removed), so a re-enable can bind again safely.
struct ListenerHandle {
  struct Finished {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
    void set();
    bool is_done();
    // True once set, false when `limit` passed first.
    bool wait(std::chrono::milliseconds limit);
  };
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Finished> finished = std::make_shared<Finished>();
};

// Timing of file syncs; tests shorten it.
struct FileSyncTiming {
  std::chrono::milliseconds first_generation{5000};
  std::chrono::milliseconds generation_poll{200};
  std::chrono::milliseconds pause_step{100};
  int pause_steps = 30;
};

class MappingManager : public std::enable_shared_from_this<MappingManager> {
 public:
  // Opens a stream of a kind on a node's link with its descriptor written.
  using Opener = std::function<std::expected<NodePool::TunnelHalves, std::string>(
      const std::string& node_id, std::uint8_t kind, std::span<const std::uint8_t> descriptor)>;

  // The manager of the table in `path`; starts nothing. The opener defaults to the pool's
  // open_tunnel_stream.
  static std::expected<std::shared_ptr<MappingManager>, std::string> load_from(
      const std::filesystem::path& path, std::shared_ptr<NodePool> pool, Opener opener = nullptr,
      FileSyncTiming timing = {});

  MappingManager(std::filesystem::path path, std::shared_ptr<NodePool> pool, std::vector<Mapping> table,
                 Opener opener, FileSyncTiming timing);
  MappingManager(const MappingManager&) = delete;
  MappingManager& operator=(const MappingManager&) = delete;

  // Starts every enabled mapping; failures are logged and leave the mapping enabled.
  void rebind_all();
  // Checks, starts and stores a new mapping; nothing is stored when it cannot start.
  std::expected<Mapping, std::string> add(const std::string& kind, const std::string& local,
                                          const std::string& remote, const std::string& node_id,
                                          const std::string& mode, const std::optional<std::string>& name);
  std::vector<Mapping> list() const;
  std::expected<void, std::string> remove(const std::string& id);
  std::expected<void, std::string> set_enabled(const std::string& id, bool enabled);
  // Pushes "bound" (0) for each enabled mapping of the node, in table order.
  void repush_node(const std::string& node_id);

  std::expected<void, std::string> start_mapping(const Mapping& m);
  // Takes the mapping's handle out and sets its stop flag; returns the handle (if any)
  // without waiting for the thread. The thread's finish is remembered for a re-enable.
  std::optional<ListenerHandle> stop_listener(const std::string& id);
  void push_state(const std::string& id, std::string_view status, std::uint64_t count);
  // The same for a mapping being started, which an add stores only once it runs: its own
  // record names the node.
  void push_state(const Mapping& m, std::string_view status, std::uint64_t count);
  // Pushes "bound" with the mapping's connection count. Connections end on threads of their
  // own, so a count read earlier can be sent after a newer one: whoever pushes checks the
  // count again afterwards and pushes once more if it moved, so the last push is current.
  void push_conns(const std::string& id, const std::atomic<std::uint32_t>& active);

  NodePool& pool() { return *pool_; }
  const FileSyncTiming& file_sync_timing() const { return timing_; }
  std::expected<NodePool::TunnelHalves, std::string> open_stream(const std::string& node_id, std::uint8_t kind,
                                                                 std::span<const std::uint8_t> descriptor);

  // A running TCP or Unix mapping's listening socket (listeners.cpp). The thread that
  // listens holds it; the last holder closes it and only then signals the mapping finished.
  struct Listening;
  // Thread bodies (listeners.cpp, file_sync.cpp).
  // Accepts until the mapping stops. The thread that accepts a connection serves it: it
  // hands the listening to a parked thread first, so a connection's set-up waits for no
  // other thread and the next client is still taken at once.
  void run_accept_loop(std::shared_ptr<Listening> listening);
  // One accepted connection: opens its stream on the node's link and pumps it.
  void serve_inbound(int local, Mapping m, std::shared_ptr<std::atomic<bool>> stop,
                     std::shared_ptr<std::atomic<std::uint32_t>> active);
  void start_file_sync(Mapping m, ListenerHandle handle);
  // Writes one generation, given as its pieces in order, to the mapping's local path and
  // reports it.
  std::expected<void, std::string> apply_file_generation(const Mapping& m,
                                                         std::span<const std::span<const std::uint8_t>> gen);

 private:
  std::expected<void, std::string> start_listener(const Mapping& m);
  void keep_handle(const std::string& id, ListenerHandle handle);
  // Sets the enabled flag of the mapping `id` in memory; returns the table it leaves, for
  // saving. REQUIRES: change_mu_ is held.
  std::vector<Mapping> mark_enabled(const std::string& id, bool enabled);

  const std::filesystem::path path_;
  const std::shared_ptr<NodePool> pool_;
  const Opener opener_;
  const FileSyncTiming timing_;

  // Held across each whole add, remove or enable change, so changes of one mapping never
  // interleave (a remove during an enable's wait for the old listener cannot leave the new
  // one running). Taken before any other lock of the manager. It is also the lock held
  // across the save of the table: changes, and so saves, come one at a time, and the file
  // goes through the tables in the order memory did.
  std::mutex change_mu_;

  // Never held across the save: a flush of the file that takes seconds must not hold up
  // listings, state pushes or the connections that read the table.
  mutable std::mutex table_mu_;
  std::vector<Mapping> table_;  // guarded by table_mu_, changed only under change_mu_ too; in the order of adding

  std::mutex listeners_mu_;
  std::unordered_map<std::string, ListenerHandle> listeners_;  // guarded by listeners_mu_
  // Threads told to stop that a re-enable must wait for; guarded by listeners_mu_.
  std::unordered_map<std::string, std::shared_ptr<ListenerHandle::Finished>> retiring_;
};

namespace mapping {

// Fills the process-wide slot once; later calls leave the first manager there.
void install_manager(std::shared_ptr<MappingManager> manager);
// The installed manager, or null.
std::shared_ptr<MappingManager> installed_manager();

// Serve start-up: loads mapping.json, starts the enabled mappings, hooks node changes to
// re-pushes and installs the manager. Without a readable table it logs and leaves the
// slot empty.
void start_up(const std::shared_ptr<NodePool>& pool);

}  // namespace mapping
