/*
 * Checks what the daemon answers its clients, over streams held in memory. Request frames are
 * encoded into a byte buffer, a connection runs on them with the fixture's registry, shutdown
 * flag, epoch and node pool, and the bytes its writer produced are decoded back into frames. Where
 * the input is fed in advance, its end also ends the connection, so the output can be read once
 * the call returns; the oversized-frame test feeds a running connection through a channel and has
 * to poll. The first tests cover the config directory, live counts, sink ids and the hello reply.
 */
#include "hub/server/lifecycle.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "build_info.h"
#include "hub/perf.h"

namespace {

using namespace std::chrono_literals;

struct EnvCase {
  const char* config_dir;  // nullptr: unset
  const char* home;        // nullptr: unset
  const char* want;        // nullptr: left unset
};

// Null removes the variable, while an empty string leaves it set but empty; the cases need both
// states.
void set_or_unset(const char* name, const char* value) {
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
}

TEST(LifecycleTest, NodeConfigDirEndsInNodeAndIsStable) {
  // /x/y gains /node, while /x/node and /x/node/ already end in it and stay as they are, trailing
  // slash included. An empty config dir counts as unset and falls back to HOME; an empty HOME
  // gives a relative path, and no HOME at all leaves the variable unset.
  const EnvCase cases[] = {
      {"/x/y", "/h", "/x/y/node"},  {"/x/node", "/h", "/x/node"}, {"/x/node/", "/h", "/x/node/"},
      {nullptr, "/h", "/h/.quarn/node"}, {"", "/h", "/h/.quarn/node"}, {nullptr, "", ".quarn/node"},
      {nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    set_or_unset("QUARN_CONFIG_DIR", c.config_dir);
    set_or_unset("HOME", c.home);
    // The second round starts from the first one's result: /x/y becomes /x/y/node and must not
    // grow to /x/y/node/node.
    for (int round = 0; round < 2; ++round) {
      lifecycle::set_node_config_dir();
      const char* got = std::getenv("QUARN_CONFIG_DIR");
      if (c.want) {
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, c.want) << (c.config_dir ? c.config_dir : "(unset)") << " round " << round;
      } else {
        EXPECT_EQ(got, nullptr);
      }
    }
  }
}

TEST(LifecycleTest, LiveCountsOnlyWhileAPublishedRegistryLives) {
  EXPECT_EQ(lifecycle::live_counts(), std::nullopt);
  auto r = std::make_shared<Registry>();
  lifecycle::publish_registry(r);
  EXPECT_EQ(lifecycle::live_counts(), std::make_pair(0u, 0u));
  // This drops the test's only reference, so an empty result below shows that publishing does not
  // keep the registry alive.
  r.reset();
  EXPECT_EQ(lifecycle::live_counts(), std::nullopt);
}

TEST(LifecycleTest, SinkIdsAreConsecutive) {
  // Compared with each other and not with a fixed number, since other connections in this process
  // may have taken ids before.
  auto a = lifecycle::next_sink_id();
  EXPECT_EQ(lifecycle::next_sink_id(), a + 1);
}

TEST(LifecycleTest, HelloOkEchoesTheIdAndDescribesThisDaemon) {
  Registry r;
  // 17 must come back as the id, and "ep" and 9 as the epoch and sink id.
  HelloOk ok = lifecycle::build_hello_ok(Hello{17, "hello", 4, 1, 3}, r, "ep", 9);
  EXPECT_EQ(ok.id, 17u);
  EXPECT_EQ(ok.proto, 4u);
  EXPECT_EQ(ok.daemon_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(ok.epoch, "ep");
  EXPECT_EQ(ok.sink_id, 9u);
  EXPECT_EQ(ok.daemon_version, "0.8.5");
  EXPECT_EQ(ok.daemon_build, std::string(build_info::BUILD_ID));
  EXPECT_EQ(ok.supports_mapping, true);
  EXPECT_FALSE(ok.mcp_port);
  ASSERT_TRUE(ok.system);
  EXPECT_EQ(ok.system->platform, "linux");
}

// A connection's stream as seen by the test: frames fed in, and what the writer wrote.
class Pipe {
 public:
  struct Out : stream::ByteWriter {
    explicit Out(Pipe& p) : p(p) {}
    io_error::Result<std::size_t> write_some(std::span<const std::uint8_t> buf) override {
      // The connection may write on another thread while the test polls frames().
      std::lock_guard lock(p.mu);
      p.written.insert(p.written.end(), buf.begin(), buf.end());
      return buf.size();
    }
    // A reference: the Pipe has to outlive the connection that owns this writer.
    Pipe& p;
  };
  // Appends one encoded frame to in, which mu does not guard: only the test thread may feed, and
  // before a reader is built over in.
  void feed(Tag tag, std::string_view body) {
    stream::VectorWriter w;
    (void)frame::write_frame(w, tag, {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
    in.insert(in.end(), w.bytes().begin(), w.bytes().end());
  }
  // Decodes from the first byte on each call, so a poll sees the list grow. A frame written only
  // in part ends the loop and shows up in a later call.
  std::vector<Frame> frames() {
    std::lock_guard lock(mu);
    stream::SpanReader r(written);
    std::vector<Frame> out;
    while (auto f = frame::read_frame(r)) out.push_back(std::move(*f));
    return out;
  }
  std::vector<std::uint8_t> in;
  std::mutex mu;
  std::vector<std::uint8_t> written;
};

std::string text(const Frame& f) { return std::string(f.payload.begin(), f.payload.end()); }

// A stream the test feeds while the connection runs; closing the feed ends it.
class FedReader : public stream::ByteReader {
 public:
  explicit FedReader(channel::Receiver<std::vector<std::uint8_t>> rx) : rx_(std::move(rx)) {}
  io_error::Result<std::size_t> read_some(std::span<std::uint8_t> buf) override {
    // A loop and not an if: an empty chunk must not make this return 0, which means the end of the
    // stream. That is kept for the closed channel.
    while (at_ == chunk_.size()) {
      auto next = rx_.recv();
      if (!next) return 0;
      chunk_ = std::move(*next);
      at_ = 0;
    }
    // A chunk larger than buf is handed out over several calls: 10 bytes read through a 4-byte
    // buffer come as 4, 4 and 2.
    std::size_t n = std::min(buf.size(), chunk_.size() - at_);
    std::copy_n(chunk_.begin() + static_cast<std::ptrdiff_t>(at_), n, buf.begin());
    at_ += n;
    return n;
  }

 private:
  channel::Receiver<std::vector<std::uint8_t>> rx_;
  std::vector<std::uint8_t> chunk_;
  std::size_t at_ = 0;
};

// Tests pred before the deadline, so it runs at least once. It may run many times, and any side
// effect it has is repeated.
template <class Pred>
bool lifecycle_eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class ConnTest : public ::testing::Test {
 protected:
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  std::shared_ptr<ShutdownFlag> shutdown = std::make_shared<ShutdownFlag>();
  Epoch epoch = std::make_shared<const std::string>("ep");
  std::shared_ptr<NodePool> pool = std::make_shared<NodePool>();
  Pipe pipe;
};

TEST_F(ConnTest, HandshakeThenRequestsUntilTheStreamEndsThenEveryReplyIsWritten) {
  pipe.feed(Tag::Hello, R"({"id":2,"op":"hello","proto":4,"appPid":1})");
  pipe.feed(Tag::Foreground, R"({"id":3,"op":"fg"})");
  // The body is not JSON, so there is no id to echo and the error carries id 0.
  pipe.feed(Tag::CurrentDir, "nope");
  lifecycle::handle_conn(std::make_unique<stream::SpanReader>(pipe.in), std::make_unique<Pipe::Out>(pipe), registry,
                         shutdown, epoch, pool, std::nullopt, nullptr);
  auto out = pipe.frames();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].tag, Tag::HelloOk);
  EXPECT_EQ(text(out[1]), R"({"id":3,"code":"unimplemented","msg":"reserved for v2"})");
  EXPECT_EQ(text(out[2]), R"({"id":0,"code":"protocol","msg":"bad CurrentDir"})");

  // Teardown left the push list: a push finds no sender and does not wait.
  auto start = std::chrono::steady_clock::now();
  pool->set_node_state("n", NodeState::Offline, {}, {}, {}, {}, {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(ConnTest, HelloOkIsTheFirstFrameWhilePushesAreBroadcast) {
  std::atomic<bool> stop{false};
  // Pushes without a pause, so that one is likely to fall into each handshake. A connection open
  // to pushes before its HelloOk is queued could then show a push first.
  std::thread pusher([&] {
    while (!stop) pool->push_mapping_state({"m", "bound", 0, true});
  });
  for (int i = 0; i < 300; ++i) {
    Pipe p;
    p.feed(Tag::Hello, R"({"id":2,"op":"hello","proto":4,"appPid":1})");
    lifecycle::handle_conn(std::make_unique<stream::SpanReader>(p.in), std::make_unique<Pipe::Out>(p), registry,
                           shutdown, epoch, pool, std::nullopt, nullptr);
    auto out = p.frames();
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out[0].tag, Tag::HelloOk) << "connection " << i << " first read " << tag::name(out[0].tag);
  }
  stop = true;
  pusher.join();
}

TEST_F(ConnTest, PrehandshakedStreamIsServedWithoutHello) {
  pipe.feed(Tag::Stats, R"({"id":8,"op":"stats"})");
  lifecycle::serve_prehandshaked(42, std::make_unique<stream::SpanReader>(pipe.in), std::make_unique<Pipe::Out>(pipe),
                                 registry, shutdown, epoch, pool, PeerId{}, nullptr);
  auto out = pipe.frames();
  // Just the Stats reply: no HelloOk is written ahead of it.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(text(out[0]), R"({"id":8,"code":"unimplemented","msg":"reserved for v2"})");
}

TEST_F(ConnTest, OversizedFrameEndsTheWriterButRequestsAreStillReadAndTheirRepliesCounted) {
  auto [feed, feed_rx] = channel::bounded<std::vector<std::uint8_t>>(16);
  std::thread conn([&, rx = std::make_shared<decltype(feed_rx)>(std::move(feed_rx))]() mutable {
    lifecycle::handle_conn(std::make_unique<FedReader>(std::move(*rx)), std::make_unique<Pipe::Out>(pipe), registry,
                           shutdown, epoch, pool, std::nullopt, nullptr);
  });
  auto send = [&, feed = &feed](Tag tag, std::string_view body) {
    // Each chunk holds exactly one frame, as in is emptied first.
    pipe.in.clear();
    pipe.feed(tag, body);
    feed->try_send(pipe.in);
  };
  send(Tag::Hello, R"({"id":2,"op":"hello","proto":4,"appPid":1})");
  // HelloOk has to be written before the push ends the writer, or the single frame expected at the
  // end would be missing.
  ASSERT_TRUE(lifecycle_eventually([&] { return pipe.frames().size() == 1; }));

  // The id alone is MAX_BODY characters long, so the JSON around it takes the body over the limit.
  pool->push_mapping_state({std::string(wire::MAX_BODY, 'x'), "bound", 0, true});
  auto before = perf::dropped_total();
  // Replies queued before the writer gave up go down with its queue; once it is gone,
  // each reply is dropped and counted while requests are still read.
  EXPECT_TRUE(lifecycle_eventually([&] {
    send(Tag::Stats, R"({"id":5,"op":"stats"})");
    return perf::dropped_total() > before;
  }));
  { auto done = std::move(feed); }
  // With the sender destroyed, read_some returns 0 and the connection can end; with the feed open
  // this join would not return.
  conn.join();
  auto out = pipe.frames();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tag, Tag::HelloOk);
}

}  // namespace
