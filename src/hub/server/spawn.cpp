#include "hub/server/spawn.h"

#include <sodium.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>

#include "core/shell.h"
#include "hub/mcp.h"
#include "hub/server/dispatch.h"
#include "hub/server/reaper.h"
#include "hub/server/server.h"
#include "proto/messages.h"
#include "proto/record.h"

namespace spawn {
namespace {

std::atomic<std::uint64_t> next_generation{1};

bool is_automation(const std::optional<std::string>& origin) { return origin == "mcp" || origin == "cli"; }

// UTF-16LE bytes of a UTF-8 text; malformed bytes become U+FFFD.
std::vector<std::uint8_t> utf16le(std::string_view s) {
  std::vector<std::uint8_t> out;
  auto put = [&](std::uint32_t u) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    std::uint32_t cp = 0xFFFD;
    if (len == 0 || i + len > s.size()) {
      len = 1;
    } else {
      cp = len == 1 ? b : b & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
          cp = 0xFFFD;
          len = k;
          break;
        }
        cp = cp << 6 | (c & 0x3F);
      }
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 | (cp >> 10));
      put(0xDC00 | (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

// Standard base64 of the UTF-16LE bytes, as PowerShell's -EncodedCommand wants.
std::string encode_powershell(std::string_view s) {
  auto bytes = utf16le(s);
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::int64_t unix_ms_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : ms.count();
}

}  // namespace

std::string normalize_exec_cmd(std::string text) {
  Spawn s;
  s.exec_cmd = std::move(text);
  return std::move(*session_messages::forwarded(std::move(s)).exec_cmd);
}

ChildPlan plan_child(const Spawn& request, std::string_view login_shell) {
  ChildPlan plan;
  plan.program = !request.shell ? std::string(login_shell) : request.shell->empty() ? "/bin/sh" : *request.shell;
  plan.env.emplace_back("TERM", kTerm);
  const bool automation = is_automation(request.origin);
  if (automation) {
    plan.env.emplace_back("HISTFILE", "/dev/null");
    plan.env.emplace_back("SAVEHIST", "0");
    plan.env.emplace_back("HISTSIZE", "0");
  }
  std::string trimmed;
  if (request.exec_cmd) {
    plan.exec_cmd = normalize_exec_cmd(*request.exec_cmd);
    // Only a command that ends a line can go into the arguments; "ls " is typed as it is.
    if (plan.exec_cmd->ends_with('\r') || plan.exec_cmd->ends_with('\n')) {
      trimmed = *plan.exec_cmd;
      while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == '\n')) trimmed.pop_back();
    }
  }
  switch (shell::shell_family(plan.program)) {
    case shell::Family::Posix:
      if (!trimmed.empty()) {
        plan.args = {"-ilc", trimmed};
        plan.exec_embedded = true;
      } else {
        plan.args = {"-il"};
      }
      break;
    case shell::Family::PowerShell: {
      std::string encoded = trimmed.empty() ? std::string() : encode_powershell(trimmed);
      if (!trimmed.empty() && encoded.size() <= MAX_ENCODED_COMMAND) {
        plan.args = {"-Login", "-NoLogo", "-EncodedCommand", encoded};
        plan.exec_embedded = true;
      } else {
        plan.args = {"-Login", "-NoLogo"};
        if (automation) {
          plan.args.insert(plan.args.end(), {"-NoExit", "-EncodedCommand", encode_powershell(kPowerShellPrologue)});
        }
      }
      break;
    }
    case shell::Family::Cmd: break;
  }
  return plan;
}

std::expected<std::shared_ptr<Session>, std::string> spawn_pty_child(const Spawn& request) {
  auto pair = pty::open({request.rows, request.cols});
  if (!pair) return std::unexpected(pair.error());
  ChildPlan plan = plan_child(request, shell::resolve_shell());
  std::optional<std::string> cwd = server::resolve_cwd(request.cwd);
  auto pid = pty::spawn(pty::Command{plan.program, plan.args, plan.env, cwd}, pair->slave.get());
  pair->slave.reset();
  if (!pid) return std::unexpected(pid.error());
  // From here the child runs: a failure below must not leave it behind.
  pty::Child guard(*pid);
  auto writer = pty::duplicate(pair->master.get());
  // Blocked reads and writes wait in poll, where a hang-up can end them.
  if (writer) {
    if (auto nb = pty::set_nonblocking(pair->master.get()); !nb) writer = std::unexpected(nb.error());
  }
  if (!writer) {
    pty::signal_group(*pid, SIGKILL);
    (void)guard.wait();
    return std::unexpected(writer.error());
  }
  SessionInit init{
      .kind = request.kind,
      .cwd = cwd,
      .exec_cmd = plan.exec_cmd,
      .quarn_id = request.quarn_id,
      .wing_id = request.wing_id,
      .quarn_name = request.quarn_name,
      .wing_name = request.wing_name,
      .origin = request.origin,
      .shell_pid = static_cast<std::uint32_t>(*pid),
      .master = std::move(pair->master),
      .writer = std::move(*writer),
      .child = *pid,
      .ring_capacity = session_messages::ring_capacity(request.ring_bytes, request.kind),
      .spawned_at = unix_ms_now(),
      .generation = next_generation.fetch_add(1),
      .started_ms = session::uptime_ms(),
      .exec_embedded = plan.exec_embedded,
  };
  return std::make_shared<Session>(std::move(init));
}

void handle_spawn(const Frame& f, const ConnContext& ctx, const std::shared_ptr<Registry>& registry) {
  auto req = record::decode<Spawn>(f.payload);
  if (!req) return dispatch::send_error(ctx.reply, 0, dispatch::kProtocol, "bad Spawn");
  auto id = uuid::parse(req->uuid);
  if (!id) return dispatch::send_error(ctx.reply, req->id, dispatch::kProtocol, "bad uuid");
  // Joining a live session, the answer keeps its place behind the output already queued.
  outbound::SessionReplies keyed(ctx.reply.id(), outbound::session_key(*id));
  std::optional<std::string> epoch = ctx.epoch ? std::optional<std::string>(*ctx.epoch) : std::nullopt;

  std::shared_ptr<Session> live, s, replaced;  // `replaced` is dropped after the lock
  std::shared_ptr<Session> ended;                // seen alive, but its exit was reported first
  std::string failure;
  auto& sessions = registry->sessions();
  for (;;) {
    bool start = false;
    {
      std::unique_lock lock(sessions.mu);
      auto it = sessions.map.find(*id);
      if (it != sessions.map.end() && it->second != ended && it->second->is_alive()) {
        live = it->second;
      } else if (sessions.held || sessions.counting > 0) {
        // The image is about to be replaced on a count without this session, whose terminal
        // would close with it: wait for the exec, or for a failed one to lift the hold.
        sessions.released.wait(lock, [&] { return !sessions.held && sessions.counting == 0; });
        continue;
      } else if (sessions.starting.contains(*id)) {
        // Two spawns of one uuid cannot both start one: join the one under way once it is in.
        sessions.started.wait(lock, [&] { return !sessions.starting.contains(*id); });
        continue;
      } else {
        sessions.starting.insert(*id);
        start = true;
      }
    }
    if (start) {
      // The child starts outside the lock: its exec can take long (a slow disk, a busy
      // machine), and every other session's input, List and attach takes this lock.
      auto made = spawn_pty_child(*req);
      {
        std::lock_guard lock(sessions.mu);
        sessions.starting.erase(*id);
        if (!made) {
          failure = made.error();
        } else {
          s = *made;
          // Attached and seated before anyone can find it (its reader has not started, so it
          // cannot have ended): a client joining at once is told this holder, and keeps it.
          (void)s->attach_sink(ctx.reply, ctx.sink);
          s->set_writer(ctx.sink, ctx.peer);
          // An ended session of this uuid may have left the map meanwhile.
          if (auto at = sessions.map.find(*id); at != sessions.map.end()) replaced = std::exchange(at->second, s);
          else sessions.map.emplace(*id, s);
        }
      }
      sessions.started.notify_all();
      break;
    }
    if (live->attach_sink(ctx.reply, ctx.sink)) {
      live->take_writer(*id, ctx.sink, ctx.peer);
      return dispatch::send_reply(ctx.reply, Tag::Spawned, Spawned{req->id, req->uuid, live->shell_pid, true, epoch});
    }
    // It ended since the check and its Exited went out: start a new one instead.
    ended = std::move(live);
  }
  if (!s) return dispatch::send_error(ctx.reply, req->id, dispatch::kIo, failure);

  if (auto* store = mcp::poll_store()) store->begin_generation(*id, s->generation);
  // The meta file is written before the reader starts: a child that ends at once is then
  // reported to the requester, attached above, and its exit step removes the file
  // instead of running before it is written.
  (void)session::write_meta(uuid::to_string(*id),
                            session::SessionMeta{req->uuid, s->kind, s->cwd, s->exec_cmd, s->shell_pid, s->spawned_at,
                                                 s->quarn_id, s->wing_id, s->quarn_name, s->wing_name, s->origin});
  reaper::spawn_reader(*id, registry, s);
  s->send_exec_cmd();
  dispatch::send_reply(ctx.reply, Tag::Spawned, Spawned{req->id, req->uuid, s->shell_pid, false, epoch});
}

void detach_all(Registry& registry, const ConnContext& ctx) {
  for (const auto& [id, s] : reaper::snapshot(registry)) {
    s->remove_sink(ctx.sink);
    s->release_writer(id, ctx.sink);
  }
}

}  // namespace spawn
