// Peer, pair-code, node and mapping requests against the real quarnd.

#include <gtest/gtest.h>

#include "e2e/daemon_support.h"

namespace e2e {
namespace {

struct Exchange {
  const char* name;
  Tag tag;
  std::string_view body;
  Tag reply;
  std::string_view reply_body;
};

const Exchange kExchanges[] = {
    {"PeersStatusWithoutOverlay", Tag::PeersStatus, R"({"id":1,"op":"peersStatus","nodeId":null})",
     Tag::PeersStatusReply, R"({"id":1,"peers":[]})"},
    {"PeersStatusLocal", Tag::PeersStatus, R"({"id":2,"op":"peersStatus","nodeId":"local"})", Tag::PeersStatusReply,
     R"({"id":2,"peers":[]})"},
    {"PeersStatusUndecodable", Tag::PeersStatus, R"({"id":3})", Tag::Error,
     R"({"id":0,"code":"protocol","msg":"bad PeersStatus"})"},
    {"PeersStatusOfAnUnlinkedNode", Tag::PeersStatus, R"({"id":4,"op":"peersStatus","nodeId":"other"})", Tag::Error,
     R"j({"id":4,"code":"remote_dispatch","msg":"remote node not connected (open the feather to redial)"})j"},
    {"MintPairCodeWithoutLabel", Tag::MintPairCode, R"({"id":5,"op":"mint","token":"t"})", Tag::Error,
     R"({"id":0,"code":"protocol","msg":"bad MintPairCode"})"},
    {"PollPairCodeWithoutCode", Tag::PollPairCode, R"({"id":6,"op":"poll","token":"t"})", Tag::Error,
     R"({"id":0,"code":"protocol","msg":"bad PollPairCode"})"},
    {"AuthorizePeerUpperCaseHex", Tag::AuthorizePeer,
     R"({"id":7,"op":"authorizePeer","endpointId":"ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB"})",
     Tag::Error, R"({"id":7,"code":"authorize_peer","msg":"bad endpoint id"})"},
    {"AuthorizePeerUndecodable", Tag::AuthorizePeer, R"({"id":8})", Tag::Error,
     R"({"id":0,"code":"protocol","msg":"bad AuthorizePeer"})"},
    {"NodeStatusQueryAll", Tag::NodeStatusQuery, R"({"id":9})", Tag::NodeStatesReply, R"({"id":9,"nodes":[]})"},
    {"NodeStatusQueryUnknownNode", Tag::NodeStatusQuery, R"({"id":10,"nodeId":"n"})", Tag::NodeStatesReply,
     R"({"id":10,"nodes":[]})"},
    {"NodeStatusQueryUndecodable", Tag::NodeStatusQuery, "[]", Tag::Error,
     R"({"id":0,"code":"protocol","msg":"bad NodeStatusQuery"})"},
    {"NodeStatesSnapshot", Tag::NodeStatesSnapshot, R"({"id":11})", Tag::NodeStatesReply, R"({"id":11,"nodes":[]})"},
    {"NodeStatesSnapshotUndecodable", Tag::NodeStatesSnapshot, "", Tag::NodeStatesReply, R"({"id":0,"nodes":[]})"},
    {"MapList", Tag::MapList, "", Tag::MapListReply, R"({"mappings":[]})"},
    {"MapAdd", Tag::MapAdd, R"({"kind":"tcp","local":"127.0.0.1:1","remote":"127.0.0.1:2","nodeId":"n"})", Tag::Error,
     R"({"id":0,"code":"unsupported","msg":"mappings unavailable on this daemon"})"},
    {"MapRemoveUndecodable", Tag::MapRemove, "{}", Tag::Error, R"({"id":0,"code":"protocol","msg":"bad MapRemove"})"},
    {"MapSetEnabled", Tag::MapSetEnabled, R"({"id":"m","enabled":false})", Tag::Error,
     R"({"id":0,"code":"unsupported","msg":"mappings unavailable on this daemon"})"},
};

TEST(NodeRequestsE2eTest, EveryRequestAnswersInOrderOnOneConnection) {
  Daemon d;
  d.start_serving();
  Client c(d.socket());
  c.handshake();
  for (const auto& e : kExchanges) {
    c.send(e.tag, e.body);
    auto f = c.recv();
    ASSERT_TRUE(f) << e.name;
    EXPECT_EQ(f->tag, e.reply) << e.name;
    EXPECT_EQ(text(*f), e.reply_body) << e.name;
  }
}

}  // namespace
}  // namespace e2e
