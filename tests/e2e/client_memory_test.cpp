// What the real quarnd holds for a local client that stops reading while its session
// floods: the client's queue up to its bounds, then the client is detached.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "core/lanes.h"
#include "core/outbound.h"
#include "e2e/daemon_support.h"
#include "proto/record.h"
#include "proto/session_messages.h"
#include "proto/uuid.h"
#include "support/proc_counts.h"

namespace client_memory_test {
namespace {

using namespace std::chrono_literals;
using e2e::Client;

constexpr std::uint64_t kFlood = 64'000'000;

// The session's output count as a listing shows it; 0 without an answer.
std::uint64_t written_of(Client& c, const std::string& session) {
  c.send(Tag::List, R"({"id":9,"op":"list"})");
  for (;;) {
    auto f = c.recv();
    if (!f) return 0;
    if (f->tag != Tag::ListReply) continue;
    auto reply = record::decode<ListReply>(f->payload);
    if (!reply) return 0;
    for (const auto& s : reply->sessions) {
      if (s.uuid == session) return s.total_written;
    }
    return 0;
  }
}

TEST(ClientMemoryTest, AClientThatStopsReadingAFloodHoldsItsQueuesBoundsAndNoMore) {
  e2e::Daemon d;
  const pid_t pid = d.start_serving();
  const long rest = support::status_field(pid, "VmRSS");
  const std::string session = uuid::to_string(uuid::new_v4());
  Client stalled(d.socket());
  stalled.handshake();
  // The spawning client is attached; it reads nothing from here until the flood is over.
  stalled.send(Tag::Spawn, fmt::format(R"({{"id":1,"op":"spawn","uuid":"{}","kind":"term","cols":80,"rows":24,)"
                                       R"("shell":"/bin/sh","execCmd":"head -c {} /dev/zero | tr '\\0' x; sleep 600"}})",
                                       session, kFlood));
  Client other(d.socket());
  other.handshake();
  ASSERT_TRUE(e2e::eventually([&] { return written_of(other, session) >= kFlood; }, 120s))
      << "the flood did not pass through the terminal";
  const long grown = support::status_field(pid, "VmRSS") - rest;

  // What the daemon kept for the client is what it reads now (and the socket's buffer).
  std::size_t held = 0, frames = 0;
  while (stalled.readable(1s)) {
    auto f = stalled.recv();
    ASSERT_TRUE(f) << f.error().message;
    if (f->tag != Tag::PtyOutput) continue;
    ++frames;
    held += f->payload.size();
  }
  // The frame bound's worth of a terminal's 4 KiB reads, what a stream would have held
  // beside them, and a socket buffer.
  constexpr std::size_t kBound = outbound::CAPACITY * 4096 + lanes::Backlog::kHeld + (1u << 20);
  EXPECT_GT(frames, 0u);
  EXPECT_LE(held, kBound) << frames << " frames held for a client that read none; the daemon grew by "
                          << grown / 1024 << " MiB";
}

}  // namespace
}  // namespace client_memory_test
