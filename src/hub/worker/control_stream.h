#pragma once
// Control streams (kind 0x00): a peer reaches exactly the dispatch a local client reaches.
// An allowlisted peer's Hello is answered here with HelloOk, uncompressed; from that fixed
// point on both directions are zstd (at the level the peer asked for) and the stream is
// served by the control server's loop. A PairHello opener, or any opener from a peer that
// was outside the allowlist at dispatch, runs the serving side of pairing instead.

#include <memory>
#include <optional>

#include "hub/worker/context.h"
#include "p2p/notify.h"
#include "p2p/quic_stream.h"

namespace control_stream {

// Assembled by the dispatcher for one control stream.
struct Args {
  BiStream stream;
  ConnFacts facts;
  std::shared_ptr<Notify> wake;         // shared with the stream's backstop
  std::optional<PeerId> worker_id;      // the node's own id at dispatch
  bool allowlisted = false;             // the peer's allowlist answer at dispatch
  WorkerContext ctx;
};

// Serving-thread body of one control stream; returns when the stream is done.
void serve_conn_bridged(Args args);

}  // namespace control_stream
