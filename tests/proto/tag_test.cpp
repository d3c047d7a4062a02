/*
 * Pins the set of frame tag bytes by trying all 256 values, then the tag names, the error for an
 * unknown byte, and which tags count as control requests.
 */
#include "proto/tag.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(TagTest, EveryTagConvertsBackToItsByteAndNoOtherByteIsATag) {
  std::set<int> valid;
  // An int counter, because a std::uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    auto t = tag::from_byte(static_cast<std::uint8_t>(b));
    if (t) {
      EXPECT_EQ(tag::to_byte(*t), b);
      valid.insert(b);
    } else {
      EXPECT_EQ(t.error().kind, io_error::Kind::InvalidData);
    }
  }
  // 45 requests and openers (1-48 less 15, 19, 26), 37 replies and events (128-165 less 142).
  EXPECT_EQ(valid.size(), 82u);
  // The holes and the bytes just outside both ranges; together with the count, this catches a tag
  // moved into a gap.
  for (int gap : {0, 15, 19, 26, 49, 127, 142, 166, 255}) EXPECT_EQ(valid.count(gap), 0u) << gap;
}

TEST(TagTest, NamesAndUnknownText) {
  EXPECT_EQ(tag::name(Tag::HelloOk), "HelloOk");
  EXPECT_EQ(tag::name(Tag::ShedPeerThrottled), "ShedPeerThrottled");
  // 0x8E is 142, the gap among the replies.
  EXPECT_EQ(tag::from_byte(0x8E).error().message, "unknown frame tag 0x8e");
}

TEST(TagTest, ControlRequestsExcludeOpenersAndReplies) {
  for (Tag t : {Tag::Spawn, Tag::List, Tag::Stats, Tag::TakeWrite, Tag::MapList, Tag::ListAcrossNodes,
                Tag::AuthorizePeer}) {
    EXPECT_TRUE(tag::is_control_request(t)) << tag::name(t);
  }
  for (Tag t : {Tag::Hello, Tag::PairHello, Tag::PairProof, Tag::TunnelOpen, Tag::FileMapOpen, Tag::HelloOk,
                Tag::Error}) {
    EXPECT_FALSE(tag::is_control_request(t)) << tag::name(t);
  }
}

}  // namespace
