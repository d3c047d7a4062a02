/*
 * Checks the pairing and peer records in both directions, largely as tables walked by a loop: a
 * body with its expected error, or a record with its expected JSON. The later tests cover the
 * pair_messages functions that shorten an id, name a connection type and sort peers. The table
 * loops check their rows with EXPECT, so one bad row does not hide the rows after it.
 */
#include "proto/pair_messages.h"

#include <gtest/gtest.h>

#include "proto/record_cases.h"

namespace {

using namespace record_cases;


// Counts copies of s, not bytes: 19 copies of a two-byte character are 38 bytes. A zero or
// negative n gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct PairErrorRow {
  std::string (*decode)(std::string_view);
  std::string_view body;
  std::string_view error;
};

TEST(PairMessages, FailedDecodesNameTheirRecord) {
  // Arrays differ in how much may be missing: BeginPair decodes with two of its three elements, as
  // the next test shows, but PeerStatus needs all seven, so six fail even though the last could be
  // null. 65536 is one above the u16 maximum, which makes it a value error and not a type error;
  // its last digit is at column 55.
  for (const auto& r : std::initializer_list<PairErrorRow>{
           {decode_error<BeginPair>, "[1]", "invalid length 1, expected struct BeginPair with 3 elements at line 1 column 3"},
           {decode_error<BeginPair>, R"({"id":1,"op":"b","windowSecs":-5})",
            "invalid value: integer `-5`, expected u32 at line 1 column 32"},
           {decode_error<PairProof>, "[]", "invalid length 0, expected struct PairProof with 3 elements at line 1 column 2"},
           {decode_error<PairProof>, R"({"account":"a"})", "missing field `mac` at line 1 column 15"},
           {decode_error<PairNode>, "[1]", "invalid length 1, expected struct PairNode with 2 elements at line 1 column 3"},
           {decode_error<MintPairCode>, R"({"id":1,"op":"m","label":"l"})", "missing field `token` at line 1 column 29"},
           {decode_error<PollPairCode>, R"([1,"p","ABCD-EF01-2345"])",
            "invalid length 3, expected struct PollPairCode with 4 elements at line 1 column 24"},
           {decode_error<AuthorizePeer>, R"({"id":1,"op":"authorizePeer"})", "missing field `endpointId` at line 1 column 29"},
           {decode_error<AuthorizePeer>, R"(7)", "invalid type: integer `7`, expected struct AuthorizePeer at line 1 column 1"},
           {decode_error<PairChallenge>, R"({"nonce":null})", "invalid type: null, expected a string at line 1 column 13"},
           {decode_error<PairResult>, R"([true,"k"])", "invalid length 2, expected struct PairResult with 3 elements at line 1 column 10"},
           {decode_error<PairResult>, R"({"workerPubkey":"k"})", "missing field `ok` at line 1 column 20"},
           {decode_error<PeerStatus>, R"(["i","s","relay",null,null,null])",
            "invalid length 6, expected struct PeerStatus with 7 elements at line 1 column 32"},
           {decode_error<PeerStatus>, R"({"id":"i","idShort":"i","connType":"relay","port":65536})",
            "invalid value: integer `65536`, expected u16 at line 1 column 55"},
           {decode_error<PeersStatusReply>, R"({"id":1})", "missing field `peers` at line 1 column 8"},
           {decode_error<PeersStatusReply>, R"({"id":1,"peers":null})", "invalid type: null, expected a sequence at line 1 column 20"},
       }) {
    EXPECT_EQ(r.decode(r.body), r.error) << r.body;
  }
}

TEST(PairMessages, BeginPairWindowMayHaveNoValue) {
  // A missing key, a null and an array without the third element all leave window_secs empty.
  for (std::string_view body : {R"({"id":4,"op":"beginPair"})", R"({"id":4,"op":"beginPair","windowSecs":null})",
                                R"([4,"beginPair"])"}) {
    auto r = record::decode<BeginPair>(body);
    ASSERT_TRUE(r) << body << ": " << r.error();
    EXPECT_EQ(r->id, 4u);
    EXPECT_FALSE(r->window_secs) << body;
  }
  // Zero is kept as a value and not folded into the empty case above.
  auto zero = record::decode<BeginPair>(R"([4,"beginPair",0])");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->window_secs, 0u);
}

TEST(PairMessages, PairProofLeavesOutAbsentAccountAndTeam) {
  for (std::string_view body : {R"({"mac":"ab"})", R"({"mac":"ab","account":null,"team":null})", R"(["ab"])"}) {
    auto r = record::decode<PairProof>(body);
    ASSERT_TRUE(r) << body << ": " << r.error();
    EXPECT_EQ(r->mac, "ab");
    EXPECT_FALSE(r->account);
    EXPECT_FALSE(r->team);
  }
  auto full = record::decode<PairProof>(R"(["ab","acct","team-1"])");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->team, "team-1");
  EXPECT_EQ(record::to_json(PairProof{"ab"}), R"({"mac":"ab"})");
  // Setting team without account shows that each key is dropped on its own; the unset account does
  // not become null to hold its place.
  EXPECT_EQ(record::to_json(PairProof{"ab", std::nullopt, "t"}), R"({"mac":"ab","team":"t"})");
}

TEST(PairMessages, EncodersWriteEveryKeyInOrder) {
  // The encoded text is held in an owning string because to_json builds it on the spot; expected
  // can be a view since it points at a literal.
  struct Row {
    std::string json;
    std::string_view expected;
  };
  // These records write unset members as null, where PairProof above drops the key.
  for (const auto& r : std::initializer_list<Row>{
           {record::to_json(PairToken{3, "dG9r"}), R"({"id":3,"token":"dG9r"})"},
           {record::to_json(PairStatus{3, std::string(pair_messages::kStateWaiting)}),
            R"({"id":3,"state":"waiting","peer":null,"msg":null})"},
           {record::to_json(PairStatus{3, std::string(pair_messages::kStateError), std::nullopt, "no relay"}),
            R"({"id":3,"state":"error","peer":null,"msg":"no relay"})"},
           {record::to_json(PairChallenge{"00ff"}), R"({"nonce":"00ff"})"},
           {record::to_json(PairResult{true, "k", std::nullopt}), R"({"ok":true,"workerPubkey":"k","reason":null})"},
           {record::to_json(PairResult{false, std::nullopt, std::string(pair_messages::kNoWindow)}),
            R"({"ok":false,"workerPubkey":null,"reason":"no window"})"},
           {record::to_json(PairNodeReply{5, false, std::nullopt, "invalid length at 4"}),
            R"({"id":5,"ok":false,"nodeId":null,"error":"invalid length at 4"})"},
           {record::to_json(MintPairCodeReply{6, true, "ABCD-EF01-2345"}),
            R"({"id":6,"ok":true,"code":"ABCD-EF01-2345","error":null})"},
           {record::to_json(PollPairCodeReply{7, "waiting"}),
            R"({"id":7,"state":"waiting","nodeEndpointId":null,"nodeRelayUrl":null,"denyReason":null})"},
           {record::to_json(PeersStatusReply{8, {}}), R"({"id":8,"peers":[]})"},
           {record::to_json(PeerStatus{"i", "i", "direct", 42, "::1", 4433, std::nullopt}),
            R"({"id":"i","idShort":"i","connType":"direct","rttMs":42,"ip":"::1","port":4433,"relayUrl":null})"},
       }) {
    EXPECT_EQ(r.json, r.expected);
  }
}

TEST(PairMessages, PeersStatusReplyRoundTripsAndReadsAllSevenElements) {
  PeersStatusReply reply{1, {{"a", "a", "relay", std::nullopt, std::nullopt, std::nullopt, "https://r.example/"}}};
  auto back = record::decode<PeersStatusReply>(record::to_json(reply));
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->peers.size(), 1u);
  EXPECT_EQ(back->peers[0].relay_url, "https://r.example/");
  EXPECT_FALSE(back->peers[0].rtt_ms);
  // Records inside a list may take the array form too. The four trailing nulls have to be there,
  // though an object may omit those keys, as the sparse body below does.
  auto arr = record::decode<PeersStatusReply>(R"([2,[["b","b","none",null,null,null,null]]])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->peers[0].conn_type, "none");
  auto sparse = record::decode<PeerStatus>(R"({"id":"c","idShort":"c","connType":"mixed"})");
  ASSERT_TRUE(sparse) << sparse.error();
  EXPECT_FALSE(sparse->port);
}

TEST(PairMessages, IdShortFromTwentyCharacters) {
  const std::string hex64(64, 'f');
  struct Row {
    std::string id;
    std::string expected;
  };
  // From 20 characters on, an id becomes its first eight, three dots and its last eight, which
  // makes 19 characters. An id of 19 would gain nothing and stays whole. In the last row 20
  // characters take 22 bytes: the first eight are a two-byte one and seven x, so a cut after eight
  // bytes would keep one x too few.
  for (const auto& r : std::initializer_list<Row>{
           {"", ""},
           {"0123456789abcdefghi", "0123456789abcdefghi"},  // 19: whole
           {"0123456789abcdefghij", "01234567...cdefghij"},  // 20
           {"0123456789" + hex64.substr(0, 44) + "abcdefghij", "01234567...cdefghij"},
           // Characters, not bytes: 19 two-byte characters stay whole, 20 are cut between them.
           {repeat("\xc3\xa9", 19), repeat("\xc3\xa9", 19)},
           {"\xc3\xa0" + std::string(18, 'x') + "\xc3\xbf", "\xc3\xa0xxxxxxx...xxxxxxx\xc3\xbf"},
       }) {
    EXPECT_EQ(pair_messages::id_short(r.id), r.expected) << r.id;
  }
  EXPECT_EQ(pair_messages::id_short(hex64).size(), 19u);
}

TEST(PairMessages, ConnTypeFollowsSelectedPathThenPathKinds) {
  using pair_messages::PathKind;
  struct Row {
    std::optional<PathKind> selected;
    bool direct;
    bool relay;
    std::string_view word;
  };
  // A selected direct path gives direct even when a relay path exists. A selected relay path gives
  // mixed if a direct path exists too, else relay. With nothing selected the path kinds decide:
  // both give mixed, one gives its own name, neither gives none.
  for (const auto& r : std::initializer_list<Row>{
           {std::nullopt, false, false, "none"},
           {PathKind::Direct, true, false, "direct"},
           {PathKind::Direct, true, true, "direct"},
           {PathKind::Relay, true, true, "mixed"},
           {PathKind::Relay, false, true, "relay"},
           {std::nullopt, true, true, "mixed"},
           {std::nullopt, true, false, "direct"},
           {std::nullopt, false, true, "relay"},
       }) {
    // In the failure message, -1 stands for no selected path.
    EXPECT_EQ(pair_messages::conn_type(r.selected, r.direct, r.relay), r.word)
        << (r.selected ? static_cast<int>(*r.selected) : -1) << " " << r.direct << " " << r.relay;
  }
}

TEST(PairMessages, SortPeersByIdBytesKeepsConnectionOrder) {
  auto row = [](std::string id, std::uint64_t rtt) { return PeerStatus{id, id, "relay", rtt}; };
  // The second argument numbers the rows in input order, so the two a entries can be told apart
  // after sorting. They must come out as 3 then 6, which takes a stable sort. Order is by byte: B
  // (0x42) precedes a (0x61), and the accented id starts with 0xc3 and goes last, which holds only
  // if bytes compare as unsigned.
  std::vector<PeerStatus> peers = {row("b", 1), row("\xc3\xa9", 2), row("a", 3), row("ab", 4), row("B", 5), row("a", 6)};
  pair_messages::sort_peers(peers);
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const auto& p : peers) got.emplace_back(p.id, *p.rtt_ms);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint64_t>>{
                     {"B", 5}, {"a", 3}, {"a", 6}, {"ab", 4}, {"b", 1}, {"\xc3\xa9", 2}}));
}

}  // namespace
