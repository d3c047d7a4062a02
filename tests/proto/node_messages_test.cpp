/*
 * Covers the mapping, node status and stream descriptor records: their JSON form, the defaults
 * that fill in for missing values, and the error text a bad body gives. Bodies that must decode go
 * through decoded, which returns the record. Most bodies that must fail are table rows that pair
 * the text with the decode_error instance for its record type, and one parameterized test runs
 * them. Encoded records are compared with literal JSON, and some are decoded again to check that
 * the values come back.
 */
#include "proto/node_messages.h"

#include <gtest/gtest.h>

namespace {

// The signature is the same whatever T is, so the address of an instance can sit in a table row. A
// body that decodes after all records a failure and gives an empty string, since there is no
// message to read then.
template <class T>
std::string decode_error(std::string_view body) {
  auto r = record::decode<T>(body);
  EXPECT_FALSE(r.has_value()) << body;
  return r ? std::string() : r.error();
}

// A fatal ASSERT cannot be used in a function that returns a value, so a failed decode is recorded
// and a default T is returned. The caller's checks then run on that default and may fail as well.
template <class T>
T decoded(std::string_view body) {
  auto r = record::decode<T>(body);
  EXPECT_TRUE(r.has_value()) << body << ": " << (r ? "" : r.error());
  return r ? *r : T{};
}

// The function pointer carries the record type, which lets rows for many types share one parameter
// type and so one test. The views must point at text that outlives the test run, as literals do.
struct ErrorCase {
  std::string (*check)(std::string_view);
  std::string_view body;
  std::string_view text;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.body; }

// Both tables below instantiate this one fixture. Their prefixes, Mappings and
// NodesAndDescriptors, must differ to keep the generated test names apart.
class NodeDecodeFailure : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(NodeDecodeFailure, HasExactText) {
  EXPECT_EQ(GetParam().check(GetParam().body), GetParam().text) << GetParam().body;
}

// An absent key and a null one are different: enabled and mode have defaults when absent, yet null
// is refused for both. An element beyond the last field is reported at its own first character, so
// in ["a","b"] the extra "b" is at column 6. Errors inside a list name the inner record's field:
// the object in mappings closes at column 23, and its missing kind is reported there, not at the
// end of the body.
INSTANTIATE_TEST_SUITE_P(
    Mappings, NodeDecodeFailure,
    ::testing::Values(
        // The first missing key in table order is named.
        ErrorCase{decode_error<Mapping>, R"({"kind":"tcp","remote":"h:1","nodeId":"n"})",
                  "missing field `id` at line 1 column 42"},
        ErrorCase{decode_error<Mapping>, R"({"id":"i","kind":"tcp","local":"1","remote":"h:1"})",
                  "missing field `nodeId` at line 1 column 50"},
        ErrorCase{decode_error<Mapping>, R"({"id":"i","local":"1","nodeId":"n"})",
                  "missing field `kind` at line 1 column 35"},
        ErrorCase{decode_error<Mapping>, R"(["i","tcp","1","h:1"])",
                  "invalid length 4, expected struct Mapping with 8 elements at line 1 column 21"},
        ErrorCase{decode_error<Mapping>, R"({"id":"i","kind":"tcp","local":"1","remote":"h:1","nodeId":"n","enabled":null})",
                  "invalid type: null, expected a boolean at line 1 column 77"},
        ErrorCase{decode_error<MapAddReq>, R"(["tcp","1","h:1"])",
                  "invalid length 3, expected struct MapAddReq with 6 elements at line 1 column 17"},
        ErrorCase{decode_error<MapAddReq>, R"({"kind":"tcp","local":"1","remote":"h:1","nodeId":"n","mode":null})",
                  "invalid type: null, expected a string at line 1 column 65"},
        ErrorCase{decode_error<MapAddReq>, "3", "invalid type: integer `3`, expected struct MapAddReq at line 1 column 1"},
        ErrorCase{decode_error<MapRemoveReq>, "{}", "missing field `id` at line 1 column 2"},
        ErrorCase{decode_error<MapRemoveReq>, R"(["a","b"])", "trailing characters at line 1 column 6"},
        ErrorCase{decode_error<MapSetEnabledReq>, R"(["a"])",
                  "invalid length 1, expected struct MapSetEnabledReq with 2 elements at line 1 column 5"},
        ErrorCase{decode_error<MapSetEnabledReq>, R"({"id":"a","enabled":1})",
                  "invalid type: integer `1`, expected a boolean at line 1 column 21"},
        ErrorCase{decode_error<MapListReply>, R"({"mappings":[{"id":"i"}]})",
                  "missing field `kind` at line 1 column 23"},
        ErrorCase{decode_error<MapListReply>, R"({"mappings":{}})",
                  "invalid type: map, expected a sequence at line 1 column 12"}));

// A length error gives the full number of fields, not the smallest one accepted: ConnectNode is
// said to want 4 elements, though three decode further down. State names are matched with case, so
// Online is as unknown as asleep, and both are reported at the closing quote in column 31. A
// number for status gives "expected value" at column 24, where the 3 stands, and no list of names.
INSTANTIATE_TEST_SUITE_P(
    NodesAndDescriptors, NodeDecodeFailure,
    ::testing::Values(
        ErrorCase{decode_error<NodeStatusQuery>, R"({"nodeId":"n"})", "missing field `id` at line 1 column 14"},
        ErrorCase{decode_error<NodeStatusQuery>, R"([1,"n",2])", "trailing characters at line 1 column 8"},
        ErrorCase{decode_error<NodeStatesSnapshot>, R"({"id":-1})",
                  "invalid value: integer `-1`, expected u32 at line 1 column 8"},
        ErrorCase{decode_error<ConnectNode>, R"({"id":1,"nodeId":"n"})", "missing field `relayUrl` at line 1 column 21"},
        ErrorCase{decode_error<ConnectNode>, R"([1,"n"])",
                  "invalid length 2, expected struct ConnectNode with 4 elements at line 1 column 7"},
        ErrorCase{decode_error<DisconnectNode>, R"([1])",
                  "invalid length 1, expected struct DisconnectNode with 2 elements at line 1 column 3"},
        ErrorCase{decode_error<TunnelTarget>, R"(["tcp"])",
                  "invalid length 1, expected struct TunnelTarget with 3 elements at line 1 column 7"},
        ErrorCase{decode_error<TunnelTarget>, R"("tcp")",
                  "invalid type: string \"tcp\", expected struct TunnelTarget at line 1 column 5"},
        ErrorCase{decode_error<TunnelTarget>, R"({"kind":"tcp","target":"h:1","compressionLevel":1.5})",
                  "invalid type: floating point `1.5`, expected u32 at line 1 column 51"},
        ErrorCase{decode_error<FileMapOpen>, R"({"remote":"/etc/hosts","compressionLevel":3})",
                  "missing field `mode` at line 1 column 44"},
        ErrorCase{decode_error<FileMapOpen>, R"(["/etc/hosts"])",
                  "invalid length 1, expected struct FileMapOpen with 4 elements at line 1 column 14"},
        ErrorCase{decode_error<FileMapOpen>, R"(["/f","ro",3,false,1])", "trailing characters at line 1 column 20"},
        ErrorCase{decode_error<NodeStatus>, R"({"nodeId":"n","status":"asleep"})",
                  "unknown variant `asleep`, expected one of `online`, `connecting`, `reconnecting`, `offline`, "
                  "`relayOnly`, `versionSkewed`, `versionMismatch`, `unauthorized` at line 1 column 31"},
        ErrorCase{decode_error<NodeStatus>, R"({"nodeId":"n","status":3})", "expected value at line 1 column 24"},
        ErrorCase{decode_error<NodeStatus>, R"({"nodeId":"n","status":"Online"})",
                  "unknown variant `Online`, expected one of `online`, `connecting`, `reconnecting`, `offline`, "
                  "`relayOnly`, `versionSkewed`, `versionMismatch`, `unauthorized` at line 1 column 31"}));

// ---------------------------------------------------------------- mappings

TEST(MappingCodec, DefaultsWhenLeftOut) {
  auto m = decoded<Mapping>(R"({"id":"i","kind":"file","local":"/l","remote":"/r","nodeId":"n","x":1})");
  EXPECT_TRUE(m.enabled);
  EXPECT_EQ(m.mode, "ro");
  EXPECT_FALSE(m.name);
  // Five elements reach as far as nodeId. The three fields after it, enabled, mode and name, take
  // the same defaults as missing keys do.
  auto a = decoded<Mapping>(R"(["i","tcp","8080","h:80","n"])");
  EXPECT_TRUE(a.enabled);
  EXPECT_EQ(a.mode, "ro");
  EXPECT_FALSE(a.name);
  auto full = decoded<Mapping>(R"(["i","tcp","8080","h:80","n",false,"rw","web"])");
  EXPECT_FALSE(full.enabled);
  EXPECT_EQ(full.mode, "rw");
  EXPECT_EQ(full.name, "web");
  EXPECT_EQ(messages::default_mode_ro(), "ro");
}

TEST(MappingCodec, CompactFormWritesAllEightKeys) {
  Mapping m{.id = "0190a000-0000-7000-8000-000000000001", .kind = "tcp", .local = "8080", .remote = "db:5432",
            .node_id = "n1"};
  // Values equal to the default are still written, and the unset name becomes null, so no key is
  // dropped from the mapping.
  EXPECT_EQ(record::to_json(MapListReply{{m}}),
            R"({"mappings":[{"id":"0190a000-0000-7000-8000-000000000001","kind":"tcp","local":"8080",)"
            R"("remote":"db:5432","nodeId":"n1","enabled":true,"mode":"ro","name":null}]})");
  EXPECT_EQ(record::to_json(MapListReply{}), R"({"mappings":[]})");
}

TEST(MappingCodec, PrettyFormIsTheStoreFile) {
  EXPECT_EQ(node_messages::mappings_pretty({}), "[]");
  Mapping a{.id = "a", .kind = "unix", .local = "/tmp/s", .remote = "/run/s", .node_id = "n"};
  Mapping b{.id = "b", .kind = "file", .local = "/l", .remote = "/r", .node_id = "n", .enabled = false};
  b.name = "notes";
  std::string one = node_messages::mappings_pretty({a});
  EXPECT_EQ(one,
            "[\n"
            "  {\n"
            "    \"id\": \"a\",\n"
            "    \"kind\": \"unix\",\n"
            "    \"local\": \"/tmp/s\",\n"
            "    \"remote\": \"/run/s\",\n"
            "    \"nodeId\": \"n\",\n"
            "    \"enabled\": true,\n"
            "    \"mode\": \"ro\",\n"
            "    \"name\": null\n"
            "  }\n"
            "]");
  // Twelve lines are joined by eleven newlines, so the text does not end in one.
  EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 11);
  std::string two = node_messages::mappings_pretty({a, b});
  // The comma follows the closing brace of the first record on the same line, and the next record
  // starts on a line of its own.
  EXPECT_NE(two.find("    \"name\": null\n  },\n  {\n    \"id\": \"b\",\n"), std::string::npos) << two;
  EXPECT_TRUE(two.ends_with("    \"name\": \"notes\"\n  }\n]")) << two;

  // The indented text goes through the same decoder as the compact form, and a bare array of
  // records is accepted at the top level.
  auto back = decoded<std::vector<Mapping>>(two);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].name, "notes");
  EXPECT_FALSE(back[1].enabled);
  EXPECT_EQ(back[0].remote, "/run/s");
}

TEST(MapRequestCodec, AddRemoveSetEnabled) {
  // A null name is accepted, unlike a null mode, which the failure table above shows being
  // refused. With mode left out, ro is filled in, and the encoder then writes it like a value that
  // was sent.
  auto add = decoded<MapAddReq>(R"({"kind":"tcp","local":"8080","remote":"h:80","nodeId":"n","name":null})");
  EXPECT_EQ(add.mode, "ro");
  EXPECT_FALSE(add.name);
  auto arr = decoded<MapAddReq>(R"(["tcp","8080","h:80","n"])");
  EXPECT_EQ(arr.mode, "ro");
  EXPECT_EQ(record::to_json(add), R"({"kind":"tcp","local":"8080","remote":"h:80","nodeId":"n","mode":"ro","name":null})");
  EXPECT_EQ(decoded<MapRemoveReq>(R"(["m"])").id, "m");
  EXPECT_TRUE(decoded<MapSetEnabledReq>(R"({"enabled":true,"id":"m"})").enabled);
}

// Records of one field name "1 element" in the singular. The record codec writes
// "1 elements" today; enable once it does.
TEST(MapRequestCodec, OneFieldArrayLengthIsSingular) {
  EXPECT_EQ(decode_error<MapRemoveReq>("[]"),
            "invalid length 0, expected struct MapRemoveReq with 1 element at line 1 column 2");
  EXPECT_EQ(decode_error<NodeStatesSnapshot>("[]"),
            "invalid length 0, expected struct NodeStatesSnapshot with 1 element at line 1 column 2");
  EXPECT_EQ(decode_error<MapListReply>("[]"),
            "invalid length 0, expected struct MapListReply with 1 element at line 1 column 2");
}

TEST(MappingStateCodec, Written) {
  EXPECT_EQ(record::to_json(MappingStateChanged{"m", "bound", 2, true}),
            R"({"id":"m","status":"bound","activeConns":2,"nodeOnline":true})");
}

// ---------------------------------------------------------------- nodes

TEST(NodeStatusCodec, StateNames) {
  // A round trip alone would pass if encoder and decoder shared the same wrong name, so state_name
  // is also compared with the literal for each of the eight states.
  const std::pair<NodeState, std::string_view> names[] = {
      {NodeState::Online, "online"},
      {NodeState::Connecting, "connecting"},
      {NodeState::Reconnecting, "reconnecting"},
      {NodeState::Offline, "offline"},
      {NodeState::RelayOnly, "relayOnly"},
      {NodeState::VersionSkewed, "versionSkewed"},
      {NodeState::VersionMismatch, "versionMismatch"},
      {NodeState::Unauthorized, "unauthorized"},
  };
  for (auto [state, name] : names) {
    EXPECT_EQ(node_messages::state_name(state), name);
    NodeStatus s{.node_id = "n", .status = state};
    auto back = decoded<NodeStatus>(record::to_json(s));
    EXPECT_EQ(back.status, state) << name;
  }
  // Fixes the numeric value of the last state in the table. If the values are implicit, a state
  // inserted ahead of it would push it to 8 and fail here.
  EXPECT_EQ(static_cast<int>(NodeState::Unauthorized), 7);
}

TEST(NodeStatusCodec, AttemptAndBuildLeftOutOthersNull) {
  NodeStatus offline{.node_id = "n", .status = NodeState::Offline};
  EXPECT_EQ(record::to_json(offline),
            R"({"nodeId":"n","status":"offline","lastSeen":null,"daemonVersion":null,"system":null})");
  // Once set, attempt appears after system. The unset daemon_build still leaves no key, while
  // lastSeen, daemonVersion and system are written as null.
  NodeStatus redial{.node_id = "n", .status = NodeState::Reconnecting, .attempt = 3};
  EXPECT_EQ(record::to_json(redial),
            R"({"nodeId":"n","status":"reconnecting","lastSeen":null,"daemonVersion":null,"system":null,"attempt":3})");
  // 1700000000000 does not fit in 32 bits, so this also shows that last_seen is written at full
  // width.
  NodeStatus online{.node_id = "n", .status = NodeState::Online, .last_seen = 1700000000000,
                    .daemon_version = "1.2.3", .system = SystemInfo{.platform = "linux", .arch = "x86_64"},
                    .daemon_build = "abc.20260101T0000Z"};
  std::string json = record::to_json(NodeStatesReply{9, {online}});
  EXPECT_TRUE(json.starts_with(R"({"id":9,"nodes":[{"nodeId":"n","status":"online","lastSeen":1700000000000,)"
                               R"("daemonVersion":"1.2.3","system":{"platform":"linux","arch":"x86_64",)"))
      << json;
  // uptimeSecs was not set and is written as 0, not null. With attempt unset, daemonBuild comes
  // right behind system.
  EXPECT_TRUE(json.ends_with(R"("uptimeSecs":0},"daemonBuild":"abc.20260101T0000Z"}]})")) << json;
  auto back = decoded<NodeStatesReply>(json);
  ASSERT_EQ(back.nodes.size(), 1u);
  EXPECT_EQ(back.nodes[0].daemon_build, "abc.20260101T0000Z");
  EXPECT_FALSE(back.nodes[0].attempt);
}

TEST(NodeRequestCodec, QueriesAndConnect) {
  // A short array and an explicit null both leave node_id empty.
  EXPECT_FALSE(decoded<NodeStatusQuery>(R"([4])").node_id);
  EXPECT_EQ(decoded<NodeStatusQuery>(R"({"id":4,"nodeId":"n"})").node_id, "n");
  EXPECT_FALSE(decoded<NodeStatusQuery>(R"({"id":4,"nodeId":null})").node_id);
  EXPECT_EQ(decoded<NodeStatesSnapshot>(R"([6])").id, 6u);
  auto c = decoded<ConnectNode>(R"({"id":2,"nodeId":"n","relayUrl":"https://r"})");
  // insecure_relay is false unless the body sets it, in the object form as in the array form,
  // where it is the fourth element.
  EXPECT_FALSE(c.insecure_relay);
  EXPECT_TRUE(decoded<ConnectNode>(R"([2,"n","https://r",true])").insecure_relay);
  EXPECT_FALSE(decoded<ConnectNode>(R"([2,"n","https://r"])").insecure_relay);
  EXPECT_EQ(decoded<DisconnectNode>(R"({"nodeId":"n","id":3})").id, 3u);
}

// ---------------------------------------------------------------- stream descriptors

TEST(DescriptorCodec, DefaultsAndForms) {
  auto t = decoded<TunnelTarget>(R"({"kind":"tcp","target":"127.0.0.1:80"})");
  // Level 3 fills in when the key is missing and also when the array stops after its second
  // element.
  EXPECT_EQ(t.compression_level, 3u);
  EXPECT_EQ(decoded<TunnelTarget>(R"(["unix","/run/s"])").compression_level, 3u);
  EXPECT_EQ(record::to_json(TunnelTarget{"unix", "/run/s", 7}), R"({"kind":"unix","target":"/run/s","compressionLevel":7})");

  auto f = decoded<FileMapOpen>(R"({"remote":"/etc/hosts","mode":"ro"})");
  EXPECT_EQ(f.compression_level, 3u);
  EXPECT_FALSE(f.subscribe);
  auto fa = decoded<FileMapOpen>(R"(["/etc/hosts","ro",5,true])");
  EXPECT_EQ(fa.compression_level, 5u);
  EXPECT_TRUE(fa.subscribe);
  // The two members left out of the initializer take the struct's own defaults, 3 and false, which
  // match what a decode fills in. They are written out, not dropped.
  EXPECT_EQ(record::to_json(FileMapOpen{"/f", "ro"}),
            R"({"remote":"/f","mode":"ro","compressionLevel":3,"subscribe":false})");
}

}  // namespace
