// Automation sessions on another node feed this node's poll store. No request reads the
// poll store, so this node runs inside the test: its dispatch, node pool and poll store,
// linked through a real relay to a real quarnd, and the test reads the store directly.

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "overlay/overlay_client.h"
#include "core/scratch.h"
#include "e2e/nodes_support.h"
#include "hub/mcp.h"
#include "hub/server/dispatch.h"
#include "hub/server/lifecycle.h"
#include "proto/session_messages.h"
#include "proto/uuid.h"
#include "support/relay_process.h"

namespace {

using namespace nodes;
using namespace std::chrono_literals;

// The maintain loop's pause after a dial, before it re-attaches the node's automation
// sessions: held while closed, so a test can act on a fresh link before that first check.
class JitterGate {
 public:
  std::chrono::milliseconds pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
    ++passes_[std::this_thread::get_id()];
    return LinkTiming::defaults().jitter();
  }
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Maintain threads that came back to the pause after the one they were held in.
  std::size_t looped() {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(passes_.begin(), passes_.end(), [](const auto& e) { return e.second >= 2; }));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  std::map<std::thread::id, int> passes_;
};

// A relay whose URL no earlier test of this process used. TearDown leaves each shared
// endpoint closed in its slot for good, so a relay that got an earlier one's port would be
// dialed through that closed endpoint.
std::unique_ptr<support::RelayProcess> fresh_relay() {
  static std::set<std::string> used;
  std::vector<std::unique_ptr<support::RelayProcess>> taken;  // kept until then: their ports stay busy
  for (;;) {
    auto relay = std::make_unique<support::RelayProcess>(QUARN_RELAY_BIN);
    if (relay->url().empty() || used.insert(relay->url()).second) return relay;
    taken.push_back(std::move(relay));
  }
}

LinkTiming gated(const std::shared_ptr<JitterGate>& gate) {
  LinkTiming t = LinkTiming::defaults();
  t.jitter = [gate] { return gate->pass(); };
  return t;
}

class NodesAutomationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This node's dialing key, which B admits.
    std::ofstream(root_.path() / "quarn.key", std::ios::binary)
        .write(reinterpret_cast<const char*>(key_.seed.data()), static_cast<std::streamsize>(key_.seed.size()));
    env_.set("QUARN_CONFIG_DIR", root_.path().string());
    // Sessions spawned here run a login shell: a private HOME keeps the machine user's
    // profile (which may take seconds to run) out of the output the tests wait for.
    env_.set("HOME", root_.path().string());
    mcp::install_poll_store(std::make_shared<McpPollStore>());
  }
  void TearDown() override {
    jitter_->open();
    // The pool's threads outlive a test unless its nodes go: a maintain thread keeps
    // redialing a stopped node, reading HOME and QUARN_CONFIG_DIR while env_ puts them back,
    // and a drain thread writes the process's poll store while the process ends. Each holds
    // the pool; dropping the last hold after theirs orders their work before what follows.
    // Closed endpoints end a dial under way at once.
    for (const auto& [id, record] : pool_->node_state_snapshot()) pool_->disconnect_node(id);
    overlay_client::close_shared_overlays();
    EXPECT_TRUE(eventually([&] { return pool_.use_count() == 1; }, 60s)) << "a pool thread outlived the disconnects";
    pool_.reset();
  }

  void send(Tag tag, const std::string& body) {
    dispatch::dispatch(Frame{tag, {body.begin(), body.end()}}, ctx_, registry_, shutdown_, pool_, nullptr);
  }
  // The first frame with this tag (and id, for JSON replies) within the limit.
  std::optional<FrameRef> wait_tag(Tag tag, std::optional<std::uint32_t> id, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (auto f = q_.second.recv_until(deadline)) {
      if ((*f)->tag != tag) continue;
      if (!id) return *f;
      auto d = Json::parse((*f)->payload.begin(), (*f)->payload.end(), nullptr, false);
      if (d.is_object() && d["id"] == *id) return *f;
    }
    return std::nullopt;
  }
  // Waits for live output of the session holding `text`; other frames are passed over.
  bool wait_output(const uuid::Uuid& u, std::string_view text, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string seen;
    while (auto f = q_.second.recv_until(deadline)) {
      const auto& p = (*f)->payload;
      if ((*f)->tag != Tag::PtyOutput || p.size() <= 16 || !std::equal(u.begin(), u.end(), p.begin())) continue;
      seen.append(p.begin() + 16, p.end());
      if (seen.find(text) != std::string::npos) return true;
    }
    return false;
  }
  bool wait_exited(const uuid::Uuid& u) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (auto f = q_.second.recv_until(deadline)) {
      if ((*f)->tag != Tag::Exited) continue;
      auto ex = record::decode<Exited>((*f)->payload);
      if (ex && ex->uuid == uuid::to_string(u)) return true;
    }
    return false;
  }
  // Links this node to `n` and returns the link's generation.
  std::uint64_t link_to(const Node& n, std::uint32_t id) {
    send(Tag::ConnectNode, Json{{"id", id}, {"nodeId", n.id()}, {"relayUrl", relay_->url()}, {"insecureRelay", true}}.dump());
    EXPECT_TRUE(wait_tag(Tag::Ack, id));
    EXPECT_TRUE(eventually([&] { return pool_->live_remote(n.id()) != nullptr; }, 30s)) << n.log();
    auto link = pool_->live_remote(n.id());
    return link ? link->generation : 0;
  }
  static std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Frames follow each other from offset 0 and never overlap (nothing is stored twice). A
  // gap is output the store dropped, and counted, because a reader (this test's polling)
  // held it at that moment: the store never makes a session's output wait.
  static void expect_contiguous(const uuid::Uuid& u) {
    auto v = mcp::poll_store()->read(u);
    ASSERT_TRUE(v);
    std::uint64_t end = 0, gaps = 0;
    for (const auto& f : v->frames) {
      ASSERT_GE(f.offset, end + f.data.size()) << "a frame overlaps the one before it";
      gaps += f.offset - f.data.size() - end;
      end = f.offset;
    }
    EXPECT_LE(gaps, mcp::poll_store()->dropped_total());
  }
  // The session's relayed output in the poll store, chunks joined.
  static std::string polled(const uuid::Uuid& u) {
    auto v = mcp::poll_store()->read(u);
    std::string out;
    if (v) {
      for (const auto& f : v->frames) out.append(f.data.begin(), f.data.end());
    }
    return out;
  }

  std::unique_ptr<support::RelayProcess> relay_ = fresh_relay();
  scratch::Dir root_;
  scratch::Env env_;
  SecretKey key_ = SecretKey::generate();
  std::pair<outbound::Sender, outbound::Receiver> q_ = outbound::make();
  ConnContext ctx_{q_.first, lifecycle::spawn_blocking_worker(), std::make_shared<const std::string>("e2e"), 1,
                   std::nullopt};
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
  std::shared_ptr<ShutdownFlag> shutdown_ = std::make_shared<ShutdownFlag>();
  std::shared_ptr<JitterGate> jitter_ = std::make_shared<JitterGate>();
  std::shared_ptr<NodePool> pool_ = std::make_shared<NodePool>(status::PushTiming{}, gated(jitter_));
};

// A remote automation session's output lands in this node's poll store under the link's
// generation, offset-continuous; its exit retires it; after a redial it is re-attached from
// offset 0 under the new generation; a disconnect retires what is left with -1.
TEST_F(NodesAutomationTest, RemoteAutomationOutputFillsThisNodesPollStoreAcrossARedial) {
  Node b("B");
  b.start(relay_->url(), {key_.public_key()});
  const std::string node = b.id();
  send(Tag::ConnectNode, Json{{"id", 2}, {"nodeId", node}, {"relayUrl", relay_->url()}, {"insecureRelay", true}}.dump());
  ASSERT_TRUE(wait_tag(Tag::Ack, 2));
  ASSERT_TRUE(eventually([&] { return pool_->live_remote(node) != nullptr; }, 30s)) << b.log();
  const std::uint64_t generation = pool_->live_remote(node)->generation;

  const uuid::Uuid mcp = uuid::new_v4(), other = uuid::new_v4();
  send(Tag::Spawn, spawn_body(10, uuid::to_string(mcp), node, "mcp"));
  send(Tag::Spawn, spawn_body(11, uuid::to_string(other), node, "ai-term"));
  ASSERT_TRUE(wait_tag(Tag::Spawned, 10));
  ASSERT_TRUE(wait_tag(Tag::Spawned, 11));
  EXPECT_TRUE(pool_->is_mcp_session(mcp));
  EXPECT_FALSE(pool_->is_mcp_session(other));

  // Keystrokes follow the session's route to B; B's output comes back into the store.
  send(Tag::Input, input_body(uuid::to_string(mcp), "echo polled-$((6*7))\r"));
  send(Tag::Input, input_body(uuid::to_string(other), "echo other-$((6*7))\r"));
  EXPECT_TRUE(eventually([&] { return polled(mcp).find("polled-42") != std::string::npos; }, 15s)) << polled(mcp);

  auto view = mcp::poll_store()->read(mcp);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->generation, generation) << "the buffer belongs to the link's generation";
  EXPECT_EQ(view->dropped, 0u);
  EXPECT_EQ(view->evicted_bytes, 0u);
  // Offsets run on without gaps from 0: each chunk ends where the next begins.
  std::uint64_t end = 0;
  for (const auto& f : view->frames) {
    end += f.data.size();
    EXPECT_EQ(f.offset, end);
  }
  EXPECT_FALSE(mcp::poll_store()->read(other)) << "only automation sessions are polled";

  // The session's end on B retires its buffer here with B's exit code and every relayed byte.
  send(Tag::Kill, Json{{"id", 12}, {"op", "kill"}, {"uuid", uuid::to_string(mcp)}, {"nodeId", node}}.dump());
  auto exited = wait_tag(Tag::Exited, std::nullopt, 15s);
  ASSERT_TRUE(exited);
  auto ex = record::decode<Exited>((*exited)->payload);
  ASSERT_TRUE(ex);
  ASSERT_TRUE(eventually([&] { return mcp::poll_store()->read(mcp)->retired; }, 5s));
  view = mcp::poll_store()->read(mcp);
  EXPECT_EQ(view->exit_code, ex->code);
  ASSERT_TRUE(view->exit_info);
  EXPECT_GE(view->exit_info->output_bytes, end);
  EXPECT_EQ(view->exit_info->output_bytes, view->frames.empty() ? 0 : view->frames.back().offset);
  EXPECT_FALSE(pool_->is_mcp_session(mcp));
  EXPECT_FALSE(pool_->route_of(mcp));

  // Another automation session outlives a broken link: B stops reading while this node
  // writes, the write watchdog closes the link, B runs again and the node is linked anew.
  const uuid::Uuid kept = uuid::new_v4();
  const std::string kept_text = uuid::to_string(kept);
  send(Tag::Spawn, spawn_body(20, kept_text, node, "cli"));
  ASSERT_TRUE(wait_tag(Tag::Spawned, 20));
  send(Tag::Input, input_body(kept_text, "echo kept-$((6*7))\r"));
  ASSERT_TRUE(eventually([&] { return polled(kept).find("kept-42") != std::string::npos; }, 15s));

  ASSERT_NO_FATAL_FAILURE(b.stop());
  const std::string path = (b.home() / "stall.bin").string();
  for (std::uint32_t i = 0; i < 8; ++i) send(Tag::PushFile, push_body(30 + i, i << 20, path, node, noise(1 << 20, i)));
  const bool dropped = eventually([&] { return pool_->live_remote(node) == nullptr; }, 20s);
  ::kill(b.pid(), SIGCONT);
  ASSERT_TRUE(dropped);
  std::shared_ptr<RemoteEntry> relinked;
  ASSERT_TRUE(eventually([&] { return (relinked = pool_->live_remote(node)) != nullptr; }, 30s)) << b.log();
  EXPECT_GT(relinked->generation, generation);

  // The re-attach asks B for the session's output from offset 0: the buffer starts again
  // under the new link's generation with offsets from 0, and the replay holds the old output.
  ASSERT_TRUE(eventually(
      [&] {
        auto v = mcp::poll_store()->read(kept);
        return v && v->generation == relinked->generation && polled(kept).find("kept-42") != std::string::npos;
      },
      20s))
      << polled(kept);
  send(Tag::Input, input_body(kept_text, "echo again-$((6*7))\r"));
  EXPECT_TRUE(eventually([&] { return polled(kept).find("again-42") != std::string::npos; }, 15s)) << polled(kept);
  view = mcp::poll_store()->read(kept);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->generation, relinked->generation);
  end = 0;
  for (const auto& f : view->frames) {
    end += f.data.size();
    EXPECT_EQ(f.offset, end);
  }
  EXPECT_TRUE(pool_->is_mcp_session(kept));
  EXPECT_EQ(pool_->route_of(kept), node);

  // Once the node is disconnected and its link gone, its automation sessions are retired
  // with exit code -1 and the bytes relayed so far.
  relinked.reset();  // the link ends when its last holder lets go
  send(Tag::DisconnectNode, Json{{"id", 13}, {"nodeId", node}}.dump());
  EXPECT_TRUE(wait_tag(Tag::Ack, 13));
  ASSERT_TRUE(eventually([&] { return mcp::poll_store()->read(kept)->retired; }, 10s));
  view = mcp::poll_store()->read(kept);
  EXPECT_EQ(view->exit_code, -1);
  ASSERT_TRUE(view->exit_info);
  EXPECT_EQ(view->exit_info->output_bytes, view->frames.back().offset);
  EXPECT_FALSE(pool_->is_mcp_session(kept));
  EXPECT_FALSE(pool_->route_of(kept));
}

// A client's own Attach to a remote automation session makes the node replay its output on
// the link; the poll buffer already holds that output and takes none of it again.
TEST_F(NodesAutomationTest, AClientsAttachToARemoteAutomationSessionLeavesItsPollBufferAsItWas) {
  Node b("B");
  b.start(relay_->url(), {key_.public_key()});
  const std::string node = b.id();
  const std::uint64_t generation = link_to(b, 2);
  const uuid::Uuid u = uuid::new_v4();
  const std::string text = uuid::to_string(u);
  send(Tag::Spawn, spawn_body(10, text, node, "mcp"));
  ASSERT_TRUE(wait_tag(Tag::Spawned, 10));
  send(Tag::Input, input_body(text, "echo polled-$((6*7))\r"));
  ASSERT_TRUE(eventually([&] { return polled(u).find("polled-42") != std::string::npos; }, 15s)) << polled(u);

  for (std::uint32_t id : {11u, 12u}) {
    send(Tag::Attach, Json{{"id", id}, {"op", "attach"}, {"uuid", text}, {"sinceOffset", 0}, {"cols", 80},
                           {"rows", 24}, {"nodeId", node}, {"readOnly", true}}
                          .dump());
    auto attached = wait_tag(Tag::Attached, id);
    ASSERT_TRUE(attached);
    auto a = record::decode<Attached>((*attached)->payload);
    ASSERT_TRUE(a);
    EXPECT_LT(a->from_offset, a->to_offset) << "the node replays what it holds";
  }
  // Output after the attaches: the replays went through the link before it.
  send(Tag::Input, input_body(text, "echo after-$((6*7))\r"));
  ASSERT_TRUE(eventually([&] { return polled(u).find("after-42") != std::string::npos; }, 15s)) << polled(u);
  EXPECT_EQ(count_of(polled(u), "polled-42"), 1u) << polled(u);
  EXPECT_EQ(count_of(polled(u), "after-42"), 1u) << polled(u);
  expect_contiguous(u);
  EXPECT_EQ(mcp::poll_store()->read(u)->generation, generation);
}

// A remote automation Spawn the node refuses, or whose session ends before this node has
// recorded it, leaves no record, no route and no live poll buffer: each would otherwise stay
// for as long as the link lives, however many such Spawns came.
TEST_F(NodesAutomationTest, ARefusedOrAtOnceEndedRemoteAutomationSpawnLeavesNothingBehind) {
  Node b("B");
  b.start(relay_->url(), {key_.public_key()});
  const std::string node = b.id();
  link_to(b, 2);
  enum class Hold { Store, Node };
  struct Row {
    const char* what;
    Hold hold;
    bool refused;
  };
  const std::vector<Row> rows{
      {"refused, answered before the record", Hold::Store, true},
      {"refused, answered after the record", Hold::Node, true},
      {"ended before the record", Hold::Store, false},
  };
  std::uint32_t id = 10;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const uuid::Uuid u = uuid::new_v4();
    Json spawn = Json::parse(spawn_body(++id, uuid::to_string(u), node, "mcp"));
    if (r.refused) spawn["shell"] = "/nonexistent/sh";
    else spawn["execCmd"] = "exit 0";
    // A held store keeps the Spawn's job from its record (it begins the buffer first); a
    // stopped node keeps its answer back until the record is made.
    std::unique_lock<std::shared_mutex> store;
    if (r.hold == Hold::Store) store = std::unique_lock(mcp::poll_store()->lock_for_test());
    if (r.hold == Hold::Node) {
      ASSERT_NO_FATAL_FAILURE(b.stop());
    }
    send(Tag::Spawn, spawn.dump());
    if (r.hold == Hold::Node) {
      const bool recorded = eventually([&] { return pool_->is_mcp_session(u); }, 10s);
      ::kill(b.pid(), SIGCONT);
      ASSERT_TRUE(recorded);
    }
    if (r.refused) {
      ASSERT_TRUE(wait_tag(Tag::Error, id));
    } else {
      ASSERT_TRUE(wait_exited(u));
    }
    if (store) store.unlock();
    // The connection's routed jobs run in turn: the List is answered once the Spawn's job ended.
    send(Tag::List, Json{{"id", ++id}, {"op", "list"}, {"nodeId", node}}.dump());
    ASSERT_TRUE(wait_tag(Tag::ListReply, id));
    EXPECT_FALSE(pool_->is_mcp_session(u));
    EXPECT_FALSE(pool_->route_of(u));
    auto v = mcp::poll_store()->read(u);
    EXPECT_TRUE(!v || v->retired) << "a buffer never retired is never removed";
  }
}

// A node's output and exits touch only the poll buffers of automation sessions it hosts:
// sessions on another node, or on this one, that happen to share a uuid with one of its
// own keep their content, generation and liveness.
TEST_F(NodesAutomationTest, ANodeTouchesOnlyThePollBuffersOfSessionsItHosts) {
  Node c("C"), b("B");
  c.start(relay_->url(), {key_.public_key()});
  b.start(relay_->url(), {key_.public_key()});
  // C first: B's link has the newer generation, which would win any buffer it reached.
  const std::uint64_t c_generation = link_to(c, 2);
  const std::uint64_t b_generation = link_to(b, 3);
  ASSERT_GT(b_generation, c_generation);

  // An automation session of B's own gives B's link its collector.
  const uuid::Uuid on_c = uuid::new_v4(), here = uuid::new_v4(), probe = uuid::new_v4();
  send(Tag::Spawn, spawn_body(9, uuid::to_string(probe), b.id(), "mcp"));
  ASSERT_TRUE(wait_tag(Tag::Spawned, 9));
  send(Tag::Spawn, spawn_body(10, uuid::to_string(on_c), c.id(), "mcp"));
  ASSERT_TRUE(wait_tag(Tag::Spawned, 10));
  send(Tag::Spawn, spawn_body(11, uuid::to_string(here), std::nullopt, "mcp"));
  ASSERT_TRUE(wait_tag(Tag::Spawned, 11));
  // Typed once each shell shows its prompt, as a user would: on a loaded machine a shell
  // can take long to start.
  ASSERT_TRUE(eventually([&] { return !polled(on_c).empty() && !polled(here).empty(); }, 15s));
  send(Tag::Input, input_body(uuid::to_string(on_c), "echo c-side-$((6*7))\r"));
  send(Tag::Input, input_body(uuid::to_string(here), "echo local-side-$((6*7))\r"));
  ASSERT_TRUE(eventually([&] { return polled(on_c).find("c-side-42") != std::string::npos; }, 15s));
  ASSERT_TRUE(eventually([&] { return polled(here).find("local-side-42") != std::string::npos; }, 15s)) << polled(here);
  const std::uint64_t here_generation = mcp::poll_store()->read(here)->generation;

  // B runs sessions under both uuids, writes, and ends them.
  std::uint32_t id = 20;
  for (const uuid::Uuid& u : {on_c, here}) {
    const std::string text = uuid::to_string(u);
    send(Tag::Spawn, spawn_body(id, text, b.id(), "ai-term"));
    ASSERT_TRUE(wait_tag(Tag::Spawned, id));
    send(Tag::Input, input_body(text, "echo b-side-$((6*7))\r"));
    ASSERT_TRUE(wait_output(u, "b-side-42")) << b.log();
    send(Tag::Kill, Json{{"id", id + 10}, {"op", "kill"}, {"uuid", text}, {"nodeId", b.id()}}.dump());
    ASSERT_TRUE(wait_exited(u));
    ++id;
  }
  // B's link is drained in order: once B's own automation session is retired here,
  // everything B sent before has been through the drain.
  send(Tag::Kill, Json{{"id", 31}, {"op", "kill"}, {"uuid", uuid::to_string(probe)}, {"nodeId", b.id()}}.dump());
  ASSERT_TRUE(eventually([&] { auto v = mcp::poll_store()->read(probe); return v && v->retired; }, 15s));

  auto v = mcp::poll_store()->read(on_c);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->generation, c_generation);
  EXPECT_FALSE(v->retired);
  EXPECT_EQ(polled(on_c).find("b-side"), std::string::npos) << polled(on_c);
  EXPECT_TRUE(pool_->is_mcp_session(on_c));
  v = mcp::poll_store()->read(here);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->generation, here_generation);
  EXPECT_FALSE(v->retired);
  EXPECT_EQ(polled(here).find("b-side"), std::string::npos) << polled(here);

  // Their own ends still retire them.
  send(Tag::Kill, Json{{"id", 40}, {"op", "kill"}, {"uuid", uuid::to_string(on_c)}, {"nodeId", c.id()}}.dump());
  EXPECT_TRUE(eventually([&] { return mcp::poll_store()->read(on_c)->retired; }, 15s));
  EXPECT_EQ(mcp::poll_store()->read(on_c)->generation, c_generation);
  send(Tag::Kill, Json{{"id", 41}, {"op", "kill"}, {"uuid", uuid::to_string(here)}}.dump());
  EXPECT_TRUE(eventually([&] { return mcp::poll_store()->read(here)->retired; }, 15s));
  EXPECT_EQ(mcp::poll_store()->read(here)->generation, here_generation);
}

// The check that follows a dial re-attaches sessions of earlier links only: a session
// spawned on the fresh link is attached already, so its buffer gets no second copy of its
// output, and a later session under its uuid on another node keeps its route.
TEST_F(NodesAutomationTest, AFreshLinksFirstCheckLeavesTheSessionsSpawnedOnItAlone) {
  Node c("C"), b("B");
  c.start(relay_->url(), {key_.public_key()});
  b.start(relay_->url(), {key_.public_key()});
  jitter_->close();
  const std::uint64_t c_generation = link_to(c, 2);
  const uuid::Uuid u = uuid::new_v4(), marker = uuid::new_v4();
  const std::string text = uuid::to_string(u);
  for (std::uint32_t id : {10u, 11u}) {
    send(Tag::Spawn, spawn_body(id, id == 10 ? text : uuid::to_string(marker), c.id(), "mcp"));
    ASSERT_TRUE(wait_tag(Tag::Spawned, id));
  }
  send(Tag::Input, input_body(text, "echo c-side-$((6*7))\r"));
  ASSERT_TRUE(eventually([&] { return polled(u).find("c-side-42") != std::string::npos; }, 15s)) << polled(u);
  link_to(b, 3);
  send(Tag::Spawn, spawn_body(12, text, b.id(), "ai-term"));
  ASSERT_TRUE(wait_tag(Tag::Spawned, 12));
  ASSERT_EQ(pool_->route_of(u), b.id());

  // Both maintain threads pass their first check and come back to the pause.
  jitter_->open();
  ASSERT_TRUE(eventually([&] { return jitter_->looped() >= 2; }, 30s));
  EXPECT_EQ(pool_->route_of(u), b.id()) << "the uuid's latest request went to B";
  // C's link is drained in order: output C writes now comes after anything the check
  // made C send.
  send(Tag::Input, input_body(uuid::to_string(marker), "echo marker-$((6*7))\r"));
  ASSERT_TRUE(eventually([&] { return polled(marker).find("marker-42") != std::string::npos; }, 15s));
  EXPECT_EQ(count_of(polled(u), "c-side-42"), 1u) << polled(u);
  EXPECT_EQ(mcp::poll_store()->read(u)->generation, c_generation);
  expect_contiguous(u);
  EXPECT_TRUE(pool_->is_mcp_session(u, c.id()));
}

// Local spawns and node links number their generations apart: a remote automation session
// that starts after a local one under the same uuid ended owns the buffer all the same.
TEST_F(NodesAutomationTest, ARemoteSessionOwnsThePollBufferOfAnEndedLocalOneOfItsUuid) {
  // Two local sessions first, so the local number is above the first link's.
  const uuid::Uuid u = uuid::new_v4(), other = uuid::new_v4();
  const std::string text = uuid::to_string(u);
  for (std::uint32_t id : {10u, 11u}) {
    send(Tag::Spawn, spawn_body(id, id == 10 ? uuid::to_string(other) : text, std::nullopt, "mcp"));
    ASSERT_TRUE(wait_tag(Tag::Spawned, id));
  }
  send(Tag::Input, input_body(text, "echo local-side-$((6*7))\r"));
  ASSERT_TRUE(eventually([&] { return polled(u).find("local-side-42") != std::string::npos; }, 15s)) << polled(u);
  for (std::uint32_t id : {12u, 13u}) {
    send(Tag::Kill, Json{{"id", id}, {"op", "kill"}, {"uuid", id == 12 ? uuid::to_string(other) : text}}.dump());
  }
  ASSERT_TRUE(eventually([&] { return mcp::poll_store()->read(u)->retired; }, 15s));

  Node b("B");
  b.start(relay_->url(), {key_.public_key()});
  const std::uint64_t generation = link_to(b, 2);
  send(Tag::Spawn, spawn_body(20, text, b.id(), "mcp"));
  ASSERT_TRUE(wait_tag(Tag::Spawned, 20));
  send(Tag::Input, input_body(text, "echo remote-side-$((6*7))\r"));
  EXPECT_TRUE(eventually([&] { return polled(u).find("remote-side-42") != std::string::npos; }, 15s)) << polled(u);
  auto v = mcp::poll_store()->read(u);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->generation, generation);
  EXPECT_FALSE(v->retired);
  EXPECT_EQ(polled(u).find("local-side"), std::string::npos) << "the ended session's output is gone";
  expect_contiguous(u);
}

}  // namespace
