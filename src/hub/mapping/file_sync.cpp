// File mappings: a local, read-only copy of a file on a node. Each cycle subscribes to the
// file's versions over a file-map stream and, only when that fails, pulls it once.

#include <limits>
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
using Generation = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kStreamFileMap = 0x03;

struct Streams {
  ZstdReader reader;
  ZstdAutoWriter writer;
  std::int32_t level;
};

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
  return Streams{std::move(*reader), std::move(*writer), level};
}

// Body of a subscription's reader thread: hands every complete generation over the
// channel until the stream fails or nobody takes generations any more.
void read_generations(ZstdReader& reader, const channel::Sender<Generation>& out) {
  Generation gen;
  for (;;) {
    auto chunk = mapping::read_pull_file_reply(reader);
    if (!chunk) return;
    if (gen.size() + chunk->data.size() > mapping::kGenerationCap) return;
    gen.insert(gen.end(), chunk->data.begin(), chunk->data.end());
    if (chunk->last || chunk->data.empty()) {
      if (out.try_send(std::move(gen)) != channel::SendResult::Sent) return;
      gen = {};
    }
  }
}

// The size and mtime a pull began with.
struct PulledStatus {
  std::uint64_t size = 0;
  std::optional<std::uint64_t> mtime;
};

bool subscribe(MappingManager& mgr, const Mapping& m, const ListenerHandle& handle) {
  auto s = open_filemap(mgr, m, true);
  if (!s) return false;
  auto [tx, rx] = channel::bounded<Generation>(std::numeric_limits<std::size_t>::max());
  auto reader = std::make_shared<ZstdReader>(std::move(s->reader));
  // Left to run on its own: it ends when the stream fails or the receiver is gone.
  auto t = thread::spawn("", [reader, tx = std::move(tx)] { read_generations(*reader, tx); });
  if (!t) return false;
  t->detach();

  const auto& timing = mgr.file_sync_timing();
  auto first = rx.recv_until(Clock::now() + timing.first_generation);
  if (!first || !mgr.apply_file_generation(m, *first)) return false;
  for (;;) {
    if (handle.stop->load()) return true;
    auto deadline = Clock::now() + timing.generation_poll;
    auto next = rx.recv_until(deadline);
    if (next) {
      if (!mgr.apply_file_generation(m, *next)) return false;
      continue;
    }
    // Empty before the deadline: the reader has ended, and with it the subscription.
    if (Clock::now() < deadline) return true;
  }
}

template <class R>
bool send_request(ZstdAutoWriter& w, Tag tag, const R& req) {
  auto body = record::encode(req);
  return frame::write_frame(w, tag, body).has_value();
}

bool pull(MappingManager& mgr, const Mapping& m, std::optional<PulledStatus>& last) {
  auto s = open_filemap(mgr, m, false);
  if (!s) return false;
  if (!send_request(s->writer, Tag::StatPath, StatPath{1, "", std::nullopt})) return false;
  std::optional<StatPathReply> stat;
  while (!stat) {
    auto f = frame::read_frame(s->reader);
    if (!f || f->tag == Tag::Error) return false;
    if (f->tag != Tag::StatPathReply) continue;
    auto r = record::decode<StatPathReply>(f->payload);
    if (!r) return false;
    stat = std::move(*r);
  }
  if (last && last->size == stat->entry.size && last->mtime == stat->entry.mtime) return true;

  std::uint64_t offset = 0;
  Generation gen;
  for (;;) {
    if (!send_request(s->writer, Tag::PullFile, PullFile{1, "", offset, mapping::kPullPiece, std::nullopt})) {
      return false;
    }
    auto chunk = mapping::read_pull_file_reply(s->reader);
    if (!chunk) return false;
    const std::uint64_t n = chunk->data.size();
    offset = offset > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                    : offset + n;
    if (gen.size() + chunk->data.size() > mapping::kGenerationCap) return false;
    gen.insert(gen.end(), chunk->data.begin(), chunk->data.end());
    if (chunk->last || chunk->data.empty()) break;
  }
  if (!mgr.apply_file_generation(m, gen)) return false;
  last = PulledStatus{stat->entry.size, stat->entry.mtime};
  return true;
}

}  // namespace

std::expected<void, std::string> MappingManager::apply_file_generation(const Mapping& m,
                                                                       std::span<const std::uint8_t> gen) {
  // A temporary of its own beside the copy: a fixed name would clobber an unrelated file
  // and let two mappings in one directory mix their versions.
  if (auto w = store::atomic_write_unique(m.local, gen, 0600); !w) return std::unexpected(w.error());
  push_state(m.id, mapping::kBound, 0);
  logging::info(kTarget, fmt::format("filemap pulled {} bytes for mapping {}", gen.size(), m.id));
  return {};
}

void MappingManager::start_file_sync(Mapping m, ListenerHandle handle) {
  struct Done {
    ListenerHandle::Finished& f;
    ~Done() { f.set(); }
  } done{*handle.finished};
  std::optional<PulledStatus> last;
  while (!handle.stop->load()) {
    if (!subscribe(*this, m, handle) && !pull(*this, m, last)) push_state(m.id, mapping::kOffline, 0);
    for (int i = 0; i < timing_.pause_steps; ++i) {
      if (handle.stop->load()) return;
      std::this_thread::sleep_for(timing_.pause_step);
    }
  }
}
