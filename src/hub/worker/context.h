#pragma once
// What the overlay worker hands down: the daemon's shared objects (to every connection's
// stream acceptor and every serving thread) and the facts of one peer connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/pair.h"
#include "hub/worker/filemap_policy.h"
#include "hub/worker/forward_policy.h"
#include "hub/node_pool/node_pool.h"
#include "hub/server/registry.h"
#include "hub/server/shared.h"
#include "hub/worker/backstop.h"
#include "p2p/connection.h"
#include "p2p/runtime.h"

// The worker's shared context, in the order the serve routine hands it over.
struct WorkerContext {
  std::shared_ptr<Registry> registry;
  std::shared_ptr<ShutdownFlag> shutdown;
  Epoch epoch;
  std::shared_ptr<NodePool> pool;
  std::shared_ptr<PairState> pair;
  std::shared_ptr<const ForwardPolicy> forward;
  std::shared_ptr<const FileMapPolicy> filemap;
  // How long a peer outside the allowlist may take to send its control stream's opener,
  // and its proof: the pairing client's own read limit.
  std::chrono::milliseconds stranger_read_limit = std::chrono::seconds(15);
};

// One accepted peer connection.
struct ConnFacts {
  Connection conn;
  PeerId peer;                 // proven by the handshake
  std::uint64_t conn_number;   // the layer's stable id, logged as conn#
  std::string fingerprint;     // identity::fingerprint(peer), logged as peer=
  std::shared_ptr<Runtime> rt; // the worker's runtime, for backstops
  // Run once when the connection closes; shared by the connection's serving threads.
  std::shared_ptr<backstop::Backstops> backstops;
};
