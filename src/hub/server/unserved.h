#pragma once
// The least answer for requests whose handlers are not part of this daemon yet. The
// body is decoded as the request's own record first: one that does not decode gets
// "bad {Name}" (id 0). A routable request naming another node goes to the node pool,
// which answers only when routing fails; anything else gets ErrorReply
// {id, "unimplemented", "not served by this daemon yet"}. Each request moves to its
// own handler as that lands.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hub/node_pool/node_pool.h"
#include "hub/server/shared.h"
#include "proto/frame.h"
#include "proto/record.h"

namespace unserved {

inline constexpr std::string_view kNotServedYet = "not served by this daemon yet";

// The request fields the answer needs, read from a decoded record.
struct Facts {
  std::uint32_t id = 0;
  std::optional<std::string> node_id;  // set only for requests that can be routed
};

// Answers with the facts of a request whose body decoded.
void answer_decoded(const Frame& request, const ConnContext& ctx, NodePool& pool, const Facts& facts);

// Answers a request whose body did not decode as its record.
void answer_undecodable(const Frame& request, const ConnContext& ctx);

// Requests that other nodes serve when their nodeId names one.
bool routable(Tag tag);

template <class R>
void answer(const Frame& request, const ConnContext& ctx, NodePool& pool) {
  auto req = record::decode<R>(request.payload);
  if (!req) {
    answer_undecodable(request, ctx);
    return;
  }
  Facts facts;
  if constexpr (requires { { req->id } -> std::same_as<std::uint32_t&>; }) facts.id = req->id;
  if constexpr (requires { { req->node_id } -> std::same_as<std::optional<std::string>&>; }) {
    if (routable(request.tag)) facts.node_id = req->node_id;
  }
  answer_decoded(request, ctx, pool, facts);
}

// Job form, for requests that run on the connection's worker.
template <class R>
void answer_job(const Frame& request, const ConnContext& ctx, const std::shared_ptr<NodePool>& pool) {
  answer<R>(request, ctx, *pool);
}

// Binary bodies (PushFile): nothing to read an id from here.
void answer_binary(const Frame& request, const ConnContext& ctx, const std::shared_ptr<NodePool>& pool);

}  // namespace unserved
