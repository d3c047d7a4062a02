/*
 * Sends session requests through the full dispatcher to learn which ones leave for another node
 * and what happens to the session's route when that fails. A target comes from the request's
 * nodeId or, for some requests, from a route bound earlier in the node pool. The fixture's pool
 * has a dial function that always fails, and its registry holds no sessions, so an answer tells
 * whether a request went the remote or the local way. Replies may come from the worker thread and
 * are therefore waited for.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "hub/server/dispatch.h"
#include "p2p/endpoint_id.h"
#include "hub/server/lifecycle.h"
#include "proto/messages.h"
#include "proto/session_messages.h"

namespace {

using namespace std::chrono_literals;

// Session requests that name, or are routed to, another node.
class RoutingTest : public ::testing::Test {
 protected:
  void Send(Tag tag, const std::string& body) {
    dispatch::dispatch(Frame{tag, {body.begin(), body.end()}}, ctx_, registry_, shutdown_, pool_, nullptr);
  }
  // Waits up to five seconds. On a timeout it records a failure and returns an empty Ack, so that
  // callers can still read the frame.
  FrameRef Next() {
    auto f = q_.second.recv_until(std::chrono::steady_clock::now() + 5s);
    EXPECT_TRUE(f);
    return f ? *f : frame::make(Tag::Ack, {});
  }
  ErrorReply NextError() {
    auto f = Next();
    EXPECT_EQ(f->tag, Tag::Error);
    return record::decode<ErrorReply>(f->payload).value_or(ErrorReply{});
  }

  // Must stay ahead of ctx_, which copies the sending half; u_ depends on id_ in the same way.
  std::pair<outbound::Sender, outbound::Receiver> q_ = outbound::make();
  ConnContext ctx_{q_.first, lifecycle::spawn_blocking_worker(), std::make_shared<const std::string>("e"), 1,
                   std::nullopt};
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
  std::shared_ptr<ShutdownFlag> shutdown_ = std::make_shared<ShutdownFlag>();
  // Every dial fails as an unreachable node's does.
  std::shared_ptr<NodePool> pool_ = std::make_shared<NodePool>(
      status::PushTiming{}, LinkTiming::defaults(),
      [](const RemoteDial&) -> std::expected<DialedLink, std::string> { return std::unexpected("unreachable"); });
  const uuid::Uuid id_ = uuid::new_v4();
  const std::string u_ = uuid::to_string(id_);
};

// An explicit nodeId wins over the route bound for the session: "n2" is returned although the
// route says n1. Exactly "local" means no remote target, whereas "Local" and the empty string pass
// through as node names. The route is consulted when nodeId is absent, and an id that does not
// parse or has no route gives no target.
TEST(RouteTargetTest, NodeIdThenRoute) {
  NodePool pool;
  const uuid::Uuid routed = uuid::new_v4();
  pool.bind_route(routed, "n1");
  const std::string r = uuid::to_string(routed);
  struct Row {
    std::optional<std::string> node_id;
    std::string uuid;
    std::optional<std::string> target;
  } rows[] = {
      {"local", r, std::nullopt},
      {"Local", r, "Local"},
      {"", r, ""},
      {std::nullopt, r, "n1"},
      {"n2", r, "n2"},
      {std::nullopt, "zz", std::nullopt},
      {std::nullopt, uuid::to_string(uuid::new_v4()), std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(dispatch::route_target(pool, row.node_id, row.uuid), row.target) << row.node_id.value_or("none");
  }
}

TEST_F(RoutingTest, AttachWithoutRelayFactsBindsNoRoute) {
  Send(Tag::Attach,
       fmt::format(R"({{"id":2,"op":"a","uuid":"{}","sinceOffset":0,"cols":1,"rows":1,"nodeId":"far"}})", u_));
  ErrorReply e = NextError();
  EXPECT_EQ(e.id, 2u);
  EXPECT_EQ(e.code, "remote_dispatch");
  EXPECT_EQ(e.msg, "remote feather is missing relay facts (relayUrl) on the frame");
  // The refused request must leave nothing behind; a route to "far" would steer later requests for
  // this session there.
  EXPECT_FALSE(pool_->route_of(id_));
}

TEST_F(RoutingTest, FailedSpawnOnANodeLeavesNoRoute) {
  // A real public key, so the last two rows get past the check of the node id.
  const std::string node = SecretKey::generate().public_key().to_hex();
  struct Row {
    std::string node_id;
    std::string relay;
    std::string msg;
  } rows[] = {
      {"far", "https://r", "bad worker EndpointId: invalid base32"},
      {node, "not a url", "bad relay url: "},
      {node, " https://127.0.0.1:1 ", "unreachable"},  // the dial's own text
  };
  for (const auto& r : rows) {
    Send(Tag::Spawn, fmt::format(R"({{"id":3,"op":"s","uuid":"{}","kind":"k","cols":1,"rows":1,"nodeId":"{}",)"
                                 R"("relayUrl":"{}"}})",
                                 u_, r.node_id, r.relay));
    ErrorReply e = NextError();
    EXPECT_EQ(e.id, 3u);
    EXPECT_EQ(e.code, "remote_dispatch");
    // Compares the beginning because the relay message continues with a detail that is not fixed
    // here.
    EXPECT_TRUE(e.msg.starts_with(r.msg)) << e.msg;
    EXPECT_FALSE(pool_->route_of(id_));
  }
}

// A request its client left queued when it closed never reaches the node: the route it
// made for its session goes, or each such request would keep one for good. A route that
// was there before (another client's) stays.
TEST_F(RoutingTest, ARequestLeftByAClosedClientTakesOnlyTheRouteItMade) {
  const std::string node = SecretKey::generate().public_key().to_hex();
  const dispatch::RoutedCtx routed(ctx_);
  q_.first.seal();  // the connection's teardown has begun
  for (Tag tag : {Tag::Spawn, Tag::Attach}) {
    for (bool made : {true, false}) {
      // The route looks the same in both rounds. The last argument of the call alone says whether
      // this request made it, and so whether it has to go.
      pool_->bind_route(id_, node);
      const std::string body = fmt::format(R"({{"id":3,"uuid":"{}","nodeId":"{}"}})", u_, node);
      EXPECT_FALSE(dispatch::forward_with_facts(routed, *pool_, node, RemoteDial{node, "https://127.0.0.1:1", false},
                                                Frame{tag, {body.begin(), body.end()}}, 3, u_, made))
          << tag::name(tag);
      EXPECT_EQ(pool_->route_of(id_).has_value(), !made) << tag::name(tag) << " made " << made;
      // Removes the route that survives when made is false, so that the next round starts without
      // one.
      pool_->unbind_route(id_);
    }
  }
}

// Detach, TakeWrite and ReleaseWrite follow only nodeId, never the route.
TEST_F(RoutingTest, SeatRequestsWithoutNodeIdStayLocal) {
  // Were this route followed, the answers would be remote_dispatch errors. Detach and ReleaseWrite
  // are acknowledged even for an unknown session, while TakeWrite reports it.
  pool_->bind_route(id_, "far");
  Send(Tag::Detach, fmt::format(R"({{"id":4,"op":"d","uuids":["{}"]}})", u_));
  EXPECT_EQ(Next()->tag, Tag::Ack);
  Send(Tag::ReleaseWrite, fmt::format(R"({{"id":5,"uuid":"{}"}})", u_));
  EXPECT_EQ(Next()->tag, Tag::Ack);
  Send(Tag::TakeWrite, fmt::format(R"({{"id":6,"uuid":"{}"}})", u_));
  ErrorReply e = NextError();
  EXPECT_EQ(e.code, "nosession");
  EXPECT_EQ(e.msg, "unknown uuid");
}

TEST_F(RoutingTest, RoutedKillIsHandedOverOrAnsweredWithTheRoutingError) {
  pool_->bind_route(id_, "far");
  // Carries no nodeId, so the error shows that Kill, unlike the seat requests above, does follow
  // the route.
  Send(Tag::Kill, fmt::format(R"({{"id":7,"op":"k","uuid":"{}"}})", u_));
  ErrorReply e = NextError();
  EXPECT_EQ(e.id, 7u);
  EXPECT_EQ(e.code, "remote_dispatch");
  EXPECT_TRUE(pool_->route_of(id_)) << "the route goes only once the node took the kill";
}

TEST_F(RoutingTest, ListAcrossNodesAnswersEvenAnUndecodableBody) {
  // The body does not decode, so the reply has id 0. It still lists the local node, with nodeId
  // null and no sessions because the registry is empty.
  Send(Tag::ListAcrossNodes, "[");
  auto f = Next();
  ASSERT_EQ(f->tag, Tag::NodeSessionsReply);
  EXPECT_EQ(std::string(f->payload.begin(), f->payload.end()),
            R"({"id":0,"nodes":[{"nodeId":null,"nodeOnline":true,"sessions":[]}]})");
}

}  // namespace
