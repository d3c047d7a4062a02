/*
 * Checks the binary bodies of file transfers byte by byte. A push chunk is a 4-byte id, an 8-byte
 * offset, a path and a node that each follow a 4-byte length, and then data up to the end; a pull
 * reply is a 4-byte id, an eof byte and data. Numbers are big-endian. Literal bytes fix both
 * layouts, after which other tests use the encoders to build their input, while push_body makes
 * bodies whose lengths do not match their contents. Decoded data points into the body it came
 * from, so that body has to outlive it.
 */
#include "proto/fsops.h"

#include <gtest/gtest.h>

#include "proto/wire.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes fsops_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A PushChunk body written field by field, lengths as given (they may lie).
Bytes push_body(std::uint32_t p, std::string_view path, std::uint32_t n, std::string_view node, std::string_view data) {
  // Id 7 and offset 9 are fixed; the test of the shortest body reads them back.
  Bytes b = {0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 9};
  // High byte first, so 3 becomes 0, 0, 0, 3. The counter must be signed, as the loop ends when s
  // reaches -8.
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(p >> s));
  b.insert(b.end(), path.begin(), path.end());
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(n >> s));
  b.insert(b.end(), node.begin(), node.end());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

TEST(PushChunk, EncodesBigEndianFieldsInOrder) {
  Bytes data = fsops_bytes("xy");
  Bytes body = fsops::encode_push(0x01020304, 0x05060708090A0B0C, "p/q", std::string("nd"), data);
  Bytes expected = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 3, 'p', '/', 'q', 0, 0, 0, 2, 'n', 'd', 'x', 'y'};
  EXPECT_EQ(body, expected);
  // Equal capacity and size mean that the encoder reserves the exact total up front and does not
  // grow the buffer.
  EXPECT_EQ(body.capacity(), body.size());
}

TEST(PushChunk, EmptyNodeAndNoNodeAreTheSameBytes) {
  Bytes data = fsops_bytes("d");
  EXPECT_EQ(fsops::encode_push(1, 0, "f", std::string(), data), fsops::encode_push(1, 0, "f", std::nullopt, data));
}

TEST(PushChunk, DecodesWhatItEncodesAndViewsTheData) {
  Bytes data(wire::MAX_CHUNK, 0xAB);
  Bytes body = fsops::encode_push(42, 1u << 20, "/tmp/\xc3\xa9t\xc3\xa9", std::string("peer-1"), data);
  auto c = fsops::decode_push(body);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, 42u);
  EXPECT_EQ(c->offset, 1u << 20);
  EXPECT_EQ(c->path, "/tmp/\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(c->node, "peer-1");
  EXPECT_EQ(c->data.size(), wire::MAX_CHUNK);
  // The data starts in the body itself, at its last MAX_CHUNK bytes, which shows that it is a view
  // and not a copy.
  EXPECT_EQ(c->data.data(), body.data() + body.size() - wire::MAX_CHUNK);
}

TEST(PushChunk, DataSizeIsCarriedExactlyAtTheLimit) {
  // The codec carries any size; the serving side refuses more than MAX_CHUNK by this count.
  for (std::size_t n : {std::size_t{0}, wire::MAX_CHUNK, wire::MAX_CHUNK + 1}) {
    Bytes data(n, 1);
    // The encoded body is a temporary that is gone after this statement, so only the size of the
    // data may be used below, not its bytes.
    auto c = fsops::decode_push(fsops::encode_push(1, 0, "f", std::nullopt, data));
    ASSERT_TRUE(c) << n;
    EXPECT_EQ(c->data.size(), n);
  }
}

TEST(PushChunk, ShortestBodyIsTwentyBytes) {
  // 4 for the id, 8 for the offset and 4 for each of two zero lengths make 20. The zero node
  // length reads back as no node.
  auto c = fsops::decode_push(push_body(0, "", 0, "", ""));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, 7u);
  EXPECT_EQ(c->offset, 9u);
  EXPECT_EQ(c->path, "");
  EXPECT_FALSE(c->node);
  EXPECT_TRUE(c->data.empty());
}

TEST(PushChunk, MalformedBodiesGiveNoValue) {
  struct Row {
    const char* what;
    Bytes body;
  };
  auto cut = [](Bytes b) {
    b.pop_back();
    return b;
  };
  // Bodies of 15 and 19 bytes are one short of the end of the path length and of the node length.
  // A length of 0xFFFFFFFF must not wrap the bounds check: added to 16 in 32 bits it would give 15
  // and seem to fit. 0xC3 opens a two-byte UTF-8 sequence that '(' cannot continue, and 0xFF
  // occurs nowhere in UTF-8.
  for (const auto& r : std::initializer_list<Row>{
           {"15 bytes", Bytes(15, 0)},
           {"19 bytes", cut(push_body(0, "", 0, "", ""))},
           {"path length past the end", push_body(4, "abc", 0, "", "")},
           {"path length near 2^32", push_body(0xFFFFFFFF, "abc", 0, "", "")},
           {"node length cut short", cut(push_body(3, "abc", 0, "", ""))},
           {"node length past the end", push_body(1, "a", 3, "ab", "")},
           {"node length near 2^32", push_body(1, "a", 0xFFFFFFFF, "ab", "")},
           {"path not UTF-8", push_body(2, "\xc3(", 0, "", "")},
           {"node not UTF-8", push_body(1, "a", 1, "\xff", "")},
       }) {
    EXPECT_FALSE(fsops::decode_push(r.body)) << r.what;
  }
}

TEST(PushChunk, ForwardDropsOnlyTheNode) {
  Bytes data = fsops_bytes("payload");
  Bytes body = fsops::encode_push(3, 262144, "/f", std::string("remote"), data);
  auto c = fsops::decode_push(body);
  ASSERT_TRUE(c);
  // Comparing with a fresh encoding shows that id, offset, path and data are unchanged and only
  // the node is gone.
  EXPECT_EQ(fsops::forward_push(*c), fsops::encode_push(3, 262144, "/f", std::nullopt, data));
}

TEST(PullFileReply, EncodesIdEofAndData) {
  Bytes data = fsops_bytes("abc");
  Bytes body = fsops::encode_pull_reply(0x01020304, true, data);
  EXPECT_EQ(body, (Bytes{1, 2, 3, 4, 1, 'a', 'b', 'c'}));
  EXPECT_EQ(fsops::encode_pull_reply(1, false, {}), (Bytes{0, 0, 0, 1, 0}));
}

TEST(PullFileReply, HeaderSetInPlaceMatchesTheEncodedReply) {
  struct Case {
    std::uint32_t id;
    bool eof;
    std::string data;
  } cases[] = {{0x01020304, true, "abc"}, {1, false, ""}, {0xFFFFFFFF, false, "x"}};
  for (const auto& c : cases) {
    // The header starts as 0xEE filler, so a header byte that set_pull_header left alone would
    // show up in the comparison.
    Bytes body(wire::PULL_HEADER_BYTES, 0xEE);
    const Bytes data = fsops_bytes(c.data);
    body.insert(body.end(), data.begin(), data.end());
    fsops::set_pull_header(body, c.id, c.eof);
    EXPECT_EQ(body, fsops::encode_pull_reply(c.id, c.eof, data)) << c.id << " " << c.eof << " " << c.data;
  }
}

TEST(PullFileReply, DecodeTakesAnyNonZeroEofAndNeedsFiveBytes) {
  auto empty = fsops::decode_pull_reply(Bytes{0, 0, 0, 1, 0});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->id, 1u);
  EXPECT_FALSE(empty->eof);
  EXPECT_TRUE(empty->data.empty());

  // The id bytes become 0, 0, 0, 9 and the eof byte 7. The encoder writes 1 for true, but the
  // decoder accepts any value other than 0.
  Bytes full(wire::PULL_HEADER_BYTES + wire::MAX_CHUNK, 'z');
  full[0] = full[1] = full[2] = 0;
  full[3] = 9;
  full[4] = 7;
  auto chunk = fsops::decode_pull_reply(full);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->id, 9u);
  EXPECT_TRUE(chunk->eof);
  EXPECT_EQ(chunk->data.size(), wire::MAX_CHUNK);
  EXPECT_EQ(chunk->data.data(), full.data() + 5);

  // Four bytes hold the id but no eof byte, one short of the smallest reply.
  auto short_body = fsops::decode_pull_reply(Bytes{0, 0, 0, 1});
  ASSERT_FALSE(short_body);
  EXPECT_EQ(short_body.error(), "malformed PullFileReply");
}

}  // namespace
