// Peer, pair-code, node and mapping requests against the real quarnd.

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/identity.h"
#include "e2e/daemon_support.h"
#include "support/http_stub.h"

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
    {"MapAddBadBind", Tag::MapAdd, R"({"kind":"tcp","local":"localhost:1","remote":"127.0.0.1:2","nodeId":"n"})",
     Tag::Error,
     R"({"id":0,"code":"mapping","msg":"invalid local bind localhost:1 (want a port or host:port): invalid socket address syntax"})"},
    {"MapRemoveUndecodable", Tag::MapRemove, "{}", Tag::Error, R"({"id":0,"code":"protocol","msg":"bad MapRemove"})"},
    {"MapSetEnabledUnknown", Tag::MapSetEnabled, R"({"id":"m","enabled":false})", Tag::Error,
     R"({"id":0,"code":"mapping","msg":"no mapping with id m"})"},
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

TEST(NodeRequestsE2eTest, AuthorizePeerJoinsTheAllowlistFile) {
  Daemon d;
  d.start_serving();
  Client c(d.socket());
  c.handshake();
  std::string id = identity::endpoint_text(identity::SecretKey(identity::SecretKey::Seed{7}).public_key());
  c.send(Tag::AuthorizePeer, R"({"id":3,"op":"authorizePeer","endpointId":"  )" + id + R"(\n"})");
  auto f = c.recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(text(*f), R"({"id":3,"ok":true})");
  std::ifstream in(d.node_root() / "peers.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[\"" + id + "\"]");
}

// The pair-code requests reach a control plane the test runs on loopback.
TEST(NodeRequestsE2eTest, PairCodesGoThroughTheControlPlane) {
  support::HttpStub cp;
  Daemon d;
  d.set_env("QUARN_GATE_URL", cp.url());
  d.start_serving();
  Client c(d.socket(), 30s);
  c.handshake();

  c.send(Tag::MintPairCode, R"({"id":1,"op":"mintPairCode","label":"desk","token":"secret"})");
  auto f = c.recv();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->tag, Tag::MintPairCodeReply);
  auto reply = nlohmann::json::parse(text(*f));
  ASSERT_TRUE(reply["ok"].get<bool>()) << text(*f);
  std::string code = reply["code"];
  ASSERT_EQ(code.size(), 14u);
  // The daemon registered its own dialing identity, created in its root on demand.
  std::ifstream key_file(d.node_root() / "quarn.key", std::ios::binary);
  identity::SecretKey::Seed seed{};
  key_file.read(reinterpret_cast<char*>(seed.data()), seed.size());
  ASSERT_TRUE(key_file);
  std::string wire = code.substr(0, 4) + code.substr(5, 4) + code.substr(10, 4);
  for (char& ch : wire) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto requests = cp.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].line, "POST /v1/pair/promote HTTP/1.1");
  EXPECT_EQ(requests[0].body, fmt::format(R"({{"appEndpointId":"{}","code":"{}","label":"desk"}})",
                                          identity::endpoint_text(identity::SecretKey(seed).public_key()), wire));

  cp.reply(409, R"({"reason":"code already in use"})");
  c.send(Tag::MintPairCode, R"({"id":2,"op":"mintPairCode","label":"desk","token":"secret"})");
  f = c.recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(text(*f), R"({"id":2,"ok":false,"code":null,"error":"CP promote failed (409): code already in use"})");

  cp.reply(200, R"({"state":"redeemed","nodeEndpointId":"abc","nodeRelayUrl":"https://relay"})");
  c.send(Tag::PollPairCode, R"({"id":3,"op":"pollPairCode","code":"AB-CD&token=x","token":"secret"})");
  f = c.recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(text(*f),
            R"({"id":3,"state":"redeemed","nodeEndpointId":"abc","nodeRelayUrl":"https://relay","denyReason":null})");
  EXPECT_EQ(cp.requests().back().line, "GET /v1/pair/status?code=abcd%26token%3Dx HTTP/1.1");

  cp.reply(404, "");
  c.send(Tag::PollPairCode, R"([4,"pollPairCode","abcd","secret"])");
  f = c.recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(text(*f), R"({"id":4,"state":"waiting","nodeEndpointId":null,"nodeRelayUrl":null,"denyReason":null})");
}

}  // namespace
}  // namespace e2e
