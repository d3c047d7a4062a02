// Several local clients of one node working in the same session of another node: the
// other node sees their shared link as one client, so this node keeps each client's own
// attachment and writer seat.

#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/nodes_support.h"
#include "proto/uuid.h"
#include "support/relay_process.h"

namespace {

using namespace nodes;
using namespace std::chrono_literals;

constexpr std::uint8_t kDetach = 6, kReleaseWrite = 18;

class NodesClientsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = std::make_unique<support::RelayProcess>(QUARN_RELAY_BIN); }
  static void TearDownTestSuite() { relay_.reset(); }

  // A linked to B; `first` spawned a shell on B, `second` attached to it (both writing).
  void SetUp() override {
    a_.start(relay_->url(), {});
    b_.start(relay_->url(), {a_.dial_key()});
    first_ = std::make_unique<FrameClient>(a_.socket());
    first_sink_ = first_->hello()["sinkId"].get<std::uint64_t>();
    first_->send_json(tags::ConnectNode, Json{{"id", 2}, {"nodeId", b_.id()}, {"relayUrl", relay_->url()}, {"insecureRelay", true}});
    ASSERT_TRUE(first_->wait_tag(tags::Ack, 2));
    ASSERT_TRUE(first_->wait_for([&](const RawFrame& f) { return is_state(f, b_, "online"); }, 30s)) << "never online";
    first_->send(tags::Spawn, spawn_body(3, session_, b_.id()));
    ASSERT_TRUE(first_->wait_tag(tags::Spawned, 3));

    second_ = std::make_unique<FrameClient>(a_.socket());
    second_sink_ = second_->hello()["sinkId"].get<std::uint64_t>();
    second_->send_json(tags::Attach, Json{{"id", 4}, {"op", "attach"}, {"uuid", session_}, {"sinceOffset", 0},
                                          {"cols", 80}, {"rows", 24}, {"nodeId", b_.id()}});
    ASSERT_TRUE(second_->wait_tag(tags::Attached, 4));
    // The seat stays with the first client; the second learns it is held elsewhere.
    EXPECT_EQ(writer_seen(*second_), Json(kElsewhere));
    EXPECT_EQ(writer_seen(*first_), Json(first_sink_));
  }

  // The writer named by the next WriterChanged of the session.
  Json writer_seen(FrameClient& c) {
    auto f = c.wait_for([&](const RawFrame& r) { return r.tag == tags::WriterChanged && r.doc()["uuid"] == session_; });
    return f ? f->doc()["writer"] : Json("none came");
  }

  void type(FrameClient& c, std::string_view text) { c.send(tags::Input, input_body(session_, text)); }

  // The session's output the client kept and received until `text` showed (empty: it never did).
  std::string output_until(FrameClient& c, std::string_view text) {
    std::string out = output_of(c, session_);
    if (out.find(text) != std::string::npos) return out;
    auto u = uuid::parse(session_);
    auto f = c.wait_for([&](const RawFrame& r) {
      if ((r.tag != tags::PtyOutput && r.tag != 131) || r.body.size() < 16 || r.body.compare(0, 16, std::string(u->begin(), u->end())) != 0) return false;
      out += r.body.substr(16);
      return out.find(text) != std::string::npos;
    });
    return f ? out : std::string();
  }

  // After a reply the client asked for later, whether the session's output ever reached it.
  bool got_output(FrameClient& c, std::string_view text, std::uint32_t id) {
    c.send_json(tags::List, Json{{"id", id}, {"op", "list"}, {"nodeId", b_.id()}});
    EXPECT_TRUE(c.wait_tag(tags::ListReply, id));
    return output_of(c, session_).find(text) != std::string::npos;
  }

  Json detach_body(std::uint32_t id) const {
    return Json{{"id", id}, {"op", "detach"}, {"uuids", {session_}}, {"nodeId", b_.id()}};
  }

  static inline std::unique_ptr<support::RelayProcess> relay_;
  Node a_{"A"}, b_{"B"};
  const std::string session_ = uuid::to_string(uuid::new_v4());
  std::unique_ptr<FrameClient> first_, second_;
  std::uint64_t first_sink_ = 0, second_sink_ = 0;
};

TEST_F(NodesClientsTest, AClientWithoutTheSeatNeitherTypesNorReleasesNorEndsTheOthersOutput) {
  type(*second_, "echo intruder-$((2+3))\r");
  second_->send_json(kReleaseWrite, Json{{"id", 5}, {"op", "releaseWrite"}, {"uuid", session_}, {"nodeId", b_.id()}});
  ASSERT_TRUE(second_->wait_tag(tags::Ack, 5));
  second_->send_json(kDetach, detach_body(6));
  ASSERT_TRUE(second_->wait_tag(tags::Ack, 6));
  second_->seen.clear();

  // Input goes over the link in order: the holder's line shows after anything typed before it.
  type(*first_, "echo holder-$((3+4))\r");
  auto out = output_until(*first_, "holder-7");
  EXPECT_NE(out, "") << output_of(*first_, session_);
  EXPECT_EQ(out.find("intruder"), std::string::npos) << out;
  EXPECT_FALSE(got_output(*second_, "holder-7", 7)) << "a detached client still gets the session's output";
  for (const auto& f : first_->seen) {
    if (f.tag == tags::WriterChanged && f.doc()["writer"].is_null()) ADD_FAILURE() << "the holder lost the seat: " << f.body;
  }
}

TEST_F(NodesClientsTest, TakeWriteMovesTheSeatBetweenClientsOfOneLink) {
  second_->send_json(tags::TakeWrite, Json{{"id", 5}, {"uuid", session_}, {"nodeId", b_.id()}});
  EXPECT_EQ(writer_seen(*second_), Json(second_sink_));
  ASSERT_TRUE(second_->wait_tag(tags::Ack, 5));
  EXPECT_EQ(writer_seen(*first_), Json(kElsewhere));

  type(*first_, "echo former-$((1+1))\r");
  type(*second_, "echo taker-$((4+4))\r");
  auto out = output_until(*second_, "taker-8");
  EXPECT_NE(out, "") << output_of(*second_, session_);
  EXPECT_EQ(out.find("former"), std::string::npos) << out;
}

// The holder leaves while another client stays: the seat is free, and the other takes it.
TEST_F(NodesClientsTest, TheSeatOfAHolderThatLeavesCanBeTakenByTheClientThatStays) {
  struct Case {
    const char* name;
    bool by_closing;
  };
  for (const Case& c : {Case{"detach", false}, Case{"abrupt close", true}}) {
    SCOPED_TRACE(c.name);
    if (c.by_closing) {
      first_.reset();
    } else {
      first_->send_json(kDetach, detach_body(5));
      ASSERT_TRUE(first_->wait_tag(tags::Ack, 5));
    }
    EXPECT_TRUE(writer_seen(*second_).is_null());
    second_->send_json(tags::TakeWrite, Json{{"id", 6}, {"uuid", session_}, {"nodeId", b_.id()}});
    EXPECT_EQ(writer_seen(*second_), Json(second_sink_));
    ASSERT_TRUE(second_->wait_tag(tags::Ack, 6));
    type(*second_, "echo stayer-$((5+5))\r");
    EXPECT_TRUE(output_has(*second_, session_, "stayer-10")) << output_of(*second_, session_);
    if (c.by_closing || HasFailure()) break;

    // Back to the starting point for the next way of leaving: the first client holds the seat.
    second_->send_json(kReleaseWrite, Json{{"id", 7}, {"uuid", session_}, {"nodeId", b_.id()}});
    ASSERT_TRUE(second_->wait_tag(tags::Ack, 7));
    EXPECT_TRUE(writer_seen(*second_).is_null());
    first_->seen.clear();
    first_->send_json(tags::Attach, Json{{"id", 8}, {"op", "attach"}, {"uuid", session_}, {"sinceOffset", -1},
                                         {"cols", 80}, {"rows", 24}, {"nodeId", b_.id()}});
    ASSERT_TRUE(first_->wait_tag(tags::Attached, 8));
    EXPECT_EQ(writer_seen(*first_), Json(first_sink_));
    EXPECT_EQ(writer_seen(*second_), Json(kElsewhere));
  }
}

// The program ends by a signal from outside: both clients of the linking node hear of it
// once, with 128 + the signal, and the session is gone from the other node's list.
TEST_F(NodesClientsTest, EveryClientOfTheLinkingNodeHearsTheExitOnce) {
  type(*first_, "echo pi''d=$$.; exec sleep 1000\r");  // the echoed line holds no "pid="
  const std::string out = output_until(*first_, ".\r\n");
  const auto at = out.find("pid=");
  ASSERT_NE(at, std::string::npos) << out;
  const pid_t shell = std::stoi(out.substr(at + 4));
  ASSERT_EQ(::kill(shell, SIGKILL), 0);
  auto exited = [&](const RawFrame& f) { return f.tag == tags::Exited && f.doc()["uuid"] == session_; };
  for (FrameClient* c : {first_.get(), second_.get()}) {
    auto f = c->wait_for(exited);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->doc()["code"], 128 + SIGKILL);
  }
  // The session leaves B's table just after its Exited goes out (listed dead meanwhile).
  std::uint32_t id = 9;
  Json sessions;
  EXPECT_TRUE(e2e::eventually([&] {
    first_->send_json(tags::List, Json{{"id", id}, {"op", "list"}, {"nodeId", b_.id()}});
    auto list = first_->wait_tag(tags::ListReply, id++);
    sessions = list ? list->doc()["sessions"] : Json();
    return sessions == Json::array();
  }, 10s)) << sessions.dump();
  for (FrameClient* c : {first_.get(), second_.get()}) EXPECT_FALSE(c->wait_for(exited, 500ms)) << "a second Exited";
}

// A later client's attach replays the session to that client alone: the clients attached
// before it see none of their history again.
TEST_F(NodesClientsTest, ALaterClientsReplayReachesThatClientAlone) {
  type(*first_, "echo mark-$((6*7))\r");  // the echoed line holds no "mark-42"
  ASSERT_NE(output_until(*first_, "mark-42"), "");
  FrameClient third(a_.socket());
  third.hello();
  third.send_json(tags::Attach, Json{{"id", 5}, {"op", "attach"}, {"uuid", session_}, {"sinceOffset", 0}, {"cols", 80},
                                     {"rows", 24}, {"nodeId", b_.id()}, {"readOnly", true}});
  ASSERT_TRUE(third.wait_tag(tags::Attached, 5));
  EXPECT_NE(output_until(third, "mark-42"), "") << "the third client got no replay";
  // The session's frames keep their order: a replay sent to the others would come first.
  type(*first_, "echo done-$((6*7))\r");
  for (FrameClient* c : {first_.get(), second_.get()}) {
    ASSERT_TRUE(output_has(*c, session_, "done-42", 10s));
    int replays = 0;
    for (const auto& f : c->seen) replays += f.tag == 131 && f.body.find("mark-42") != std::string::npos;
    EXPECT_EQ(replays, 0) << "a replay of another client's attach";
  }
}

}  // namespace
