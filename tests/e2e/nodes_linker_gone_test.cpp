// The served node's side when the node linking to it goes away mid-session and comes back:
// killed and started again at once under the same key, while the served node still holds
// the old, silent connection until it finds it silent; or frozen under a flood of output
// with pulls in flight, then woken. The served node lets the new link take the seat at
// once, ends the old connection without touching the new one's seat or attachment, serves
// its other clients at full pace meanwhile, holds a bounded part of its memory for the
// frozen one, and ends up with the threads and descriptors it had. Real relay, real daemons.

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/nodes_support.h"
#include "proto/uuid.h"
#include "support/proc_counts.h"
#include "support/relay_process.h"

namespace nodes_linker_gone_test {
namespace {

using namespace nodes;
using namespace std::chrono_literals;
using support::proc_entries;
using Clock = std::chrono::steady_clock;

// The old connection is found silent within max(2 s, 3 PTO) of the new one's arrival (its
// idle timeout would take 45 s); the rest is room for a loaded machine.
constexpr auto kOldGoneLimit = 15s;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void link_to(FrameClient& c, const Node& to, const std::string& relay) {
  c.send_json(tags::ConnectNode, Json{{"id", 2}, {"nodeId", to.id()}, {"relayUrl", relay}, {"insecureRelay", true}});
  ASSERT_TRUE(c.wait_tag(tags::Ack, 2));
  ASSERT_TRUE(c.wait_for([&](const RawFrame& f) { return is_state(f, to, "online"); }, 30s)) << "never online";
}

Json attach_body(std::uint32_t id, const std::string& session, const std::optional<std::string>& node, bool read_only) {
  Json j{{"id", id}, {"op", "attach"}, {"uuid", session}, {"sinceOffset", -1}, {"cols", 80}, {"rows", 24}, {"readOnly", read_only}};
  if (node) j["nodeId"] = *node;
  return j;
}

// The next WriterChanged about the session, within the limit.
std::optional<Json> next_writer(FrameClient& c, const std::string& session, std::chrono::milliseconds limit = 15s) {
  auto f = c.wait_for([&](const RawFrame& r) { return r.tag == tags::WriterChanged && r.doc()["uuid"] == session; }, limit);
  if (!f) return std::nullopt;
  return f->doc()["writer"];
}

// A session on B that nobody writes to, B's local client attached; A linked to B; C, a
// node B admits too.
class NodesLinkerGoneTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = std::make_unique<support::RelayProcess>(QUARN_RELAY_BIN); }
  static void TearDownTestSuite() { relay_.reset(); }

  void SetUp() override {
    a_.start(relay_->url(), {});
    c_.start(relay_->url(), {});
    b_.start(relay_->url(), {a_.dial_key(), c_.dial_key()});
    local_.emplace(b_.socket());
    local_->hello();
    local_->send(tags::Spawn, spawn_body(3, session_, std::nullopt));
    ASSERT_TRUE(local_->wait_tag(tags::Spawned, 3));
    local_->send(tags::Input, input_body(session_, "echo ready-$((1+1))\r"));
    ASSERT_TRUE(output_has(*local_, session_, "ready-2"));
    local_->send_json(tags::ReleaseWrite, Json{{"id", 4}, {"uuid", session_}});
    ASSERT_TRUE(local_->wait_tag(tags::Ack, 4));
    ASSERT_EQ(next_writer(*local_, session_), Json(nullptr));
    a_client_ = std::make_unique<FrameClient>(a_.socket());
    a_client_->hello();
    ASSERT_NO_FATAL_FAILURE(link_to(*a_client_, b_, relay_->url()));
  }
  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << "B:\n" << log_tail(b_, 6000);
  }

  static inline std::unique_ptr<support::RelayProcess> relay_;
  Node a_{"A"}, b_{"B"}, c_{"C"};
  const std::string session_ = uuid::to_string(uuid::new_v7());
  std::optional<FrameClient> local_;
  std::unique_ptr<FrameClient> a_client_;
};

TEST_F(NodesLinkerGoneTest, NodeRestartedAtOnceTakesTheSeatAndTheOldConnectionsEndLeavesItAlone) {
  a_client_->send_json(tags::Attach, attach_body(6, session_, b_.id(), false));
  ASSERT_TRUE(a_client_->wait_tag(tags::Attached, 6));
  const auto first = next_writer(*local_, session_);
  ASSERT_TRUE(first && first->is_number()) << "A's link never took the empty seat";
  a_client_->send(tags::Input, input_body(session_, "echo one-$((1+1))\r"));
  ASSERT_TRUE(output_has(*local_, session_, "one-2"));
  ASSERT_EQ(connections_of(*local_, a_.dial_key()), 1);
  // What B holds with A's one link attached: what it comes back to once the old link is gone.
  std::this_thread::sleep_for(1s);
  const Held with_a = held_by(b_.pid());

  a_client_.reset();
  a_.kill_hard();
  const auto killed = Clock::now();
  a_.restart();
  a_client_ = std::make_unique<FrameClient>(a_.socket());
  a_client_->hello();
  ASSERT_NO_FATAL_FAILURE(link_to(*a_client_, b_, relay_->url()));
  std::printf("linked again %.1f s after the kill\n", seconds(Clock::now() - killed));
  // Until B finds the old connection silent, its seat is the dead link's: the new link of
  // the same node takes it by attaching. The old connection may end before the attach
  // (the seat is let go first) or after it.
  local_->seen.clear();
  a_client_->send_json(tags::Attach, attach_body(7, session_, b_.id(), false));
  ASSERT_TRUE(a_client_->wait_tag(tags::Attached, 7));
  const auto taken = local_->wait_for([&](const RawFrame& r) {
    return r.tag == tags::WriterChanged && r.doc()["uuid"] == session_ && r.doc()["writer"].is_number();
  });
  ASSERT_TRUE(taken) << "the new link did not take the seat";
  const Json second = taken->doc()["writer"];
  EXPECT_NE(second, *first);
  // What the seat did before the new link took it.
  std::erase_if(local_->seen, [](const RawFrame& r) { return r.tag == tags::WriterChanged; });
  a_client_->send(tags::Input, input_body(session_, "echo two-$((1+1))\r"));
  EXPECT_TRUE(output_has(*local_, session_, "two-2")) << "the new link's typing";

  // The old connection is found silent; its end gives back nothing the new link holds.
  ASSERT_TRUE(e2e::eventually([&] { return connections_of(*local_, a_.dial_key()) == 1; },
                              std::chrono::duration_cast<std::chrono::milliseconds>(kOldGoneLimit)))
      << "the old connection outlived the check of its peer";
  std::printf("old connection gone %.1f s after the kill\n", seconds(Clock::now() - killed));
  a_client_->send(tags::Input, input_body(session_, "echo three-$((1+1))\r"));
  EXPECT_TRUE(output_has(*local_, session_, "three-2")) << "the new link lost the seat with the old one";
  EXPECT_TRUE(output_has(*a_client_, session_, "three-2")) << "the new link lost its attachment with the old one";
  EXPECT_FALSE(next_writer(*local_, session_, 1s)) << "the seat changed hands as the old connection ended";
  EXPECT_TRUE(back_to(b_.pid(), with_a, 20s));
}

// Reads a client on a thread of its own, as a terminal would: counts the session's output
// and keeps its latest part, and keeps every other frame.
class Reader {
 public:
  Reader(FrameClient& c, const std::string& session) : c_(c) {
    const auto u = uuid::parse(session);
    key_.assign(u->begin(), u->end());
    thread_ = std::thread([this] { run(); });
  }
  ~Reader() {
    stop_ = true;
    thread_.join();
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The session's output bytes since the last call.
  std::size_t take_count() {
    std::lock_guard lock(mu_);
    return std::exchange(count_, 0);
  }
  bool has(std::string_view text, std::chrono::milliseconds limit = 15s) {
    return e2e::eventually([&] {
      std::lock_guard lock(mu_);
      return tail_.find(text) != std::string::npos;
    }, limit);
  }
  std::vector<RawFrame> others() {
    std::lock_guard lock(mu_);
    return others_;
  }

 private:
  void run() {
    while (!stop_) {
      auto f = c_.recv(100ms);
      if (!f) continue;
      std::lock_guard lock(mu_);
      if (f->tag == tags::PtyOutput && f->body.compare(0, 16, key_) == 0) {
        count_ += f->body.size() - 16;
        tail_.append(f->body, 16);
        if (tail_.size() > (1u << 20)) tail_.erase(0, tail_.size() - (1u << 18));
      } else {
        others_.push_back(std::move(*f));
      }
    }
  }

  FrameClient& c_;
  std::string key_;
  std::mutex mu_;
  std::size_t count_ = 0;           // guarded by mu_
  std::string tail_;                // guarded by mu_
  std::vector<RawFrame> others_;    // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(NodesLinkerGoneTest, NodeFrozenUnderAFloodHoldsUpNoOtherClientAndIsServedWhenItWakes) {
  FrameClient c_client(c_.socket());
  c_client.hello();
  ASSERT_NO_FATAL_FAILURE(link_to(c_client, b_, relay_->url()));
  c_client.send_json(tags::Attach, attach_body(5, session_, b_.id(), true));
  ASSERT_TRUE(c_client.wait_tag(tags::Attached, 5));
  a_client_->send_json(tags::Attach, attach_body(6, session_, b_.id(), false));
  ASSERT_TRUE(a_client_->wait_tag(tags::Attached, 6));
  ASSERT_TRUE(next_writer(*local_, session_));
  const std::string source = (b_.home() / "source.bin").string();
  std::ofstream(source, std::ios::binary) << noise(8 << 20, 3);

  Reader on_b(*local_, session_), on_c(c_client, session_), on_a(*a_client_, session_);
  a_client_->send(tags::Input, input_body(session_, "yes flood-0123456789012345678901234567890123456789012345678901234567\r"));
  ASSERT_TRUE(on_b.has("flood-0123"));
  std::this_thread::sleep_for(1s);
  const long rss_flowing = support::status_field(b_.pid(), "VmRSS");
  const Held flowing = held_by(b_.pid());
  // Pulls under way as A stops reading: B's answers wait on the link's flow control.
  constexpr int kPulls = 64;
  for (int i = 0; i < kPulls; ++i) {
    a_client_->send_json(tags::PullFile, Json{{"id", 500 + i}, {"path", source}, {"offset", (i % 32) * 262144},
                                               {"len", 262144}, {"nodeId", b_.id()}});
  }
  ASSERT_NO_FATAL_FAILURE(a_.stop());
  on_b.take_count();
  on_c.take_count();
  std::this_thread::sleep_for(8s);
  // Were B's output held up behind the frozen link, the others would get no more than
  // fills that link's queue (8 MiB) and its stream window.
  const std::size_t to_b = on_b.take_count(), to_c = on_c.take_count();
  const long rss_frozen = support::status_field(b_.pid(), "VmRSS");
  ASSERT_EQ(::kill(a_.pid(), SIGCONT), 0);
  std::printf("while A was frozen 8 s: %zu bytes to B's client, %zu to C's, B's memory %ld kB -> %ld kB\n", to_b, to_c,
              rss_flowing, rss_frozen);
  EXPECT_GT(to_b, std::size_t{16} << 20) << "B's own client held up behind the frozen link";
  EXPECT_GT(to_c, std::size_t{16} << 20) << "C held up behind the frozen link";
  EXPECT_LT(rss_frozen - rss_flowing, 48L << 10) << "B's memory grew without bound for the frozen link";

  // Awake, A is answered every pull, still holds the seat and types.
  EXPECT_TRUE(e2e::eventually([&] {
    std::set<std::uint32_t> answered;
    for (const auto& f : on_a.others()) {
      if (auto id = reply_id(f); f.tag == tags::PullFileReply && id && *id >= 500) answered.insert(*id);
    }
    return answered.size() == kPulls;
  }, 30s)) << "a pull went unanswered";
  a_client_->send(tags::Input, input_body(session_, "\x03"));
  ASSERT_TRUE(e2e::eventually([&] {
    a_client_->send(tags::Input, input_body(session_, "echo awake-$((2+2))\r"));
    return on_b.has("awake-4", 2s);
  }, 20s)) << "A's typing after it woke";
  EXPECT_TRUE(on_c.has("awake-4"));
  EXPECT_TRUE(back_to(b_.pid(), flowing, 20s));
}

}  // namespace
}  // namespace nodes_linker_gone_test
