#pragma once
// The least answer for requests whose handlers are not part of this daemon yet:
// a body that does not decode gets "bad {Name}"; a request naming another node goes
// to the node pool, which answers only when routing fails; a local one gets
// ErrorReply {id, "unimplemented", "not served by this daemon yet"}. Each request
// moves to its own handler as that lands.

#include <memory>
#include <string_view>

#include "hub/node_pool/node_pool.h"
#include "hub/server/shared.h"
#include "proto/frame.h"

namespace unserved {

inline constexpr std::string_view kNotServedYet = "not served by this daemon yet";

// Inline form.
void answer(const Frame& request, const ConnContext& ctx, NodePool& pool);

// Job form, for requests that run on the connection's worker.
void answer_job(const Frame& request, const ConnContext& ctx, const std::shared_ptr<NodePool>& pool);

}  // namespace unserved
