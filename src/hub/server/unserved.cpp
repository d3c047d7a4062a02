#include "hub/server/unserved.h"

#include <fmt/format.h>

#include "hub/server/dispatch.h"
#include "proto/messages.h"

namespace {

// The two fields every routable JSON request carries.
struct RoutedRequest {
  std::uint32_t id = 0;
  std::optional<std::string> node_id;
};

}  // namespace

template <>
struct record::Def<RoutedRequest> {
  static constexpr std::string_view name = "RoutedRequest";
  static constexpr std::size_t array_required = 1;
  static constexpr auto fields = std::tuple{
      req("id", &RoutedRequest::id),
      opt("nodeId", &RoutedRequest::node_id),
  };
};

namespace unserved {

void answer(const Frame& request, const ConnContext& ctx, NodePool& pool) {
  if (request.tag == Tag::PushFile) {  // binary body: no id to read here
    dispatch::send_error(ctx.reply, 0, dispatch::kUnimplemented, kNotServedYet);
    return;
  }
  auto req = record::decode<RoutedRequest>(request.payload);
  if (!req) {
    dispatch::send_error(ctx.reply, 0, dispatch::kProtocol, fmt::format("bad {}", tag::name(request.tag)));
    return;
  }
  if (!messages::is_local(req->node_id)) {
    auto routed = pool.with_remote_autodial(*req->node_id, ctx.sink, ctx.reply, request);
    if (!routed) dispatch::send_error(ctx.reply, req->id, dispatch::kRemoteDispatch, routed.error());
    return;
  }
  dispatch::send_error(ctx.reply, req->id, dispatch::kUnimplemented, kNotServedYet);
}

void answer_job(const Frame& request, const ConnContext& ctx, const std::shared_ptr<NodePool>& pool) {
  answer(request, ctx, *pool);
}

}  // namespace unserved
