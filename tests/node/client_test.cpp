/*
 * Runs the client functions against a scripted daemon on a Unix socket and checks the exact error
 * texts and request bytes. The fixture points QUARN_CONFIG_DIR at a scratch directory, and the
 * client looks for daemon.sock there. A test first constructs a Daemon, whose constructor already
 * binds and listens, and only then calls the client from the test thread while the script runs on
 * the server's thread. Destroying the Daemon joins that thread, so whatever a script captures must
 * outlive it.
 */
#include "node/client.h"

#include <poll.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/scratch.h"
#include "node/fakes.h"

namespace {

using fakes::Daemon;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QUARN_CONFIG_DIR", dir_.path().string());
    // A QUARN_SOCKET inherited from the shell would replace the path under the config directory,
    // and the tests would talk to another socket.
    env_.unset("QUARN_SOCKET");
  }
  std::filesystem::path sock() const { return dir_.path() / "daemon.sock"; }
  // Turns success into a plain text, so a row that wrongly succeeds fails its comparison instead
  // of reading an error that is not there.
  std::string list_error() {
    auto r = client::list_sessions();
    return r ? "(listed)" : r.error();
  }

  scratch::Dir dir_;
  scratch::Env env_;
};

constexpr const char* kSession =
    R"({"uuid":"u1","shellPid":null,"kind":"shell","cwd":null,"execCmd":null,"alive":true,"totalWritten":0,)"
    R"("spawnedAt":5,"quarnId":null,"wingId":null,"quarnName":null,"wingName":null})";

TEST_F(ClientTest, NoDaemonNamesTheSocketPath) {
  EXPECT_EQ(list_error(), "could not connect to the daemon at " + sock().string() +
                              " (No such file or directory (os error 2)). Start the quarnd service first.");
  env_.set("QUARN_SOCKET", (dir_.path() / "other.sock").string());
  EXPECT_EQ(list_error(), "could not connect to the daemon at " + (dir_.path() / "other.sock").string() +
                              " (No such file or directory (os error 2)). Start the quarnd service first.");
}

TEST_F(ClientTest, HandshakeFailures) {
  struct Row {
    const char* name;
    Daemon::Script script;
    std::string want;
  };
  const Row rows[] = {
      {"old proto", [](int fd) { Daemon::greet(fd, 3); }, "proto mismatch: this quarnd speaks 4, daemon speaks 3"},
      {"refused",
       [](int fd) {
         // The Hello is read before anything else because on Linux closing a Unix socket with
         // unread data gives the peer a reset instead of an end of file.
         Daemon::read(fd);
         Daemon::write(fd, Tag::Error, R"({"id":1,"code":"proto","msg":"proto mismatch"})");
       },
       "handshake rejected [proto]: proto mismatch"},
      {"bad error",
       [](int fd) {
         Daemon::read(fd);
         // The body is eight bytes long and the missing field is only noticed at the closing
         // brace, hence column 8 in the wanted text.
         Daemon::write(fd, Tag::Error, R"({"id":1})");
       },
       "bad Error frame: missing field `code` at line 1 column 8"},
      {"bad HelloOk",
       [](int fd) {
         Daemon::read(fd);
         Daemon::write(fd, Tag::HelloOk, R"({"id":1})");
       },
       "bad HelloOk: missing field `proto` at line 1 column 8"},
      {"other frame",
       [](int fd) {
         Daemon::read(fd);
         Daemon::write(fd, Tag::Ack, R"({"id":1,"ok":true})");
       },
       "unexpected reply to Hello"},
      {"closed", [](int fd) { Daemon::read(fd); }, "no handshake reply from the daemon: failed to fill whole buffer"},
  };
  for (const auto& r : rows) {
    // Lives for one row: its destructor joins the server thread before the next row binds the same
    // path again.
    Daemon d(sock(), r.script);
    EXPECT_EQ(list_error(), r.want) << r.name;
  }
}

// A daemon out of descriptors accepts only to close, often before the Hello is out.
TEST_F(ClientTest, DaemonThatClosedBeforeTheHelloGaveNoReply) {
  Daemon d(sock(), [](int) {});
  auto conn = client::connect();
  ASSERT_TRUE(conn) << conn.error();
  pollfd closed{conn->read_fd(), POLLIN, 0};
  // End of file also counts as readable, so this waits until the server has closed its side.
  // Without it the Hello could still be accepted by the socket and the error would vary from run
  // to run.
  ASSERT_EQ(::poll(&closed, 1, 10'000), 1);
  auto h = client::handshake(conn->read_fd(), conn->write_fd());
  EXPECT_EQ(h ? "(greeted)" : h.error(), "no handshake reply from the daemon: Broken pipe (os error 32)");
}

TEST_F(ClientTest, SendsHelloAndListAndSkipsOtherFrames) {
  // Shared with the server thread, and declared before the Daemon so that both outlive the join in
  // its destructor.
  std::vector<std::string> seen;
  std::mutex mu;
  Daemon d(sock(), [&](int fd) {
    Frame hello = Daemon::read(fd);
    Daemon::write(fd, Tag::HelloOk, R"({"id":1,"proto":4,"daemonPid":1,"sessionCount":0})");
    Frame list = Daemon::read(fd);
    {
      // Filled before ListReply is written, so the requests are in place once list_sessions has
      // returned a result.
      std::lock_guard lock(mu);
      seen = {std::string(hello.payload.begin(), hello.payload.end()), std::string(list.payload.begin(), list.payload.end())};
      EXPECT_EQ(hello.tag, Tag::Hello);
      EXPECT_EQ(list.tag, Tag::List);
    }
    // Neither this frame nor the Ack is a ListReply; the client has to pass over both, although
    // the Ack carries the same id as the request.
    Daemon::write(fd, Tag::NodeStateChanged, "{}");
    Daemon::write(fd, Tag::Ack, R"({"id":1,"ok":true})");
    Daemon::write(fd, Tag::ListReply, std::string(R"({"id":1,"sessions":[)") + kSession + "]}");
  });
  auto got = client::list_sessions();
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].uuid, "u1");
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  // The client runs inside the test process, so the pid it sends is the test's own.
  EXPECT_EQ(seen[0], R"({"id":1,"op":"hello","proto":4,"appPid":)" + std::to_string(::getpid()) +
                         R"(,"compressionLevel":3})");
  EXPECT_EQ(seen[1], R"({"id":1,"op":"list","nodeId":null})");
}

TEST_F(ClientTest, ReplyFailures) {
  struct Row {
    const char* name;
    Daemon::Script script;
    std::string want;
  };
  const Row rows[] = {
      {"error reply", Daemon::answer(Tag::Error, R"({"id":1,"code":"io","msg":"boom"})"), "daemon error [io]: boom"},
      {"bad reply", Daemon::answer(Tag::ListReply, R"({"id":1})"),
       "bad ListReply: missing field `sessions` at line 1 column 8"},
      {"closed",
       [](int fd) {
         Daemon::greet(fd);
         Daemon::read(fd);
       },
       "daemon closed the connection before replying: failed to fill whole buffer"},
      {"zero length",
       [](int fd) {
         Daemon::greet(fd);
         Daemon::read(fd);
         // Four zero bytes are a complete length prefix announcing a frame of length 0.
         Daemon::write_raw(fd, std::string(4, '\0'));
       },
       "daemon closed the connection before replying: zero-length frame"},
      {"too long",
       [](int fd) {
         Daemon::greet(fd);
         Daemon::read(fd);
         // The prefix reads 0x01000001, or 16,777,217, in either byte order. The explicit count of
         // 5 is needed because the literal contains zero bytes, at which a plain C string would
         // end.
         Daemon::write_raw(fd, std::string("\x01\x00\x00\x01\x88", 5));
       },
       "daemon closed the connection before replying: frame exceeds MAX_FRAME"},
  };
  for (const auto& r : rows) {
    Daemon d(sock(), r.script);
    EXPECT_EQ(list_error(), r.want) << r.name;
  }
}

TEST_F(ClientTest, PeersStatusReadsItsReply) {
  Daemon d(sock(), Daemon::answer(Tag::PeersStatusReply,
                                  R"({"id":1,"peers":[{"id":"a","idShort":"a","connType":"relay","rttMs":7,)"
                                  R"("ip":null,"port":null,"relayUrl":"https://r"}]})"));
  auto got = client::peers_status();
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].rtt_ms, 7u);
}

TEST_F(ClientTest, AckWaitersShowTheMessageAlone) {
  struct Row {
    std::string reply;
    Tag tag;
    std::string want;
  };
  // await_ack returns the daemon's msg by itself, where list_sessions would have written it as
  // "daemon error [mapping]: ...".
  const Row rows[] = {
      {R"({"id":1,"code":"mapping","msg":"no mapping with id x"})", Tag::Error, "no mapping with id x"},
      {R"({"id":1,"ok":false})", Tag::Ack, "daemon rejected the request"},
      {R"({"id":1})", Tag::Ack, "bad Ack: missing field `ok` at line 1 column 8"},
      {R"({"id":1,"ok":true})", Tag::Ack, "(acked)"},
  };
  for (const auto& r : rows) {
    Daemon d(sock(), Daemon::answer(r.tag, r.reply));
    auto conn = client::connect();
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(client::handshake(conn->read_fd(), conn->write_fd()));
    // The script reads one request after its greeting and only then answers, so waiting for the
    // Ack without sending first would leave both sides blocked.
    ASSERT_TRUE(client::send_map_remove(conn->write_fd(), MapRemoveReq{"x"}));
    auto got = client::await_ack(conn->read_fd());
    EXPECT_EQ(got ? std::string("(acked)") : got.error(), r.want) << r.reply;
  }
}

TEST_F(ClientTest, OversizedBodyIsRefusedBeforeWriting) {
  Daemon d(sock(), [](int fd) { Daemon::greet(fd); });
  auto conn = client::connect();
  ASSERT_TRUE(conn);
  MapAddReq big;
  // This one field already holds 16,777,216 bytes, and the encoded body around it is larger still.
  // No handshake is needed, since the size is refused before the daemon's answer could matter.
  big.local = std::string(0x1000000, 'a');
  EXPECT_EQ(client::send_map_add(conn->write_fd(), big).error(), "frame exceeds MAX_FRAME");
}

}  // namespace
