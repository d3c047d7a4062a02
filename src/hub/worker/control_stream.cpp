#include "hub/worker/control_stream.h"

#include <fmt/format.h>

#include "core/logging.h"
#include "core/zstd_layer.h"
#include "hub/worker/admission.h"
#include "hub/server/lifecycle.h"
#include "hub/worker/pair_server.h"
#include "hub/worker/peer_caps.h"
#include "hub/worker/recv_bridge.h"
#include "hub/worker/worker.h"
#include "proto/frame.h"
#include "proto/messages.h"
#include "proto/wire.h"

namespace control_stream {
namespace {

constexpr std::string_view kTarget = "quarn_hub::worker";
constexpr std::string_view kTunnelTarget = "quarn_hub::worker::tunnel";

}  // namespace

void serve_conn_bridged(Args args) {
  // Declared first so it goes last: the slot and the process-wide count are released
  // only after the stream halves are gone.
  std::optional<peer_caps::PeerThreadGuard> guard;
  // Taken back from the connection when the thread ends, just before the guard releases.
  backstop::Handle backstop;
  auto send = std::make_unique<SendStream>(std::move(args.stream.send));
  // A peer outside the allowlist is here only to pair: its opener and its proof are read
  // within a limit, so silent streams cannot hold serving threads.
  auto deadline = std::make_shared<ReadDeadline>();
  auto recv = std::make_unique<InterruptibleRecvBridge>(std::move(args.stream.recv), args.wake, deadline);
  const ConnFacts& facts = args.facts;
  const WorkerContext& ctx = args.ctx;

  // A peer outside the allowlist opens streams at will: its lines are throttled.
  auto slot = peer_caps::acquire_slot(*send, facts.peer, peer_caps::SlotKind::Control, facts.fingerprint,
                                      facts.conn_number, args.allowlisted);
  if (!slot) return;
  guard.emplace(slot, facts.fingerprint, args.allowlisted);
  backstop = worker::reap_slot_on_close(facts, slot, args.wake);
  slot.reset();
  if (admission::logs_line(args.allowlisted)) {
    logging::info(kTarget,
                  fmt::format("control serving thread start (conn#{} peer={})", facts.conn_number, facts.fingerprint));
  }

  if (!args.allowlisted) *deadline = std::chrono::steady_clock::now() + ctx.stranger_read_limit;
  auto opener = frame::read_frame(*recv);
  if (!opener) return;

  if (opener->tag == Tag::PairHello || !args.allowlisted) {
    std::function<void(ReadDeadline)> bound;
    if (!args.allowlisted) bound = [deadline](ReadDeadline at) { *deadline = at; };
    pair_server::serve_pairing(pair_server::Args{std::move(recv), std::move(send), opener->tag, args.worker_id,
                                                 facts.peer, facts.fingerprint, ctx, std::move(bound)});
    return;
  }
  if (opener->tag != Tag::Hello) {
    logging::warn(kTunnelTarget, fmt::format("overlay 0x00 opener was {}, expected Hello; closing", tag::name(opener->tag)));
    return;
  }
  auto hello = record::decode<Hello>(opener->payload);
  if (!hello) {
    logging::warn(kTunnelTarget, "overlay bad Hello on 0x00 stream; closing");
    return;
  }
  if (hello->proto != wire::PROTO_VERSION) {
    logging::warn(kTunnelTarget,
                  fmt::format("overlay proto mismatch ({} != {}); closing", hello->proto, wire::PROTO_VERSION));
    return;
  }
  const std::uint32_t level = hello->compression_level;
  if (level < 1 || level > 22) {
    logging::warn(kTunnelTarget, fmt::format("overlay control rejected - compressionLevel out of range (peer={}); closing",
                                             facts.fingerprint));
    return;
  }
  logging::info(kTunnelTarget, fmt::format("overlay control zstd level={}", level));

  const std::uint64_t sink = lifecycle::next_sink_id();
  const HelloOk ok = lifecycle::build_hello_ok(*hello, *ctx.registry, *ctx.epoch, sink);
  if (!frame::write_frame(*send, Tag::HelloOk, record::encode(ok))) return;

  // Nothing marks the switch: every byte after Hello and HelloOk is zstd. The frame
  // reader took exactly Hello's bytes, so the decoder starts at the right one.
  auto reader = LayerReader::create(std::move(recv));
  if (!reader) {
    logging::error(kTunnelTarget, fmt::format("overlay wrap reader failed: {}", reader.error().message));
    return;
  }
  auto writer = LayerWriter::create(std::move(send), static_cast<std::int32_t>(level));
  if (!writer) {
    logging::error(kTunnelTarget, fmt::format("overlay wrap writer failed: {}", writer.error().message));
    return;
  }
  lifecycle::serve_prehandshaked(sink, std::make_unique<LayerReader>(std::move(*reader)),
                                 std::make_unique<LayerWriter>(std::move(*writer)), ctx.registry, ctx.shutdown, ctx.epoch,
                                 ctx.pool, facts.peer, ctx.pair);
}

}  // namespace control_stream
