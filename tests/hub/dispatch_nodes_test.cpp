/*
 * Calls the dispatch functions for node status, port mappings and peer authorization one at a time
 * and compares the exact JSON they answer with. The fixture supplies a connection context whose
 * reply queue the test reads itself, and an empty node pool that a test may fill first. Answers
 * are read without waiting, so they must be queued by the time the function returns. Peer
 * authorization also writes to disk, which the fixture redirects to a scratch directory.
 */
#include "hub/server/dispatch_nodes.h"

#include <gtest/gtest.h>

#include "core/identity.h"
#include "core/scratch.h"
#include "proto/record.h"

namespace {

class DispatchNodesTest : public ::testing::Test {
 protected:
  // The config directory has to point at the scratch directory before a test runs, since
  // authorizing a peer writes peers.json there.
  void SetUp() override { env_.set("QUARN_CONFIG_DIR", root_.path().string()); }

  // The one frame the arm answered with, as text.
  std::pair<Tag, std::string> answer() {
    // Does not wait: an answer that arrived later from another thread would count as missing. The
    // second receive, expected to find nothing, catches a function that replies twice.
    auto f = rx.try_recv();
    EXPECT_TRUE(f);
    if (!f) return {};
    EXPECT_FALSE(rx.try_recv()) << "more than one answer";
    return {(*f)->tag, std::string((*f)->payload.begin(), (*f)->payload.end())};
  }
  static Frame frame(Tag tag, std::string_view body) { return Frame{tag, {body.begin(), body.end()}}; }

  scratch::Dir root_;
  scratch::Env env_;
  std::pair<outbound::Sender, outbound::Receiver> q = outbound::make();
  // Refers into q, so q must be declared first; ctx below likewise takes its sender from q and
  // jobs, and members are built in declaration order.
  outbound::Receiver& rx = q.second;
  // Keeps just the sending half. The receiver is destroyed at the end of this line, so no worker
  // takes jobs from this queue.
  channel::Sender<Job> jobs = channel::bounded<Job>(JOB_CAPACITY).first;
  ConnContext ctx{q.first, jobs, std::make_shared<const std::string>("e"), 1, std::nullopt};
  NodePool pool;
};

TEST_F(DispatchNodesTest, NodeStatusesFromThePoolsRecords) {
  pool.set_node_state("node-b", NodeState::Online, 1700, "0.8.5", "b1", std::nullopt, std::nullopt);
  pool.set_node_state("node-a", NodeState::Reconnecting, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 3);
  // A copy of the records for the two lookups below; the query function further down is given the
  // pool itself.
  auto snapshot = pool.node_state_snapshot();
  auto all = dispatch::node_statuses(snapshot);
  ASSERT_EQ(all.size(), 2u);
  auto one = dispatch::node_status_for(snapshot, "node-a");
  ASSERT_EQ(one.size(), 1u);
  // Unset values differ in form: lastSeen, daemonVersion and system are written as null, while a
  // missing daemonBuild leaves its key out. The online node below shows the same for attempt.
  EXPECT_EQ(record::to_json(one[0]),
            R"({"nodeId":"node-a","status":"reconnecting","lastSeen":null,"daemonVersion":null,"system":null,"attempt":3})");
  // Node ids are compared with letter case, so node-A does not find node-a.
  EXPECT_TRUE(dispatch::node_status_for(snapshot, "node-A").empty());

  dispatch::node_status_query_arm(frame(Tag::NodeStatusQuery, R"({"id":4,"nodeId":"node-b"})"), ctx, pool);
  EXPECT_EQ(answer(), std::pair(Tag::NodeStatesReply,
                                std::string(R"({"id":4,"nodes":[{"nodeId":"node-b","status":"online","lastSeen":1700,)"
                                            R"("daemonVersion":"0.8.5","system":null,"daemonBuild":"b1"}]})")));
  // An unknown node is an empty list under the request's own id, not an error.
  dispatch::node_status_query_arm(frame(Tag::NodeStatusQuery, R"({"id":5,"nodeId":"unknown"})"), ctx, pool);
  EXPECT_EQ(answer().second, R"({"id":5,"nodes":[]})");
}

// A body that does not decode yields no request id, so its answer carries id 0. The mapping
// requests answer with 0 even when they decode, as their own id is a string such as "m". An
// undecodable snapshot request still gets an ordinary empty reply instead of an error.
TEST_F(DispatchNodesTest, ArmAnswers) {
  struct Case {
    const char* name;
    void (*arm)(const Frame&, const ConnContext&, const NodePool&);
    Tag tag;
    std::string_view body;
    Tag reply;
    std::string_view reply_body;
  };
  // The mapping functions take no pool, so these wrappers drop it to fit the table's function
  // pointer. They must capture nothing, or they would not convert to one.
  auto map_add = [](const Frame& f, const ConnContext& c, const NodePool&) { dispatch::map_add_arm(f, c); };
  auto map_list = [](const Frame& f, const ConnContext& c, const NodePool&) { dispatch::map_list_arm(f, c); };
  auto map_remove = [](const Frame& f, const ConnContext& c, const NodePool&) { dispatch::map_remove_arm(f, c); };
  auto map_enable = [](const Frame& f, const ConnContext& c, const NodePool&) { dispatch::map_set_enabled_arm(f, c); };
  const Case cases[] = {
      {"QueryUndecodable", dispatch::node_status_query_arm, Tag::NodeStatusQuery, "{}", Tag::Error,
       R"({"id":0,"code":"protocol","msg":"bad NodeStatusQuery"})"},
      {"SnapshotUndecodableGetsIdZero", dispatch::node_states_snapshot_arm, Tag::NodeStatesSnapshot, "x",
       Tag::NodeStatesReply, R"({"id":0,"nodes":[]})"},
      {"Snapshot", dispatch::node_states_snapshot_arm, Tag::NodeStatesSnapshot, R"({"id":9})", Tag::NodeStatesReply,
       R"({"id":9,"nodes":[]})"},
      {"MapAdd", map_add, Tag::MapAdd, R"({"kind":"tcp","local":"1","remote":"2","nodeId":"n"})", Tag::Error,
       R"({"id":0,"code":"unsupported","msg":"mappings unavailable on this daemon"})"},
      {"MapAddUndecodable", map_add, Tag::MapAdd, R"({"kind":"tcp"})", Tag::Error,
       R"({"id":0,"code":"protocol","msg":"bad MapAdd"})"},
      {"MapListWithoutManager", map_list, Tag::MapList, "", Tag::MapListReply, R"({"mappings":[]})"},
      {"MapRemove", map_remove, Tag::MapRemove, R"({"id":"m"})", Tag::Error,
       R"({"id":0,"code":"unsupported","msg":"mappings unavailable on this daemon"})"},
      {"MapRemoveUndecodable", map_remove, Tag::MapRemove, "{}", Tag::Error,
       R"({"id":0,"code":"protocol","msg":"bad MapRemove"})"},
      {"MapSetEnabled", map_enable, Tag::MapSetEnabled, R"({"id":"m","enabled":true})", Tag::Error,
       R"({"id":0,"code":"unsupported","msg":"mappings unavailable on this daemon"})"},
      {"MapSetEnabledUndecodable", map_enable, Tag::MapSetEnabled, R"({"id":"m"})", Tag::Error,
       R"({"id":0,"code":"protocol","msg":"bad MapSetEnabled"})"},
  };
  for (const auto& c : cases) {
    c.arm(frame(c.tag, c.body), ctx, pool);
    EXPECT_EQ(answer(), std::pair(c.reply, std::string(c.reply_body))) << c.name;
  }
}

// The endpoint id must match its canonical text once surrounding whitespace is removed: the
// upper-case form is refused, while a leading space and a trailing newline are accepted. The third
// body lacks op, fails to decode and is answered with id 0.
TEST_F(DispatchNodesTest, AuthorizePeerAddsTheTrimmedIdAndPersistsIt) {
  auto pair = PairState::create({}, {}, "", false);
  auto key = identity::SecretKey(identity::SecretKey::Seed{1}).public_key();
  std::string id = identity::endpoint_text(key);
  std::string upper = id;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string body;
    std::string_view reply;
  };
  const Case cases[] = {
      {R"({"id":1,"op":"authorizePeer","endpointId":")" + upper + R"("})",
       R"({"id":1,"code":"authorize_peer","msg":"bad endpoint id"})"},
      {R"({"id":2,"op":"authorizePeer","endpointId":"nope"})", R"({"id":2,"code":"authorize_peer","msg":"bad endpoint id"})"},
      {R"({"id":3,"endpointId":"x"})", R"({"id":0,"code":"protocol","msg":"bad AuthorizePeer"})"},
      {R"({"id":4,"op":"authorizePeer","endpointId":" )" + id + R"(\n"})", R"({"id":4,"ok":true})"},
  };
  for (const auto& c : cases) {
    dispatch::authorize_peer_arm(frame(Tag::AuthorizePeer, c.body), ctx, pair.get());
    EXPECT_EQ(answer().second, c.reply) << c.body;
  }
  EXPECT_TRUE(pair->is_allowed(key));
  // Equality with a set of one key shows both that the accepted peer reached the file and that the
  // refused requests added nothing.
  EXPECT_EQ(identity::load_allowlist(root_.path() / "peers.json"), identity::PeerSet{key});
  // The same body that was accepted above now fails solely because there is no pairing state.
  dispatch::authorize_peer_arm(frame(Tag::AuthorizePeer, cases[3].body), ctx, nullptr);
  EXPECT_EQ(answer().second, R"({"id":4,"code":"authorize_peer","msg":"pairing state unavailable on this daemon"})");
}

}  // namespace
