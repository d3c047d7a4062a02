/*
 * Checks both ends of the opening exchange, in which each side has to speak protocol 4. The
 * serving side passes the first frame to check_first_frame and gets either the Hello or an id,
 * code and message to refuse with. The connecting side passes the reply to check_answer and gets
 * either the HelloOk or one line of text.
 */
#include "proto/handshake.h"

#include <gtest/gtest.h>

namespace {

Frame frame_with(Tag tag, std::string_view body) { return Frame{tag, std::vector<std::uint8_t>(body.begin(), body.end())}; }

struct ServeCase {
  Frame first;
  std::uint32_t id;
  std::string code;
  std::string msg;
};

TEST(HandshakeTest, ServingSideRefusesBadFirstFrames) {
  // A refusal carries the peer's id only if a Hello was decoded, as in the last row with 5. The
  // List body has id 1, yet its refusal uses 0. The last row also leaves out compressionLevel and
  // still gets as far as the version check.
  for (const auto& c : {
           ServeCase{frame_with(Tag::List, R"({"id":1,"op":"list"})"), 0, "protocol", "expected Hello"},
           ServeCase{frame_with(Tag::Hello, "not json"), 0, "protocol", "bad Hello"},
           ServeCase{frame_with(Tag::Hello, R"({"id":5,"op":"hello","proto":3,"appPid":1})"), 5, "proto",
                     "proto mismatch"},
       }) {
    auto r = handshake::check_first_frame(c.first);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().id, c.id);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().msg, c.msg);
  }
}

TEST(HandshakeTest, HelloRoundTripsThroughTheServingCheck) {
  Hello h = handshake::hello(4242);
  EXPECT_EQ(record::to_json(h), R"({"id":1,"op":"hello","proto":4,"appPid":4242,"compressionLevel":3})");
  auto f = messages::frame_of(Tag::Hello, h);
  auto r = handshake::check_first_frame(*f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->app_pid, 4242u);
}

TEST(HandshakeTest, ConnectingSideChecksTheAnswer) {
  auto ok = handshake::check_answer(frame_with(Tag::HelloOk, R"({"id":1,"proto":4,"daemonPid":9,"sessionCount":0})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->daemon_pid, 9u);
  EXPECT_EQ(handshake::check_answer(frame_with(Tag::HelloOk, R"({"id":1,"proto":5,"daemonPid":9,"sessionCount":0})"))
                .error(),
            "protocol mismatch: daemon speaks 5, this side speaks 4");
  // The peer's code and message are carried into the text, so the reason for the refusal reaches
  // the caller.
  EXPECT_EQ(handshake::check_answer(frame_with(Tag::Error, R"({"id":0,"code":"protocol","msg":"expected Hello"})"))
                .error(),
            "handshake refused: protocol: expected Hello");
  EXPECT_EQ(handshake::check_answer(frame_with(Tag::Ack, R"({"id":1,"ok":true})")).error(),
            "expected HelloOk, got Ack");
  EXPECT_EQ(handshake::check_answer(frame_with(Tag::HelloOk, "{}")).error(),
            "bad HelloOk: missing field `id` at line 1 column 2");
}

}  // namespace
