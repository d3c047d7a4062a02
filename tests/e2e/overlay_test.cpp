// Peers reach the daemon: two real daemons and test peers on one loopback relay
// (quarn-relay --self-signed), each daemon with its own root and QUARN_OVERLAY_PORT=0.

#include <signal.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "core/identity.h"
#include "core/pair.h"
#include "core/zstd_layer.h"
#include "e2e/daemon_support.h"
#include "e2e/relay_node.h"
#include "p2p/endpoint.h"
#include "proto/codec.h"
#include "proto/handshake.h"
#include "proto/pair_messages.h"
#include "proto/pairing.h"
#include "proto/record.h"
#include "proto/session_messages.h"
#include "proto/uuid.h"
#include "support/overlay_peer.h"
#include "support/proc_counts.h"
#include "support/relay_process.h"

namespace overlay_test {

namespace {

using namespace std::chrono_literals;
using e2e::eventually;
using e2e::slurp;
using e2e::TimedRecv;
using Node = e2e::RelayNode;

// Lines in a node's log so far.
std::ptrdiff_t log_lines(const Node& n) {
  const std::string all = n.log();
  return std::count(all.begin(), all.end(), '\n');
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A peer outside every daemon, dialing from its own endpoint.
struct Peer {
  SecretKey key = SecretKey::generate();
  support::OverlayPeer peer;

  explicit Peer(const std::string& relay) : peer(relay, std::nullopt, key) { EXPECT_TRUE(peer.online()); }
  std::expected<Connection, endpoint::ConnectError> dial(const Node& n, const RelayUrl& relay) const {
    return peer.endpoint().connect(n.id, relay);
  }
};

// One stream as the peer sees it.
struct Stream {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<TimedRecv> recv;

  static Stream open(const Connection& c, std::uint8_t kind) {
    auto s = c.open_bi();
    EXPECT_TRUE(s);
    Stream out{std::make_unique<SendStream>(std::move(s->send)), std::make_unique<TimedRecv>(std::move(s->recv))};
    EXPECT_TRUE(out.send->write_all(std::span(&kind, 1)));
    return out;
  }
  void frame(Tag tag, std::string_view body) { ASSERT_TRUE(frame::write_frame(*send, tag, bytes(body))); }
  io_error::Result<Frame> next() { return frame::read_frame(*recv); }
  // What the node sends until the end of the stream, as hex.
  std::string rest() { return e2e::hex_until_end(*recv); }
};

class OverlayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = std::make_unique<support::RelayProcess>(QUARN_RELAY_BIN); }
  static void TearDownTestSuite() { relay_.reset(); }
  static const std::string& relay_text() { return relay_->url(); }
  static RelayUrl url() { return *RelayUrl::parse(relay_text()); }

  // BeginPair on the node over its control socket: the token, after "waiting".
  static std::string begin_pair(e2e::Client& c, std::uint32_t id = 5) {
    c.send(Tag::BeginPair, fmt::format(R"({{"id":{},"op":"beginPair","windowSecs":60}})", id));
    auto tok = c.recv();
    EXPECT_TRUE(tok && tok->tag == Tag::PairToken) << (tok ? e2e::text(*tok) : tok.error().message);
    auto waiting = c.recv();
    EXPECT_TRUE(waiting && waiting->tag == Tag::PairStatus && e2e::text(*waiting).find("waiting") != std::string::npos);
    return record::decode<PairToken>(tok->payload)->token;
  }
  static PairStatus status(e2e::Client& c) {
    auto f = c.recv();
    EXPECT_TRUE(f && f->tag == Tag::PairStatus) << (f ? e2e::text(*f) : f.error().message);
    if (!f || f->tag != Tag::PairStatus) return {};
    return *record::decode<PairStatus>(f->payload);
  }
  // PairHello, PairChallenge and a proof for that challenge; the PairResult.
  static PairResult prove(Stream& s, const Node& n, const Peer& p, const std::string& otp_hex, bool right,
                          std::optional<std::string> account = std::nullopt) {
    s.frame(Tag::PairHello, "{}");
    auto ch = s.next();
    EXPECT_TRUE(ch && ch->tag == Tag::PairChallenge);
    if (!ch || ch->tag != Tag::PairChallenge) return {};
    return answer(s, *ch, n, p, otp_hex, right, std::move(account));
  }
  // The proof for a challenge the node sent on s; the PairResult.
  static PairResult answer(Stream& s, const Frame& ch, const Node& n, const Peer& p, const std::string& otp_hex,
                           bool right, std::optional<std::string> account = std::nullopt) {
    auto nonce = *codec::hex_decode(record::decode<PairChallenge>(ch.payload)->nonce);
    auto secret = *codec::hex_decode(otp_hex);
    std::array<std::uint8_t, 32> mac{};
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, secret.data(), secret.size());
    crypto_auth_hmacsha256_update(&st, nonce.data(), nonce.size());
    crypto_auth_hmacsha256_update(&st, n.id.bytes.data(), 32);
    crypto_auth_hmacsha256_update(&st, p.key.public_key().bytes.data(), 32);
    crypto_auth_hmacsha256_final(&st, mac.data());
    if (!right) mac[0] ^= 1;
    s.frame(Tag::PairProof, record::to_json(PairProof{codec::hex_encode(mac), std::move(account), std::nullopt}));
    auto r = s.next();
    EXPECT_TRUE(r && r->tag == Tag::PairResult);
    if (!r || r->tag != Tag::PairResult) return {};
    return *record::decode<PairResult>(r->payload);
  }

  // `quarnd peers remove prefix` on the node's root, while it runs.
  static void peers_remove(Node& n, const std::string& prefix) {
    n.d.set_serve_args({"peers", "remove", prefix});
    const pid_t remover = n.d.start();
    auto removed = n.d.wait_exit(remover, 20s);
    ASSERT_TRUE(removed && removed->status == 0) << (removed ? removed->err : "peers remove did not end");
  }

  static inline std::unique_ptr<support::RelayProcess> relay_;
};

TEST_F(OverlayTest, AdmissionControlStreamsAndTheConnectionCap) {
  Peer listed(relay_text());
  Peer stranger(relay_text());
  Node b;
  b.start(relay_text(), {"--authorized-key", listed.key.public_key().to_hex()});
  EXPECT_TRUE(b.logged("(1 authorized peer(s))"));

  // An unlisted key: 403 "not in allowlist" as its connect error.
  auto refused = stranger.dial(b, url());
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().close);
  EXPECT_EQ(refused.error().close->code, 403u);
  EXPECT_EQ(refused.error().close->reason, "not in allowlist");

  // The allowlisted peer: Hello and HelloOk raw, then zstd both ways.
  auto c = listed.dial(b, url());
  ASSERT_TRUE(c) << c.error().text;
  auto s = Stream::open(*c, 0x00);
  s.frame(Tag::Hello, record::to_json(handshake::hello(4242, 3)));
  auto ok = s.next();
  ASSERT_TRUE(ok && ok->tag == Tag::HelloOk) << (ok ? std::string(tag::name(ok->tag)) : ok.error().message);
  EXPECT_TRUE(handshake::check_answer(*ok));
  auto zw = LayerWriter::create(std::move(s.send), 3);
  auto zr = LayerReader::create(std::move(s.recv));
  ASSERT_TRUE(zw && zr);
  ASSERT_TRUE(frame::write_frame(*zw, Tag::List, bytes(R"({"id":9,"op":"list"})")));
  auto list = frame::read_frame(*zr);
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list->tag, Tag::ListReply);
  EXPECT_NE(e2e::text(*list).find(R"("id":9)"), std::string::npos);
  ASSERT_TRUE(frame::write_frame(*zw, Tag::PeersStatus, bytes(R"({"id":10,"op":"peersStatus"})")));
  auto peers = frame::read_frame(*zr);
  ASSERT_TRUE(peers && peers->tag == Tag::PeersStatusReply);
  auto rows = record::decode<PeersStatusReply>(peers->payload);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->peers.size(), 1u);
  EXPECT_EQ(rows->peers[0].id, listed.key.public_key().to_hex());
  EXPECT_TRUE(rows->peers[0].relay_url || rows->peers[0].ip) << "the connection's real paths are listed";

  // proto 3: closed with zero bytes, and the line says why.
  auto old = Stream::open(*c, 0x00);
  old.frame(Tag::Hello, R"({"id":1,"op":"hello","proto":3,"appPid":1,"compressionLevel":3})");
  EXPECT_EQ(old.rest(), "");
  EXPECT_TRUE(b.logged("overlay proto mismatch (3 != 4); closing"));

  // The 4th connection of one peer evicts its oldest.
  std::vector<Connection> more;
  for (int i = 0; i < 3; ++i) {
    auto m = listed.dial(b, url());
    ASSERT_TRUE(m) << m.error().text;
    more.push_back(*m);
  }
  auto why = c->closed();
  EXPECT_EQ(why.code, 0u);
  EXPECT_EQ(why.reason, "peer-conn-cap");
  EXPECT_TRUE(b.logged(fmt::format("over PEER_CONN_CAP; closing oldest conn#")));
  for (const auto& m : more) EXPECT_FALSE(m.close_reason());
}

TEST_F(OverlayTest, PairingWindowBadProofsAndThePairedPeersSessions) {
  Node b;
  b.start(relay_text());
  EXPECT_TRUE(b.logged("(0 authorized peer(s))"));
  e2e::Client requester(b.d.socket(), 20s);
  requester.handshake();
  auto otp = pairing::decode_token(begin_pair(requester))->otp;

  Peer p(relay_text());
  auto c = p.dial(b, url());
  ASSERT_TRUE(c) << "an open window admits an unlisted peer: " << c.error().text;
  // ... for pairing only.
  auto tunnel = Stream::open(*c, 0x01);
  (void)tunnel.send->flush();  // the node may stop it before the flush returns
  EXPECT_EQ(tunnel.rest(), "");

  // Three bad proofs close the window.
  for (int i = 0; i < 3; ++i) {
    auto s = Stream::open(*c, 0x00);
    auto r = prove(s, b, p, otp, false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reason, "bad otp");
  }
  EXPECT_EQ(status(requester).state, "timeout");
  // The window took the connection it admitted along when it closed.
  auto gone = c->closed();
  EXPECT_EQ(gone.code, 403u);
  EXPECT_EQ(gone.reason, "not in allowlist");
  auto late = p.dial(b, url());
  ASSERT_FALSE(late);

  // A new window; the right proof pairs, and the stream goes on into the control loop.
  otp = pairing::decode_token(begin_pair(requester, 6))->otp;
  c = p.dial(b, url());
  ASSERT_TRUE(c) << c.error().text;
  auto s = Stream::open(*c, 0x00);
  auto r = prove(s, b, p, otp, true);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.worker_pubkey, b.id.to_hex());
  auto paired = status(requester);
  EXPECT_EQ(paired.state, "paired");
  EXPECT_EQ(paired.peer, identity::fingerprint(p.key.public_key().bytes));
  EXPECT_NE(slurp(b.d.node_root() / "peers.json").find(p.key.public_key().to_hex()), std::string::npos);

  s.frame(Tag::Hello, record::to_json(handshake::hello(1)));
  auto ok = s.next();
  ASSERT_TRUE(ok && ok->tag == Tag::HelloOk);
  const std::string id = uuid::to_string(uuid::new_v4());
  s.frame(Tag::Spawn, fmt::format(R"({{"id":2,"op":"spawn","uuid":"{}","kind":"shell","cols":80,"rows":24,"execCmd":"sleep 30"}})", id));
  auto spawned = s.next();
  ASSERT_TRUE(spawned && spawned->tag == Tag::Spawned) << (spawned ? e2e::text(*spawned) : spawned.error().message);
  s.frame(Tag::List, R"({"id":3,"op":"list"})");
  std::optional<Frame> list;
  while (auto f = s.next()) {
    if (f->tag == Tag::ListReply) {
      list = *f;
      break;
    }
  }
  ASSERT_TRUE(list);
  EXPECT_NE(e2e::text(*list).find(id), std::string::npos);
  s.frame(Tag::Kill, fmt::format(R"({{"id":4,"op":"kill","uuid":"{}"}})", id));
}

TEST_F(OverlayTest, AnOpenWindowHoldsAFewStrangersAtATime) {
  Node b;
  b.start(relay_text());
  e2e::Client requester(b.d.socket(), 20s);
  requester.handshake();
  begin_pair(requester);
  // Whether the node answers a pairing opener on the connection: a challenge, or nothing
  // once it has closed the connection.
  auto challenged = [](const Connection& c) {
    auto s = c.open_bi();
    if (!s) return false;
    const std::uint8_t kind = 0x00;
    if (!s->send.write_all(std::span(&kind, 1)) || !frame::write_frame(s->send, Tag::PairHello, bytes("{}"))) return false;
    TimedRecv recv(std::move(s->recv));
    auto f = frame::read_frame(recv);
    return f && f->tag == Tag::PairChallenge;
  };

  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<Connection> held;
  for (std::size_t i = 0; i < PairState::MAX_STRANGERS; ++i) {
    peers.push_back(std::make_unique<Peer>(relay_text()));
    auto c = peers.back()->dial(b, url());
    ASSERT_TRUE(c) << i << ": " << c.error().text;
    held.push_back(*c);
  }
  EXPECT_TRUE(challenged(held.back()));

  // Each one more is let in and the oldest held gives way, so idle keys cannot keep a
  // pairer out.
  for (std::size_t i = 0; i < 2; ++i) {
    peers.push_back(std::make_unique<Peer>(relay_text()));
    auto c = peers.back()->dial(b, url());
    ASSERT_TRUE(c) << c.error().text;
    EXPECT_EQ(held[i].closed().code, 403u) << i;
    EXPECT_TRUE(challenged(*c)) << i;
    held.push_back(*c);
  }
}

// Windows opened one after another, each requester leaving once it has its token: only the
// open window's requester keeps its connection's threads and descriptor, however many
// windows it replaced.
TEST_F(OverlayTest, ReplacedPairingWindowsLeaveNoThreadsOrDescriptorsBehind) {
  Node b;
  b.start(relay_text());
  const auto open_window = [&](std::uint32_t id) {
    e2e::Client requester(b.d.socket());
    requester.handshake();
    begin_pair(requester, id);
  };
  const auto threads = [&] { return support::proc_entries(b.pid, "task"); };
  const auto fds = [&] { return support::open_fds(b.pid); };
  // What one open window holds, once its requester has gone.
  open_window(1);
  long threads_one = 0, fds_one = 0;
  ASSERT_TRUE(eventually([&] {
    threads_one = threads();
    fds_one = fds();
    std::this_thread::sleep_for(300ms);
    return threads() == threads_one && fds() == fds_one;
  }));
  constexpr std::uint32_t kWindows = 12;
  for (std::uint32_t i = 2; i <= kWindows; ++i) open_window(i);
  EXPECT_TRUE(eventually([&] { return threads() <= threads_one && fds() <= fds_one; }))
      << "threads " << threads() << ", descriptors " << fds() << " after " << kWindows << " windows; "
      << threads_one << " and " << fds_one << " with one";
}

// Anyone who knows the node's id gets in while a window is open and can open streams at
// no cost: the lines those streams cause come a burst at a time, and pairing still works.
TEST_F(OverlayTest, AStrangersStreamsAreLoggedABurstAtATime) {
  Node b;
  b.start(relay_text());
  e2e::Client requester(b.d.socket(), 20s);
  requester.handshake();
  const std::string otp = pairing::decode_token(begin_pair(requester))->otp;
  Peer p(relay_text());
  auto c = p.dial(b, url());
  ASSERT_TRUE(c) << c.error().text;
  auto lines = [&] { return log_lines(b); };
  const auto before = lines();

  // Refused kinds, an unknown kind, an opener that is not PairHello, a stream ended at once.
  constexpr int kStreams = 400;
  for (int i = 0; i < kStreams; ++i) {
    auto s = c->open_bi();
    ASSERT_TRUE(s) << i << ": " << s.error();
    const std::uint8_t kind = std::array<std::uint8_t, 4>{0x01, 0x07, 0x00, 0x00}[static_cast<std::size_t>(i % 4)];
    // The node may stop a refused stream as soon as it has read its kind, before these
    // writes return: what counts is what it logs.
    if (i % 4 != 3) {
      (void)s->send.write_all(std::span(&kind, 1));
    }
    if (i % 4 == 2) {
      (void)frame::write_frame(s->send, Tag::Hello, bytes(record::to_json(handshake::hello(1))));
    }
    (void)s->send.finish();
  }
  // Streams are taken in order, but the strangers' control streams hold the peer's few
  // control slots until their threads end, and a stream over the cap is refused: under
  // load the pairing stream may have to come again.
  std::optional<Stream> s;
  std::optional<Frame> ch;
  for (int tries = 0; !ch && tries < 100; ++tries) {
    if (tries > 0) std::this_thread::sleep_for(50ms);
    s.emplace(Stream::open(*c, 0x00));
    s->frame(Tag::PairHello, "{}");
    if (auto f = s->next(); f && f->tag == Tag::PairChallenge) ch = std::move(*f);
  }
  ASSERT_TRUE(ch) << "every pairing stream refused";
  ASSERT_TRUE(answer(*s, *ch, b, p, otp, true).ok);
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(lines() - before, 60) << "lines logged for " << kStreams << " streams";
  EXPECT_EQ(status(requester).state, "paired");
}

// While a window is open anyone who knows the node's id gets a connection, with as many
// fresh keys as they like: the lines about those connections come a burst at a time too.
TEST_F(OverlayTest, StrangersConnectionsAreLoggedABurstAtATime) {
  Node b;
  b.start(relay_text());
  e2e::Client requester(b.d.socket(), 20s);
  requester.handshake();
  begin_pair(requester);
  auto lines = [&] { return log_lines(b); };
  const auto before = lines();
  constexpr int kKeys = 100;
  for (int i = 0; i < kKeys; ++i) {
    Peer p(relay_text());
    auto c = p.dial(b, url());
    ASSERT_TRUE(c) << i << ": " << c.error().text;
    c->close(0, "bye");
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(lines() - before, 60) << "lines logged for " << kKeys << " keys";
}

TEST_F(OverlayTest, EnforcedPolicyRefusesAnotherAccount) {
  Node b;
  std::filesystem::create_directories(b.d.node_root());
  std::ofstream(b.d.node_root() / "quarnd.json") << R"({"token":"t","accountEmail":"me@example.com"})";
  b.start(relay_text());
  EXPECT_TRUE(b.logged("same-account pair policy active (honest-user check)"));
  e2e::Client requester(b.d.socket(), 20s);
  requester.handshake();
  auto otp = pairing::decode_token(begin_pair(requester))->otp;
  Peer p(relay_text());
  auto c = p.dial(b, url());
  ASSERT_TRUE(c);
  auto s = Stream::open(*c, 0x00);
  auto r = prove(s, b, p, otp, true, "someone@else.example");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason, "pairing refused: account does not match this node's account");
  auto st = status(requester);
  EXPECT_EQ(st.state, "error");
  EXPECT_EQ(st.msg, "pairing refused: account does not match this node's account");
  EXPECT_EQ(slurp(b.d.node_root() / "peers.json").find(p.key.public_key().to_hex()), std::string::npos);
}

}  // namespace

namespace {

TEST_F(OverlayTest, TwoDaemonsPairThroughTheRelay) {
  Node b;
  b.start(relay_text());
  Node a;
  a.start(relay_text());
  e2e::Client requester(b.d.socket(), 20s);
  requester.handshake();
  const std::string token = begin_pair(requester);

  e2e::Client client(a.d.socket(), 30s);
  client.handshake();
  client.send(Tag::PairNode, record::to_json(PairNode{7, token}));
  auto reply = client.recv();
  ASSERT_TRUE(reply && reply->tag == Tag::PairNodeReply) << (reply ? e2e::text(*reply) : reply.error().message);
  auto r = record::decode<PairNodeReply>(reply->payload);
  EXPECT_TRUE(r->ok) << r->error.value_or("");
  EXPECT_EQ(r->node_id, b.id.to_hex());

  auto a_key = a.dial_id();
  ASSERT_TRUE(a_key);
  auto paired = status(requester);
  EXPECT_EQ(paired.state, "paired");
  EXPECT_EQ(paired.peer, identity::fingerprint(a_key->bytes));
  EXPECT_NE(slurp(b.d.node_root() / "peers.json").find(a_key->to_hex()), std::string::npos);

  // The window closed with that pairing: the same token again finds none, says so with
  // PairResult "no window", and the probe finds A already admitted.
  const std::size_t refused_before = b.count("overlay pairing rejected: no window");
  client.send(Tag::PairNode, record::to_json(PairNode{8, token}));
  auto again = client.recv();
  ASSERT_TRUE(again && again->tag == Tag::PairNodeReply);
  auto r2 = record::decode<PairNodeReply>(again->payload);
  EXPECT_TRUE(r2->ok) << r2->error.value_or("");
  EXPECT_EQ(r2->node_id, b.id.to_hex());
  EXPECT_TRUE(eventually([&] { return b.count("overlay pairing rejected: no window") > refused_before; }));
}

// Keys given for one run never reach peers.json, and a key removed from it stays removed:
// pairing writes the file's own set plus the paired key.
TEST_F(OverlayTest, RunOnlyKeysStayRunOnlyAndRemovedKeysStayRemoved) {
  Peer p(relay_text()), q(relay_text()), r(relay_text());
  Node b;
  std::filesystem::create_directories(b.d.node_root());
  std::ofstream(b.d.node_root() / "peers.json") << "[\"" << p.key.public_key().to_hex() << "\"]";
  b.start(relay_text(), {"--authorized-key", q.key.public_key().to_hex()});
  EXPECT_TRUE(b.logged("(2 authorized peer(s))"));

  b.d.set_serve_args({"peers", "remove", p.key.public_key().to_hex().substr(0, 16)});
  const pid_t remover = b.d.start();
  auto removed = b.d.wait_exit(remover, 20s);
  ASSERT_TRUE(removed && removed->status == 0) << (removed ? removed->err : "peers remove did not end");
  EXPECT_EQ(slurp(b.d.node_root() / "peers.json"), "[]");

  e2e::Client requester(b.d.socket(), 20s);
  requester.handshake();
  auto otp = pairing::decode_token(begin_pair(requester))->otp;
  auto c = r.dial(b, url());
  ASSERT_TRUE(c) << c.error().text;
  auto s = Stream::open(*c, 0x00);
  ASSERT_TRUE(prove(s, b, r, otp, true).ok);
  EXPECT_EQ(status(requester).state, "paired");
  EXPECT_EQ(slurp(b.d.node_root() / "peers.json"), "[\"" + r.key.public_key().to_hex() + "\"]");

  // The running daemon let P go as well; Q was given for this run and stays until a restart.
  auto refused = p.dial(b, url());
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().close);
  EXPECT_EQ(refused.error().close->code, 403u);
  EXPECT_TRUE(q.dial(b, url()));
  ::kill(b.pid, SIGTERM);
  ASSERT_TRUE(b.d.wait_exit(b.pid, 20s));
  b.start(relay_text());
  EXPECT_TRUE(b.logged("(1 authorized peer(s))"));
  for (const Peer* gone : {&p, &q}) {
    auto refused = gone->dial(b, url());
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().close);
    EXPECT_EQ(refused.error().close->code, 403u);
  }
  EXPECT_TRUE(r.dial(b, url()));
}

// A removal is noticed by the next stream or handshake of any peer: the removed peer's
// live connections close with it, and its next dial is refused.
TEST_F(OverlayTest, RemovedPeersLoseTheirConnectionsAtTheirNextStreamOrDial) {
  Peer p(relay_text()), s(relay_text());
  Node b;
  std::filesystem::create_directories(b.d.node_root());
  std::ofstream(b.d.node_root() / "peers.json")
      << "[\"" << p.key.public_key().to_hex() << "\",\"" << s.key.public_key().to_hex() << "\"]";
  b.start(relay_text());
  auto held = p.dial(b, url());
  ASSERT_TRUE(held) << held.error().text;
  auto first = Stream::open(*held, 0x00);
  first.frame(Tag::Hello, record::to_json(handshake::hello(1, 3)));
  auto ok = first.next();
  ASSERT_TRUE(ok && ok->tag == Tag::HelloOk);

  peers_remove(b, p.key.public_key().to_hex().substr(0, 16));
  auto next = Stream::open(*held, 0x00);
  // The node may close the connection on the kind byte alone, before this write returns.
  (void)frame::write_frame(*next.send, Tag::Hello, bytes(record::to_json(handshake::hello(2, 3))));
  const std::string rest = next.rest();
  EXPECT_TRUE(rest.empty() || rest.rfind("error:", 0) == 0) << "no HelloOk for a removed peer: " << rest;
  ASSERT_TRUE(eventually([&] { return held->close_reason().has_value(); }));
  EXPECT_EQ(held->close_reason()->code, 403u);
  EXPECT_EQ(held->close_reason()->reason, "not in allowlist");

  peers_remove(b, s.key.public_key().to_hex().substr(0, 16));
  auto refused = s.dial(b, url());
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().close) << refused.error().text;
  EXPECT_EQ(refused.error().close->code, 403u);
  EXPECT_EQ(slurp(b.d.node_root() / "peers.json"), "[]");
}

// Frames on c until one with this tag and id; the others are skipped.
std::optional<Frame> reply_to(e2e::Client& c, Tag tag, std::uint32_t id) {
  const std::string id_field = fmt::format(R"("id":{})", id);
  for (;;) {
    auto f = c.recv();
    if (!f) return std::nullopt;
    if (f->tag == tag && e2e::text(*f).find(id_field) != std::string::npos) return *f;
    if (f->tag == Tag::Error && e2e::text(*f).find(id_field) != std::string::npos) return *f;
  }
}

// `quarnd peers remove` on a running node takes effect at once: the removed node's next
// request through its live link is refused, so is its next connection, and a later
// AuthorizePeer writes the file without it.
TEST_F(OverlayTest, ARemovedNodeIsRefusedWithoutARestart) {
  Node b;
  b.start(relay_text());
  Node a;
  a.start(relay_text());
  e2e::Client requester(b.d.socket(), 20s);
  requester.handshake();
  const std::string token = begin_pair(requester);
  e2e::Client client(a.d.socket(), 30s);
  client.handshake();
  client.send(Tag::PairNode, record::to_json(PairNode{7, token}));
  auto paired = reply_to(client, Tag::PairNodeReply, 7);
  ASSERT_TRUE(paired && paired->tag == Tag::PairNodeReply) << (paired ? e2e::text(*paired) : "no reply");
  ASSERT_TRUE(record::decode<PairNodeReply>(paired->payload)->ok) << e2e::text(*paired);
  EXPECT_EQ(status(requester).state, "paired");
  auto a_key = a.dial_id();  // made by A's first dial
  ASSERT_TRUE(a_key);

  auto list_on_b = [&](std::uint32_t id) {
    client.send(Tag::List, fmt::format(R"({{"id":{},"op":"list","nodeId":"{}"}})", id, b.id.to_hex()));
    return reply_to(client, Tag::ListReply, id);
  };
  client.send(Tag::ConnectNode, fmt::format(R"({{"id":8,"nodeId":"{}","relayUrl":"{}","insecureRelay":true}})",
                                            b.id.to_hex(), relay_text()));
  ASSERT_TRUE(reply_to(client, Tag::Ack, 8));
  const std::string online = fmt::format(R"("nodeId":"{}","status":"online")", b.id.to_hex());
  for (;;) {
    auto f = client.recv();
    ASSERT_TRUE(f) << "A never linked B: " << f.error().message;
    if (f->tag == Tag::NodeStateChanged && e2e::text(*f).find(online) != std::string::npos) break;
  }
  auto listed = list_on_b(9);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->tag, Tag::ListReply) << e2e::text(*listed);

  b.d.set_serve_args({"peers", "remove", a_key->to_hex().substr(0, 12)});
  const pid_t remover = b.d.start();
  auto removed = b.d.wait_exit(remover, 20s);
  ASSERT_TRUE(removed && removed->status == 0) << (removed ? removed->err : "peers remove did not end");
  EXPECT_EQ(removed->err, fmt::format("quarnd: removed {} ({})\nquarnd: 0 peer(s) remain. Restart quarnd for the "
                                      "change to take effect on a running daemon.\n",
                                      identity::fingerprint(a_key->bytes), a_key->to_hex()));

  // The request goes out on the link that B admitted before the removal.
  const std::size_t accepted = b.count("overlay accept conn#");
  auto after = list_on_b(50);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->tag, Tag::Error) << e2e::text(*after);
  EXPECT_TRUE(b.logged("peer removed from peers.json; no longer admitted"));

  // A pairing of someone else writes the file without A, and a new link of A is refused
  // at its handshake.
  const SecretKey other = SecretKey::generate();
  requester.send(Tag::AuthorizePeer,
                 fmt::format(R"({{"id":9,"op":"authorizePeer","endpointId":"{}"}})", other.public_key().to_hex()));
  auto ack = requester.recv();
  ASSERT_TRUE(ack && ack->tag == Tag::Ack) << (ack ? e2e::text(*ack) : ack.error().message);
  EXPECT_EQ(slurp(b.d.node_root() / "peers.json"), "[\"" + other.public_key().to_hex() + "\"]");
  const std::string refused = "overlay rejected unauthorized peer " + identity::fingerprint(a_key->bytes);
  const std::size_t refusals = b.count(refused);
  client.send(Tag::DisconnectNode, fmt::format(R"({{"id":51,"nodeId":"{}"}})", b.id.to_hex()));
  ASSERT_TRUE(reply_to(client, Tag::Ack, 51));
  client.send(Tag::ConnectNode, fmt::format(R"({{"id":52,"nodeId":"{}","relayUrl":"{}","insecureRelay":true}})",
                                            b.id.to_hex(), relay_text()));
  ASSERT_TRUE(reply_to(client, Tag::Ack, 52));
  EXPECT_TRUE(eventually([&] { return b.count(refused) > refusals; }, 30s));
  EXPECT_EQ(b.count("overlay accept conn#"), accepted) << "B accepted no connection of A since the removal";
}

}  // namespace

// Anyone who knows a node's id can be refused as often as they like; the daemon's log
// must not grow with each refusal.
TEST_F(OverlayTest, RepeatedRefusalsAreLoggedABurstAtATime) {
  Peer stranger(relay_text());
  Peer listed(relay_text());
  Node b;
  b.start(relay_text(), {"--authorized-key", listed.key.public_key().to_hex()});
  constexpr int kDials = 150;
  for (int i = 0; i < kDials; ++i) {
    auto r = stranger.dial(b, url());
    ASSERT_FALSE(r) << i;
    ASSERT_TRUE(r.error().close) << r.error().text;
    EXPECT_EQ(r.error().close->code, 403u);
  }
  EXPECT_TRUE(b.logged("overlay rejected unauthorized peer"));
  // The daemon logs as it goes; its last refusal's line, if any, is written within moments.
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(b.count("overlay rejected unauthorized peer"), 20u);
  EXPECT_LE(b.count("overlay connection refused:"), 20u);

  EXPECT_TRUE(listed.dial(b, url()).has_value()) << "the allowlisted peer is still admitted";
}

}  // namespace overlay_test
