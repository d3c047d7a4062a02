#pragma once
// Sessions on real pseudo-terminals for unit tests: a registry, a client queue that
// collects frames, and polling with a deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../core/scratch.h"
#include "core/outbound.h"
#include "hub/server/reaper.h"
#include "hub/server/registry.h"
#include "hub/server/session.h"
#include "hub/server/spawn.h"
#include "proto/record.h"
#include "proto/session_messages.h"

namespace harness {

using namespace std::chrono_literals;

// Polls `done` until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One client's outbound queue and everything that arrived on it.
class Client {
 public:
  explicit Client(std::uint64_t sink, std::size_t capacity = outbound::CAPACITY)
      : sink_(sink), pair_(outbound::make(capacity)) {}

  const outbound::Sender& sender() const { return pair_.first; }
  std::uint64_t sink() const { return sink_; }

  // Moves what has arrived into the log.
  void drain() {
    while (auto f = pair_.second.try_recv()) frames_.push_back(*f);
  }
  // Everything that arrived, in order.
  const std::vector<FrameRef>& all() {
    drain();
    return frames_;
  }
  std::vector<FrameRef> of(Tag t) {
    drain();
    std::vector<FrameRef> out;
    for (auto& f : frames_) if (f->tag == t) out.push_back(f);
    return out;
  }
  // The data of every PtyOutput so far.
  std::string output() {
    std::string out;
    for (auto& f : of(Tag::PtyOutput)) out.append(f->payload.begin() + 16, f->payload.end());
    return out;
  }
  std::optional<std::int32_t> exit_code() {
    auto e = of(Tag::Exited);
    if (e.empty()) return std::nullopt;
    return record::decode<Exited>(e.front()->payload)->code;
  }
  // A local connection's context whose replies reach this client (its job queue is never read).
  ConnContext context() const {
    return ConnContext{sender(), channel::bounded<Job>(1).first, std::make_shared<const std::string>("ep"), sink_,
                       std::nullopt};
  }
  std::vector<std::optional<std::uint64_t>> writers() {
    std::vector<std::optional<std::uint64_t>> out;
    for (auto& f : of(Tag::WriterChanged)) out.push_back(record::decode<WriterChanged>(f->payload)->writer);
    return out;
  }

 private:
  std::uint64_t sink_;
  std::pair<outbound::Sender, outbound::Receiver> pair_;
  std::vector<FrameRef> frames_;
};

inline uuid::Uuid id_of(std::uint8_t n) {
  uuid::Uuid u{};
  u[0] = 0xab;
  u[15] = n;
  return u;
}

// A Spawn running `cmd` under /bin/sh.
inline Spawn sh_spawn(std::string cmd, std::optional<std::string> origin = std::nullopt) {
  Spawn s;
  s.uuid = "x";
  s.kind = "term";
  s.cols = 80;
  s.rows = 24;
  s.shell = "/bin/sh";
  s.exec_cmd = std::move(cmd);
  s.origin = std::move(origin);
  return s;
}

// Private HOME and root, so login shells read no profile of the machine's user.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    env_.set("HOME", home_.path().string());
    env_.set("QUARN_CONFIG_DIR", home_.path().string());
  }

  // Starts a session with its reader, registered and with `client` attached.
  std::shared_ptr<Session> Start(std::uint8_t n, const Spawn& req, Client& client) {
    auto s = spawn::spawn_pty_child(req);
    EXPECT_TRUE(s.has_value()) << s.error();
    if (!s) return nullptr;
    {
      std::lock_guard lock(registry_->sessions().mu);
      registry_->sessions().map[id_of(n)] = *s;
    }
    EXPECT_TRUE((*s)->attach_sink(client.sender(), client.sink()));
    reaper::spawn_reader(id_of(n), registry_, *s);
    return *s;
  }

  scratch::Dir home_;
  scratch::Env env_;
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

}  // namespace harness
