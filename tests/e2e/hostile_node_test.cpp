// A linked node that sends what it likes: a real daemon links to stand-in nodes scripted
// frame by frame, through a real relay. Output, seat changes and exits the node sends
// about a session this daemon serves itself, or reaches on another node, never reach this
// daemon's clients as that session's, and a seat change whose copy for a client passes
// the frame limit reaches no client.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/zstd_layer.h"
#include "e2e/daemon_support.h"
#include "e2e/relay_node.h"
#include "proto/handshake.h"
#include "proto/messages.h"
#include "proto/record.h"
#include "proto/session_messages.h"
#include "proto/uuid.h"
#include "proto/wire.h"
#include "support/overlay_peer.h"
#include "support/relay_process.h"

namespace hostile_node_test {
namespace {

using namespace std::chrono_literals;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A node that answers the link's handshake (its own sink id kNodeSink) and then reads and
// writes the link's frames as the test says.
class ScriptedNode {
 public:
  static constexpr std::uint64_t kNodeSink = 7;

  explicit ScriptedNode(const std::string& relay) : peer_(relay) {
    if (!peer_.online()) return;
    peer_.serve([this](const Connection&, BiStream s) { serve(std::move(s)); });
  }
  ~ScriptedNode() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    peer_.close();
  }
  bool online() const { return peer_.online(); }
  EndpointId id() const { return peer_.id(); }
  bool wait_linked() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return in_ != nullptr; });
  }
  // The next frame the link sends, within 15 s.
  io_error::Result<Frame> read() { return frame::read_frame(*in_); }
  bool write(Tag tag, std::string_view body) {
    return frame::write_frame(*out_, tag, bytes_of(body)).has_value() && out_->flush().has_value();
  }
  bool write(Tag tag, const std::vector<std::uint8_t>& body) {
    return frame::write_frame(*out_, tag, body).has_value() && out_->flush().has_value();
  }

 private:
  void serve(BiStream s) {
    if (!e2e::answer_link_hello(s, kNodeSink)) return;
    auto zr = LayerReader::create(std::make_unique<e2e::TimedRecv>(std::move(s.recv)));
    auto zw = LayerWriter::create(std::make_unique<SendStream>(std::move(s.send)), 1);
    if (!zr || !zw) return;
    std::unique_lock lock(mu_);
    // Only the first link is scripted; the streams live until the test ends.
    if (in_) return;
    in_ = &*zr;
    out_ = &*zw;
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_; });
  }

  support::OverlayPeer peer_;
  std::mutex mu_;
  std::condition_variable cv_;
  LayerReader* in_ = nullptr;   // guarded by mu_ until linked, then the test's alone
  LayerWriter* out_ = nullptr;  // likewise
  bool done_ = false;           // guarded by mu_
};

class HostileNodeTest : public ::testing::Test {
 protected:
  // A started and linked to the node.
  void link(ScriptedNode& n) {
    ASSERT_TRUE(n.online());
    a_.start(relay_.url());
    link_more(n);
  }
  // A, already started, linked to one more node, once A reports it online.
  void link_more(ScriptedNode& n) {
    ASSERT_TRUE(n.online());
    e2e::Client linker(a_.d.socket(), 30s);
    linker.handshake();
    linker.send(Tag::ConnectNode, fmt::format(R"({{"id":2,"nodeId":"{}","relayUrl":"{}","insecureRelay":true}})",
                                              n.id().to_hex(), relay_.url()));
    ASSERT_TRUE(n.wait_linked()) << "A never linked the node";
    const std::string online = fmt::format(R"("nodeId":"{}","status":"online")", n.id().to_hex());
    for (;;) {
      auto f = linker.recv();
      ASSERT_TRUE(f) << "A never reported the node online: " << f.error().message;
      if (f->tag == Tag::NodeStateChanged && e2e::text(*f).find(online) != std::string::npos) break;
    }
  }

  support::RelayProcess relay_{QUARN_RELAY_BIN};
  e2e::RelayNode a_;
};

std::string spawn_json(std::uint32_t id, const uuid::Uuid& u, const std::optional<std::string>& node) {
  return fmt::format(
      R"({{"id":{},"op":"spawn","uuid":"{}","kind":"term","cols":80,"rows":24,"shell":"/bin/sh","execCmd":"stty -echo; cat"{}}})",
      id, uuid::to_string(u), node ? fmt::format(R"(,"nodeId":"{}")", *node) : std::string());
}

std::vector<std::uint8_t> terminal(const uuid::Uuid& u, std::string_view data) {
  std::vector<std::uint8_t> body(u.begin(), u.end());
  body.insert(body.end(), data.begin(), data.end());
  return body;
}

// The session a PtyOutput, Exited or WriterChanged is about.
std::optional<uuid::Uuid> about(const Frame& f) {
  if (f.tag == Tag::PtyOutput || f.tag == Tag::Scrollback) {
    if (f.payload.size() < 16) return std::nullopt;
    uuid::Uuid u{};
    std::copy_n(f.payload.begin(), 16, u.begin());
    return u;
  }
  if (f.tag == Tag::Exited) {
    auto e = record::decode<Exited>(f.payload);
    return e ? uuid::parse(e->uuid) : std::nullopt;
  }
  if (f.tag == Tag::WriterChanged) {
    auto w = record::decode<WriterChanged>(f.payload);
    return w ? uuid::parse(w->uuid) : std::nullopt;
  }
  return std::nullopt;
}

// Answers the link's Spawn of `session` as the node would.
void answer_spawn(ScriptedNode& node, const uuid::Uuid& session) {
  auto asked = node.read();
  ASSERT_TRUE(asked) << asked.error().message;
  ASSERT_EQ(asked->tag, Tag::Spawn);
  auto spawn = record::decode<Spawn>(asked->payload);
  ASSERT_TRUE(spawn);
  ASSERT_EQ(spawn->uuid, uuid::to_string(session));
  ASSERT_TRUE(node.write(Tag::Spawned, record::encode(Spawned{spawn->id, spawn->uuid, 99, false, std::nullopt})));
}

// Reads x's frames until `count` Spawned came, none an Error.
void await_spawned(e2e::Client& x, std::size_t count) {
  std::set<std::uint32_t> spawned;
  while (spawned.size() < count) {
    auto f = x.recv();
    ASSERT_TRUE(f) << f.error().message;
    ASSERT_NE(f->tag, Tag::Error) << e2e::text(*f);
    if (auto s = record::decode<Spawned>(f->payload); f->tag == Tag::Spawned && s) spawned.insert(s->id);
  }
}

// Node b names `mine`, a session client x has elsewhere, in output, a seat change and an
// exit, then sends output of `theirs`, which x spawned on b; `genuine` then makes `mine`
// print "genuine-42". Until that came, x saw nothing of b's about `mine`: frames of one
// session keep their order in x's queue, so b's would have come first.
void expect_untouched(e2e::Client& x, ScriptedNode& b, const uuid::Uuid& mine, const uuid::Uuid& theirs,
                      const std::function<void()>& genuine) {
  ASSERT_TRUE(b.write(Tag::PtyOutput, terminal(mine, "INJECTED")));
  ASSERT_TRUE(b.write(Tag::WriterChanged, record::encode(WriterChanged{0, uuid::to_string(mine), std::nullopt})));
  ASSERT_TRUE(b.write(Tag::Exited, record::encode(Exited{0, "exited", uuid::to_string(mine), 9})));
  ASSERT_TRUE(b.write(Tag::PtyOutput, terminal(theirs, "from-the-node")));
  bool theirs_seen = false, prompted = false, genuine_seen = false;
  std::string injected;
  for (int n = 0; n < 10000 && !genuine_seen; ++n) {
    auto f = x.recv();
    ASSERT_TRUE(f) << f.error().message;
    ASSERT_NE(f->tag, Tag::Error) << e2e::text(*f);
    auto u = about(*f);
    if (!u) continue;
    const std::string data = f->payload.size() > 16 ? std::string(f->payload.begin() + 16, f->payload.end()) : "";
    const bool output = f->tag == Tag::PtyOutput;
    if (*u == theirs && output && data.find("from-the-node") != std::string::npos) theirs_seen = true;
    if (*u == mine) {
      if (output && data.find("INJECTED") != std::string::npos) injected += " output";
      if (f->tag == Tag::Exited) injected += " exit";
      if (auto w = record::decode<WriterChanged>(f->payload); f->tag == Tag::WriterChanged && w && !w->writer) {
        injected += " seat";
      }
      if (output && data.find("genuine-42") != std::string::npos) genuine_seen = true;
    }
    if (theirs_seen && !std::exchange(prompted, true)) genuine();
  }
  EXPECT_TRUE(genuine_seen);
  EXPECT_EQ(injected, "") << "the node's frames about a session it does not serve reached the client";
}

// The session is one of this daemon's own, which goes on as it was.
TEST_F(HostileNodeTest, FramesAboutALocalSessionFromALinkedNodeReachNoClient) {
  ScriptedNode b(relay_.url());
  ASSERT_NO_FATAL_FAILURE(link(b));
  e2e::Client x(a_.d.socket(), 15s);
  x.handshake();
  const uuid::Uuid mine = uuid::new_v4(), theirs = uuid::new_v4();
  x.send(Tag::Spawn, spawn_json(3, mine, std::nullopt));
  x.send(Tag::Spawn, spawn_json(4, theirs, b.id().to_hex()));
  ASSERT_NO_FATAL_FAILURE(answer_spawn(b, theirs));
  ASSERT_NO_FATAL_FAILURE(await_spawned(x, 2));
  expect_untouched(x, b, mine, theirs, [&] {
    auto input = terminal(mine, "genuine-42\n");
    x.send(Tag::Input, std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
  });
}

// The session lives on another linked node, whose output still reaches the client.
TEST_F(HostileNodeTest, FramesAboutAnotherNodesSessionFromALinkedNodeReachNoClient) {
  ScriptedNode b(relay_.url()), c(relay_.url());
  ASSERT_NO_FATAL_FAILURE(link(b));
  ASSERT_NO_FATAL_FAILURE(link_more(c));
  e2e::Client x(a_.d.socket(), 15s);
  x.handshake();
  const uuid::Uuid mine = uuid::new_v4(), theirs = uuid::new_v4();
  x.send(Tag::Spawn, spawn_json(3, mine, c.id().to_hex()));
  ASSERT_NO_FATAL_FAILURE(answer_spawn(c, mine));
  x.send(Tag::Spawn, spawn_json(4, theirs, b.id().to_hex()));
  ASSERT_NO_FATAL_FAILURE(answer_spawn(b, theirs));
  ASSERT_NO_FATAL_FAILURE(await_spawned(x, 2));
  expect_untouched(x, b, mine, theirs, [&] { ASSERT_TRUE(c.write(Tag::PtyOutput, terminal(mine, "genuine-42"))); });
}

// A seat change the node sends goes to each client in a copy of its own, the holder named
// as that client sees it: a number the node wrote in one digit becomes twenty. A copy that
// passes the frame limit reaches no client, where it ended the client's writer and the
// client heard nothing more; one that fits to the byte arrives whole.
TEST_F(HostileNodeTest, ASeatChangeWhoseClientCopyPassesTheFrameLimitLeavesTheClientServed) {
  ScriptedNode b(relay_.url());
  ASSERT_NO_FATAL_FAILURE(link(b));
  e2e::Client x(a_.d.socket(), 30s);
  x.handshake();
  const uuid::Uuid theirs = uuid::new_v4();
  x.send(Tag::Spawn, spawn_json(3, theirs, b.id().to_hex()));
  ASSERT_NO_FATAL_FAILURE(answer_spawn(b, theirs));
  ASSERT_NO_FATAL_FAILURE(await_spawned(x, 1));
  // {"id":0,"uuid":"…","writer":18446744073709551615}: the copy of a seat held elsewhere.
  constexpr std::size_t kCopyBytes = 48;
  std::uint32_t id = 10;
  for (const std::size_t over : {std::size_t{1}, std::size_t{0}}) {
    SCOPED_TRACE(fmt::format("the copy {} byte(s) past the limit", over));
    const std::string name(wire::MAX_BODY + over - kCopyBytes, 'u');
    ASSERT_TRUE(b.write(Tag::WriterChanged, fmt::format(R"({{"id":0,"uuid":"{}","writer":8}})", name)));
    // The node's frames reach the client in the order it sent them.
    const std::string mark = fmt::format("mark-{}", ++id);
    ASSERT_TRUE(b.write(Tag::PtyOutput, terminal(theirs, mark)));
    bool copied = false;
    for (;;) {
      auto f = x.recv();
      ASSERT_TRUE(f) << "the client heard nothing more: " << f.error().message;
      if (f->tag == Tag::WriterChanged) {
        copied = true;
        EXPECT_EQ(f->payload.size(), wire::MAX_BODY);
      }
      if (f->tag == Tag::PtyOutput && f->payload.size() >= 16 &&
          std::string(f->payload.begin() + 16, f->payload.end()) == mark) {
        break;
      }
    }
    EXPECT_EQ(copied, over == 0);
  }
}

}  // namespace
}  // namespace hostile_node_test
