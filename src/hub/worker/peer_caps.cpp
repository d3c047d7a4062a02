/*
 * Limits how many serving threads run at once, over the whole process and per peer and kind.
 * Caps::acquire takes a process-wide place first and then a per-peer one under the mutex; if the
 * second is refused, it gives the first back. An admitted caller gets a slot and puts it into a
 * PeerThreadGuard, whose destructor releases the per-peer count if nobody has yet and then reports
 * the thread as ended.
 */
#include "hub/worker/peer_caps.h"

#include <fmt/format.h>

#include "core/logging.h"
#include "hub/worker/admission.h"
#include "proto/frame.h"

namespace peer_caps {
namespace {

constexpr std::string_view kTarget = "quarn_hub::worker";
constexpr std::string_view kCapsTarget = "quarn_hub::worker::peer_caps";

// The enumerators' numeric values index both limits_.per_peer and by_kind, so a new kind needs
// room in each.
std::size_t index(SlotKind kind) { return static_cast<std::size_t>(kind); }

// The refusal signal: a bodiless ShedBusy / ShedPeerThrottled frame on a control stream,
// one byte (0xFF / 0xFE) on a tunnel or file-map stream. Write errors are ignored.
void signal_refusal(stream::ByteWriter& out, SlotKind kind, bool process_wide) {
  if (kind == SlotKind::Control) {
    (void)frame::write_frame(out, process_wide ? Tag::ShedBusy : Tag::ShedPeerThrottled, {});
    return;
  }
  const std::uint8_t byte = process_wide ? 0xFF : 0xFE;
  if (out.write_all(std::span(&byte, 1))) (void)out.flush();
}

}  // namespace

std::string_view label(SlotKind kind) {
  switch (kind) {
    case SlotKind::Control: return "control";
    case SlotKind::Tunnel: return "tunnel";
    case SlotKind::FileMap: return "filemap";
  }
  // Reached only by a value that none of the cases names.
  return "control";
}

std::string_view refusal_noun(SlotKind kind) {
  switch (kind) {
    case SlotKind::Control: return "connection";
    case SlotKind::Tunnel: return "tunnel stream";
    case SlotKind::FileMap: return "filemap stream";
  }
  return "connection";
}

bool PeerSlotInner::release() {
  // The exchange lets exactly one caller see false, so the peer's count drops once even if the
  // guard and another holder of the slot both release it.
  if (released_.exchange(true)) return false;
  caps_.release_count(peer_, kind_);
  return true;
}

PeerThreadGuard::PeerThreadGuard(std::shared_ptr<PeerSlotInner> slot, std::string fingerprint, bool allowlisted)
    : slot_(std::move(slot)), fingerprint_(std::move(fingerprint)), allowlisted_(allowlisted) {}

PeerThreadGuard::~PeerThreadGuard() {
  // Taken now because slot_ is already empty when thread_ended is called.
  Caps& caps = slot_->caps_;
  if (slot_->release() && admission::logs_line(allowlisted_)) {
    logging::info(kCapsTarget,
                  fmt::format("peer slot released on thread exit (peer={} kind={})", fingerprint_, label(slot_->kind())));
  }
  slot_.reset();
  caps.thread_ended();
}

std::shared_ptr<PeerSlotInner> Caps::acquire(stream::ByteWriter& out, const identity::EndpointId& peer, SlotKind kind,
                                             std::string_view fingerprint, std::uint64_t conn_number, bool allowlisted) {
  // fetch_add returns the count before this thread, so two callers cannot both take the last
  // place. With a limit of 2, callers seeing 0 and 1 pass; one seeing 2 is refused and takes its
  // increment back.
  const std::uint64_t before = live_.fetch_add(1);
  if (before >= limits_.live) {
    live_.fetch_sub(1);
    signal_refusal(out, kind, true);
    if (admission::logs_line(allowlisted)) {
      logging::warn(kTarget, fmt::format("refusing {} - {}/{} serving threads already live (peer={})",
                                         refusal_noun(kind), before, limits_.live, fingerprint));
    }
    return nullptr;
  }
  const std::uint64_t cap = limits_.per_peer[index(kind)];
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  bool admitted = false;
  {
    std::lock_guard lock(mu_);
    // Creates an empty entry for a peer not seen before; the erase below removes it again when the
    // cap refuses that peer, as a cap of 0 does.
    auto& entry = peers_[peer];
    if (entry.by_kind[index(kind)] < cap) {
      count = ++entry.by_kind[index(kind)];
      total = entry.total();
      admitted = true;
    } else if (entry.total() == 0) {
      peers_.erase(peer);
    }
  }
  if (admitted) {
    logging::debug(kCapsTarget, fmt::format("peer slot acquired (peer={} kind={} count={} total={})", fingerprint,
                                            label(kind), count, total));
    return std::make_shared<PeerSlotInner>(*this, peer, kind);
  }
  signal_refusal(out, kind, false);
  if (admission::logs_line(allowlisted)) {
    logging::warn(kTarget, fmt::format("refusing {} - peer at per-peer {} cap (conn#{} peer={} cap={})",
                                       refusal_noun(kind), label(kind), conn_number, fingerprint, cap));
  }
  // Given back only after the signal and the log line, so this thread still counts while it writes
  // the refusal.
  live_.fetch_sub(1);
  return nullptr;
}

std::optional<PeerCounts> Caps::counts(const identity::EndpointId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return std::nullopt;
  // The caller gets a copy made under the lock, which later acquires and releases do not change.
  return it->second;
}

void Caps::release_count(const identity::EndpointId& peer, SlotKind kind) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  auto& n = it->second.by_kind[index(kind)];
  // Stops at zero, so a surplus release cannot push the count below it.
  if (n > 0) --n;
  // Dropping the entry with its last slot keeps the map to peers that hold something; n refers
  // into the entry and must not be used afterwards.
  if (it->second.total() == 0) peers_.erase(it);
}

Caps& process_caps() {
  // The daemon ends with _exit, so this is never destroyed under a running thread.
  static Caps caps;
  return caps;
}

std::shared_ptr<PeerSlotInner> acquire_slot(stream::ByteWriter& out, const identity::EndpointId& peer, SlotKind kind,
                                            std::string_view fingerprint, std::uint64_t conn_number, bool allowlisted) {
  return process_caps().acquire(out, peer, kind, fingerprint, conn_number, allowlisted);
}

}  // namespace peer_caps
