// File mappings: a local, read-only copy of a file on a node. Each cycle subscribes to the
// file's versions over a file-map stream and, only when that fails, pulls it once.

#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/channel.h"
#include "core/logging.h"
#include "core/store.h"
#include "core/thread.h"
#include "hub/compression.h"
#include "hub/mapping/mapping.h"
#include "proto/fs_messages.h"
#include "proto/record.h"

namespace {

using mapping::kTarget;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kStreamFileMap = 0x03;

using mapping::Generation;

struct Streams {
  ZstdReader reader;
  ZstdAutoWriter writer;
  std::int32_t level;
  std::shared_ptr<StreamCancel> cancel;  // null when the opener gives none
};

void cut(const std::shared_ptr<StreamCancel>& cancel) {
  if (cancel) cancel->cancel();
}

std::optional<Streams> open_filemap(MappingManager& mgr, const Mapping& m, bool subscribe) {
  const std::int32_t level = compression::hub_level();
  auto desc = mapping::build_filemap_descriptor(m.remote, m.mode, static_cast<std::uint32_t>(level), subscribe);
  if (!desc) return std::nullopt;
  auto halves = mgr.open_stream(m.node_id, kStreamFileMap, *desc);
  if (!halves) return std::nullopt;
  auto writer = ZstdAutoWriter::create(std::move(halves->writer), level);
  if (!writer) return std::nullopt;
  auto reader = ZstdReader::create(std::move(halves->reader));
  if (!reader) return std::nullopt;
  return Streams{std::move(*reader), std::move(*writer), level, std::move(halves->cancel)};
}

// The newest complete generation not yet written: a newer one replaces it, so a node
// that sends faster than the file is written costs one generation, not a queue.
class Latest {
 public:
  enum class Wait { Got, TimedOut, Ended };
  void put(Generation gen) {
    {
      std::lock_guard lock(mu_);
      slot_ = std::move(gen);
    }
    cv_.notify_all();
  }
  void end() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }
  Wait take_until(Clock::time_point deadline, Generation& out) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return slot_.has_value() || ended_; });
    if (slot_) {
      out = std::move(*slot_);
      slot_.reset();
      return Wait::Got;
    }
    return ended_ ? Wait::Ended : Wait::TimedOut;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Generation> slot_;  // guarded by mu_
  bool ended_ = false;              // guarded by mu_
};

// Body of a subscription's reader thread: hands every complete generation over until
// the stream fails or is cut.
void read_generations(ZstdReader& reader, Latest& out) {
  Generation gen;
  for (;;) {
    auto chunk = mapping::read_pull_file_reply(reader);
    if (!chunk) break;
    const bool ends = chunk->last || chunk->data().empty();
    if (!gen.add(std::move(*chunk))) break;
    if (ends) {
      out.put(std::move(gen));
      gen = {};
    }
  }
  out.end();
}

// The size and mtime a pull began with.
struct PulledStatus {
  std::uint64_t size = 0;
  std::optional<std::uint64_t> mtime;
};

bool subscribe(MappingManager& mgr, const Mapping& m, const ListenerHandle& handle) {
  auto s = open_filemap(mgr, m, true);
  if (!s) return false;
  auto latest = std::make_shared<Latest>();
  auto reader = std::make_shared<ZstdReader>(std::move(s->reader));
  auto t = thread::spawn("", [reader, latest] { read_generations(*reader, *latest); });
  if (!t) return false;
  // However the subscription ends, its stream is cut so the reader thread ends and drops
  // the stream at once (stopping it toward the node), rather than at the node's next push.
  struct Cut {
    std::shared_ptr<StreamCancel> cancel;
    std::thread thread;
    ~Cut() {
      cut(cancel);
      if (cancel) thread.join();
      else thread.detach();  // a stream that cannot be cut ends with the node's next push
    }
  } ending{s->cancel, std::move(*t)};

  const auto& timing = mgr.file_sync_timing();
  Generation gen;
  if (latest->take_until(Clock::now() + timing.first_generation, gen) != Latest::Wait::Got) return false;
  if (!mgr.apply_file_generation(m, gen.pieces())) return false;
  for (;;) {
    if (handle.stop->load()) return true;
    switch (latest->take_until(Clock::now() + timing.generation_poll, gen)) {
      case Latest::Wait::Got:
        if (!mgr.apply_file_generation(m, gen.pieces())) return false;
        break;
      case Latest::Wait::TimedOut: break;
      case Latest::Wait::Ended: return true;  // the reader has ended, and with it the subscription
    }
  }
}

template <class R>
bool send_request(ZstdAutoWriter& w, Tag tag, const R& req) {
  auto body = record::encode(req);
  return frame::write_frame(w, tag, body).has_value();
}

// Cuts the pull's stream when one answer of the node takes longer than kPullAnswer.
class AnswerLimit {
 public:
  explicit AnswerLimit(std::shared_ptr<StreamCancel> cancel) : cancel_(std::move(cancel)) {
    if (!cancel_) return;
    if (auto t = thread::spawn("", [this] { watch(); })) thread_ = std::move(*t);
  }
  ~AnswerLimit() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  AnswerLimit(const AnswerLimit&) = delete;
  AnswerLimit& operator=(const AnswerLimit&) = delete;
  void arm() { set(Clock::now() + mapping::kPullAnswer); }
  void disarm() { set(std::nullopt); }

 private:
  void set(std::optional<Clock::time_point> deadline) {
    {
      std::lock_guard lock(mu_);
      deadline_ = deadline;
    }
    cv_.notify_all();
  }
  void watch() {
    std::unique_lock lock(mu_);
    while (!done_) {
      if (!deadline_) {
        cv_.wait(lock);
      } else if (cv_.wait_until(lock, *deadline_) == std::cv_status::timeout && deadline_ &&
                 Clock::now() >= *deadline_) {
        cut(cancel_);
        return;
      }
    }
  }

  std::shared_ptr<StreamCancel> cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> deadline_;  // guarded by mu_
  bool done_ = false;                          // guarded by mu_
  std::thread thread_;
};

// What one pull came to.
enum class Pulled { Written, Unchanged, Failed, Unsettled };

bool same(const PulledStatus& a, const PulledStatus& b) { return a.size == b.size && a.mtime == b.mtime; }

// Asks for the file's status: the next StatPathReply of the stream.
std::optional<PulledStatus> ask_status(Streams& s, AnswerLimit& limit) {
  if (!send_request(s.writer, Tag::StatPath, StatPath{1, "", std::nullopt})) return std::nullopt;
  limit.arm();
  for (;;) {
    auto f = frame::read_frame(s.reader);
    if (!f || f->tag == Tag::Error) return std::nullopt;
    if (f->tag != Tag::StatPathReply) continue;
    limit.disarm();
    auto r = record::decode<StatPathReply>(f->payload);
    if (!r) return std::nullopt;
    return PulledStatus{r->entry.size, r->entry.mtime};
  }
}

// Reads the file piece by piece from offset 0 until the node reports its end. Stops early,
// with what it has, once that is more than `size`: a file that grew is read again anyway.
std::optional<Generation> read_pieces(Streams& s, AnswerLimit& limit, std::uint64_t size) {
  std::uint64_t offset = 0;
  Generation gen;
  for (;;) {
    if (!send_request(s.writer, Tag::PullFile, PullFile{1, "", offset, mapping::kPullPiece, std::nullopt})) {
      return std::nullopt;
    }
    limit.arm();
    auto chunk = mapping::read_pull_file_reply(s.reader);
    limit.disarm();
    if (!chunk) return std::nullopt;
    const std::uint64_t n = chunk->data().size();
    offset = offset > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                    : offset + n;
    const bool ends = chunk->last || n == 0;
    if (!gen.add(std::move(*chunk))) return std::nullopt;
    if (ends || gen.size() > size) return gen;
  }
}

Pulled pull(MappingManager& mgr, const Mapping& m, std::optional<PulledStatus>& last) {
  auto s = open_filemap(mgr, m, false);
  if (!s) return Pulled::Failed;
  AnswerLimit limit(s->cancel);
  auto before = ask_status(*s, limit);
  if (!before) return Pulled::Failed;
  if (last && same(*last, *before)) return Pulled::Unchanged;

  // The node opens the file anew for every piece, so a file replaced or rewritten between
  // two pieces would give a start of one version and the rest of another: a file that
  // never was. The pieces make one version only when the status after them is the one
  // before them; otherwise the pull starts over. (Their length is not held to the stated
  // size: files of /proc state 0 and hold more.)
  for (int attempt = 0; attempt < mapping::kPullAttempts; ++attempt) {
    auto gen = read_pieces(*s, limit, before->size);
    if (!gen) return Pulled::Failed;
    auto after = ask_status(*s, limit);
    if (!after) return Pulled::Failed;
    if (same(*after, *before)) {
      if (!mgr.apply_file_generation(m, gen->pieces())) return Pulled::Failed;
      last = *before;
      return Pulled::Written;
    }
    before = after;
  }
  logging::warn(kTarget, fmt::format("filemap {} changed during each of {} pulls for mapping {}; next cycle tries again",
                                     m.remote, mapping::kPullAttempts, m.id));
  return Pulled::Unsettled;
}

}  // namespace

std::expected<void, std::string> MappingManager::apply_file_generation(
    const Mapping& m, std::span<const std::span<const std::uint8_t>> gen) {
  // A temporary of its own beside the copy: a fixed name would clobber an unrelated file
  // and let two mappings in one directory mix their versions.
  if (auto w = store::atomic_write_unique(m.local, gen, 0600); !w) return std::unexpected(w.error());
  push_state(m.id, mapping::kBound, 0);
  std::uint64_t bytes = 0;
  for (const auto& piece : gen) bytes += piece.size();
  logging::info(kTarget, fmt::format("filemap pulled {} bytes for mapping {}", bytes, m.id));
  return {};
}

void MappingManager::start_file_sync(Mapping m, ListenerHandle handle) {
  struct Done {
    ListenerHandle::Finished& f;
    ~Done() { f.set(); }
  } done{*handle.finished};
  // A daemon killed while it wrote the copy leaves its temporary beside it.
  for (const auto& left : store::sweep_unique_temps(m.local)) {
    logging::info(kTarget, fmt::format("filemap removed leftover temporary {} of mapping {}", left.string(), m.id));
  }
  std::optional<PulledStatus> last;
  while (!handle.stop->load()) {
    // A file that would not hold still for a pull is neither offline nor newly bound.
    if (!subscribe(*this, m, handle) && pull(*this, m, last) == Pulled::Failed) {
      push_state(m.id, mapping::kOffline, 0);
    }
    for (int i = 0; i < timing_.pause_steps; ++i) {
      if (handle.stop->load()) return;
      std::this_thread::sleep_for(timing_.pause_step);
    }
  }
}
