// Peer, pair-code, node and mapping requests against the real quarnd.

#include <signal.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/identity.h"
#include "e2e/daemon_support.h"
#include "hub/node_pool/node_pool.h"
#include "support/http_stub.h"
#include "support/proc_counts.h"

namespace e2e {
namespace {

struct NodeExchange {
  const char* name;
  Tag tag;
  std::string_view body;
  Tag reply;
  std::string_view reply_body;
};

// Replies are compared byte for byte against a daemon with no linked nodes and no mappings, so a
// row that added either would break the empty lists in others. A body that fails to decode is
// answered with id 0 even if it holds an id, as with id 3 here, while one that decodes but is
// refused keeps its id, as with 7. An empty NodeStatesSnapshot body still gets a normal reply.
const NodeExchange kNodeExchanges[] = {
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

// The errors in the table must leave the connection open, since the rows after them use the same
// one.
TEST(NodeRequestsE2eTest, EveryRequestAnswersInOrderOnOneConnection) {
  Daemon d;
  d.start_serving();
  Client c(d.socket());
  c.handshake();
  for (const auto& e : kNodeExchanges) {
    c.send(e.tag, e.body);
    // Exactly one frame is read per request. An extra one would be taken for the next row's reply
    // and fail there.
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
  // A fixed seed, 7 followed by zeros, gives the same key on each run.
  std::string id = identity::endpoint_text(identity::SecretKey(identity::SecretKey::Seed{7}).public_key());
  // In the raw string the \n stays two characters, a JSON escape, so the daemon receives the key
  // with spaces before it and a newline after it. It has to trim both, as the file check below
  // wants the bare key.
  c.send(Tag::AuthorizePeer, R"({"id":3,"op":"authorizePeer","endpointId":"  )" + id + R"(\n"})");
  auto f = c.recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(text(*f), R"({"id":3,"ok":true})");
  // Read right after the reply with no wait, so the key must be in the file before the request is
  // acknowledged.
  std::ifstream in(d.node_root() / "peers.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[\"" + id + "\"]");
}

// DisconnectNode of a node never linked is acknowledged with its "offline" record, but a
// client naming ever new nodes does not grow the daemon for good: past the cap the oldest
// such record gives way, and the newest is listed.
TEST(NodeRequestsE2eTest, RecordsOfNodesNamedOnceStayBounded) {
  Daemon d;
  d.start_serving();
  Client c(d.socket());
  c.handshake();
  // Goes 200 past the cap, so the 200 oldest records have to give way.
  const std::size_t n = NodePool::kMaxRecords + 200;
  for (std::size_t i = 0; i < n; ++i) {
    // Doubled braces are fmt's escape for single ones; the first body is
    // {"id":1,"nodeId":"named-0"}.
    c.send(Tag::DisconnectNode, fmt::format(R"({{"id":{},"nodeId":"named-{}"}})", i + 1, i));
    // Each request yields two frames, the state change and then the Ack. Both are read here, so
    // the snapshot reply at the end is the next frame.
    auto changed = c.recv();
    ASSERT_TRUE(changed && changed->tag == Tag::NodeStateChanged) << i;
    auto ack = c.recv();
    ASSERT_TRUE(ack && ack->tag == Tag::Ack) << i;
  }
  c.send(Tag::NodeStatesSnapshot, R"({"id":1})");
  auto f = c.recv();
  ASSERT_TRUE(f && f->tag == Tag::NodeStatesReply);
  const auto reply = nlohmann::json::parse(text(*f));
  // A set drops repeats, so its size equals the cap only if that many different nodes are listed.
  std::set<std::string> ids;
  for (const auto& node : reply["nodes"]) {
    EXPECT_EQ(node["status"], "offline");
    ids.insert(node["nodeId"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), NodePool::kMaxRecords);
  EXPECT_FALSE(ids.contains("named-0"));
  EXPECT_TRUE(ids.contains(fmt::format("named-{}", n - 1)));
}

// Eight clients authorize 50 keys each while the file is read over and over: every key
// acknowledged before a read is in the file that read finds, also after a kill -9 of the
// daemon in the middle of the writes.
TEST(NodeRequestsE2eTest, NoAcknowledgedKeyIsLostToConcurrentWriters) {
  constexpr int kClients = 8;
  constexpr int kEach = 50;
  // Of 400 keys in all, up to 100 are still unacknowledged at the kill, so it falls among writes
  // under way.
  constexpr std::size_t kKillAfter = 300;
  Daemon d;
  const pid_t pid = d.start_serving();
  const auto peers = d.node_root() / "peers.json";
  std::vector<identity::EndpointId> keys;
  for (int i = 0; i < kClients * kEach; ++i) {
    identity::SecretKey::Seed seed{};
    // The index is spread over two bytes because one would repeat after 256 keys: 300 gives 44 and
    // 1.
    seed[0] = static_cast<std::uint8_t>(i);
    seed[1] = static_cast<std::uint8_t>(i >> 8);
    keys.push_back(identity::SecretKey(seed).public_key());
  }
  std::mutex mu;
  std::vector<identity::EndpointId> acked;  // guarded by mu
  std::atomic<int> writing{kClients};
  std::vector<std::thread> clients;
  for (int w = 0; w < kClients; ++w) {
    // Each client has its own connection and its own slice of `keys`, which is no longer changed
    // and needs no lock. Client 3 takes keys 150 to 199.
    clients.emplace_back([&, w] {
      Client c(d.socket(), 20s);
      c.handshake();
      for (int i = 0; i < kEach; ++i) {
        const auto& k = keys[static_cast<std::size_t>(w * kEach + i)];
        c.send(Tag::AuthorizePeer, fmt::format(R"({{"id":{},"op":"authorizePeer","endpointId":"{}"}})", i + 1,
                                               identity::endpoint_text(k)));
        auto f = c.recv();
        // Leaving by break still reaches the decrement below, without which the reading loop would
        // never end.
        if (!f || f->tag != Tag::Ack) break;  // the daemon was killed
        std::lock_guard lock(mu);
        // Recorded only after the Ack, so each key in `acked` is one the daemon has vouched for.
        acked.push_back(k);
      }
      --writing;
    });
  }
  int reads = 0;
  int missing = 0;
  bool killed = false;
  while (writing.load() > 0) {
    std::vector<identity::EndpointId> before;
    {
      std::lock_guard lock(mu);
      // The copy is taken before the file is read. The other way round, a key acknowledged between
      // the two would count as missing though nothing was lost. The lock is released before the
      // read so the clients are not held up.
      before = acked;
    }
    // The count can jump past 300 between two reads, hence >= and a flag that lets the signal go
    // out once.
    if (!killed && before.size() >= kKillAfter) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    // Loading must succeed in the middle of the writes too; a half-written file would show up as
    // an error here.
    auto in_file = identity::load_allowlist(peers);
    if (!in_file) {
      ADD_FAILURE() << in_file.error();
      // Leaves only the loop, so the threads are still joined below.
      break;
    }
    for (const auto& k : before) missing += in_file->contains(k) ? 0 : 1;
    ++reads;
  }
  for (auto& t : clients) t.join();
  // If the clients finished before the loop saw 300 keys, the crash was never tried and the test
  // must not pass.
  EXPECT_TRUE(killed);
  EXPECT_EQ(missing, 0) << "over " << reads << " reads";
  // This second check covers the keys acknowledged after the loop's last copy, including those
  // just before the kill.
  auto after = identity::load_allowlist(peers);
  ASSERT_TRUE(after.has_value()) << after.error();
  std::size_t lost = 0;
  for (const auto& k : acked) lost += after->contains(k) ? 0 : 1;
  EXPECT_EQ(lost, 0u) << "of " << acked.size() << " acknowledged keys, after the kill";
}

// The pair-code requests reach a control plane the test runs on loopback.
TEST(NodeRequestsE2eTest, PairCodesGoThroughTheControlPlane) {
  support::HttpStub cp;
  Daemon d;
  // Set before the daemon starts, as a running process would not see the change.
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
  // Three groups of 4 characters with a separator after the first and second: 4 + 1 + 4 + 1 + 4 =
  // 14.
  ASSERT_EQ(code.size(), 14u);
  // The daemon registered its own dialing identity, created in its root on demand.
  std::ifstream key_file(d.node_root() / "quarn.key", std::ios::binary);
  identity::SecretKey::Seed seed{};
  key_file.read(reinterpret_cast<char*>(seed.data()), seed.size());
  // The stream fails on a short read, so a key file with fewer bytes than a seed stops the test
  // here.
  ASSERT_TRUE(key_file);
  // The control plane gets the code without separators and in lower case, so ABCD-EFGH-JKLM would
  // be sent as abcdefghjklm.
  std::string wire = code.substr(0, 4) + code.substr(5, 4) + code.substr(10, 4);
  for (char& ch : wire) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto requests = cp.requests();
  // One mint must cause exactly one call.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].line, "POST /v1/pair/promote HTTP/1.1");
  EXPECT_EQ(requests[0].body, fmt::format(R"({{"appEndpointId":"{}","code":"{}","label":"desk"}})",
                                          identity::endpoint_text(identity::SecretKey(seed).public_key()), wire));

  // A refusal becomes an ordinary reply with ok false, and its text joins the HTTP status and the
  // reason from the body.
  cp.reply(409, R"({"reason":"code already in use"})");
  c.send(Tag::MintPairCode, R"({"id":2,"op":"mintPairCode","label":"desk","token":"secret"})");
  f = c.recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(text(*f), R"({"id":2,"ok":false,"code":null,"error":"CP promote failed (409): code already in use"})");

  cp.reply(200, R"({"state":"redeemed","nodeEndpointId":"abc","nodeRelayUrl":"https://relay"})");
  // The code holds characters with a meaning in a query string. The request line checked below
  // shows the hyphen dropped, the letters lowered, and & and = sent as %26 and %3D, so they stay
  // part of the code.
  c.send(Tag::PollPairCode, R"({"id":3,"op":"pollPairCode","code":"AB-CD&token=x","token":"secret"})");
  f = c.recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(text(*f),
            R"({"id":3,"state":"redeemed","nodeEndpointId":"abc","nodeRelayUrl":"https://relay","denyReason":null})");
  EXPECT_EQ(cp.requests().back().line, "GET /v1/pair/status?code=abcd%26token%3Dx HTTP/1.1");

  // A 404 means the code is not redeemed yet, so the reply says waiting rather than reporting an
  // error.
  cp.reply(404, "");
  // The same request as an array, with its fields taken by position: id, op, code, token.
  c.send(Tag::PollPairCode, R"([4,"pollPairCode","abcd","secret"])");
  f = c.recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(text(*f), R"({"id":4,"state":"waiting","nodeEndpointId":null,"nodeRelayUrl":null,"denyReason":null})");
}

// A control plane that follows its reply with trailer lines without end: the request ends
// at the trailers' cap, where libcurl alone would keep every line for the 30 s of the
// body's speed floor, gigabytes of them, and the daemon stays as it was.
TEST(NodeRequestsE2eTest, ControlPlaneTrailersWithoutEndAreCut) {
  support::HttpStub cp;
  support::HttpStub::Reply reply{200, R"({"ok":true})"};
  reply.trailer_lines = support::HttpStub::Reply::kEndless;
  cp.route("/v1/pair/promote", {reply});
  Daemon d;
  d.set_env("QUARN_GATE_URL", cp.url());
  const pid_t pid = d.start_serving();
  // Much longer than the 15 s limit checked below, so a slow answer fails on the time check and
  // not as a missing frame.
  Client c(d.socket(), 60s);
  c.handshake();
  // Taken after the handshake, so the growth measured at the end is that of the request alone.
  const long rss_before = support::status_field(pid, "VmRSS");

  const auto start = std::chrono::steady_clock::now();
  c.send(Tag::MintPairCode, R"({"id":1,"op":"mintPairCode","label":"desk","token":"secret"})");
  auto f = c.recv();
  ASSERT_TRUE(f);
  // Half of the 30 s that the speed floor would allow, so passing means the trailers' cap ended
  // the request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_EQ(text(*f), R"j({"id":1,"ok":false,"code":null,"error":"can't reach the account service (response )j"
                      R"j(trailers exceed 307200 bytes)"})j");
  // VmRSS is in kB, so the bound is 32 MiB, far above the 300 KiB cap on trailers but far below
  // what an endless reply would pile up.
  EXPECT_LT(support::status_field(pid, "VmRSS") - rss_before, 32 * 1024) << "kB";
}

}  // namespace
}  // namespace e2e
