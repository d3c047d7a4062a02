// The p2p layer in one process: streams between two endpoints, their bytes, back
// pressure, ends and texts, and the writers' threads.

#include "p2p/endpoint.h"

#include <atomic>
#include <future>
#include <thread>

#include "p2p/endpoint_internal.h"

#include "endpoint_fixture.h"

namespace {

using namespace std::chrono_literals;

TEST_F(EndpointTest, EchoLargerThanEveryWindowWithTwoThreads) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  auto [ca, cb] = w.pair(a, b);
  // Echo server: one thread per direction.
  std::thread server([cb = cb] {
    auto s = cb.accept_bi();
    ASSERT_TRUE(s.has_value()) << s.error();
    std::vector<uint8_t> buf(128 * 1024);
    for (;;) {
      auto n = s->recv.read_some(buf);
      ASSERT_TRUE(n.has_value()) << n.error().message;
      if (*n == 0) break;
      ASSERT_TRUE(s->send.write_all({buf.data(), *n}).has_value());
    }
    ASSERT_TRUE(s->send.finish().has_value());
    s->send.wait_acked(10s);
  });
  auto s = ca.open_bi();
  ASSERT_TRUE(s.has_value()) << s.error();
  const std::size_t kSize = 72u * 1024 * 1024;  // above the 64 MiB connection window
  auto data = p2p_support::pattern(kSize, 7);
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < data.size()) {
      std::size_t n = std::min<std::size_t>(100'000, data.size() - off);
      auto r = s->send.write_all({data.data() + off, n});
      ASSERT_TRUE(r.has_value()) << r.error().message;
      off += n;
    }
    ASSERT_TRUE(s->send.finish().has_value());
  });
  auto back = p2p_support::read_all(s->recv);
  writer.join();
  server.join();
  ASSERT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
}

TEST_F(EndpointTest, BackPressureStopsTheWriterUntilTheReaderReads) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  auto [ca, cb] = w.pair(a, b);
  auto s = ca.open_bi();
  ASSERT_TRUE(s.has_value());
  std::atomic<std::size_t> written{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<uint8_t> chunk(16 * 1024, 0x5a);
    while (!done) {
      auto r = s->send.write_some(chunk);
      if (!r) break;
      written += *r;
    }
  });
  // Nobody reads on b: the writer stalls at the stream window plus its send buffer and
  // never goes past them.
  const std::size_t bound = 256 * 1024 + 4 * 1024 * 1024;
  auto deadline0 = std::chrono::steady_clock::now() + 5s;
  while (written.load() < bound - 64 * 1024 && std::chrono::steady_clock::now() < deadline0) {
    std::this_thread::sleep_for(5ms);
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_LE(written.load(), bound);
    std::this_thread::sleep_for(10ms);
  }
  std::size_t stalled = written.load();
  EXPECT_GE(stalled, bound - 64 * 1024);
  EXPECT_LE(stalled, bound);
  auto in = cb.accept_bi();
  ASSERT_TRUE(in.has_value());
  std::vector<uint8_t> buf(256 * 1024);
  std::size_t got = 0;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (got < stalled + 2 * 1024 * 1024 && std::chrono::steady_clock::now() < deadline) {
    auto n = in->recv.read_some(buf);
    ASSERT_TRUE(n.has_value());
    got += *n;
  }
  EXPECT_GT(written.load(), bound);  // reading let the writer go on
  done = true;
  in->recv.stop(0);
  writer.join();
}

TEST_F(EndpointTest, AWriterHearsWhenItsUnsentBytesHaveLeftOrNeverWill) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  auto [ca, cb] = w.pair(a, b);
  constexpr std::size_t kBound = 256 * 1024;
  const std::vector<uint8_t> data(1024 * 1024, 0x5a);
  auto ask = [&](SendStream& send) {
    auto fired = std::make_shared<std::promise<void>>();
    const bool below = send.unsent_below(kBound, [fired] { fired->set_value(); });
    return std::pair{below, fired->get_future()};
  };

  // Nobody reads yet: the stream window holds back most of a mebibyte.
  auto s = ca.open_bi();
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->send.write_all(data));
  auto [below, sent] = ask(s->send);
  ASSERT_FALSE(below);
  EXPECT_EQ(sent.wait_for(100ms), std::future_status::timeout) << "woken while the bytes still wait";
  auto in = cb.accept_bi();
  ASSERT_TRUE(in.has_value());
  std::vector<uint8_t> buf(data.size());
  ASSERT_TRUE(in->recv.read_exact(buf));
  EXPECT_EQ(sent.wait_for(10s), std::future_status::ready) << "sent, and the writer never heard";
  EXPECT_TRUE(ask(s->send).first);

  // A stream reset with bytes unsent wakes its writer too.
  auto t = ca.open_bi();
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(t->send.write_all(data));
  auto [held, never] = ask(t->send);
  ASSERT_FALSE(held);
  t->send.reset(7);
  EXPECT_EQ(never.wait_for(10s), std::future_status::ready) << "a writer waits for bytes that never leave";
}

TEST_F(EndpointTest, StreamOpenedBeforeAcceptKeepsItsBytes) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  auto c = a.connect(b.id(), w.url);
  ASSERT_TRUE(c.has_value());
  auto s = c->open_bi();
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->send.write_all(std::vector<uint8_t>{1, 2, 3}).has_value());
  ASSERT_TRUE(s->send.finish().has_value());
  ASSERT_TRUE(s->send.wait_acked(5s));  // the bytes are there before anybody accepts
  auto in = b.accept();
  ASSERT_TRUE(in && in->has_value());
  auto st = (*in)->accept_bi();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(p2p_support::read_all(st->recv), (std::vector<uint8_t>{1, 2, 3}));
}

// Bytes given with the opening come first, before whatever the opener writes next; more
// than the send buffer takes is refused before any stream opens.
TEST_F(EndpointTest, BytesGivenWithTheOpeningArriveFirst) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  auto [ca, cb] = w.pair(a, b);
  const auto first = p2p_support::pattern(70'000, 5);  // more than one chunk of the send buffer
  auto s = ca.open_bi(5s, first);
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(s->send.write_all(std::vector<uint8_t>{1, 2, 3}).has_value());
  ASSERT_TRUE(s->send.finish().has_value());
  auto in = cb.accept_bi();
  ASSERT_TRUE(in.has_value()) << in.error();
  auto want = first;
  want.insert(want.end(), {1, 2, 3});
  EXPECT_EQ(p2p_support::read_all(in->recv), want);

  const std::vector<uint8_t> too_many(connection::kMaxFirstBytes + 1, 0);
  auto refused = ca.open_bi(5s, too_many);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "first bytes exceed the send buffer");
  auto next = ca.open_bi(5s, std::vector<uint8_t>{7});
  ASSERT_TRUE(next.has_value()) << next.error();
  ASSERT_TRUE(next->send.finish().has_value());
  auto in_next = cb.accept_bi();
  ASSERT_TRUE(in_next.has_value()) << in_next.error();
  EXPECT_EQ(p2p_support::read_all(in_next->recv), std::vector<uint8_t>{7}) << "the refused open took no stream";
}

TEST_F(EndpointTest, FinAfterBufferedDataAndStopSendingOnDroppedReceiveHalf) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  auto [ca, cb] = w.pair(a, b);
  // A lost FIN or STOP_SENDING closes the connections at the limit: the calls waiting for
  // them fail instead of hanging the test.
  ASSERT_TRUE(p2p_support::finishes_within(60s, {ca, cb}, [&] {
    auto data = p2p_support::pattern(900'000, 3);
    {
      auto s = ca.open_bi();
      ASSERT_TRUE(s.has_value());
      ASSERT_TRUE(s->send.write_all(data).has_value());
      // Dropping the send half finishes it after everything written; it never resets.
      auto recv = std::move(s->recv);
      { auto gone = std::move(s->send); }
      auto in = cb.accept_bi();
      ASSERT_TRUE(in.has_value());
      EXPECT_EQ(p2p_support::read_all(in->recv), data);
      // A one-byte exact read at FIN is an unexpected end.
      uint8_t one;
      auto r = in->recv.read_exact({&one, 1});
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, io_error::Kind::UnexpectedEof);
    }
    {
      auto s = ca.open_bi();
      ASSERT_TRUE(s.has_value());
      ASSERT_TRUE(s->send.write_all(std::vector<uint8_t>{9}).has_value());
      auto in = cb.accept_bi();
      ASSERT_TRUE(in.has_value());
      { auto gone = std::move(in->recv); }  // STOP_SENDING(0)
      std::vector<uint8_t> chunk(64 * 1024, 1);
      io_error::Result<std::size_t> r = std::size_t{0};
      auto deadline = std::chrono::steady_clock::now() + 5s;
      while (r && std::chrono::steady_clock::now() < deadline) r = s->send.write_some(chunk);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, io_error::Kind::BrokenPipe);
      EXPECT_EQ(r.error().message, "stopped by peer");
    }
  })) << "a stream waited for good";
}

TEST_F(EndpointTest, HalfAssignedOverEndsLikeADroppedOne) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  auto [ca, cb] = w.pair(a, b);
  // A lost FIN or STOP_SENDING closes the connections at the limit: the calls waiting for
  // them fail instead of hanging the test.
  ASSERT_TRUE(p2p_support::finishes_within(60s, {ca, cb}, [&] {
    auto first = ca.open_bi();
    auto second = ca.open_bi();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    const int64_t first_id = first->send.id();
    ASSERT_TRUE(first->send.write_all(std::vector<uint8_t>{1, 2, 3}).has_value());
    ASSERT_TRUE(second->send.write_all(std::vector<uint8_t>{4}).has_value());
    // Assigning over the first send half finishes it: its peer reads the bytes, then FIN.
    first->send = std::move(second->send);
    // The peer may learn of the second stream first: a packet can overtake an earlier one
    // (the connection moving to a direct path, a loss).
    auto x = cb.accept_bi();
    auto y = cb.accept_bi();
    ASSERT_TRUE(x.has_value());
    ASSERT_TRUE(y.has_value());
    auto& in = x->recv.id() == first_id ? x : y;
    auto& in2 = x->recv.id() == first_id ? y : x;
    ASSERT_EQ(in->recv.id(), first_id);
    EXPECT_EQ(p2p_support::read_all(in->recv), (std::vector<uint8_t>{1, 2, 3}));
    // Assigning over a receive half stops it: the peer's writer sees STOP_SENDING.
    auto third = ca.open_bi();
    ASSERT_TRUE(third.has_value());
    ASSERT_TRUE(third->send.write_all(std::vector<uint8_t>{5}).has_value());
    auto in3 = cb.accept_bi();
    ASSERT_TRUE(in3.has_value());
    in2->recv = std::move(in3->recv);
    std::vector<uint8_t> chunk(64 * 1024, 1);
    io_error::Result<std::size_t> r = std::size_t{0};
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (r && std::chrono::steady_clock::now() < deadline) r = first->send.write_some(chunk);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "stopped by peer");
  })) << "a stream waited for good";
}

TEST_F(EndpointTest, ResetByPeerAndConnectionLossTexts) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  auto [ca, cb] = w.pair(a, b);
  auto s = ca.open_bi();
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->send.write_all(std::vector<uint8_t>{1}).has_value());
  auto in = cb.accept_bi();
  ASSERT_TRUE(in.has_value());
  uint8_t buf[8];
  ASSERT_EQ(*in->recv.read_some(buf), 1u);
  s->send.reset(7);
  auto r = in->recv.read_some(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, io_error::Kind::BrokenPipe);
  EXPECT_EQ(r.error().message, "stream reset by peer: error 7");

  auto s2 = ca.open_bi();
  ASSERT_TRUE(s2.has_value());
  ASSERT_TRUE(s2->send.write_all(std::vector<uint8_t>{2}).has_value());
  auto in2 = cb.accept_bi();
  ASSERT_TRUE(in2.has_value());
  ASSERT_EQ(*in2->recv.read_some(buf), 1u);
  std::thread closer([ca = ca] {
    std::this_thread::sleep_for(100ms);
    ca.close(0, "bye");
  });
  auto lost = in2->recv.read_some(buf);  // blocked when the connection goes
  closer.join();
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().message, "connection lost");
  auto w2 = in2->send.write_some(std::vector<uint8_t>{1});
  ASSERT_FALSE(w2.has_value());
  EXPECT_EQ(w2.error().message, "connection lost");
}

TEST_F(EndpointTest, BiasedReadPrefersDataAndKeepsOnePermit) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  auto [ca, cb] = w.pair(a, b);
  auto s = ca.open_bi();
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->send.write_all(std::vector<uint8_t>{3, 4, 5}).has_value());
  auto in = cb.accept_bi();
  ASSERT_TRUE(in.has_value());
  // The three bytes travel in one frame: once one is read, the other two are there.
  uint8_t first;
  ASSERT_TRUE(in->recv.read_exact({&first, 1}).has_value());
  Notify wake;
  wake.notify();  // stored: nobody waits yet
  wake.notify();  // still one permit
  uint8_t buf[8];
  auto n = in->recv.read_or(buf, wake);  // data already there wins
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2u);
  auto fired = in->recv.read_or(buf, wake);  // would wait: the stored permit fires
  ASSERT_FALSE(fired.has_value());
  EXPECT_EQ(fired.error().kind, io_error::Kind::BrokenPipe);
  EXPECT_EQ(fired.error().message, "conn-closed backstop fired");
  // The permit is used up: the next read waits for data.
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    (void)s->send.write_all(std::vector<uint8_t>{6});
  });
  auto m = in->recv.read_or(buf, wake);
  later.join();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, 1u);
  // A notify while the read waits ends it.
  std::thread poke([&] {
    std::this_thread::sleep_for(100ms);
    wake.notify();
  });
  auto p = in->recv.read_or(buf, wake);
  poke.join();
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message, "conn-closed backstop fired");
}

TEST_F(EndpointTest, AsyncFacesAcceptOpenReadWrite) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  std::promise<std::string> got;
  b.async_accept([&](std::optional<endpoint::Incoming> in) {
    if (!in || !in->has_value()) return got.set_value("no connection");
    auto conn = **in;
    conn.async_accept_bi([&, conn](std::expected<BiStream, std::string> s) {
      if (!s) return got.set_value(s.error());
      auto st = std::make_shared<BiStream>(std::move(*s));
      auto buf = std::make_shared<std::array<uint8_t, 16>>();
      st->recv.async_read(*buf, [&, st, buf](io_error::Result<std::size_t> n) {
        got.set_value(n ? std::string(reinterpret_cast<char*>(buf->data()), *n) : n.error().message);
      });
    });
  });
  std::promise<bool> wrote;
  std::shared_ptr<BiStream> kept;  // the dialer keeps its stream (and so its connection) open
  a.async_connect(b.id(), w.url, endpoint::kAlpn, [&](std::expected<Connection, endpoint::ConnectError> c) {
    if (!c) return wrote.set_value(false);
    c->async_open_bi([&, c = *c](std::expected<BiStream, std::string> s) {
      if (!s) return wrote.set_value(false);
      auto st = std::make_shared<BiStream>(std::move(*s));
      kept = st;
      static const std::string kHello = "hello";
      st->send.async_write({reinterpret_cast<const uint8_t*>(kHello.data()), kHello.size()},
                           [&, st, c](io_error::Result<std::size_t> n) { wrote.set_value(n && *n == 5); });
    });
  });
  auto wf = wrote.get_future();
  ASSERT_EQ(wf.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(wf.get());
  auto gf = got.get_future();
  ASSERT_EQ(gf.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(gf.get(), "hello");
}

// Threads that write send their bytes themselves while the strand is idle. Many writers
// at once, echoes written back by the peer's threads, short streams opened with their
// first bytes, and the runtime's own work (acknowledgements, credit, timers) between them:
// every stream still carries its bytes whole and in order, and nothing stalls.
TEST_F(EndpointTest, ManyWritingThreadsKeepEveryStreamWholeAndInOrder) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  auto [ca, cb] = w.pair(a, b);
  constexpr int kLong = 8;
  constexpr std::size_t kLongSize = 1 << 20;
  constexpr int kShort = 100;
  // The peer echoes every stream from a thread of its own.
  std::thread acceptor([cb = cb] {
    std::vector<std::thread> echoes;
    for (int i = 0; i < kLong + kShort; ++i) {
      auto s = cb.accept_bi();
      if (!s) break;
      echoes.emplace_back([s = std::make_shared<BiStream>(std::move(*s))] {
        std::vector<uint8_t> buf(20'000);
        for (;;) {
          auto n = s->recv.read_some(buf);
          if (!n || *n == 0) break;
          if (!s->send.write_all({buf.data(), *n})) return;
        }
        (void)s->send.finish();
        s->send.wait_acked(10s);
      });
    }
    for (auto& e : echoes) e.join();
  });
  auto run = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < kLong; ++i) {
      threads.emplace_back([&, i] {
        auto s = ca.open_bi();
        ASSERT_TRUE(s.has_value()) << s.error();
        auto data = p2p_support::pattern(kLongSize, static_cast<uint32_t>(i));
        std::thread reader([&] {
          auto back = p2p_support::read_all(s->recv);
          if (back == data) good.fetch_add(1);
        });
        // Writes of many sizes, so passes meet the strand idle and busy alike.
        std::size_t off = 0, step = 1;
        while (off < data.size()) {
          std::size_t n = std::min(step, data.size() - off);
          if (!s->send.write_all({data.data() + off, n})) break;
          off += n;
          step = step * 7 % 30'011 + 1;
        }
        EXPECT_TRUE(s->send.finish().has_value());
        reader.join();
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < kShort; ++i) {
        auto first = p2p_support::pattern(100 + i, static_cast<uint32_t>(1000 + i));
        auto s = ca.open_bi(10s, first);
        ASSERT_TRUE(s.has_value()) << s.error();
        EXPECT_TRUE(s->send.finish().has_value());
        if (p2p_support::read_all(s->recv) == first) good.fetch_add(1);
      }
    });
    for (auto& t : threads) t.join();
    return good.load();
  });
  if (run.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "streams stalled";
    ca.close(1, "stalled");
    cb.close(1, "stalled");
  }
  EXPECT_EQ(run.get(), kLong + kShort);
  acceptor.join();
  EXPECT_GT(a.test_inline_passes(), 0u);
  EXPECT_GT(b.test_inline_passes(), 0u);
}

// A short write on a quiet stream goes out from the writing thread (the strand is idle
// most of the time there); a bulk write is left to the runtime, so the writer's next
// write overlaps with the encryption of this one.
TEST_F(EndpointTest, ShortWritesRunTheirPassHereAndBulkWritesLeaveItToTheRuntime) {
  auto a = w.endpoint();
  auto b = w.endpoint();
  auto [ca, cb] = w.pair(a, b);
  const std::vector<uint8_t> hello{42};
  auto s = ca.open_bi(10s, hello);  // the peer learns of a stream from its first bytes
  ASSERT_TRUE(s.has_value()) << s.error();
  auto in = cb.accept_bi();
  ASSERT_TRUE(in.has_value()) << in.error();
  std::vector<uint8_t> buf(64 * 1024);
  auto n = in->recv.read_some(buf);
  ASSERT_TRUE(n.has_value() && *n == 1);
  bool ran_here = false;
  for (int i = 0; i < 50 && !ran_here; ++i) {
    const uint64_t before = a.test_inline_passes();
    const uint8_t byte = static_cast<uint8_t>(i);
    ASSERT_TRUE(s->send.write_all({&byte, 1}).has_value());
    ran_here = a.test_inline_passes() > before;
    auto n = in->recv.read_some(buf);
    ASSERT_TRUE(n.has_value() && *n == 1);
  }
  EXPECT_TRUE(ran_here);
  const uint64_t before = a.test_inline_passes();
  auto bulk = p2p_support::pattern(1 << 20, 5);
  ASSERT_TRUE(s->send.write_all(bulk).has_value());
  EXPECT_EQ(a.test_inline_passes(), before);
  ASSERT_TRUE(s->send.finish().has_value());
  auto got = p2p_support::read_all(in->recv);
  EXPECT_TRUE(got == bulk);
}

TEST(ChunkPoolTest, EmptiedChunksAreReusedUpToTheBound) {
  using p2p_internal::kChunkCapacity;
  using p2p_internal::kPoolChunks;
  p2p_internal::ChunkPool pool;
  auto c = pool.take();
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(c.capacity(), kChunkCapacity);
  c.assign(100, 7);
  const uint8_t* mem = c.data();
  pool.give(std::move(c));
  auto again = pool.take();
  EXPECT_EQ(again.data(), mem) << "the same memory comes back";
  EXPECT_TRUE(again.empty());
  // A chunk of another size is not kept; neither is one beyond the bound.
  std::vector<uint8_t> odd(10);
  pool.give(std::move(odd));
  EXPECT_EQ(pool.take().capacity(), kChunkCapacity);
  std::vector<std::vector<uint8_t>> many;
  for (std::size_t i = 0; i < kPoolChunks + 4; ++i) many.push_back(pool.take());
  std::vector<const uint8_t*> order;
  for (auto& m : many) {
    order.push_back(m.data());
    pool.give(std::move(m));
  }
  // The first kPoolChunks given are kept and come back last in, first out.
  std::vector<std::vector<uint8_t>> held;
  for (std::size_t i = 0; i < kPoolChunks; ++i) {
    held.push_back(pool.take());
    EXPECT_EQ(held.back().data(), order[kPoolChunks - 1 - i]) << i;
  }
}

}  // namespace
