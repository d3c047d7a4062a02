#include "hub/server/control.h"

#include <unistd.h>

#include <thread>


#include "core/logging.h"
#include "overlay/overlay_client.h"
#include "core/thread.h"
#include "core/tunnel.h"
#include "hub/server/dispatch.h"
#include "proto/messages.h"

namespace control {
namespace {
std::uint32_t shutdown_op_id(const Frame& f) {
  auto op = record::decode<OpOnly>(f.payload);
  return op ? op->id : 0;
}
}  // namespace

bool handle_shutdown(const Frame& request, const ConnContext& ctx, Registry& registry, ShutdownFlag& shutdown) {
  dispatch::send_reply(ctx.reply, Tag::Ack, Ack{shutdown_op_id(request), true});
  Frame kill_all{Tag::KillAll, record::encode(OpOnly{0, "killAll", std::nullopt})};
  kill_all_local(kill_all, ctx, registry);
  shutdown.raise();
  auto t = thread::spawn("", [] { shutdown_exit(); });
  if (t) {
    t->detach();
  } else {
    // Without the exit thread the idle sweep still ends the process on its next wake-up.
    logging::error("quarn_hub::server::control", "spawn shutdown exit thread", {{"error", t.error()}});
  }
  return true;
}

void shutdown_exit() {
  std::this_thread::sleep_for(SHUTDOWN_GRACE);
  tunnel::reset_unfinished_at_exit();
  // Peers see the endpoints' close instead of waiting out their idle timeout.
  overlay_client::close_shared_overlays();
  logging::flush();
  ::_exit(0);
}

}  // namespace control
