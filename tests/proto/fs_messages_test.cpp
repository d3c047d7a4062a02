/*
 * Pins down the JSON form of the file-system messages: which bodies decode, the exact error texts,
 * the order of keys in replies, and how a request is rewritten for another node. A record may
 * arrive as an object or as an array of values in field order, and it is written as an object.
 * forward_body decodes a request and encodes it again without its node, so that the receiver takes
 * the request as its own. PushFile has a binary body and is compared with what fsops encodes.
 */
#include "proto/fs_messages.h"

#include <gtest/gtest.h>

#include "proto/fsops.h"
#include "proto/messages.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each instantiation is a plain function of the same type, so rows for different records fit in
// one table through a function pointer. A body that decodes gives "decoded", which matches none of
// the expected errors.
template <class T>
std::string decode_error(std::string_view body) {
  auto r = record::decode<T>(body);
  return r ? std::string("decoded") : r.error();
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct ErrorRow {
  std::string (*decode)(std::string_view);
  std::string_view body;
  std::string_view error;
};

TEST(FsMessages, FailedDecodesNameTheirRecord) {
  // Columns count the bytes read so far. A missing field shows only at the closing brace, so
  // {"id":1} fails at column 8, and in the nested entry it is the inner brace, column 53 of 54. An
  // element count in a message includes the optional nodeId: ListDir says 3, although two values
  // are enough. 4294967296 is 2^32, the first value that no u32 holds, and it is reported after
  // its last digit.
  for (const auto& r : std::initializer_list<ErrorRow>{
           {decode_error<ListDir>, "[1]", "invalid length 1, expected struct ListDir with 3 elements at line 1 column 3"},
           {decode_error<StatPath>, "[1]", "invalid length 1, expected struct StatPath with 3 elements at line 1 column 3"},
           {decode_error<RemovePath>, R"({"id":1})", "missing field `path` at line 1 column 8"},
           {decode_error<MkdirPath>, R"("x")", "invalid type: string \"x\", expected struct MkdirPath at line 1 column 3"},
           {decode_error<MovePath>, R"([1,"a"])",
            "invalid length 2, expected struct MovePath with 4 elements at line 1 column 7"},
           {decode_error<CopyPath>, R"({"id":1,"src":"a"})", "missing field `dst` at line 1 column 18"},
           {decode_error<ListDir>, R"({"id":4294967296,"path":"/"})",
            "invalid value: integer `4294967296`, expected u32 at line 1 column 16"},
           {decode_error<ListDir>, R"({"id":1,"path":"/","nodeId":5})",
            "invalid type: integer `5`, expected a string at line 1 column 29"},
           {decode_error<WriteTempFile>, R"({"id":1,"dataB64":"aGk="})", "missing field `ext` at line 1 column 25"},
           {decode_error<WriteTempFile>, R"([1,"aGk="])",
            "invalid length 2, expected struct WriteTempFile with 4 elements at line 1 column 10"},
           {decode_error<PreviewFile>, R"({"id":1,"path":"/f","maxBytes":-1})",
            "invalid value: integer `-1`, expected u64 at line 1 column 33"},
           {decode_error<CurrentDir>, "[]", "invalid length 0, expected struct CurrentDir with 2 elements at line 1 column 2"},
           {decode_error<WriteFile>, R"({"id":null,"path":"p","contents":""})",
            "invalid type: null, expected u64 at line 1 column 10"},
           {decode_error<PullFile>, R"([1,"",0])", "invalid length 3, expected struct PullFile with 5 elements at line 1 column 8"},
           {decode_error<PullFile>, R"({"id":1,"path":"","offset":0,"len":4294967296})",
            "invalid value: integer `4294967296`, expected u32 at line 1 column 45"},
           {decode_error<FsEntryInfo>, R"(["n","/n",false])",
            "invalid length 3, expected struct FsEntryInfo with 5 elements at line 1 column 16"},
           {decode_error<StatPathReply>, R"({"id":1,"entry":{"name":"n","path":"/n","isDir":true}})",
            "missing field `size` at line 1 column 53"},
           {decode_error<StatPathReply>, "[1,5]", "invalid type: integer `5`, expected struct FsEntryInfo at line 1 column 4"},
       }) {
    EXPECT_EQ(r.decode(r.body), r.error) << r.body;
  }
}

TEST(FsMessages, NodeIdMayBeLeftOutOrNull) {
  // Four spellings of a local request: key left out, array cut short before it, explicit null, and
  // the name "local".
  for (std::string_view body : {R"({"id":1,"path":"/x"})", R"([1,"/x"])", R"({"id":1,"path":"/x","nodeId":null})",
                                R"([1,"/x","local"])"}) {
    auto r = record::decode<ListDir>(body);
    ASSERT_TRUE(r) << body << ": " << r.error();
    EXPECT_EQ(r->path, "/x");
    EXPECT_TRUE(messages::is_local(r->node_id)) << body;
  }
  auto empty = record::decode<ListDir>(R"({"id":1,"path":"/x","nodeId":""})");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(messages::is_local(empty->node_id));  // the empty text names a remote node
}

TEST(FsMessages, WriteFileIdIsSixtyFourBits) {
  auto r = record::decode<WriteFile>(R"({"id":1099511627776,"path":"/f","contents":"\u00e9\n"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, 1099511627776u);
  EXPECT_EQ(r->contents, "\xc3\xa9\n");
  EXPECT_EQ(record::to_json(WriteFileReply{r->id}), R"({"id":1099511627776})");
}

TEST(FsMessages, RepliesWriteEveryKeyInOrder) {
  // Absent values are written as null and their keys stay, so a receiver finds the same keys in
  // each entry.
  ListDirReply list{7, "/", std::nullopt, {{"a", "/a", true, 0, std::nullopt}, {"b", "/b", false, 12, 1700000000000}}};
  EXPECT_EQ(record::to_json(list),
            R"({"id":7,"path":"/","parent":null,"entries":[)"
            R"({"name":"a","path":"/a","isDir":true,"size":0,"mtime":null},)"
            R"({"name":"b","path":"/b","isDir":false,"size":12,"mtime":1700000000000}]})");
  // An empty parent stays "" and is distinct from the null above, which stands for no parent.
  EXPECT_EQ(record::to_json(ListDirReply{1, "d", "", {}}), R"({"id":1,"path":"d","parent":"","entries":[]})");
  EXPECT_EQ(record::to_json(PreviewFileReply{2, "", 11, true, false}),
            R"({"id":2,"content":"","size":11,"tooLarge":true,"binary":false})");
  EXPECT_EQ(record::to_json(PathReply{3, "/tmp/quarn-paste-1-0.png"}), R"({"id":3,"path":"/tmp/quarn-paste-1-0.png"})");
  EXPECT_EQ(record::to_json(IdReply{4}), R"({"id":4})");
}

TEST(FsMessages, StatPathReplyRoundTrips) {
  StatPathReply reply{1, {"f", "/m/f", false, 262144, 1}};
  auto back = record::decode<StatPathReply>(record::to_json(reply));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->entry.path, "/m/f");
  EXPECT_EQ(back->entry.size, 262144u);
  EXPECT_EQ(back->entry.mtime, 1u);
  // The inner array stops after size. mtime may be left out, which reads as no value, while the
  // error table shows that size may not.
  auto arr = record::decode<StatPathReply>(R"([1,["/","/",true,0]])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_FALSE(arr->entry.mtime);
}

TEST(FsMessages, ForwardedRequestsCarryNodeIdNull) {
  struct Row {
    Tag tag;
    std::string_view in;
    std::string_view out;
  };
  // Keys come out in the record's own order, unknown ones such as "extra" are dropped, and array
  // bodies become objects. nodeId is written as null whether the request named a node or not. The
  // other values pass as given: an empty path, a maxBytes of 0 and the ext "PNG" are not judged or
  // changed at this step.
  for (const auto& r : std::initializer_list<Row>{
           {Tag::CurrentDir, R"({"id":5})", R"({"id":5,"nodeId":null})"},
           {Tag::CurrentDir, R"([5,"n1"])", R"({"id":5,"nodeId":null})"},
           {Tag::ListDir, R"({"nodeId":"n","path":"/x","id":3,"extra":{"a":[1]}})", R"({"id":3,"path":"/x","nodeId":null})"},
           {Tag::StatPath, R"({"id":1,"path":"","nodeId":"n"})", R"({"id":1,"path":"","nodeId":null})"},
           {Tag::RemovePath, R"([2,"/r","n"])", R"({"id":2,"path":"/r","nodeId":null})"},
           {Tag::MkdirPath, R"([2,"/d"])", R"({"id":2,"path":"/d","nodeId":null})"},
           {Tag::MovePath, R"({"id":1,"src":"a","dst":"b","nodeId":"n"})", R"({"id":1,"src":"a","dst":"b","nodeId":null})"},
           {Tag::CopyPath, R"([1,"a","b"])", R"({"id":1,"src":"a","dst":"b","nodeId":null})"},
           {Tag::WriteTempFile, R"({"id":1,"dataB64":"aGk=","ext":"PNG","nodeId":"n"})",
            R"({"id":1,"dataB64":"aGk=","ext":"PNG","nodeId":null})"},
           {Tag::PreviewFile, R"({"id":1,"path":"/p","maxBytes":0,"nodeId":"n"})",
            R"({"id":1,"path":"/p","maxBytes":0,"nodeId":null})"},
           {Tag::WriteFile, R"({"id":1099511627776,"path":"/w","contents":"a\"b","nodeId":"n"})",
            R"({"id":1099511627776,"path":"/w","contents":"a\"b","nodeId":null})"},
           {Tag::PullFile, R"({"id":1,"path":"/p","offset":262144,"len":1000000,"nodeId":"n"})",
            R"({"id":1,"path":"/p","offset":262144,"len":1000000,"nodeId":null})"},
       }) {
    auto fwd = fs_messages::forward_body(r.tag, bytes(r.in));
    ASSERT_TRUE(fwd) << r.in;
    EXPECT_EQ(text(*fwd), r.out) << r.in;
  }
}

TEST(FsMessages, ForwardedPushChunkHasNoNode) {
  // A chunk of the largest size, so the comparison also covers that the data comes through whole.
  Bytes data(wire::MAX_CHUNK, 0x5A);
  auto fwd = fs_messages::forward_body(Tag::PushFile, fsops::encode_push(9, 4096, "/f", std::string("n"), data));
  ASSERT_TRUE(fwd);
  // The binary form has no null; a request without a node carries a node length of zero.
  EXPECT_EQ(*fwd, fsops::encode_push(9, 4096, "/f", std::nullopt, data));
}

TEST(FsMessages, BodiesThatDoNotDecodeAreNotForwardedReencoded) {
  // No value comes back in three cases: a required path is missing, a push body is 19 bytes and so
  // one short of the smallest, and a Spawn request, although its body is valid JSON.
  EXPECT_FALSE(fs_messages::forward_body(Tag::ListDir, bytes(R"({"id":1})")));
  EXPECT_FALSE(fs_messages::forward_body(Tag::PushFile, Bytes(19, 0)));
  EXPECT_FALSE(fs_messages::forward_body(Tag::Spawn, bytes(R"({"id":1})")));
}

}  // namespace
