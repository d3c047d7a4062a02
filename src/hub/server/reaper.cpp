#include "hub/server/reaper.h"

#include <signal.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "core/logging.h"
#include "core/thread.h"
#include "hub/mcp.h"
#include "hub/server/output_reader.h"
#include "hub/server/pty.h"
#include "proto/record.h"
#include "proto/session_messages.h"

namespace reaper {
namespace {

void signal_groups(Session& s, int sig, bool shell_group) {
  if (auto group = s.foreground_group()) pty::signal_group(*group, sig);
  if (!s.shell_pid || *s.shell_pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return;
  auto pid = static_cast<pid_t>(*s.shell_pid);
  if (shell_group) pty::signal_group(pid, sig);
  else pty::signal_process(pid, sig);
}

}  // namespace

std::int32_t exit_code_of(std::int64_t code) {
  if (code < std::numeric_limits<std::int32_t>::min() || code > std::numeric_limits<std::int32_t>::max()) return -1;
  return static_cast<std::int32_t>(code);
}

SessionList snapshot(Registry& registry) {
  auto& sessions = registry.sessions();
  std::lock_guard lock(sessions.mu);
  SessionList list;
  list.reserve(std::max<std::size_t>(4, sessions.map.size()));
  for (const auto& [id, s] : sessions.map) list.emplace_back(id, s);
  return list;
}

void signal_group_term(Session& s) { signal_groups(s, SIGTERM, false); }

void signal_group_kill(Session& s) { signal_groups(s, SIGKILL, true); }

void kill_escalate(Session& s) {
  signal_group_term(s);
  const auto deadline = std::chrono::steady_clock::now() + KILL_GRACE;
  for (;;) {
    auto polled = s.try_wait_child();
    if (polled && *polled) return s.hang_up();
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(KILL_POLL);
  }
  signal_group_kill(s);
  (void)s.kill_and_wait_child();
  // Background jobs may still hold the terminal: hang it up, as a closing window does.
  s.hang_up();
}

bool spawn_kill_thread(std::shared_ptr<Session> s) {
  // Repeated kills of one session would each hold a thread through the grace period.
  if (s->killing.exchange(true)) return true;
  auto t = thread::spawn("", [s] {
    kill_escalate(*s);
    s->killing.store(false);
  });
  if (!t) {
    s->killing.store(false);
    return false;
  }
  t->detach();
  return true;
}

void finish_session(Registry& registry, const uuid::Uuid& id, const std::shared_ptr<Session>& s, std::int32_t code) {
  s->set_alive(false);
  if (auto* store = mcp::poll_store()) {
    store->retire_session(id, s->generation, code,
                          ExitInfo{s->started_ms, s->last_output_ms.load(), s->output_bytes.load()});
  }
  s->send_exited(id, record::encode(Exited{0, "exited", uuid::to_string(id), code}));
  auto& sessions = registry.sessions();
  std::lock_guard lock(sessions.mu);
  // A newer session under the same uuid stays, and so does its meta file. Removed under
  // the lock: a session spawned under the uuid from now on writes its file afterwards.
  if (auto it = sessions.map.find(id); it != sessions.map.end() && it->second == s) {
    sessions.map.erase(it);
    session::remove_meta(uuid::to_string(id));
  }
}

void spawn_reader(const uuid::Uuid& id, std::shared_ptr<Registry> registry, std::shared_ptr<Session> s) {
  auto fd = s->clone_reader();
  // Without a reader nothing would ever notice this session's end: report it now.
  if (!fd || !output_reader::watch(id, registry, s, std::move(*fd))) finish_session(*registry, id, s, -1);
}

void reap_exited(Registry& registry) {
  for (const auto& [id, s] : snapshot(registry)) {
    if (!s->is_alive()) continue;
    auto polled = s->try_wait_child();
    if (!polled || !*polled) continue;
    finish_session(registry, id, s, exit_code_of(**polled));
    // A job the child left on the terminal would otherwise keep the terminal, its ring
    // and the reader's time in this process for as long as it runs, for a session nobody
    // can see any more.
    s->release_terminal();
  }
}

void reap_inherited(std::vector<pid_t>& pids) {
  std::erase_if(pids, [](pid_t pid) { return pty::reap_if_ended(pid); });
}

void reap_idle_automation_sessions(Registry& registry) {
  const std::uint64_t ttl = IDLE_TTL_MS.load();
  if (ttl == 0) return;
  const std::uint64_t now = session::uptime_ms();
  for (const auto& [id, s] : snapshot(registry)) {
    if (s->origin != "mcp" && s->origin != "cli") continue;
    if (!s->is_alive() || s->has_sinks()) continue;
    const std::uint64_t last = std::max(s->started_ms, s->last_output_ms.load());
    const std::uint64_t idle = now > last ? now - last : 0;
    if (idle < ttl) continue;
    logging::debug(kTarget, "reaper: idle-TTL reaping automation-origin session",
                   {{"uuid", uuid::to_string(id)}, {"origin", *s->origin}, {"idle_ms", idle}});
    if (!spawn_kill_thread(s)) logging::error(kTarget, "failed to spawn thread");
  }
}

}  // namespace reaper
