/*
 * Checks how the network paths of a peer connection are condensed into one status record, and how
 * the records of all registered connections form a reply. The first test passes path lists
 * straight to the conversion and compares the results as JSON. The second registers fake
 * connections, sends one status request and reads the reply from the outgoing queue. Connections
 * to the same peer are kept apart in the reply, not merged.
 */
#include "hub/server/dispatch_peers.h"

#include <gtest/gtest.h>

#include "core/identity.h"
#include "proto/record.h"

namespace {

using namespace std::chrono_literals;

// A peer connection with fixed paths.
class FakeConn : public PeerConnHandle {
 public:
  FakeConn(std::uint64_t n, PeerPaths p) : n_(n), paths_(std::move(p)) {}
  std::uint64_t conn_number() const override { return n_; }
  PeerPaths paths() const override { return paths_; }

 private:
  std::uint64_t n_;
  PeerPaths paths_;
};

// Ids differ in their first byte alone, so 0x10 sorts before 0x20.
PeerId peer(std::uint8_t first) {
  PeerId id{};
  id[0] = first;
  return id;
}

PeerPath relay(std::uint32_t id, std::string url, std::optional<std::chrono::microseconds> rtt = std::nullopt) {
  return PeerPath{id, PeerPath::Kind::Relay, std::move(url), "", 0, rtt};
}
PeerPath direct(std::uint32_t id, std::string ip, std::uint16_t port,
                std::optional<std::chrono::microseconds> rtt = std::nullopt) {
  return PeerPath{id, PeerPath::Kind::Direct, "", std::move(ip), port, rtt};
}

TEST(PeerStatusTest, ConnectionKindAddressesAndRoundTrip) {
  struct Case {
    const char* name;
    // The number after the list is the id of the selected path, not its index: 3 picks the third
    // entry, whose id is 3. Without it no path is selected.
    PeerPaths paths;
    // A selected direct path gives "direct" even when a relay path exists. A selected relay beside
    // a direct path gives "mixed", and so do both kinds with none selected.
    std::string conn;
    // Whole milliseconds of the selected path, rounded down: 12'999us becomes 12 and 3'500us
    // becomes 3. A path that is not selected does not count, so the 5ms relay yields no value.
    std::optional<std::uint64_t> rtt;
    // Address of the selected path if it is direct, otherwise of the first direct path in the
    // list.
    std::optional<std::string> ip;
    std::optional<std::uint16_t> port;
    std::optional<std::string> relay_url;
  };
  const Case cases[] = {
      {"no paths", {}, "none", {}, {}, {}, {}},
      {"selected relay with a direct path",
       {{direct(1, "10.0.0.2", 7000), relay(2, "https://r1", 12'999us), direct(3, "10.0.0.3", 7001)}, 2},
       "mixed", 12, "10.0.0.2", 7000, "https://r1"},
      {"only a direct path, selected", {{direct(1, "fe80::1", 9, 3'500us)}, 1}, "direct", 3, "fe80::1", 9, {}},
      {"selected direct wins over the first direct",
       {{direct(1, "10.0.0.2", 1), relay(2, "https://r1"), direct(3, "10.0.0.3", 3, 1s)}, 3},
       "direct", 1000, "10.0.0.3", 3, "https://r1"},
      {"no selected path, relay only", {{relay(1, "https://r1", 5ms), relay(2, "https://r2")}, {}}, "relay", {}, {},
       {}, "https://r1"},
      {"no selected path, both kinds", {{relay(1, "https://r1"), direct(2, "1.2.3.4", 5)}, {}}, "mixed", {},
       "1.2.3.4", 5, "https://r1"},
      {"selected relay without statistics", {{relay(1, "https://r1")}, 1}, "relay", {}, {}, {}, "https://r1"},
  };
  for (const auto& c : cases) {
    PeerStatus s = dispatch::peer_status(peer(0xab), c.paths);
    std::string id = identity::endpoint_text(peer(0xab));
    // The short form joins the first 8 characters, three dots and the text from position 56. Its
    // 19 characters mean that the tail is 8 long and the full id 64.
    PeerStatus want{id, id.substr(0, 8) + "..." + id.substr(56), c.conn, c.rtt, c.ip, c.port, c.relay_url};
    EXPECT_EQ(record::to_json(s), record::to_json(want)) << c.name;
    EXPECT_EQ(s.id_short.size(), 19u);
  }
}

TEST(PeerStatusTest, ReplyListsEveryConnectionSortedByPeerOldestFirst) {
  Registry registry;
  registry.register_peer_conn(peer(0x20), std::make_shared<FakeConn>(1, PeerPaths{{relay(1, "https://old")}, 1}));
  registry.register_peer_conn(peer(0x10), std::make_shared<FakeConn>(2, PeerPaths{}));
  // Second connection of peer 0x20. It must not displace the first, and it comes after it in the
  // reply because its connection number, 3, is higher than 1.
  registry.register_peer_conn(peer(0x20), std::make_shared<FakeConn>(3, PeerPaths{{relay(1, "https://new")}, 1}));
  auto [tx, rx] = outbound::make();
  auto [jobs, jobs_rx] = channel::bounded<Job>(JOB_CAPACITY);
  ConnContext ctx{tx, jobs, std::make_shared<const std::string>("e"), 1, std::nullopt};
  NodePool pool;
  dispatch::peers_status_arm(Frame{Tag::PeersStatus, record::encode(OpOnly{5, "peersStatus", "local"})}, ctx, registry,
                             pool);
  // Nobody takes jobs from the queue in this test, so a reply found here without waiting was made
  // during the call itself.
  auto f = rx.try_recv();
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->tag, Tag::PeersStatusReply);
  auto reply = record::decode<PeersStatusReply>((*f)->payload);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 5u);
  ASSERT_EQ(reply->peers.size(), 3u);
  EXPECT_EQ(reply->peers[0].id, identity::endpoint_text(peer(0x10)));
  EXPECT_EQ(reply->peers[0].conn_type, "none");
  EXPECT_EQ(reply->peers[1].relay_url, "https://old");
  EXPECT_EQ(reply->peers[2].relay_url, "https://new");
}

}  // namespace
