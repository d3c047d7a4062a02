// The mapping table: adding, listing, enabling, removing, and the state pushes.

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/logging.h"
#include "core/thread.h"
#include "hub/mapping/mapping.h"
#include "proto/uuid.h"

namespace {

using mapping::kTarget;

// One MappingStateChanged; the node is offline for a mapping that is not known (any more).
void push_for_node(const std::shared_ptr<NodePool>& pool, const std::string& id, const std::optional<std::string>& node,
                   std::string_view status, std::uint64_t count) {
  // Either sign is enough: a remote the pool holds live, or a node status of Online. The null
  // check comes first, so an absent id is never dereferenced.
  bool online = node && (pool->live_remote(*node) != nullptr ||
                         pool->node_status(*node) == static_cast<std::uint8_t>(NodeState::Online));
  // Saturates instead of wrapping: a count of 4294967296 is sent as 4294967295, where a bare cast
  // would send 0.
  std::uint32_t conns = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
  pool->push_mapping_state(MappingStateChanged{id, std::string(status), conns, online});
}

std::string unknown_kind(std::string_view kind) {
  return fmt::format("unknown mapping kind {} (want \"tcp\", \"unix\" or \"file\")", kind);
}

}  // namespace

// The manager must be owned by a shared_ptr, because starting a mapping calls shared_from_this.
// Loading starts nothing: the mappings stay idle until rebind_all.
std::expected<std::shared_ptr<MappingManager>, std::string> MappingManager::load_from(
    const std::filesystem::path& path, std::shared_ptr<NodePool> pool, Opener opener, FileSyncTiming timing) {
  auto table = mapping::load(path);
  if (!table) return std::unexpected(table.error());
  return std::make_shared<MappingManager>(path, std::move(pool), std::move(*table), std::move(opener), timing);
}

MappingManager::MappingManager(std::filesystem::path path, std::shared_ptr<NodePool> pool, std::vector<Mapping> table,
                               Opener opener, FileSyncTiming timing)
    : path_(std::move(path)), pool_(std::move(pool)), opener_(std::move(opener)), timing_(timing),
      table_(std::move(table)) {}

std::expected<NodePool::TunnelHalves, std::string> MappingManager::open_stream(
    const std::string& node_id, std::uint8_t kind, std::span<const std::uint8_t> descriptor) {
  // An opener given at construction takes the place of the pool for every stream, file syncs and
  // tunnels alike.
  if (opener_) return opener_(node_id, kind, descriptor);
  return pool_->open_tunnel_stream(node_id, kind, descriptor);
}

void MappingManager::rebind_all() {
  std::lock_guard change(change_mu_);
  // Iterates over a copy, so table_mu_ is free while each mapping starts. One that fails is logged
  // and stays enabled in the table, and the rest still start.
  for (const auto& m : list()) {
    if (!m.enabled) continue;
    if (auto r = start_mapping(m); !r) {
      logging::warn(kTarget, fmt::format("mapping {} failed to start {}: {}", m.id, m.local, r.error()));
    }
  }
}

std::expected<Mapping, std::string> MappingManager::add(const std::string& kind, const std::string& local,
                                                        const std::string& remote, const std::string& node_id,
                                                        const std::string& mode,
                                                        const std::optional<std::string>& name) {
  // Tcp and unix mappings are stored as "ro" whatever mode the caller passed; a file mapping
  // accepts no other mode.
  std::string stored_mode = "ro";
  if (kind == "tcp") {
    // Rejects a bad address before an id is made or a lock taken. The result is dropped, and
    // start_listener resolves the address again.
    if (auto b = mapping::resolve_tcp_bind(local); !b) return std::unexpected(b.error());
  } else if (kind == "unix") {
  } else if (kind == "file") {
    if (mode != "ro") return std::unexpected(std::string(mapping::kReadWriteFile));
    stored_mode = mode;
  } else {
    return std::unexpected(unknown_kind(kind));
  }
  Mapping m{uuid::to_string(uuid::new_v7()), kind, local, remote, node_id, true, stored_mode, name};
  // Held across the start, the table change and the save, so two changes cannot interleave and
  // leave an older table in the file. table_mu_ is taken inside it and only briefly, since
  // push_state by id needs it too.
  std::lock_guard change(change_mu_);
  // Started before it is recorded, so a mapping that cannot bind reaches neither the table nor the
  // file.
  if (auto r = start_mapping(m); !r) return std::unexpected(r.error());

  std::vector<Mapping> next;
  {
    std::lock_guard lock(table_mu_);
    table_.push_back(m);
    next = table_;
  }
  // A failed save undoes both earlier steps, the table entry and the running listener; otherwise
  // the mapping would work now and be gone after a restart.
  if (auto saved = mapping::save(path_, next); !saved) {
    {
      std::lock_guard lock(table_mu_);
      std::erase_if(table_, [&](const Mapping& t) { return t.id == m.id; });
    }
    stop_listener(m.id);
    return std::unexpected(saved.error());
  }
  return m;
}

std::vector<Mapping> MappingManager::list() const {
  std::lock_guard lock(table_mu_);
  return table_;
}

std::expected<void, std::string> MappingManager::remove(const std::string& id) {
  std::lock_guard change(change_mu_);
  std::vector<Mapping> next;
  {
    std::lock_guard lock(table_mu_);
    auto gone = std::erase_if(table_, [&](const Mapping& m) { return m.id == id; });
    if (gone == 0) return std::unexpected(fmt::format("no mapping with id {}", id));
    next = table_;
  }
  // On a failed save the record stays out of memory only: the file still holds it.
  if (auto saved = mapping::save(path_, next); !saved) return std::unexpected(saved.error());
  stop_listener(id);
  return {};
}

std::expected<void, std::string> MappingManager::set_enabled(const std::string& id, bool enabled) {
  std::lock_guard change(change_mu_);
  Mapping copy;
  bool before = false;
  std::vector<Mapping> next;
  {
    std::lock_guard lock(table_mu_);
    auto it = std::find_if(table_.begin(), table_.end(), [&](const Mapping& m) { return m.id == id; });
    if (it == table_.end()) return std::unexpected(fmt::format("no mapping with id {}", id));
    // The old value is kept for the rollback: enabling a mapping that was already enabled must go
    // back to true, not false, when the save fails.
    before = std::exchange(it->enabled, enabled);
    copy = *it;
    next = table_;
  }
  if (auto saved = mapping::save(path_, next); !saved) {
    mark_enabled(id, before);
    return std::unexpected(saved.error());
  }
  // Runs when enabling too, so enabling a running mapping restarts it. With nothing running it
  // does nothing.
  stop_listener(id);
  if (!enabled) {
    push_state(id, mapping::kDisabled, 0);
    return {};
  }
  // The old thread must release the address (and a Unix loop remove its socket file)
  // before the new listener binds, or the bind fails or the fresh socket is lost.
  std::shared_ptr<ListenerHandle::Finished> old;
  {
    std::lock_guard lock(listeners_mu_);
    if (auto it = retiring_.find(id); it != retiring_.end()) {
      old = std::move(it->second);
      retiring_.erase(it);
    }
  }
  // Waits with no lock but change_mu_ held, so the old thread can still take table_mu_ for its
  // last state pushes.
  if (old) old->wait(mapping::kReenableWait);
  // The file already says enabled at this point, so a failed start sets false in memory and saves
  // again. That second save is best effort: the caller gets the start error either way.
  if (auto started = start_mapping(copy); !started) {
    (void)mapping::save(path_, mark_enabled(id, false));
    return std::unexpected(started.error());
  }
  return {};
}

// Returns the table as copied under the same lock, so the caller can save exactly this state
// without holding table_mu_. An unknown id changes nothing.
std::vector<Mapping> MappingManager::mark_enabled(const std::string& id, bool enabled) {
  std::lock_guard lock(table_mu_);
  for (auto& m : table_) {
    if (m.id == id) m.enabled = enabled;
  }
  return table_;
}

void MappingManager::repush_node(const std::string& node_id) {
  for (const auto& m : list()) {
    if (m.enabled && m.node_id == node_id) push_state(m.id, mapping::kBound, 0);
  }
}

// Only asks for the stop and does not wait: the thread sees the flag at its next check. What it
// leaves in retiring_ lets a later set_enabled wait for the end.
std::optional<ListenerHandle> MappingManager::stop_listener(const std::string& id) {
  std::optional<ListenerHandle> handle;
  {
    std::lock_guard lock(listeners_mu_);
    auto it = listeners_.find(id);
    if (it == listeners_.end()) return std::nullopt;
    handle = std::move(it->second);
    listeners_.erase(it);
    // Finished entries are dropped here, so retiring_ does not grow with each mapping ever
    // stopped.
    std::erase_if(retiring_, [](const auto& r) { return r.second->is_done(); });
    retiring_[id] = handle->finished;
  }
  handle->stop->store(true);
  return handle;
}

void MappingManager::keep_handle(const std::string& id, ListenerHandle handle) {
  std::lock_guard lock(listeners_mu_);
  listeners_[id] = std::move(handle);
}

void MappingManager::push_state(const std::string& id, std::string_view status, std::uint64_t count) {
  // The node id is copied out so that the push to the pool happens after table_mu_ is released.
  std::optional<std::string> node;
  {
    std::lock_guard lock(table_mu_);
    for (const auto& m : table_) {
      if (m.id == id) {
        node = m.node_id;
        break;
      }
    }
  }
  push_for_node(pool_, id, node, status, count);
}

// Takes the node from the record itself. While add starts a mapping, it is not in the table yet,
// and a lookup by id would report its node as offline.
void MappingManager::push_state(const Mapping& m, std::string_view status, std::uint64_t count) {
  push_for_node(pool_, m.id, m.node_id, status, count);
}

std::expected<void, std::string> MappingManager::start_mapping(const Mapping& m) {
  if (m.kind == "file") {
    ListenerHandle handle;
    // Kept before the thread exists, so a running sync can always be found and stopped. The copies
    // of the handle share one stop flag and one finished signal.
    keep_handle(m.id, handle);
    push_state(m, mapping::kBinding, 0);
    auto self = shared_from_this();
    auto t = thread::spawn("", [self, m, handle] { self->start_file_sync(m, handle); });
    if (!t) {
      // Nothing runs: take the handle out again so the mapping reads as stopped.
      stop_listener(m.id);
      // No thread will set this, and stop_listener has just put it in retiring_: left unset, the
      // next enable would wait for a sync that never ran.
      handle.finished->set();
      return std::unexpected(fmt::format("spawn file sync: {}", t.error()));
    }
    // Nobody joins this thread: its end is told through finished, and the captured self keeps the
    // manager alive until then.
    t->detach();
    return {};
  }
  if (m.kind == "tcp" || m.kind == "unix") return start_listener(m);
  return std::unexpected(fmt::format("unknown mapping kind {}", m.kind));
}
