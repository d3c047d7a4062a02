// The real quarnd over its control socket: requests and their answers, clients that stop
// reading, and shutdown.

#include "e2e/server_fixture.h"

namespace server_test {
namespace {

TEST_F(ServerTest, HelloOkCarriesEveryKeyInOrderAndSinkIdsAreConsecutive) {
  pid_t pid = d.start_serving();
  Client a(d.socket());
  a.send(Tag::Hello, R"({"id":9,"op":"hello","proto":4,"appPid":1})");
  auto f = a.recv();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->tag, Tag::HelloOk);
  std::string body = text(*f);
  std::size_t at = 0;
  for (const char* key : {"\"id\":9,", "\"proto\":4,", "\"daemonPid\":", "\"sessionCount\":0,", "\"epoch\":", "\"sinkId\":1,",
                          "\"daemonVersion\":\"0.8.5\",", "\"system\":{\"platform\":\"linux\"", "\"supportsMapping\":true,",
                          "\"mcpPort\":null,", "\"daemonBuild\":"}) {
    std::size_t next = body.find(key, at);
    ASSERT_NE(next, std::string::npos) << key << " in " << body;
    at = next;
  }
  auto ok = record::decode<HelloOk>(f->payload);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->daemon_pid, static_cast<std::uint32_t>(pid));
  ASSERT_TRUE(ok->epoch);
  EXPECT_EQ(ok->epoch->size(), 36u);
  EXPECT_EQ(ok->epoch->at(14), '7');  // a version 7 UUID

  Client b(d.socket());
  HelloOk second = b.handshake();
  EXPECT_EQ(second.sink_id, 2u);
  EXPECT_EQ(second.epoch, ok->epoch);
}

struct TagCase {
  const char* name;
  Tag tag;
  std::string_view body;
  ErrorReply reply;
};

void PrintTo(const TagCase& c, std::ostream* os) { *os << c.name; }

class RequestAnswer : public ServerTest, public ::testing::WithParamInterface<TagCase> {};

// Every row answers, and the connection serves the next request afterwards.
TEST_P(RequestAnswer, AnswersAndKeepsServing) {
  d.start_serving();
  auto c = greeted();
  ErrorReply e = ask_error(*c, GetParam().tag, GetParam().body);
  EXPECT_EQ(e.id, GetParam().reply.id);
  EXPECT_EQ(e.code, GetParam().reply.code);
  EXPECT_EQ(e.msg, GetParam().reply.msg);
  ErrorReply next = ask_error(*c, Tag::Foreground, R"({"id":99,"op":"foreground"})");
  EXPECT_EQ(next.id, 99u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestAnswer,
    ::testing::Values(
        TagCase{"SecondHello", Tag::Hello, R"({"id":1,"op":"hello","proto":4,"appPid":1})", {0, "protocol", "unexpected tag"}},
        TagCase{"PairHello", Tag::PairHello, "{}", {0, "protocol", "unexpected tag"}},
        TagCase{"TunnelOpen", Tag::TunnelOpen, "{}", {0, "protocol", "unexpected tag"}},
        TagCase{"ReplyTag", Tag::Ack, R"({"id":1,"ok":true})", {0, "protocol", "unexpected tag"}},
        TagCase{"StatsWithId", Tag::Stats, R"({"id":5,"op":"stats"})", {5, "unimplemented", "reserved for v2"}},
        TagCase{"StatsEmpty", Tag::Stats, "", {0, "unimplemented", "reserved for v2"}},
        TagCase{"Foreground", Tag::Foreground, R"({"id":6,"op":"fg"})", {6, "unimplemented", "reserved for v2"}},
        TagCase{"ListDirNotJson", Tag::ListDir, "not json", {0, "protocol", "bad ListDir"}},
        TagCase{"SpawnWithoutId", Tag::Spawn, R"({"op":"spawn"})", {0, "protocol", "bad Spawn"}},
        TagCase{"RemoteNode", Tag::StatPath, R"({"id":8,"path":"/","nodeId":"ab12"})",
                {8, "remote_dispatch", "remote node not connected (open the feather to redial)"}},
        TagCase{"EmptyNodeIdIsRemote", Tag::Kill, R"({"id":9,"op":"kill","uuid":"x","nodeId":""})",
                {9, "remote_dispatch", "remote node not connected (open the feather to redial)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A request that arrives a byte at a time, the daemon waiting for more after each, is
// answered once whole, and so is the next one, sent with the first's last byte.
TEST_F(ServerTest, RequestArrivingAByteAtATimeIsAnsweredWhole) {
  d.start_serving();
  auto c = greeted();
  auto frame_of = [](Tag tag, std::string_view body) {
    auto header = frame::header_of(tag, body.size());
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
  };
  auto first = frame_of(Tag::Foreground, R"({"id":41,"op":"fg"})");
  const auto second = frame_of(Tag::Foreground, R"({"id":42,"op":"fg"})");
  for (std::size_t i = 0; i + 1 < first.size(); ++i) {
    c->send_raw(std::span(&first[i], 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::vector<std::uint8_t> rest{first.back()};
  rest.insert(rest.end(), second.begin(), second.end());
  c->send_raw(rest);
  for (std::uint32_t id : {41u, 42u}) {
    auto f = c->recv();
    ASSERT_TRUE(f);
    EXPECT_EQ(error_of(*f).id, id);
  }
}

TEST_F(ServerTest, UnknownTagByteEndsTheConnectionWithoutAReply) {
  d.start_serving();
  auto c = greeted();
  const std::uint8_t frame[] = {0, 0, 0, 1, 200};
  c->send_raw(frame);
  EXPECT_TRUE(c->closed_by_daemon());
}

TEST_F(ServerTest, KillAllWithNothingToKillAcks) {
  d.start_serving();
  auto c = greeted();
  c->send(Tag::KillAll, R"({"id":12,"op":"killAll"})");
  auto f = c->recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->tag, Tag::Ack);
  EXPECT_EQ(text(*f), R"({"id":12,"ok":true})");
}

// Requests written from one thread while another reads: every one is answered once,
// although far more replies are due than a client's queue holds.
TEST_F(ServerTest, PipelinedRequestsEachGetTheirReply) {
  d.start_serving();
  auto c = greeted();
  constexpr int kRequests = 5000;
  const std::string dir = d.dir().string();
  std::thread writer([&] {
    for (int i = 1; i <= kRequests; ++i) {
      c->send(Tag::ListDir, fmt::format(R"({{"id":{},"op":"listDir","path":"{}"}})", i, dir));
    }
  });
  std::vector<int> seen(kRequests + 1, 0);
  int replies = 0;
  while (replies < kRequests) {
    auto f = c->recv();
    if (!f) break;
    ASSERT_EQ(f->tag, Tag::ListDirReply) << text(*f);
    auto reply = record::decode<ListDirReply>(f->payload);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->id >= 1 && reply->id <= kRequests) << reply->id;
    ASSERT_EQ(++seen[reply->id], 1) << "reply " << reply->id << " twice";
    ++replies;
  }
  writer.join();
  EXPECT_EQ(replies, kRequests);
}

// A client that sends requests and stops reading: its requests wait for it, another
// client is answered meanwhile, and once it reads again it gets every reply.
TEST_F(ServerTest, ClientThatStopsReadingHoldsUpOnlyItself) {
  d.start_serving();
  auto slow = greeted();
  constexpr int kRequests = 20000;
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < kRequests; ++i) {
    for (std::uint8_t b : {0, 0, 0, 1, 135}) burst.push_back(b);  // an Error frame: unexpected here
  }
  // Blocks once the daemon stops reading this client; it resumes when the client reads.
  std::thread writer([&] { slow->send_raw(burst); });

  auto other = greeted();
  for (int i = 0; i < 50; ++i) {
    ErrorReply e = ask_error(*other, Tag::Foreground, fmt::format(R"({{"id":{},"op":"fg"}})", i + 1));
    ASSERT_EQ(e.id, static_cast<std::uint32_t>(i + 1));
  }

  int answered = 0;
  while (answered < kRequests) {
    auto f = slow->recv();
    if (!f) break;
    ASSERT_EQ(error_of(*f).msg, "unexpected tag");
    ++answered;
  }
  writer.join();
  EXPECT_EQ(answered, kRequests);
}

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Bytes waiting for one connection are bounded (64 MiB) besides its frames; this much
// over the daemon's size before counts as unbounded.
constexpr long kBoundKb = (64 + 48) * 1024;

// The daemon's growth while replies wait unread: reaches `fill_kb` (the queue filled up)
// and then stays below the bound for a while.
void expect_growth_bounded(pid_t pid, long before_kb, long fill_kb) {
  long most = 0;
  EXPECT_TRUE(eventually([&] {
    most = std::max(most, rss_kb(pid) - before_kb);
    return most >= fill_kb;
  }));
  for (int i = 0; i < 40; ++i) {
    most = std::max(most, rss_kb(pid) - before_kb);
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_LT(most, kBoundKb) << "grew by " << most << " KiB";
}

TEST_F(ServerTest, UnreadFileRepliesStayWithinTheByteBoundAndAReaderGetsEveryByte) {
  pid_t pid = d.start_serving();
  const std::string path = (d.dir() / "chunk").string();
  const std::string content = noise(wire::MAX_CHUNK, 7);
  std::ofstream(path, std::ios::binary) << content;
  auto c = greeted();
  const long before = rss_kb(pid);
  constexpr int kRequests = 1000;
  std::thread writer([&] {
    for (int i = 1; i <= kRequests; ++i) {
      c->send(Tag::PullFile, fmt::format(R"({{"id":{},"op":"pullFile","path":"{}","offset":0,"len":{}}})", i, path,
                                         wire::MAX_CHUNK));
    }
  });
  expect_growth_bounded(pid, before, 32 * 1024);

  std::vector<int> seen(kRequests + 1, 0);
  for (int i = 1; i <= kRequests; ++i) {
    auto f = c->recv();
    ASSERT_TRUE(f) << "reply " << i;
    ASSERT_EQ(f->tag, Tag::PullFileReply);
    ASSERT_EQ(f->payload.size(), 5 + content.size()) << "reply " << i;
    const std::uint32_t id = (std::uint32_t{f->payload[0]} << 24) | (std::uint32_t{f->payload[1]} << 16) |
                             (std::uint32_t{f->payload[2]} << 8) | f->payload[3];
    ASSERT_TRUE(id >= 1 && id <= kRequests) << id;
    ASSERT_EQ(++seen[id], 1) << "reply " << id << " twice";
    ASSERT_EQ(std::memcmp(content.data(), f->payload.data() + 5, content.size()), 0) << "reply " << id;
  }
  writer.join();
}

TEST_F(ServerTest, UnreadScrollbackStaysWithinTheByteBoundAndAReaderGetsEveryByte) {
  pid_t pid = d.start_serving();
  auto owner = greeted();
  constexpr std::size_t kScrollback = 6u << 20;
  const std::string uuid = "0f0e0d0c-0b0a-4908-8706-050403020100";
  // 6 MiB of output, then the session stays.
  spawn_full_ring(*owner, uuid, kScrollback);
  if (HasFatalFailure()) return;
  const std::string attach =
      fmt::format(R"({{"id":2,"op":"attach","uuid":"{}","sinceOffset":0,"cols":80,"rows":24,"readOnly":true}})", uuid);
  constexpr int kAttaches = 12;
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < kAttaches; ++i) {
    auto body = std::span(reinterpret_cast<const std::uint8_t*>(attach.data()), attach.size());
    stream::VectorWriter w;
    (void)frame::write_frame(w, Tag::Attach, body);
    burst.insert(burst.end(), w.bytes().begin(), w.bytes().end());
  }

  {
    auto idle = greeted();
    const long before = rss_kb(pid);
    idle->send_raw(burst);
    expect_growth_bounded(pid, before, 32 * 1024);
  }

  // A scrollback that finds no room within 2 s is dropped, and room comes back as each
  // frame ahead of it is written: a reader sending more than its queue holds would need
  // to read 6 MiB within those 2 s. So the reader's burst fits the queue as it is, and a
  // loaded machine may leave the reader off its core for a while.
  constexpr int kFitting = static_cast<int>(outbound::BYTE_CAPACITY / (kScrollback + 4096));
  static_assert(kFitting < kAttaches);
  const std::span<const std::uint8_t> fitting(burst.data(), burst.size() / kAttaches * kFitting);
  auto reader = std::make_unique<Client>(d.socket(), 60s);
  reader->handshake();
  reader->send_raw(fitting);
  int scrollbacks = 0;
  while (scrollbacks < kFitting) {
    auto f = reader->recv();
    ASSERT_TRUE(f) << "scrollbacks so far " << scrollbacks << ": " << f.error().message;
    if (f->tag != Tag::Scrollback) continue;
    ASSERT_GE(f->payload.size(), 16 + kScrollback);
    ++scrollbacks;
  }
}

// Reads a socket at no more than `per_second` bytes a second, a step at a time: a client
// that keeps reading, at the pace of what it does with the bytes.
class PacedReader final : public stream::ByteReader {
 public:
  PacedReader(int fd, std::size_t per_second) : in_(fd), per_second_(per_second) {}
  io_error::Result<std::size_t> read_some(std::span<std::uint8_t> buf) override {
    auto n = in_.read_some(buf.first(std::min(buf.size(), kStep)));
    // Time spent waiting for bytes is not made up later: the pace never rises above this.
    if (n && *n > 0) std::this_thread::sleep_for(std::chrono::microseconds(*n * 1'000'000 / per_second_));
    return n;
  }

 private:
  static constexpr std::size_t kStep = 64 * 1024;
  stream::FdStream in_;
  const std::size_t per_second_;
};

TEST_F(ServerTest, ScrollbacksBeyondTheQueueReachAReaderThatKeepsReading) {
  d.start_serving();
  auto owner = greeted();
  constexpr std::size_t kScrollback = 2u << 20;
  const std::string uuid = "1f1e1d1c-1b1a-4918-9716-151413121110";
  spawn_full_ring(*owner, uuid, kScrollback);
  if (HasFatalFailure()) return;

  // More scrollbacks than the queue's bytes hold, then an Ack that follows them all. At
  // this pace the queue's 64 MiB take 4 s to read, longer than a scrollback waits for
  // room (2 s); one scrollback takes an eighth of a second.
  constexpr std::size_t kPerSecond = 16u << 20;
  constexpr int kAttaches = static_cast<int>(outbound::BYTE_CAPACITY / (kScrollback + 16 + 5)) + 4;
  const std::string attach =
      fmt::format(R"({{"id":2,"op":"attach","uuid":"{}","sinceOffset":0,"cols":80,"rows":24,"readOnly":true}})", uuid);
  const std::string detach = R"({"id":3,"op":"detach","uuids":[]})";
  stream::VectorWriter burst;
  for (int i = 0; i < kAttaches; ++i) {
    (void)frame::write_frame(burst, Tag::Attach, std::span(reinterpret_cast<const std::uint8_t*>(attach.data()), attach.size()));
  }
  (void)frame::write_frame(burst, Tag::Detach, std::span(reinterpret_cast<const std::uint8_t*>(detach.data()), detach.size()));

  auto reader = std::make_unique<Client>(d.socket(), 60s);
  reader->handshake();
  reader->send_raw(burst.bytes());
  PacedReader in(reader->fd(), kPerSecond);
  int scrollbacks = 0;
  for (;;) {
    auto f = frame::read_frame(in);
    ASSERT_TRUE(f) << "scrollbacks so far " << scrollbacks << ": " << f.error().message;
    if (f->tag == Tag::Ack) break;
    if (f->tag != Tag::Scrollback) continue;
    ASSERT_EQ(f->payload.size(), 16 + kScrollback);
    ++scrollbacks;
  }
  EXPECT_EQ(scrollbacks, kAttaches);
}

TEST_F(ServerTest, ShutdownAcksTwiceClosesAndExitsZero) {
  pid_t pid = d.start_serving();
  auto c = greeted();
  c->send(Tag::Shutdown, R"({"id":31,"op":"shutdown"})");
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto f = c->recv();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->tag, Tag::Ack);
    got.push_back(text(*f));
  }
  EXPECT_EQ(got, (std::vector<std::string>{R"({"id":31,"ok":true})", R"({"id":0,"ok":true})"}));
  EXPECT_TRUE(c->closed_by_daemon());

  // A client arriving now is either refused or accepted and closed unserved.
  int late = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, d.socket().c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(late, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    const std::string hello = R"({"id":1,"op":"hello","proto":4,"appPid":1})";
    std::vector<std::uint8_t> bytes = {0, 0, 0, static_cast<std::uint8_t>(hello.size() + 1), 1};
    bytes.insert(bytes.end(), hello.begin(), hello.end());
    (void)::send(late, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    timeval tv{5, 0};
    ::setsockopt(late, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::uint8_t b;
    ssize_t n = ::recv(late, &b, 1, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n;
  }
  ::close(late);

  auto e = d.wait_exit(pid, 2s);
  ASSERT_TRUE(e) << "daemon still running";
  EXPECT_EQ(e->status, 0);
}

}  // namespace
}  // namespace server_test
