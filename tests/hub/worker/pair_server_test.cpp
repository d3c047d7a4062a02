/*
 * Plays the pairing peer against the node's serve_pairing over Unix socket pairs and checks
 * replies, events, attempt counts and the saved peers.json. A test arms a window, which gives it
 * the secret, then opens a stream whose node side runs on its own thread, reads the challenge
 * nonce and answers with a MAC over it. The window, the allowlist and the adjustable clock live in
 * one PairState that the node's threads share with the test. The nonce has to be read before a
 * proof is sent, since the MAC depends on it.
 */
#include "hub/worker/pair_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/pair.h"
#include "core/outbound.h"
#include "hub/temp_root.h"
#include "proto/codec.h"
#include "proto/handshake.h"
#include "proto/messages.h"
#include "proto/pair_messages.h"
#include "proto/pairing.h"
#include "proto/record.h"

namespace {

using namespace std::chrono_literals;

// One owned descriptor as a byte stream.
class FdHalf final : public stream::ByteReader, public stream::ByteWriter {
 public:
  explicit FdHalf(int fd) : fd_(fd), io_(fd) {}
  // Closes the descriptor, so each FdHalf must hold one of its own. That is why the node's second
  // half gets a dup() of the first: two objects on one number would close it twice.
  ~FdHalf() override { ::close(fd_); }
  io_error::Result<std::size_t> read_some(std::span<std::uint8_t> b) override { return io_.read_some(b); }
  io_error::Result<std::size_t> write_some(std::span<const std::uint8_t> b) override { return io_.write_some(b); }

 private:
  int fd_;
  stream::FdStream io_;
};

// A real public key, so that peers.json holding it reads back.
identity::EndpointId key(std::uint8_t b) {
  // The same byte gives the same key every time, so key(1) in a test is the peer that open(1)
  // connected as.
  identity::SecretKey::Seed seed{};
  seed.fill(b);
  return identity::SecretKey(seed).public_key();
}

// The pairing side of one stream; the node's side runs on its own thread.
struct PeerSide {
  PeerId id;
  std::unique_ptr<FdHalf> io;
  std::thread node;

  // The order matters: closing this end first lets a node thread that is blocked in a read see the
  // end of the stream. Joining first could wait for ever.
  ~PeerSide() {
    io.reset();
    if (node.joinable()) node.join();
  }
  void send(Tag tag, std::string_view body) {
    ASSERT_TRUE(frame::write_frame(*io, tag, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));
  }
  io_error::Result<Frame> recv() { return frame::read_frame(*io); }
  // Takes the next frame, which has to be the challenge, so it is called once per stream and
  // before the proof goes out. Another frame or a closed stream fails the test and gives an empty
  // string.
  std::string nonce() {
    auto f = recv();
    EXPECT_TRUE(f && f->tag == Tag::PairChallenge);
    if (!f || f->tag != Tag::PairChallenge) return {};
    return record::decode<PairChallenge>(f->payload)->nonce;
  }
  // Fails the test and returns a default PairResult when the next frame is something else or the
  // stream has closed, so callers can compare fields without a check of their own.
  PairResult result() {
    auto f = recv();
    EXPECT_TRUE(f && f->tag == Tag::PairResult) << (f ? std::string(tag::name(f->tag)) : f.error().message);
    if (!f || f->tag != Tag::PairResult) return {};
    return *record::decode<PairResult>(f->payload);
  }
};

class PairServerTest : public harness::TempRootTest {
 protected:
  PairServerTest() : TempRootTest("quarn-pair-server-") {}

  void SetUp() override {
    // Must come first: it creates root_, which the configuration directory is then pointed at. The
    // tests look for peers.json there.
    TempRootTest::SetUp();
    ::setenv("QUARN_CONFIG_DIR", root_.c_str(), 1);
    pair_ = PairState::create({}, {}, "https://relay.test", true,
                              [this] { return std::chrono::steady_clock::now() + skew_.load(); });
    // arm() depends on this, because a window opens only once the worker has its id.
    pair_->set_worker_id(node_);
    ctx_ = WorkerContext{std::make_shared<Registry>(),
                         std::make_shared<ShutdownFlag>(),
                         std::make_shared<const std::string>("epoch"),
                         std::make_shared<NodePool>(),
                         pair_,
                         std::make_shared<const ForwardPolicy>(),
                         std::make_shared<const FileMapPolicy>()};
  }

  // Arms a window; its events go to the returned queue.
  std::pair<outbound::Receiver, std::array<std::uint8_t, 32>> arm(std::uint32_t id = 7) {
    auto [tx, rx] = outbound::make();
    // The window lasts 60 s on the skewed clock, which is why a step of 61 s is enough to pass its
    // deadline.
    auto token = pair_->arm(tx, id, 60);
    EXPECT_TRUE(token);
    // The otp inside the token is hex text; its decoded bytes are the secret that mac() passes to
    // mac_state. They must number at most 32, or the copy would run past the array.
    auto otp = codec::hex_decode(pairing::decode_token(token->token)->otp);
    std::array<std::uint8_t, 32> secret{};
    std::copy(otp->begin(), otp->end(), secret.begin());
    return {std::move(rx), secret};
  }

  std::unique_ptr<PeerSide> open(std::uint8_t peer, Tag opener = Tag::PairHello,
                                 std::optional<PeerId> worker = std::nullopt) {
    // The opener reaches serve_pairing as an argument and is not written to the socket, so the
    // first frame on the stream is the node's answer to it. Leaving `worker` out means node_; an
    // unbound node cannot be asked for here, so the test of that case builds its own Args.
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto side = std::make_unique<PeerSide>();
    side->id = key(peer);
    side->io = std::make_unique<FdHalf>(fds[0]);
    pair_server::Args args{std::make_unique<FdHalf>(fds[1]), std::make_unique<FdHalf>(::dup(fds[1])), opener,
                           worker ? worker : std::optional<PeerId>(node_), side->id, identity::fingerprint(side->id), ctx_};
    // The arguments move into the thread's callable because the local `args` is gone once open()
    // returns.
    side->node = std::thread([a = std::make_shared<pair_server::Args>(std::move(args))]() mutable {
      pair_server::serve_pairing(std::move(*a));
    });
    return side;
  }

  std::string mac(const std::array<std::uint8_t, 32>& secret, std::string_view nonce_hex, const PeerId& peer) {
    // Finishes the HMAC-SHA256 state that mac_state prepares from the secret, the nonce and both
    // ids, then writes it as hex: 32 bytes become 64 characters. The nonce must decode to at most
    // 32 bytes to fit its array.
    auto nonce_bytes = codec::hex_decode(nonce_hex);
    std::array<std::uint8_t, 32> nonce{};
    std::copy(nonce_bytes->begin(), nonce_bytes->end(), nonce.begin());
    auto st = pair_server::mac_state(secret, nonce, node_, peer);
    std::array<std::uint8_t, 32> out{};
    crypto_auth_hmacsha256_final(&st, out.data());
    return codec::hex_encode(out);
  }

  static std::string proof(std::string_view mac_text, std::optional<std::string> account = std::nullopt) {
    return record::to_json(PairProof{std::string(mac_text), std::move(account), std::nullopt});
  }

  // Every PairStatus the requester got so far, as "state[:peer][:msg]".
  static std::vector<std::string> events(outbound::Receiver& rx) {
    std::vector<std::string> out;
    // The 50 ms start anew for each event, so this drains the queue and stops after a quiet spell.
    // A second call returns only what came since.
    while (auto f = rx.recv_until(std::chrono::steady_clock::now() + 50ms)) {
      auto s = record::decode<PairStatus>((*f)->payload);
      out.push_back(s->state + (s->peer ? ":" + *s->peer : "") + (s->msg ? ":" + *s->msg : ""));
    }
    return out;
  }

  std::optional<std::uint8_t> attempts() {
    // No value means that no window is armed, so a comparison with 0 also shows that one is still
    // open.
    return pair_->with_armed([](std::optional<ArmedPairing>& a) -> std::optional<std::uint8_t> {
      if (!a) return std::nullopt;
      return a->attempts;
    });
  }

  // What peers.json holds, as fingerprints; "error:..." when it does not read.
  std::vector<std::string> file_keys() {
    // A missing peers.json has to read as an empty list, since the rows that pair nobody remove
    // the file and expect no keys.
    auto keys = identity::load_allowlist(root_ / "peers.json");
    if (!keys) return {"error:" + keys.error()};
    std::vector<std::string> out;
    for (const auto& k : *keys) out.push_back(identity::fingerprint(k));
    return out;
  }

  // Added to the steady clock that pair_ reads, so a test can pass a deadline at once. It is
  // atomic because the node's threads share pair_ with the test.
  std::atomic<std::chrono::steady_clock::duration> skew_{};
  PeerId node_ = key(0xAA);
  std::shared_ptr<PairState> pair_;
  WorkerContext ctx_;
};

TEST_F(PairServerTest, CorrectProofPairsAndTheStreamGoesOnUncompressed) {
  auto [rx, secret] = arm();
  auto peer = open(1);
  const std::string nonce = peer->nonce();
  // A nonce of 32 bytes as hex.
  EXPECT_EQ(nonce.size(), 64u);
  peer->send(Tag::PairProof, proof(mac(secret, nonce, peer->id)));
  auto r = peer->result();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.worker_pubkey, identity::endpoint_text(node_));
  EXPECT_FALSE(r.reason);
  // Checked as soon as the result arrives, so the node has to store the key, close the window and
  // write peers.json before it replies. Only the event has some slack, from the wait in events().
  EXPECT_TRUE(pair_->is_allowed(peer->id));
  EXPECT_FALSE(pair_->deadline()) << "the window closed";
  EXPECT_EQ(read("peers.json"), "[\"" + identity::endpoint_text(peer->id) + "\"]");
  EXPECT_EQ(events(rx), std::vector<std::string>{"paired:" + identity::fingerprint(peer->id)});

  // The stream outlives the pairing: an ordinary Hello goes out on it as a plain frame, and its
  // answer is read by the same uncompressed recv().
  peer->send(Tag::Hello, record::to_json(handshake::hello(1)));
  auto ok = peer->recv();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->tag, Tag::HelloOk);
}

// Hex of the wrong length, 62 or 66 characters for 31 or 33 bytes, is a failed guess and counts.
// Text that is not hex, or a body that does not decode, closes the stream and costs no attempt.
TEST_F(PairServerTest, RefusalsAnswerAndCountAsTheyShould) {
  struct Row {
    const char* name;
    std::function<void(PeerSide&, const std::array<std::uint8_t, 32>&, const std::string&)> send;
    std::optional<std::string> reason;  // none: the stream closes without a reply
    std::uint8_t attempts;
  } rows[] = {
      {"wrong mac", [&](PeerSide& p, auto&, auto&) { p.send(Tag::PairProof, proof(std::string(64, 'a'))); }, "bad otp", 1},
      {"31 bytes", [&](PeerSide& p, auto&, auto&) { p.send(Tag::PairProof, proof(std::string(62, 'a'))); }, "bad otp", 1},
      {"33 bytes", [&](PeerSide& p, auto&, auto&) { p.send(Tag::PairProof, proof(std::string(66, 'a'))); }, "bad otp", 1},
      {"Hello instead", [&](PeerSide& p, auto&, auto&) { p.send(Tag::Hello, record::to_json(handshake::hello(1))); },
       "bad otp", 1},
      {"not hex", [&](PeerSide& p, auto&, auto&) { p.send(Tag::PairProof, proof("zz")); }, std::nullopt, 0},
      {"undecodable", [&](PeerSide& p, auto&, auto&) { p.send(Tag::PairProof, "{}"); }, std::nullopt, 0},
      {"upper case, spaces",
       [&](PeerSide& p, auto& s, auto& n) {
         // A correct MAC in another shape: case and surrounding spaces must not matter, so this
         // row succeeds.
         std::string m = mac(s, n, p.id);
         for (auto& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         p.send(Tag::PairProof, proof("  " + m + " "));
       },
       std::nullopt, 0},
  };
  for (const auto& row : rows) {
    // Arming again replaces the window of the row before, so each row counts from 0.
    auto [rx, secret] = arm();
    auto peer = open(1);
    const std::string nonce = peer->nonce();
    row.send(*peer, secret, nonce);
    if (std::string_view(row.name) == "upper case, spaces") {
      EXPECT_TRUE(peer->result().ok) << row.name;
      // The success closed the window, so attempts() would have no value to compare with the row's
      // 0.
      continue;
    }
    if (row.reason) {
      auto r = peer->result();
      EXPECT_FALSE(r.ok) << row.name;
      EXPECT_EQ(r.reason, row.reason) << row.name;
    } else {
      auto f = peer->recv();
      EXPECT_FALSE(f) << row.name << ": nothing is sent";
    }
    // Joins the node's thread, so that the count is final before it is read.
    peer.reset();
    EXPECT_EQ(attempts(), row.attempts) << row.name;
  }
}

TEST_F(PairServerTest, OpenersAndWindowsThatGetNoChallenge) {
  {
    auto peer = open(1);  // no window armed
    auto r = peer->result();
    EXPECT_EQ(r.reason, "no window");
  }
  auto [rx, secret] = arm();
  {
    auto peer = open(1, Tag::Hello);  // a peer outside the allowlist that sends Hello
    EXPECT_EQ(peer->result().reason, "bad otp");
  }
  EXPECT_EQ(attempts(), 0) << "a wrong opener is not an attempt";
  {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    FdHalf mine(fds[0]);
    // Runs on the test's own thread, so it has to return without waiting for the peer. The
    // temporary Args is gone after this statement, and with it the node's descriptors, so the read
    // below sees the end of the stream.
    pair_server::serve_pairing(pair_server::Args{std::make_unique<FdHalf>(fds[1]), std::make_unique<FdHalf>(::dup(fds[1])),
                                                 Tag::PairHello, std::nullopt, key(1), "fp", ctx_});
    std::uint8_t b;
    EXPECT_EQ(*mine.read_some(std::span(&b, 1)), 0u) << "not bound yet: closed without a byte";
  }
}

// Sixty-four zeros are well-formed hex for 32 bytes, so each proof counts. Attempts add up over
// separate streams, and the requester hears nothing of the first two, only "timeout" when the
// third closes the window.
TEST_F(PairServerTest, ThirdFailureClosesTheWindowWithTimeout) {
  auto [rx, secret] = arm();
  for (int i = 0; i < 3; ++i) {
    auto peer = open(1);
    peer->nonce();
    peer->send(Tag::PairProof, proof(std::string(64, '0')));
    EXPECT_EQ(peer->result().reason, "bad otp");
  }
  EXPECT_EQ(events(rx), std::vector<std::string>{"timeout"});
  auto late = open(1);
  EXPECT_EQ(late->result().reason, "no window");
}

// Each row runs one window from a fresh start: the PairResult of every proof (in order),
// the requester's events and peers.json afterwards.
TEST_F(PairServerTest, ProofsCountOnlyAgainstTheOpenWindowThatIssuedTheirChallenge) {
  const std::string fp1 = identity::fingerprint(key(1));
  struct Row {
    const char* name;
    // Runs the proofs; returns each one's result: "ok" or the reason.
    std::function<std::vector<std::string>(outbound::Receiver&, const std::array<std::uint8_t, 32>&)> run;
    std::vector<std::string> results;
    std::vector<std::string> events;
    std::vector<std::string> file;
  };
  auto answer = [](PeerSide& p) {
    auto r = p.result();
    return r.ok ? std::string("ok") : r.reason.value_or("?");
  };
  auto good = [&](PeerSide& p, const std::array<std::uint8_t, 32>& secret, const std::string& nonce) {
    p.send(Tag::PairProof, proof(mac(secret, nonce, p.id)));
    return answer(p);
  };
  const Row rows[] = {
      {"before the deadline",
       [&](auto&, auto& secret) {
         auto p = open(1);
         return std::vector<std::string>{good(*p, secret, p->nonce())};
       },
       {"ok"}, {"paired:" + fp1}, {fp1}},
      {"after the deadline",
       [&](auto&, auto& secret) {
         auto p = open(1);
         const std::string nonce = p->nonce();
         // Passes the deadline between challenge and proof. expire_if_due() runs only afterwards,
         // so the proof itself has to be held against the clock.
         skew_ = skew_.load() + 61s;
         auto got = std::vector<std::string>{good(*p, secret, nonce)};
         pair_->expire_if_due();  // what the requester's BeginPair does at the deadline
         return got;
       },
       {"no window"}, {"timeout"}, {}},
      {"after three failures",
       [&](auto&, auto& secret) {
         auto p = open(1);
         const std::string nonce = p->nonce();
         std::vector<std::string> got;
         // Peer 2 uses up all three attempts while peer 1 still holds an unanswered challenge;
         // peer 1's correct proof then finds no window.
         for (int i = 0; i < 3; ++i) {
           auto bad = open(2);
           bad->nonce();
           bad->send(Tag::PairProof, proof(std::string(64, '0')));
           got.push_back(answer(*bad));
         }
         got.push_back(good(*p, secret, nonce));
         return got;
       },
       {"bad otp", "bad otp", "bad otp", "no window"}, {"timeout"}, {}},
      {"a second good proof after a success",
       [&](auto&, auto& secret) {
         // Both challenges are issued before either is answered. The first success closes the
         // window, so the second proof is refused although its MAC is right.
         auto a = open(1);
         auto b = open(2);
         const std::string na = a->nonce();
         const std::string nb = b->nonce();
         EXPECT_NE(na, nb) << "every challenge has its own nonce";
         return std::vector<std::string>{good(*a, secret, na), good(*b, secret, nb)};
       },
       {"ok", "no window"}, {"paired:" + fp1}, {fp1}},
      {"a challenge from an earlier window",
       [&](auto& rx, auto& secret) {
         auto p = open(1);
         const std::string nonce = p->nonce();
         auto [next_rx, next_secret] = arm(8);  // re-armed while the proof is under way
         // Right for the window that issued the nonce, but that one has been replaced. The refusal
         // must not be charged to the new window.
         auto got = std::vector<std::string>{good(*p, secret, nonce)};
         EXPECT_TRUE(events(rx).empty()) << "a replaced window's requester hears nothing";
         EXPECT_TRUE(events(next_rx).empty());
         EXPECT_EQ(attempts(), 0) << "the new window is still open and uncounted";
         pair_->expire_if_due();
         return got;
       },
       {"no window"}, {}, {}},
  };
  for (const Row& row : rows) {
    // The rows share one PairState, so the file and the keys in memory both have to be emptied; a
    // key left from an earlier row would make is_allowed() true.
    std::filesystem::remove(root_ / "peers.json");
    {
      std::unique_lock lock(pair_->allowlist()->mu);
      pair_->allowlist()->keys.clear();
    }
    auto [rx, secret] = arm();
    EXPECT_EQ(row.run(rx, secret), row.results) << row.name;
    EXPECT_EQ(events(rx), row.events) << row.name;
    EXPECT_EQ(file_keys(), row.file) << row.name;
    // A row pairs peer 1 or nobody, so whether it expects keys in the file also tells whether peer
    // 1 is allowed.
    EXPECT_EQ(pair_->is_allowed(key(1)), !row.file.empty()) << row.name;
    EXPECT_FALSE(pair_->is_allowed(key(2))) << row.name;
    // Far beyond the 60 s of any window, so one that the row left open, as the last row does, is
    // closed here. The skew is only ever added to, so the clock does not run backwards.
    skew_ = skew_.load() + 3600s;
    pair_->expire_if_due();
  }
}

TEST_F(PairServerTest, EnforcedPolicyRefusesAnotherAccount) {
  pair_->set_pair_policy(PairPolicy{"Me@Example.com", true});
  // One window serves both rows: the refusal costs an attempt and sends an error event but leaves
  // the window open, so the second row can still pair.
  auto [rx, secret] = arm();
  struct Row {
    std::optional<std::string> account;
    bool ok;
  } rows[] = {{"other@example.com", false}, {"me@example.COM", true}};
  for (const auto& row : rows) {
    auto peer = open(1);
    const std::string nonce = peer->nonce();
    // The MAC is right in both rows, so the account alone decides; the accepted one differs from
    // the policy's only in upper and lower case.
    peer->send(Tag::PairProof, proof(mac(secret, nonce, peer->id), row.account));
    auto r = peer->result();
    EXPECT_EQ(r.ok, row.ok) << *row.account;
    if (!row.ok) {
      EXPECT_EQ(r.reason, "pairing refused: account does not match this node's account");
      EXPECT_FALSE(pair_->is_allowed(peer->id));
      EXPECT_EQ(attempts(), 1);
      EXPECT_EQ(events(rx),
                std::vector<std::string>{"error:pairing refused: account does not match this node's account"});
    }
  }
  EXPECT_TRUE(pair_->is_allowed(key(1)));
}

}  // namespace
