/*
 * Calls handle_begin_pair directly and reads what it queues for the client. An accepted request
 * queues a PairToken and a "waiting" status, then blocks its thread until the window closes. The
 * window lives in the PairState that the handlers share, and it ends by timeout, by a newer
 * BeginPair or after three counted attempts. A refused request queues a single answer and returns
 * at once.
 */
#include "hub/server/pair_requests.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/pair.h"
#include "core/outbound.h"
#include "hub/server/lifecycle.h"
#include "proto/messages.h"
#include "proto/pair_messages.h"
#include "proto/pairing.h"
#include "proto/record.h"

namespace {

using namespace std::chrono_literals;

class PairRequestsTest : public ::testing::Test {
 protected:
  Frame request(Tag tag, std::string_view body) { return Frame{tag, std::vector<std::uint8_t>(body.begin(), body.end())}; }
  // The next frame toward the client as "Tag body".
  std::string next(std::chrono::milliseconds limit = 2s) {
    // The limit becomes an absolute deadline; "none" means that no frame came by then, which lets
    // a test assert silence.
    auto f = rx_.recv_until(std::chrono::steady_clock::now() + limit);
    if (!f) return "none";
    return std::string(tag::name((*f)->tag)) + " " + std::string((*f)->payload.begin(), (*f)->payload.end());
  }

  // Must stay first: rx_ and ctx_ are initialised from it, and members are initialised in
  // declaration order.
  std::pair<outbound::Sender, outbound::Receiver> queue_ = outbound::make();
  outbound::Receiver& rx_ = queue_.second;
  ConnContext ctx_{queue_.first, lifecycle::spawn_blocking_worker(), std::make_shared<const std::string>("e"), 1,
                   std::nullopt};
};

TEST_F(PairRequestsTest, BeginPairHandsATokenAndReportsTheWindowsEnd) {
  auto pair = PairState::create({}, {}, "https://relay.test", false);
  identity::EndpointId worker{};
  worker.fill(3);
  // Without a worker id the handler answers "overlay not online yet", as the failure rows below
  // show.
  pair->set_worker_id(worker);
  const auto start = std::chrono::steady_clock::now();
  // Runs on the test's own thread, so it returns only when the window has closed; the three frames
  // read below are queued by then.
  pair_requests::handle_begin_pair(request(Tag::BeginPair, R"({"id":4,"op":"beginPair","windowSecs":0})"), ctx_, pair.get());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s) << "windowSecs 0 keeps the window for one second";
  const std::string token = next();
  ASSERT_EQ(token.rfind("PairToken ", 0), 0u) << token;
  // The prefix "PairToken " is 10 characters long; what follows is the JSON body.
  auto decoded = pairing::decode_token(record::decode<PairToken>(token.substr(10))->token);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->relay, "https://relay.test");
  EXPECT_EQ(decoded->worker_pubkey, identity::endpoint_text(worker));
  EXPECT_EQ(next(), R"(PairStatus {"id":4,"state":"waiting","peer":null,"msg":null})");
  EXPECT_EQ(next(), R"(PairStatus {"id":4,"state":"timeout","peer":null,"msg":null})");
  EXPECT_FALSE(pair->deadline());
}

// A window replaced by another BeginPair has closed: its requester's connection is served
// again at once, not only once the replacing window closes too.
TEST_F(PairRequestsTest, AReplacedWindowLetsItsRequesterGo) {
  auto pair = PairState::create({}, {}, "https://relay.test", false);
  identity::EndpointId worker{};
  worker.fill(3);
  pair->set_worker_id(worker);
  std::promise<void> first_done;
  // Needs its own thread, since the 60 second window would block the test.
  std::thread first([&] {
    pair_requests::handle_begin_pair(request(Tag::BeginPair, R"({"id":4,"op":"beginPair","windowSecs":60})"), ctx_,
                                     pair.get());
    first_done.set_value();
  });
  // Reading both frames before the second thread starts makes sure that this window is the one
  // replaced, not the replacing one.
  ASSERT_EQ(next().rfind("PairToken ", 0), 0u);
  ASSERT_EQ(next(), R"(PairStatus {"id":4,"state":"waiting","peer":null,"msg":null})");

  // A queue of its own keeps the second requester's frames out of next(), which reads only the
  // first's.
  auto [tx2, rx2] = outbound::make();
  ConnContext ctx2{tx2, lifecycle::spawn_blocking_worker(), std::make_shared<const std::string>("e"), 2, std::nullopt};
  std::thread second([&] {
    pair_requests::handle_begin_pair(request(Tag::BeginPair, R"({"id":5,"op":"beginPair","windowSecs":60})"), ctx2,
                                     pair.get());
  });
  // Five seconds is far below the 60 second window, so a timeout can't be what freed the handler.
  EXPECT_TRUE(first_done.get_future().wait_for(5s) == std::future_status::ready)
      << "the replaced window's handler still holds its connection";
  EXPECT_EQ(next(50ms), "none") << "the replaced requester hears nothing more";
  // Three failed proofs close the second window, which lets its handler go too.
  for (int i = 0; i < 3; ++i) pair->count_attempt();
  // The first handler's return showed that its window was already replaced, so the attempts count
  // against the second. Without them this join would last for the rest of the 60 seconds.
  second.join();
  first.join();
  EXPECT_FALSE(pair->deadline());
}

TEST_F(PairRequestsTest, BeginPairFailuresAnswerWithoutAToken) {
  // No PairState and an empty relay give the same answer. The body without "op" fails to decode,
  // so its Error carries id 0 instead of 3, and it does so before the missing worker id matters.
  struct Row {
    std::shared_ptr<PairState> pair;
    std::string body;
    std::string reply;
  } rows[] = {
      {PairState::create({}, {}, "", false), R"({"id":2,"op":"b"})",
       R"x(PairStatus {"id":2,"state":"error","peer":null,"msg":"pairing requires the overlay (run quarnd with --relay)"})x"},
      {PairState::create({}, {}, "https://r", false), R"({"id":3,"op":"b"})",
       R"(PairStatus {"id":3,"state":"error","peer":null,"msg":"overlay not online yet; retry in a moment"})"},
      {PairState::create({}, {}, "https://r", false), R"({"id":3})",
       R"(Error {"id":0,"code":"protocol","msg":"bad BeginPair"})"},
      {nullptr, R"({"id":5,"op":"b"})",
       R"x(PairStatus {"id":5,"state":"error","peer":null,"msg":"pairing requires the overlay (run quarnd with --relay)"})x"},
  };
  for (const auto& row : rows) {
    pair_requests::handle_begin_pair(request(Tag::BeginPair, row.body), ctx_, row.pair.get());
    EXPECT_EQ(next(), row.reply) << row.body;
    // Silence after the one answer shows that no token was handed out.
    EXPECT_EQ(next(50ms), "none") << row.body;
  }
}

}  // namespace
