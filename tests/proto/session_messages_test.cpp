/*
 * Pins the JSON and binary forms of the session messages and the small decisions made on them. A
 * JSON body is decoded into a record from an object or an array, and a record is written back as
 * an object with its keys in a fixed order. Failing bodies run through one parameterised test fed
 * by two tables of body and exact error text. Later tests hand records to forwarded, or plain
 * values to the replay, liveness and writer functions, and the last ones put terminal bytes
 * through a frame and back.
 */
#include "proto/session_messages.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "proto/frame.h"
#include "proto/stream.h"

namespace {

// If the body decodes after all, the returned text is empty, so the caller's comparison with the
// expected message fails as well.
template <class T>
std::string decode_error(std::string_view body) {
  auto r = record::decode<T>(body);
  EXPECT_FALSE(r.has_value()) << body;
  return r ? std::string() : r.error();
}

// On failure the caller gets a default-built T and carries on, so one bad body can cause several
// later mismatches. The first reported failure, which shows the body and the error, is the one to
// read.
template <class T>
T decoded(std::string_view body) {
  auto r = record::decode<T>(body);
  EXPECT_TRUE(r.has_value()) << body << ": " << (r ? "" : r.error());
  return r ? *r : T{};
}

// A body that fails to decode as the record the checker stands for.
struct ErrorCase {
  // A plain function pointer hides the record type, so one table can hold cases for Spawn, Attach
  // and the rest, each naming its own decode_error instantiation.
  std::string (*check)(std::string_view);
  std::string_view body;
  std::string_view text;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// ErrorCase. Without it a case would be printed as raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.body; }

class SessionDecodeFailure : public ::testing::TestWithParam<ErrorCase> {};

// The whole message is compared, including line and column, so a change of wording or of the
// reported position breaks a case.
TEST_P(SessionDecodeFailure, HasExactText) {
  EXPECT_EQ(GetParam().check(GetParam().body), GetParam().text) << GetParam().body;
}

// A missing key is reported at the closing brace, as in the first case at column 56, because only
// there is it known to be absent. In an array, the length named is the index of the first element
// that could not be filled, not the number present: [] as TakeWrite says 2, since id and op have
// defaults and uuid has none. An array with too many elements fails at the first extra one, here
// the 21st of Spawn at column 92. 65536 is one past the largest u16.
INSTANTIATE_TEST_SUITE_P(
    Requests, SessionDecodeFailure,
    ::testing::Values(
        ErrorCase{decode_error<Spawn>, R"({"id":1,"op":"spawn","uuid":"u","kind":"term","rows":24})",
                  "missing field `cols` at line 1 column 56"},
        ErrorCase{decode_error<Spawn>, R"([1,"spawn","u","term"])",
                  "invalid length 4, expected struct Spawn with 20 elements at line 1 column 22"},
        ErrorCase{decode_error<Spawn>, R"([1,"spawn","u","term",null])",
                  "invalid length 5, expected struct Spawn with 20 elements at line 1 column 27"},
        ErrorCase{decode_error<Spawn>,
                  R"([1,"s","u","k",null,80,24,null,null,null,null,null,null,null,null,null,null,null,null,null,0])",
                  "trailing characters at line 1 column 92"},
        ErrorCase{decode_error<Spawn>, "7", "invalid type: integer `7`, expected struct Spawn at line 1 column 1"},
        ErrorCase{decode_error<Attach>, R"({"id":1,"op":"a","uuid":"u","sinceOffset":0,"cols":1,"rows":1,"readOnly":null})",
                  "invalid type: null, expected a boolean at line 1 column 77"},
        ErrorCase{decode_error<Attach>, R"([1,"a","u",0,80])",
                  "invalid length 5, expected struct Attach with 10 elements at line 1 column 16"},
        ErrorCase{decode_error<Attach>, "null", "invalid type: null, expected struct Attach at line 1 column 4"},
        ErrorCase{decode_error<Attached>, R"({"id":1,"uuid":"u","shellPid":null,"toOffset":5})",
                  "missing field `fromOffset` at line 1 column 48"},
        ErrorCase{decode_error<Attached>, R"([1,"u",null,0])",
                  "invalid length 4, expected struct Attached with 8 elements at line 1 column 14"},
        ErrorCase{decode_error<Resize>, R"({"id":1,"op":"r","uuid":"u","cols":65536,"rows":1})",
                  "invalid value: integer `65536`, expected u16 at line 1 column 40"},
        ErrorCase{decode_error<Resize>, R"([1,"r","u",80])",
                  "invalid length 4, expected struct Resize with 6 elements at line 1 column 14"},
        ErrorCase{decode_error<Detach>, R"({"id":1,"op":"d","uuids":"u"})",
                  "invalid type: string \"u\", expected a sequence at line 1 column 28"},
        ErrorCase{decode_error<Detach>, R"([1,"d"])",
                  "invalid length 2, expected struct Detach with 4 elements at line 1 column 7"},
        ErrorCase{decode_error<Kill>, R"({"uuid":"u"})", "missing field `id` at line 1 column 12"},
        ErrorCase{decode_error<Kill>, R"([1,"k"])",
                  "invalid length 2, expected struct Kill with 4 elements at line 1 column 7"},
        ErrorCase{decode_error<TakeWrite>, "[]",
                  "invalid length 2, expected struct TakeWrite with 4 elements at line 1 column 2"},
        ErrorCase{decode_error<TakeWrite>, R"([1,"t"])",
                  "invalid length 2, expected struct TakeWrite with 4 elements at line 1 column 7"},
        ErrorCase{decode_error<TakeWrite>, R"({"id":null,"uuid":"u"})",
                  "invalid type: null, expected u32 at line 1 column 10"},
        ErrorCase{decode_error<ReleaseWrite>, "[]",
                  "invalid length 2, expected struct ReleaseWrite with 4 elements at line 1 column 2"},
        ErrorCase{decode_error<ReleaseWrite>, R"({"id":1})", "missing field `uuid` at line 1 column 8"},
        // The array form has no way to leave out the leading defaults.
        ErrorCase{decode_error<ReleaseWrite>, R"(["u"])", "invalid type: string \"u\", expected u32 at line 1 column 4"}));

// Columns count from the start of the whole body, even for a nested record: the session without
// `kind` is reported at column 32, its own closing brace inside the list. The number cases sit
// just outside their types: 2147483648 is one past the largest i32, and -1 is one below the
// smallest u64.
INSTANTIATE_TEST_SUITE_P(
    ListingsAndEvents, SessionDecodeFailure,
    ::testing::Values(
        ErrorCase{decode_error<SessionInfo>,
                  R"({"uuid":"u","shellPid":1,"kind":"k","cwd":null,"execCmd":null,"totalWritten":0,"spawnedAt":0})",
                  "missing field `alive` at line 1 column 93"},
        ErrorCase{decode_error<SessionInfo>, R"(["u",1,"k",null,null,true,0])",
                  "invalid length 7, expected struct SessionInfo with 18 elements at line 1 column 28"},
        // A missing fifth element (execCmd) takes no value; the sixth is then reported.
        ErrorCase{decode_error<SessionInfo>, R"(["u",1,"k",null])",
                  "invalid length 5, expected struct SessionInfo with 18 elements at line 1 column 16"},
        ErrorCase{decode_error<SessionInfo>, R"(["u",1,"k"])",
                  "invalid length 3, expected struct SessionInfo with 18 elements at line 1 column 11"},
        ErrorCase{decode_error<SessionInfo>, R"("u")",
                  "invalid type: string \"u\", expected struct SessionInfo at line 1 column 3"},
        ErrorCase{decode_error<SessionInfo>,
                  R"({"uuid":"u","kind":"k","alive":true,"totalWritten":0,"spawnedAt":0,"cpu":"1"})",
                  "invalid type: string \"1\", expected f32 at line 1 column 76"},
        ErrorCase{decode_error<ListReply>, R"([1])",
                  "invalid length 1, expected struct ListReply with 2 elements at line 1 column 3"},
        ErrorCase{decode_error<ListReply>, "true",
                  "invalid type: boolean `true`, expected struct ListReply at line 1 column 4"},
        ErrorCase{decode_error<ListReply>, R"({"id":1,"sessions":[{"uuid":"u"}]})",
                  "missing field `kind` at line 1 column 32"},
        ErrorCase{decode_error<Exited>, "[]",
                  "invalid length 1, expected struct Exited with 4 elements at line 1 column 2"},
        ErrorCase{decode_error<Exited>, R"([0,"exited","u"])",
                  "invalid length 3, expected struct Exited with 4 elements at line 1 column 16"},
        ErrorCase{decode_error<Exited>, R"({"op":"exited","uuid":"u","code":2147483648})",
                  "invalid value: integer `2147483648`, expected i32 at line 1 column 43"},
        ErrorCase{decode_error<Exited>, "{}", "missing field `op` at line 1 column 2"},
        ErrorCase{decode_error<WriterChanged>, "[]",
                  "invalid length 1, expected struct WriterChanged with 3 elements at line 1 column 2"},
        ErrorCase{decode_error<WriterChanged>, R"({"uuid":"u","writer":-1})",
                  "invalid value: integer `-1`, expected u64 at line 1 column 23"},
        ErrorCase{decode_error<WriterChanged>, R"("x")",
                  "invalid type: string \"x\", expected struct WriterChanged at line 1 column 3"}));

// ---------------------------------------------------------------- requests

TEST(SpawnCodec, ObjectWithoutOptionalKeysHoldsNoValues) {
  auto s = decoded<Spawn>(R"({"id":3,"op":"spawn","uuid":"u","kind":"ai-term","cols":80,"rows":24})");
  EXPECT_EQ(s.id, 3u);
  EXPECT_EQ(s.kind, "ai-term");
  EXPECT_EQ(s.cols, 80);
  EXPECT_EQ(s.rows, 24);
  // This tests presence, not value: an insecure_relay holding false would also make the condition
  // true and fail the test.
  EXPECT_FALSE(s.cwd || s.shell || s.ssh_user || s.ssh_host || s.exec_cmd || s.ring_bytes || s.quarn_id ||
               s.wing_id || s.quarn_name || s.wing_name || s.origin || s.node_id || s.relay_url || s.insecure_relay);
}

TEST(SpawnCodec, SevenElementArrayDecodes) {
  // Seven is the shortest array that decodes, since rows is the last element without a default.
  // The fifth, cwd, may be null but can't be skipped, or cols would land in its place.
  auto s = decoded<Spawn>(R"([3,"spawn","u","term",null,80,24])");
  EXPECT_FALSE(s.cwd);
  EXPECT_EQ(s.rows, 24);
  EXPECT_FALSE(s.node_id);
  // All 20 elements are given, so the expectations below show that position picks the field: 4096
  // is the 12th, "mcp" the 17th and true the 20th.
  auto full = decoded<Spawn>(
      R"([3,"s","u","k","/tmp",80,24,"/bin/zsh","me","h","ls",4096,"q","w","qn","wn","mcp","n","https://r",true])");
  EXPECT_EQ(full.cwd, "/tmp");
  EXPECT_EQ(full.ring_bytes, 4096u);
  EXPECT_EQ(full.origin, "mcp");
  EXPECT_EQ(full.insecure_relay, true);
}

TEST(SpawnCodec, LeftOutKeysAndNulls) {
  // Of the optional fields, origin, relayUrl and insecureRelay lose their key when unset; the
  // others are written as null.
  Spawn s{.id = 1, .op = "spawn", .uuid = "u", .kind = "term", .cols = 80, .rows = 24};
  EXPECT_EQ(record::to_json(s),
            R"({"id":1,"op":"spawn","uuid":"u","kind":"term","cwd":null,"cols":80,"rows":24,"shell":null,)"
            R"("sshUser":null,"sshHost":null,"execCmd":null,"ringBytes":null,"quarnId":null,"wingId":null,)"
            R"("quarnName":null,"wingName":null,"nodeId":null})");
  // Once set, the three keys appear at their fixed places, with origin between wingName and
  // nodeId. An insecure_relay of false is still a value and must be written.
  s.origin = "cli";
  s.relay_url = "https://relay";
  s.insecure_relay = false;
  EXPECT_TRUE(record::to_json(s).ends_with(
      R"("wingName":null,"origin":"cli","nodeId":null,"relayUrl":"https://relay","insecureRelay":false})"));
}

TEST(SpawnedCodec, EpochLeftOutWhenNone) {
  // Two optional fields behave differently here: an unset shell_pid is written as null, while an
  // unset epoch leaves no key.
  Spawned s{.id = 2, .uuid = "u", .reused = true};
  EXPECT_EQ(record::to_json(s), R"({"id":2,"uuid":"u","shellPid":null,"reused":true})");
  s.shell_pid = 77;
  s.epoch = "e";
  EXPECT_EQ(record::to_json(s), R"({"id":2,"uuid":"u","shellPid":77,"reused":true,"epoch":"e"})");
}

TEST(AttachCodec, DefaultsAndNegativeOffset) {
  // The offset is signed, and -1 must survive decoding because plan_replay takes it to mean that
  // no replay is asked for.
  auto a = decoded<Attach>(R"({"id":1,"op":"attach","uuid":"u","sinceOffset":-1,"cols":80,"rows":24})");
  EXPECT_EQ(a.since_offset, -1);
  EXPECT_FALSE(a.read_only);
  // Six elements are enough, since those after rows have defaults. An absent readOnly reads as
  // false, but an explicit null is an error, as the failure table shows.
  auto arr = decoded<Attach>(R"([1,"attach","u",9,80,24])");
  EXPECT_EQ(arr.since_offset, 9);
  EXPECT_FALSE(arr.read_only);
  // readOnly is the tenth and last element, so the four after rows must all be given to reach it.
  EXPECT_TRUE(decoded<Attach>(R"([1,"attach","u",9,80,24,null,"r",false,true])").read_only);
}

TEST(AttachedCodec, EpochWrittenAsNullAndDefaultsRead) {
  Attached a{.id = 4, .uuid = "u", .from_offset = 10, .to_offset = 20};
  // Unlike in Spawned, an unset epoch is written as null here, and reset and droppedBytes are
  // written even at their default values.
  EXPECT_EQ(record::to_json(a),
            R"({"id":4,"uuid":"u","shellPid":null,"fromOffset":10,"toOffset":20,"epoch":null,"reset":false,)"
            R"("droppedBytes":0})");
  // Reading is more lenient than writing: shellPid, epoch, reset and droppedBytes may all be
  // absent, while both offsets are required.
  auto back = decoded<Attached>(R"({"id":4,"uuid":"u","fromOffset":10,"toOffset":20})");
  EXPECT_FALSE(back.reset);
  EXPECT_EQ(back.dropped_bytes, 0u);
  EXPECT_FALSE(back.shell_pid);
  EXPECT_EQ(decoded<Attached>(R"([4,"u",9,1,2])").shell_pid, 9u);
}

TEST(WriterSeatCodec, OnlyUuidDecodesAsTakeWriteButNotAsKill) {
  // Kill needs an id, and the failure table has the same body refused for it. TakeWrite and
  // ReleaseWrite fall back to defaults for id and op, so uuid alone is enough.
  auto t = decoded<TakeWrite>(R"({"uuid":"u"})");
  EXPECT_EQ(t.id, 0u);
  EXPECT_EQ(t.op, "");
  EXPECT_EQ(decoded<ReleaseWrite>(R"([5,"r","u"])").uuid, "u");
  // The three share one written shape.
  EXPECT_EQ(record::to_json(Kill{1, "kill", "u", "n"}), R"({"id":1,"op":"kill","uuid":"u","nodeId":"n"})");
  // Kill's exact text is pinned above, so comparing the other two with it pins their key names and
  // order too.
  EXPECT_EQ(record::to_json(TakeWrite{1, "kill", "u", "n"}), record::to_json(Kill{1, "kill", "u", "n"}));
  EXPECT_EQ(record::to_json(ReleaseWrite{1, "kill", "u", "n"}), record::to_json(Kill{1, "kill", "u", "n"}));
}

TEST(DetachCodec, EmptyListDecodes) {
  // An empty list is valid, but the list itself is required: the failure table refuses [1,"d"].
  auto d = decoded<Detach>(R"({"id":1,"op":"detach","uuids":[]})");
  EXPECT_TRUE(d.uuids.empty());
  EXPECT_EQ(decoded<Detach>(R"([1,"detach",["a","b"],"n"])").uuids, (std::vector<std::string>{"a", "b"}));
}

// ---------------------------------------------------------------- forwarding

template <class R>
std::string forward(std::string_view body) {
  // Unknown keys are already lost in decoding, as the record has no field for them; forwarded then
  // changes the record, and to_json writes its fixed form.
  return record::to_json(session_messages::forwarded(decoded<R>(body)));
}

TEST(Forwarding, WritesNodeIdNullDefaultsAndDropsUnknownKeys) {
  // The nodeId of the request must come out as null, not be passed on or left out. Defaults that
  // the sender omitted, such as id 0, are written in full.
  EXPECT_EQ(forward<TakeWrite>(R"({"uuid":"u","nodeId":"abc"})"), R"({"id":0,"op":"","uuid":"u","nodeId":null})");
  EXPECT_EQ(forward<ReleaseWrite>(R"({"x":[1],"uuid":"u","nodeId":"abc"})"),
            R"({"id":0,"op":"","uuid":"u","nodeId":null})");
  // A body that came as an array is forwarded as an object.
  EXPECT_EQ(forward<Kill>(R"([7,"kill","U","n"])"), R"({"id":7,"op":"kill","uuid":"U","nodeId":null})");
  EXPECT_EQ(forward<Resize>(R"({"id":1,"op":"r","uuid":"u","cols":1,"rows":2,"nodeId":"n","z":{}})"),
            R"({"id":1,"op":"r","uuid":"u","cols":1,"rows":2,"nodeId":null})");
  EXPECT_EQ(forward<Detach>(R"({"id":1,"op":"d","uuids":["a"],"nodeId":"n"})"),
            R"({"id":1,"op":"d","uuids":["a"],"nodeId":null})");
  // Only nodeId is cleared: relayUrl is kept, an offset of -1 passes unchanged, and readOnly is
  // added with its default.
  EXPECT_EQ(forward<Attach>(
                R"({"id":1,"op":"a","uuid":"u","sinceOffset":-1,"cols":1,"rows":2,"nodeId":"n","relayUrl":"r","q":1})"),
            R"({"id":1,"op":"a","uuid":"u","sinceOffset":-1,"cols":1,"rows":2,"nodeId":null,"relayUrl":"r",)"
            R"("readOnly":false})");
  // Spawn keeps its own rules for unset keys, so origin is written because it is set, while
  // relayUrl and insecureRelay stay out.
  EXPECT_EQ(forward<Spawn>(R"({"id":1,"op":"s","uuid":"u","kind":"k","cols":1,"rows":2,"nodeId":"n","origin":"mcp"})"),
            R"({"id":1,"op":"s","uuid":"u","kind":"k","cwd":null,"cols":1,"rows":2,"shell":null,"sshUser":null,)"
            R"("sshHost":null,"execCmd":null,"ringBytes":null,"quarnId":null,"wingId":null,"quarnName":null,)"
            R"("wingName":null,"origin":"mcp","nodeId":null})");
}

TEST(Forwarding, SpawnEndsExecCmdWithCarriageReturn) {
  struct Case {
    std::optional<std::string> in, out;
  };
  // A carriage return is added unless the command already ends in white space, judged by whole
  // Unicode characters. "ls" becomes "ls\r", but "ls\n" and a command ending in U+3000 stay as
  // they are. The last row ends in the first two bytes of U+3000 (e3 80 80), which is not a full
  // character, so it still gets its carriage return.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", ""},
      {"ls", "ls\r"},
      {"ls\r", "ls\r"},
      {"ls\n", "ls\n"},
      {"ls ", "ls "},
      {"ls\t", "ls\t"},
      {"ls\u3000", "ls\u3000"},    // ideographic space
      {"ls\u00a0", "ls\u00a0"},    // no-break space
      {"ls\u200b", "ls\u200b\r"},  // zero-width space is not white space
      {"caf\u00e9", "caf\u00e9\r"},
      {"x\xe3\x80", "x\xe3\x80\r"},  // cut UTF-8
  };
  for (const auto& c : cases) {
    Spawn s{.id = 1, .exec_cmd = c.in, .node_id = "n"};
    auto f = session_messages::forwarded(s);
    EXPECT_EQ(f.exec_cmd, c.out) << (c.in ? *c.in : "none");
    // The rewrite of the command must not replace the clearing of the node id; both apply to the
    // same record.
    EXPECT_FALSE(f.node_id);
  }
}

// ---------------------------------------------------------------- ring and replay

TEST(Replay, RingCapacity) {
  using session_messages::ring_capacity;
  // Without a requested size the kind decides: 512 * 1024 = 524288 bytes, or 2 * 1024 * 1024 =
  // 2097152 for "ai-term". The match is case-sensitive, so "AI" gets the smaller ring.
  EXPECT_EQ(ring_capacity(std::nullopt, "term"), 524288u);
  EXPECT_EQ(ring_capacity(std::nullopt, "ai-term"), 2097152u);
  EXPECT_EQ(ring_capacity(std::nullopt, "AI"), 524288u);
  // A requested size overrides the kind and is clamped to the range 1 to wire::MAX_REPLAY.
  EXPECT_EQ(ring_capacity(0, "ai"), 1u);
  EXPECT_EQ(ring_capacity(4096, "ai"), 4096u);
  EXPECT_EQ(ring_capacity(16'777'199, "t"), 16'777'199u);
  // One past the limit is cut back, so a full ring still fits into a single replay.
  EXPECT_EQ(ring_capacity(16'777'200, "t"), 16'777'199u);
  EXPECT_EQ(ring_capacity(std::numeric_limits<std::uint64_t>::max(), "t"), wire::MAX_REPLAY);
}

TEST(Replay, FromSinceOffset) {
  // since is the offset the client already has, total the end of the output, and oldest the first
  // offset still in the ring. The other three are the expected plan.
  struct Case {
    std::int64_t since;
    std::uint64_t total, oldest;
    std::uint64_t from;
    bool reset;
    std::uint64_t dropped;
  };
  // Replay starts at the larger of since and oldest, and the bytes skipped are counted as dropped:
  // since 10 with oldest 30 starts at 30 and drops 20. An offset beyond total can't belong to this
  // output, so the plan starts at the end and sets reset. The frame limit can move the start
  // further: for 20'000'000 bytes it becomes 3'222'801, and as many are dropped.
  const Case cases[] = {
      {-1, 100, 0, 100, false, 0},                // no replay asked
      {101, 100, 0, 100, true, 0},                // beyond the output
      {100, 100, 0, 100, false, 0},               // up to date
      {40, 100, 0, 40, false, 0},                 // within the ring
      {0, 100, 30, 30, false, 30},                // ring dropped its first 30 bytes
      {10, 100, 30, 30, false, 20},
      {0, 0, 0, 0, false, 0},                     // no output yet
      {0, 100, 100, 100, false, 100},             // ring empty past its start
      {0, 20'000'000, 0, 20'000'000 - 16'777'199, false, 20'000'000 - 16'777'199},  // capped to one frame
      {std::numeric_limits<std::int64_t>::max(), 5, 0, 5, true, 0},
  };
  for (const auto& c : cases) {
    auto r = session_messages::plan_replay(c.since, c.total, c.oldest);
    EXPECT_EQ(r.from_offset, c.from) << c.since << " " << c.total << " " << c.oldest;
    // A plan runs up to the current end in every case, even when nothing is replayed, so from
    // equals to for an empty replay.
    EXPECT_EQ(r.to_offset, c.total);
    EXPECT_EQ(r.reset, c.reset) << c.since;
    EXPECT_EQ(r.dropped_bytes, c.dropped) << c.since << " " << c.oldest;
    EXPECT_LE(r.size(), wire::MAX_REPLAY);
  }
}

// ---------------------------------------------------------------- listings

TEST(SessionInfoCodec, OriginLeftOutOtherOptionalsNull) {
  SessionInfo s{.uuid = "00112233-4455-6677-8899-aabbccddeeff", .kind = "term", .alive = true,
                .total_written = 5, .spawned_at = -3};
  EXPECT_EQ(record::to_json(s),
            R"({"uuid":"00112233-4455-6677-8899-aabbccddeeff","shellPid":null,"kind":"term","cwd":null,)"
            R"("execCmd":null,"alive":true,"totalWritten":5,"spawnedAt":-3,"quarnId":null,"wingId":null,)"
            R"("quarnName":null,"wingName":null,"cpu":null,"memoryBytes":null,"nodeId":null,"liveness":null,)"
            R"("lastOutputMsAgo":null})");
  s.origin = "mcp";
  // Searching for the neighbours as well checks the place of origin in the key order, not just its
  // presence.
  EXPECT_NE(record::to_json(s).find(R"("wingName":null,"origin":"mcp","cpu":null)"), std::string::npos);
}

TEST(SessionInfoCodec, ShortFormsDecode) {
  // These five keys are the required ones; each other field is left without a value.
  auto s = decoded<SessionInfo>(R"({"uuid":"u","kind":"k","alive":false,"totalWritten":1,"spawnedAt":2})");
  EXPECT_FALSE(s.cpu || s.memory_bytes || s.node_id || s.liveness || s.last_output_ms_ago || s.shell_pid);
  // Eight elements are the shortest form, as spawnedAt is the last required one. The failure table
  // has seven refused.
  auto a = decoded<SessionInfo>(R"(["u",7,"k","/",null,true,1,2])");
  EXPECT_EQ(a.shell_pid, 7u);
  EXPECT_EQ(a.cwd, "/");
  EXPECT_EQ(a.spawned_at, 2);
  // An integer is accepted for the f32 field, while a number inside a string is refused.
  EXPECT_EQ(decoded<SessionInfo>(R"({"uuid":"u","kind":"k","alive":true,"totalWritten":1,"spawnedAt":2,"cpu":3})").cpu,
            3.0f);
}

TEST(SessionInfoCodec, CpuIsShortestF32Text) {
  struct Case {
    float cpu;
    std::string_view text;
  };
  // The text is the shortest that reads back as the same float, so the value must not be widened
  // to double first: 0.1f would then print as 0.10000000149011612. Whole numbers keep ".0", and
  // the exponent form is used at 1e13 and 1e-7 but not yet at 0.000001. JSON has no NaN or
  // infinity, so those become null.
  const Case cases[] = {
      {0.0f, "0.0"},
      {12.5f, "12.5"},
      {100.0f, "100.0"},
      {0.1f, "0.1"},
      {1.0f / 3.0f, "0.33333334"},
      {16777216.0f, "16777216.0"},
      {1e13f, "1e13"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SessionInfo s;
    s.cpu = c.cpu;
    std::string json = record::to_json(s);
    // Including the next key fixes where the number ends; otherwise "0.1" would also match a
    // longer text such as "0.10000000149011612".
    std::string expect = fmt::format(R"("cpu":{},"memoryBytes")", c.text);
    EXPECT_NE(json.find(expect), std::string::npos) << json;
    auto back = decoded<SessionInfo>(json);
    // Finite values must come back bit for bit in value, while a null read back leaves cpu unset.
    // NaN could not be compared with == anyway, as it differs from itself.
    if (std::isfinite(c.cpu)) EXPECT_EQ(back.cpu, c.cpu) << c.text;
    else EXPECT_FALSE(back.cpu);
  }
}

TEST(SessionInfoCodec, UsageFiguresComeTogether) {
  SessionInfo s;
  session_messages::set_usage(s, session_messages::Usage{1.5f, 4096});
  EXPECT_EQ(s.cpu, 1.5f);
  EXPECT_EQ(s.memory_bytes, 4096u);
  // The second call runs on a record that already has both figures, which shows that a missing
  // reading clears old values and does not keep them.
  session_messages::set_usage(s, std::nullopt);
  EXPECT_FALSE(s.cpu || s.memory_bytes);
}

TEST(Liveness, Classification) {
  using session_messages::Liveness;
  // last is the time of the last output, if there was any; ago is the expected age of that output
  // in milliseconds.
  struct Case {
    bool alive;
    std::optional<std::int64_t> last;
    std::int64_t created, now;
    Liveness want;
    std::optional<std::uint64_t> ago;
  };
  // A fixed time stands in for the clock, so the limits can be tested to the millisecond.
  const std::int64_t n = 1'700'000'000'000;
  // With output, an age up to 5'000 is Active, from 120'000 on PossiblyStalled, and Idle in
  // between. Without output, the age of the session counts, with one limit at 300'000. A session
  // that is not alive is Dead whatever its times, but its output age is still reported. Times in
  // the future count as age 0. The last row spans the whole int64 range, so its difference of 2^64
  // - 1 fits only an unsigned subtraction.
  const Case cases[] = {
      {true, n - 5'000, 0, n, Liveness::Active, 5'000},
      {true, n - 5'001, 0, n, Liveness::Idle, 5'001},
      {true, n - 119'999, 0, n, Liveness::Idle, 119'999},
      {true, n - 120'000, 0, n, Liveness::PossiblyStalled, 120'000},
      {true, n + 50, 0, n, Liveness::Active, 0},  // clock stepped back
      {true, std::nullopt, n - 299'999, n, Liveness::Idle, std::nullopt},
      {true, std::nullopt, n - 300'000, n, Liveness::PossiblyStalled, std::nullopt},
      {true, std::nullopt, n + 10, n, Liveness::Idle, std::nullopt},
      {false, n - 7, 0, n, Liveness::Dead, 7},
      {false, std::nullopt, 0, n, Liveness::Dead, std::nullopt},
      {true, std::numeric_limits<std::int64_t>::min(), 0, std::numeric_limits<std::int64_t>::max(),
       Liveness::PossiblyStalled, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    auto a = session_messages::classify(c.alive, c.last, c.created, c.now);
    EXPECT_EQ(a.liveness, c.want) << session_messages::liveness_name(c.want) << " " << c.now - c.created;
    EXPECT_EQ(a.last_output_ms_ago, c.ago);
  }
  // SessionInfo carries liveness as text, so these spellings are part of what a listing reader
  // sees.
  EXPECT_EQ(session_messages::liveness_name(Liveness::Active), "active");
  EXPECT_EQ(session_messages::liveness_name(Liveness::Idle), "idle");
  EXPECT_EQ(session_messages::liveness_name(Liveness::PossiblyStalled), "possiblyStalled");
  EXPECT_EQ(session_messages::liveness_name(Liveness::Dead), "dead");
}

TEST(ListingCodec, ListReplyRoundTripsAndNodeSessionsReplyIsWritten) {
  SessionInfo s{.uuid = "u", .kind = "k", .alive = true, .total_written = 9, .spawned_at = 1};
  s.liveness = "idle";
  s.cpu = 2.0f;
  s.memory_bytes = 10;
  auto back = decoded<ListReply>(record::to_json(ListReply{5, {s, s}}));
  EXPECT_EQ(back.id, 5u);
  // Fatal on purpose, because the lines below index the second session.
  ASSERT_EQ(back.sessions.size(), 2u);
  EXPECT_EQ(back.sessions[1].liveness, "idle");
  EXPECT_EQ(back.sessions[1].memory_bytes, 10u);
  EXPECT_EQ(record::to_json(ListReply{1, {}}), R"({"id":1,"sessions":[]})");

  // A node without an id is written with nodeId null, and a node that is offline still appears,
  // with an empty session list.
  NodeSessionsReply r{7, {NodeSessions{std::nullopt, true, {}}, NodeSessions{"peer", false, {}}}};
  EXPECT_EQ(record::to_json(r), R"({"id":7,"nodes":[{"nodeId":null,"nodeOnline":true,"sessions":[]},)"
                                R"({"nodeId":"peer","nodeOnline":false,"sessions":[]}]})");
}

// ---------------------------------------------------------------- events

TEST(EventCodec, ExitedAndWriterChanged) {
  // id falls back to 0 when absent, but op is required, as the failure table shows. Exit codes may
  // be negative.
  auto e = decoded<Exited>(R"({"op":"exited","uuid":"u","code":-1})");
  EXPECT_EQ(e.id, 0u);
  EXPECT_EQ(e.code, -1);
  EXPECT_EQ(record::to_json(Exited{0, "exited", "u", 3}), R"({"id":0,"op":"exited","uuid":"u","code":3})");
  EXPECT_EQ(decoded<Exited>(R"([0,"exited","u",-1])").code, -1);

  // An absent writer and a null one both mean that there is none.
  EXPECT_FALSE(decoded<WriterChanged>(R"({"uuid":"u"})").writer);
  EXPECT_EQ(decoded<WriterChanged>(R"([0,"u"])").uuid, "u");
  EXPECT_EQ(record::to_json(WriterChanged{0, "u", std::nullopt}), R"({"id":0,"uuid":"u","writer":null})");
  // The largest u64 must be written digit by digit; going through a double would round it to
  // 18446744073709551616.
  EXPECT_EQ(record::to_json(WriterChanged{0, "u", 18446744073709551615u}),
            R"({"id":0,"uuid":"u","writer":18446744073709551615})");
}

TEST(EventCodec, RelayedWriter) {
  using session_messages::relayed_writer;
  // The first argument is the reported writer, the second the id to compare it with, and the third
  // the id to put in its place. A match gives the third (4, 4, 9 gives 9), and a mismatch gives
  // WRITER_ELSEWHERE. With no id to compare, the writer passes unchanged, and no writer stays no
  // writer.
  EXPECT_EQ(relayed_writer(std::nullopt, 4, 9), std::nullopt);
  EXPECT_EQ(relayed_writer(4, 4, 9), 9u);
  EXPECT_EQ(relayed_writer(5, 4, 9), wire::WRITER_ELSEWHERE);
  EXPECT_EQ(relayed_writer(5, std::nullopt, 9), 5u);
  EXPECT_EQ(wire::WRITER_ELSEWHERE, 18446744073709551615u);
}

// ---------------------------------------------------------------- binary bodies

TEST(TerminalBody, SessionIdInTextOrder) {
  auto id = uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  ASSERT_TRUE(id);
  const std::uint8_t data[] = {'h', 'i'};
  auto body = session_messages::terminal_body(*id, data);
  // The body is the 16 bytes of the session id followed directly by the data, 16 + 2 = 18, with no
  // length field between them.
  ASSERT_EQ(body.size(), 18u);
  // The bytes follow the order of the text. A layout that stores the first group little-endian
  // would start with 33 22 11 00 instead.
  EXPECT_EQ(body[0], 0x00);
  EXPECT_EQ(body[1], 0x11);
  EXPECT_EQ(body[2], 0x22);
  EXPECT_EQ(body[15], 0xff);
  EXPECT_EQ(body[16], 'h');
  auto back = session_messages::read_terminal_body(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->session, *id);
  EXPECT_EQ(std::string(back->data.begin(), back->data.end()), "hi");
}

TEST(TerminalBody, ShortAndEmpty) {
  // Ten and fifteen bytes are too few for a session id and must be refused, not padded. Sixteen is
  // the smallest valid body and has no data.
  std::vector<std::uint8_t> ten(10, 1);
  EXPECT_FALSE(session_messages::read_terminal_body(ten));
  std::vector<std::uint8_t> fifteen(15, 1);
  EXPECT_FALSE(session_messages::read_terminal_body(fifteen));
  std::vector<std::uint8_t> sixteen(16, 7);
  auto b = session_messages::read_terminal_body(sixteen);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->data.empty());
  EXPECT_EQ(b->session[15], 7);
}

TEST(TerminalBody, LargestReplayFillsOneFrame) {
  EXPECT_EQ(wire::MAX_REPLAY, 16'777'199u);
  uuid::Uuid id{};
  // One byte more than the limit, so the same buffer serves both the largest body that fits and
  // the smallest that does not.
  std::vector<std::uint8_t> data(wire::MAX_REPLAY + 1, 'x');
  std::span<const std::uint8_t> all(data);
  stream::VectorWriter out;
  // With the 16 id bytes the body is 16'777'199 + 16 = 16'777'215 bytes, the largest size that
  // passes here. If the id or the limit changes size, the other must follow.
  ASSERT_TRUE(frame::write_frame(out, Tag::Scrollback,
                                 session_messages::terminal_body(id, all.first(wire::MAX_REPLAY))));
  stream::SpanReader in(out.bytes());
  auto f = frame::read_frame(in);
  ASSERT_TRUE(f) << f.error().message;
  auto body = session_messages::read_terminal_body(f->payload);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->data.size(), wire::MAX_REPLAY);

  stream::VectorWriter refused;
  EXPECT_FALSE(frame::write_frame(refused, Tag::Scrollback, session_messages::terminal_body(id, all)));
  // A refused frame must leave nothing behind, not even a header, or a reader would wait for a
  // payload that does not come.
  EXPECT_TRUE(refused.bytes().empty());
}

}  // namespace
