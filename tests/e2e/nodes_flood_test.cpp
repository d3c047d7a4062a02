// A local client of one node attached to two sessions of another, reading slowly: one
// session's flood, relayed over the link into the client's queue, is passed there by the
// other session's echo, and what the client asked about a session still comes after that
// session's output.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/nodes_support.h"
#include "proto/uuid.h"
#include "support/relay_process.h"

namespace nodes_flood_test {
namespace {

using namespace nodes;
using namespace std::chrono_literals;

constexpr std::uint8_t kDetach = 6;
// How long the client stops reading: ample for the flood to cross the link. The outcome
// does not depend on it; only without the echo passing the flood would it wait behind it.
constexpr auto kPause = 2s;

class NodesFloodTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = std::make_unique<support::RelayProcess>(QUARN_RELAY_BIN); }
  static void TearDownTestSuite() { relay_.reset(); }

  // A linked to B; the client spawned both sessions on B: the first prints the flood once
  // it is sent a line, the second echoes every key.
  void SetUp() override {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string seed = noise(1u << 20, 5);
    for (std::size_t i = 0; flood_.size() < (6u << 20); ++i) {
      flood_ += kDigits[static_cast<std::uint8_t>(seed[i % seed.size()] + i / seed.size()) & 63];
      if (flood_.size() % 77 == 76) flood_ += '\n';
    }
    flood_file_ = b_.home() / "flood.txt";
    a_.start(relay_->url(), {});
    b_.start(relay_->url(), {a_.dial_key()});
    std::ofstream(flood_file_, std::ios::binary) << flood_;
    flood_ += "END\n";

    client_ = std::make_unique<FrameClient>(a_.socket());
    client_->hello();
    client_->send_json(tags::ConnectNode, Json{{"id", 2}, {"nodeId", b_.id()}, {"relayUrl", relay_->url()}, {"insecureRelay", true}});
    ASSERT_TRUE(client_->wait_tag(tags::Ack, 2));
    ASSERT_TRUE(client_->wait_for([&](const RawFrame& f) { return is_state(f, b_, "online"); }, 30s)) << "never online";
    const std::array<std::string, 2> programs = {
        fmt::format("stty raw -echo; echo ready; while read x; do cat {}; echo END; done", flood_file_.string()),
        "stty raw -echo; echo ready; exec cat"};
    for (std::size_t i = 0; i < 2; ++i) {
      client_->send_json(tags::Spawn, Json{{"id", 3 + i}, {"op", "spawn"}, {"uuid", ids_[i]}, {"kind", "term"},
                                           {"cols", 80}, {"rows", 24}, {"shell", "/bin/sh"},
                                           {"execCmd", programs[i]}, {"nodeId", b_.id()}});
      ASSERT_TRUE(client_->wait_tag(tags::Spawned, 3 + i));
    }
    for (const auto& id : ids_) ASSERT_TRUE(output_has(*client_, id, "ready")) << output_of(*client_, id);
    client_->seen.clear();
  }

  void type(std::size_t session, std::string_view keys) { client_->send(tags::Input, input_body(ids_[session], keys)); }

  // Reads until `done` holds for what each session printed so far; `answer` hears every
  // other frame. False when nothing came for a while first.
  bool read_until(const std::function<bool()>& done, const std::function<void(const RawFrame&)>& answer = {}) {
    while (!done()) {
      auto f = client_->recv(15s);
      if (!f) return false;
      bool output = false;
      for (std::size_t i = 0; i < 2; ++i) {
        const auto u = uuid::parse(ids_[i]);
        if (f->tag == tags::PtyOutput && f->body.compare(0, 16, std::string(u->begin(), u->end())) == 0) {
          out_[i] += f->body.substr(16);
          output = true;
        }
      }
      if (!output && answer) answer(*f);
    }
    return true;
  }

  static inline std::unique_ptr<support::RelayProcess> relay_;
  Node a_{"A"}, b_{"B"};
  const std::array<std::string, 2> ids_ = {uuid::to_string(uuid::new_v4()), uuid::to_string(uuid::new_v4())};
  std::filesystem::path flood_file_;
  std::string flood_;
  std::unique_ptr<FrameClient> client_;
  std::array<std::string, 2> out_;
};

TEST_F(NodesFloodTest, AnotherSessionsEchoPassesAFloodQueuedForASlowClient) {
  type(0, "\n");
  // The client reads nothing meanwhile: A queues the flood for it.
  std::this_thread::sleep_for(kPause);
  type(1, "k");
  std::optional<std::size_t> echo_after;
  ASSERT_TRUE(read_until([&] {
    if (!echo_after && !out_[1].empty()) echo_after = out_[0].size();
    return echo_after && out_[0].size() >= flood_.size();
  })) << "with " << out_[0].size() << " bytes of the flood and " << out_[1].size() << " of the echo";
  EXPECT_EQ(out_[1], "k");
  EXPECT_TRUE(out_[0] == flood_) << "the flood came with other bytes: " << out_[0].size() << " of " << flood_.size();
  std::printf("the echo came after %zu of %zu bytes\n", *echo_after, flood_.size());
  EXPECT_LE(*echo_after, flood_.size() / 2) << "the echo waited behind " << *echo_after << " bytes";
}

TEST_F(NodesFloodTest, TheAckOfADetachComesAfterTheOutputQueuedForASlowClient) {
  type(0, "\n");
  std::this_thread::sleep_for(kPause);
  client_->send_json(kDetach, Json{{"id", 7}, {"op", "detach"}, {"uuids", {ids_[0], ids_[1]}}, {"nodeId", b_.id()}});
  bool acked = false;
  std::size_t before_ack = 0;
  ASSERT_TRUE(read_until([&] { return acked; }, [&](const RawFrame& f) {
    if (f.tag == tags::Ack && f.doc()["id"] == 7) {
      acked = true;
      before_ack = out_[0].size();
    }
  })) << "no Ack";
  // Whatever of the session is still on its way shows before the answer to a later request.
  client_->send_json(tags::List, Json{{"id", 8}, {"op", "list"}, {"nodeId", b_.id()}});
  bool listed = false;
  ASSERT_TRUE(read_until([&] { return listed; }, [&](const RawFrame& f) { listed = f.tag == tags::ListReply; }));
  EXPECT_GT(before_ack, 0u);
  EXPECT_EQ(out_[0].size(), before_ack) << "after the Ack of its Detach, " << out_[0].size() - before_ack
                                        << " bytes of the session came (" << before_ack << " before)";
}

}  // namespace
}  // namespace nodes_flood_test
