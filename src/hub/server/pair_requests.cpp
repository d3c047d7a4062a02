#include "hub/server/pair_requests.h"

#include <thread>

#include "core/pair.h"
#include "hub/server/dispatch.h"
#include "proto/pair_messages.h"

namespace pair_requests {

void handle_begin_pair(const Frame& request, const ConnContext& ctx, PairState* pair_state) {
  auto req = record::decode<BeginPair>(request.payload);
  if (!req) return dispatch::send_error(ctx.reply, 0, dispatch::kProtocol, "bad BeginPair");
  if (!pair_state) {
    dispatch::send_reply(ctx.reply, Tag::PairStatus,
                         PairStatus{req->id, std::string(pair_messages::kStateError), std::nullopt,
                                    std::string(pair::kNeedsOverlay)});
    return;
  }
  PairState& pair = *pair_state;
  auto armed = pair.arm(ctx.reply, req->id, req->window_secs);
  if (!armed) {
    dispatch::send_reply(ctx.reply, Tag::PairStatus,
                         PairStatus{req->id, std::string(pair_messages::kStateError), std::nullopt, armed.error()});
    return;
  }
  dispatch::send_reply(ctx.reply, Tag::PairToken, PairToken{req->id, std::move(armed->token)});
  dispatch::send_reply(ctx.reply, Tag::PairStatus,
                       PairStatus{req->id, std::string(pair_messages::kStateWaiting), std::nullopt, std::nullopt});
  // Only while this window is the armed one: a replaced window has closed, and its handler
  // staying for the one that replaced it would keep a thread and the connection for every
  // window opened while another was open, whose requesters may long have gone. "paired"
  // and "timeout" go out through the window's own reply channel.
  for (;;) {
    auto deadline = pair.deadline_of(armed->window);
    if (!deadline) return;
    if (pair.now() >= *deadline) {
      pair.expire_if_due();
      return;
    }
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

}  // namespace pair_requests
