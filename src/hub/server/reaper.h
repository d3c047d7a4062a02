#pragma once
// How sessions end: the signal routines and the escalating kill, the hand-over of a
// session's terminal to the output reader that notices the end (output_reader.h), the
// exit step every end goes through, and the sweeps the idle thread runs (exited children,
// children an earlier image of the process left, idle automation sessions).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "hub/server/registry.h"
#include "hub/server/session.h"
#include "proto/uuid.h"

namespace reaper {

// Idle time after which an unattached automation session is killed; 0 turns the idle
// sweep off. Written once before serving starts.
inline std::atomic<std::uint64_t> IDLE_TTL_MS{0};

// How long a kill waits after SIGTERM before SIGKILL, and how often it looks meanwhile.
inline constexpr auto KILL_GRACE = std::chrono::seconds(1);
inline constexpr auto KILL_POLL = std::chrono::milliseconds(50);

// Bytes the output reader takes from a terminal at once.
inline constexpr std::size_t READ_CHUNK = 4096;
// Chunks the output reader still takes after a hang-up.
inline constexpr int HANGUP_DRAIN_CHUNKS = 16;

inline constexpr std::string_view kTarget = "quarn_hub::server::reaper";

using SessionList = std::vector<std::pair<uuid::Uuid, std::shared_ptr<Session>>>;

// Every (uuid, session) of the registry, copied under its lock.
SessionList snapshot(Registry& registry);

// SIGTERM to the terminal's foreground process group, then to the shell process.
void signal_group_term(Session& s);
// SIGKILL to the foreground group, then to the shell's whole group.
void signal_group_kill(Session& s);

// SIGTERM, up to KILL_GRACE for the child to end, then SIGKILL and reap; then the
// terminal is hung up, so background jobs get SIGHUP and the exit is reported at once.
void kill_escalate(Session& s);
// Runs kill_escalate on its own detached thread; false when the thread cannot start.
// While one runs for the session, another call starts nothing and returns true.
bool spawn_kill_thread(std::shared_ptr<Session> s);

// The exit step: not alive, poll buffer retired, Exited once, out of the registry (only
// this very session), meta directory removed. Safe to run more than once; on return the
// Exited is on the clients' queues, whichever run sent it.
void finish_session(Registry& registry, const uuid::Uuid& id, const std::shared_ptr<Session>& s, std::int32_t code);

// Hands the session's terminal to the shared output reader. Without a reader the session
// ends at once with -1.
void spawn_reader(const uuid::Uuid& id, std::shared_ptr<Registry> registry, std::shared_ptr<Session> s);

// Runs the exit step for live sessions whose child has ended meanwhile, and lets go of
// their terminals, which what the child left behind may still hold.
void reap_exited(Registry& registry);

// Reaps, without blocking, each of `pids` that has ended and drops it from the list, and
// drops any that is no child of this process. For the children an earlier image of the
// process left when it re-executed after an update: no session knows them, and waiting
// for them by pid leaves the status of this image's own children to their sessions.
void reap_inherited(std::vector<pid_t>& pids);

// Kills unattached "mcp" and "cli" sessions idle for IDLE_TTL_MS or more.
void reap_idle_automation_sessions(Registry& registry);

// A wait code as sent in Exited: -1 when it does not fit.
std::int32_t exit_code_of(std::int64_t code);

}  // namespace reaper
