// Frames the daemon builds itself from what a client sent, a byte either side of the frame
// limit: what fits goes out whole, what does not is refused in words, and no connection
// or link is lost to it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "e2e/linked_nodes.h"
#include "e2e/nodes_support.h"
#include "proto/wire.h"
#include "proto/uuid.h"

namespace {

using namespace nodes;
using namespace std::chrono_literals;

constexpr std::size_t kMaxBody = wire::MAX_BODY;

// NodeStateChanged "offline" about a node nothing knows more of:
// {"nodeId":"…","status":"offline","lastSeen":null,"daemonVersion":null,"system":null}.
constexpr std::size_t kOfflineStateBytes = 83;

struct PushCase {
  std::size_t over;  // bytes the NodeStateChanged body passes wire::MAX_BODY by
  bool pushed;
};
void PrintTo(const PushCase& c, std::ostream* os) { *os << c.over << " byte(s) past the limit"; }

class FramePushTest : public ::testing::TestWithParam<PushCase> {
 protected:
  e2e::Daemon daemon_;
};

// A DisconnectNode names a node id as long as its frame allows; the "offline" push about it
// is longer. One that passes the limit is pushed to nobody, where it would have ended the
// writer of every connection, each client then waiting for answers that never come.
TEST_P(FramePushTest, AStatePushPastTheFrameLimitReachesNoClientAndEveryConnectionServesOn) {
  const PushCase c = GetParam();
  daemon_.start_serving();
  FrameClient bystander(daemon_.socket());
  bystander.hello();
  FrameClient asker(daemon_.socket());
  asker.hello();
  const std::string node(kMaxBody + c.over - kOfflineStateBytes, 'n');
  asker.send(tags::DisconnectNode, fmt::format(R"({{"id":7,"nodeId":"{}"}})", node));
  ASSERT_TRUE(asker.wait_tag(tags::Ack, 7, 30s)) << "no Ack for the DisconnectNode";

  const auto state = [&](const RawFrame& f) { return f.tag == tags::NodeStateChanged; };
  bystander.send_json(tags::List, Json{{"id", 8}, {"op", "list"}});
  auto listed = bystander.wait_tag(tags::ListReply, 8, 30s);
  ASSERT_TRUE(listed) << "the bystander's connection no longer answers";
  const bool pushed = std::any_of(bystander.seen.begin(), bystander.seen.end(), state);
  EXPECT_EQ(pushed, c.pushed);
  if (pushed) {
    auto f = bystander.wait_for(state);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->body.size(), kMaxBody);
    EXPECT_EQ(f->doc()["nodeId"], node);
  }
  asker.send_json(tags::List, Json{{"id", 9}, {"op", "list"}});
  EXPECT_TRUE(asker.wait_tag(tags::ListReply, 9, 30s)) << "the asker's connection no longer answers";
}

INSTANTIATE_TEST_SUITE_P(Sizes, FramePushTest, ::testing::Values(PushCase{0, true}, PushCase{1, false}),
                         [](const auto& info) { return info.param.over == 0 ? "Fits" : "OneByteOver"; });

// A Spawn for a linked node goes over the link re-encoded: nodeId null, and every optional
// field it left out written as null:
// {"id":…,"op":"spawn","uuid":…,"kind":"shell","cwd":null,"cols":80,"rows":24,"shell":null,
//  "sshUser":null,"sshHost":null,"execCmd":null,"ringBytes":null,"quarnId":null,
//  "wingId":null,"quarnName":"…","wingName":null,"nodeId":null}
std::size_t carried_spawn_bytes(std::uint32_t id, const std::string& session, std::size_t name) {
  return fmt::format(R"({{"id":{},"op":"spawn","uuid":"{}","kind":"shell","cwd":null,"cols":80,"rows":24,)"
                     R"("shell":null,"sshUser":null,"sshHost":null,"execCmd":null,"ringBytes":null,)"
                     R"("quarnId":null,"wingId":null,"quarnName":"","wingName":null,"nodeId":null}})",
                     id, session)
             .size() +
         name;
}

class FrameLimitLinkTest : public LinkedNodesTest {};

// A request that fits its client's frame but not, as the link carries it, the link's: it
// is refused to its client alone, where it ended the link's writer and every client's
// requests on the link were answered "went offline". One that fits to the byte is served.
// Both daemons go back to the threads and descriptors they had.
TEST_F(FrameLimitLinkTest, ARoutedRequestPastTheFrameLimitIsRefusedAndTheLinkStays) {
  FrameClient watcher(a_.socket());
  watcher.hello();
  FrameClient c(a_.socket());
  c.hello();
  // A first session on B starts its terminals' reader thread for good.
  const std::string first = uuid::to_string(uuid::new_v4());
  c.send_json(tags::Spawn, Json{{"id", 1}, {"op", "spawn"}, {"uuid", first}, {"kind", "shell"}, {"cols", 80}, {"rows", 24},
                                {"shell", "/bin/sh"}, {"nodeId", b_.id()}});
  ASSERT_TRUE(c.wait_tag(tags::Spawned, 1, 30s));
  c.send_json(tags::Kill, Json{{"id", 2}, {"op", "kill"}, {"uuid", first}, {"nodeId", b_.id()}});
  ASSERT_TRUE(c.wait_tag(tags::Ack, 2, 30s));
  ASSERT_TRUE(c.wait_tag(tags::Exited, std::nullopt, 30s));
  const Held a_before = held_by(a_.pid()), b_before = held_by(b_.pid());
  struct Row {
    std::size_t over;  // bytes the carried body passes wire::MAX_BODY by
    bool served;
  };
  std::uint32_t id = 10;
  for (const Row row : {Row{1, false}, Row{0, true}}) {
    SCOPED_TRACE(fmt::format("carried body {} bytes past the limit", row.over));
    ++id;
    const std::string session = uuid::to_string(uuid::new_v4());
    const std::size_t name = kMaxBody + row.over - carried_spawn_bytes(id, session, 0);
    const std::string body =
        fmt::format(R"({{"id":{},"op":"spawn","uuid":"{}","kind":"shell","cols":80,"rows":24,"nodeId":"{}","quarnName":"{}"}})",
                    id, session, b_.id(), std::string(name, 'q'));
    ASSERT_LE(body.size(), kMaxBody);
    c.send(tags::Spawn, body);
    auto answer = c.wait_for([&](const RawFrame& f) {
      return (f.tag == tags::Spawned || f.tag == tags::Error) && reply_id(f) == id;
    }, 60s);
    ASSERT_TRUE(answer) << "no answer to the Spawn";
    if (row.served) {
      EXPECT_EQ(answer->tag, tags::Spawned) << answer->body;
      c.send_json(tags::Kill, Json{{"id", id + 100}, {"op", "kill"}, {"uuid", session}, {"nodeId", b_.id()}});
      EXPECT_TRUE(c.wait_tag(tags::Ack, id + 100, 30s));
    } else {
      ASSERT_EQ(answer->tag, tags::Error);
      EXPECT_EQ(answer->doc(), (Json{{"id", id},
                                     {"code", "remote_dispatch"},
                                     {"msg", "write op to remote worker: frame exceeds MAX_FRAME"}}));
    }
    // The link carries on: another client's request is answered by B, and B was never
    // reported other than online.
    watcher.send_json(tags::CurrentDir, Json{{"id", id}, {"nodeId", b_.id()}});
    auto dir = watcher.wait_tag(tags::CurrentDirReply, id, 30s);
    ASSERT_TRUE(dir) << log_tail(a_, 2000);
    EXPECT_EQ(dir->doc()["path"], b_.home().string());
    for (const auto& f : watcher.seen) {
      EXPECT_FALSE(f.tag == tags::NodeStateChanged && !is_state(f, b_, "online")) << f.body;
    }
  }
  // Neither daemon keeps anything of the refused request or of the session it ended.
  EXPECT_TRUE(back_to(a_.pid(), a_before, 20s));
  EXPECT_TRUE(back_to(b_.pid(), b_before, 20s));
}

}  // namespace
