// A small request beside a large file transfer on one node link, through a real relay:
// with the transfer's chunks queued ahead of it (the side that reads them has stopped
// for a moment), the small request or its reply passes them, and the transfer still
// arrives whole and in order. Serving side: a real daemon answers pulls of a peer that
// reads nothing for a while. Linking side: a real daemon pushes a client's chunks to a
// node that reads nothing for a while, beside another client's request. A flood or a paste
// that fills its queue still leaves room for another session's output or another client's
// keys, and answers about several sessions stay behind the output of each.

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <optional>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/zstd_layer.h"
#include "e2e/daemon_support.h"
#include "e2e/relay_node.h"
#include "p2p/endpoint.h"
#include "proto/fs_messages.h"
#include "proto/fsops.h"
#include "proto/handshake.h"
#include "proto/messages.h"
#include "proto/record.h"
#include "proto/uuid.h"
#include "proto/wire.h"
#include "support/overlay_peer.h"
#include "support/relay_process.h"

namespace bulk_order_test {
namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;

constexpr std::uint32_t kChunks = 32;  // 8 MiB: as much as a peer's queue holds
constexpr std::uint32_t kListId = 1000;
constexpr std::uint32_t kKeyIndex = 1000;
// How long the reading side stops: ample for the other side to queue every chunk it
// can. The outcome does not depend on it; only without small requests passing chunks
// would the request wait behind all of them.
constexpr auto kPause = 1s;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Starts a session running each program on the node the control stream is on, the
// requests numbered from 10.
void spawn_programs(LayerWriter& zw, std::span<const uuid::Uuid> ids, std::span<const std::string> programs) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto spawn = fmt::format(
        R"({{"id":{},"op":"spawn","uuid":"{}","kind":"term","cols":80,"rows":24,"shell":"/bin/sh","execCmd":"{}"}})",
        10 + i, uuid::to_string(ids[i]), programs[i]);
    ASSERT_TRUE(frame::write_frame(zw, Tag::Spawn, bytes(spawn)));
  }
  ASSERT_TRUE(zw.flush());
}

// Keys typed into a session on the node.
void type_into(LayerWriter& zw, const uuid::Uuid& id, std::string_view keys) {
  std::vector<std::uint8_t> body(id.begin(), id.end());
  body.insert(body.end(), keys.begin(), keys.end());
  ASSERT_TRUE(frame::write_frame(zw, Tag::Input, body));
  ASSERT_TRUE(zw.flush());
}

// What the order of a transfer's chunks and one small answer came to.
struct Seen {
  std::vector<std::uint32_t> chunks;  // ids, as they came
  std::optional<std::size_t> small_after;  // chunks that came before the small one
};

class BulkOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quarn-bulkorder-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
    content_ = e2e::noise(kChunks * wire::MAX_CHUNK, 11);
    std::ofstream(dir_ / "big.bin", std::ios::binary) << content_;
  }
  void TearDown() override {
    std::error_code ec;
    fsys::remove_all(dir_, ec);
  }
  std::string chunk(std::uint32_t i) const { return content_.substr(i * wire::MAX_CHUNK, wire::MAX_CHUNK); }
  // Every chunk of the file as a PushFile of `client` to `node`, none of them answered yet.
  void push(e2e::Client& client, const EndpointId& node) const {
    const std::string target = (dir_ / "pushed.bin").string();
    for (std::uint32_t i = 0; i < kChunks; ++i) {
      const std::string data = chunk(i);
      auto body = fsops::encode_push(i, std::uint64_t{i} * wire::MAX_CHUNK, target, node.to_hex(), bytes(data));
      client.send(Tag::PushFile, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    }
  }

  // A control stream of `peer` to `node`, past the handshake, zstd both ways.
  struct Control {
    std::optional<Connection> conn;
    std::optional<LayerWriter> out;
    std::optional<LayerReader> in;
  };
  void open_control(support::OverlayPeer& peer, const e2e::RelayNode& node, Control& ctl) {
    auto c = peer.endpoint().connect(node.id, *RelayUrl::parse(relay_.url()));
    ASSERT_TRUE(c) << c.error().text;
    ctl.conn = *c;
    auto s = c->open_bi();
    ASSERT_TRUE(s) << s.error();
    auto send = std::make_unique<SendStream>(std::move(s->send));
    auto recv = std::make_unique<e2e::TimedRecv>(std::move(s->recv));
    const std::uint8_t kind = 0x00;
    ASSERT_TRUE(send->write_all(std::span(&kind, 1)));
    ASSERT_TRUE(frame::write_frame(*send, Tag::Hello, bytes(record::to_json(handshake::hello(4242, 1)))));
    auto ok = frame::read_frame(*recv);
    ASSERT_TRUE(ok && ok->tag == Tag::HelloOk);
    auto zw = LayerWriter::create(std::move(send), 1);
    auto zr = LayerReader::create(std::move(recv));
    ASSERT_TRUE(zw && zr);
    ctl.out.emplace(std::move(*zw));
    ctl.in.emplace(std::move(*zr));
  }

  // A peer the node's allowlist names, with a control stream to that node.
  struct PeerOnNode {
    explicit PeerOnNode(const std::string& relay) : peer(relay, std::nullopt, key) {}
    const SecretKey key = SecretKey::generate();
    support::OverlayPeer peer;
    e2e::RelayNode node;
    Control ctl;
  };
  void serve(PeerOnNode& p) {
    ASSERT_TRUE(p.peer.online());
    p.node.start(relay_.url(), {"--authorized-key", p.key.public_key().to_hex()});
    ASSERT_NO_FATAL_FAILURE(open_control(p.peer, p.node, p.ctl));
  }

  support::RelayProcess relay_{QUARN_RELAY_BIN};
  fsys::path dir_;
  std::string content_;
};

TEST_F(BulkOrderTest, AReplyPassesTheChunksQueuedForAPeerThatStoppedReading) {
  PeerOnNode served(relay_.url());
  ASSERT_NO_FATAL_FAILURE(serve(served));
  Control& ctl = served.ctl;
  auto& zw = ctl.out;
  auto& zr = ctl.in;

  for (std::uint32_t i = 0; i < kChunks; ++i) {
    const PullFile pull{i, (dir_ / "big.bin").string(), std::uint64_t{i} * wire::MAX_CHUNK,
                        static_cast<std::uint32_t>(wire::MAX_CHUNK), {}};
    ASSERT_TRUE(frame::write_frame(*zw, Tag::PullFile, bytes(record::to_json(pull))));
  }
  ASSERT_TRUE(zw->flush());
  // Nothing is read meanwhile: the node queues its chunks, as many as it holds.
  std::this_thread::sleep_for(kPause);
  ASSERT_TRUE(frame::write_frame(*zw, Tag::List, bytes(fmt::format(R"({{"id":{},"op":"list"}})", kListId))));
  ASSERT_TRUE(zw->flush());

  Seen seen;
  while (seen.chunks.size() < kChunks || !seen.small_after) {
    auto f = frame::read_frame(*zr);
    ASSERT_TRUE(f) << f.error().message << " after " << seen.chunks.size() << " chunks";
    if (f->tag == Tag::ListReply) {
      ASSERT_NE(e2e::text(*f).find(fmt::format(R"("id":{})", kListId)), std::string::npos) << e2e::text(*f);
      seen.small_after = seen.chunks.size();
      continue;
    }
    ASSERT_EQ(f->tag, Tag::PullFileReply) << e2e::text(*f);
    auto reply = fsops::decode_pull_reply(f->payload);
    ASSERT_TRUE(reply);
    const std::uint32_t i = static_cast<std::uint32_t>(seen.chunks.size());
    EXPECT_EQ(reply->id, i) << "chunks out of order";
    EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(reply->data.data()), reply->data.size()) == chunk(i))
        << "chunk " << i << " came with other bytes";
    seen.chunks.push_back(reply->id);
  }
  // The chunks already in the stream come first (its window and what the node lets it
  // hold unsent: a few); the reply passes the queued rest.
  std::printf("the reply came after %zu of %u chunks\n", *seen.small_after, kChunks);
  EXPECT_LE(*seen.small_after, kChunks / 4) << "the reply waited behind " << *seen.small_after << " chunks";
  ctl.conn->close(0, "done");
}

TEST_F(BulkOrderTest, AKeysEchoPassesAnotherSessionsOutputQueuedForAPeerThatStoppedReading) {
  // The flood: base64 text, which compresses about as little as a build log does.
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; text.size() < (4u << 20); ++i) {
    text += kDigits[static_cast<std::uint8_t>(content_[i]) & 63];
    if (text.size() % 77 == 76) text += '\n';
  }
  std::ofstream(dir_ / "flood.txt", std::ios::binary) << text;
  const std::string flood_out = text + "END\n";

  PeerOnNode served(relay_.url());
  ASSERT_NO_FATAL_FAILURE(serve(served));
  Control& ctl = served.ctl;
  auto& zw = ctl.out;
  auto& zr = ctl.in;

  // Session 0 prints the file once it is sent a line; session 1 echoes every key.
  const std::array<uuid::Uuid, 2> ids = {uuid::new_v4(), uuid::new_v4()};
  const std::array<std::string, 2> programs = {
      fmt::format("stty raw -echo; echo ready; while read x; do cat {}; echo END; done", (dir_ / "flood.txt").string()),
      "stty raw -echo; echo ready; exec cat"};
  ASSERT_NO_FATAL_FAILURE(spawn_programs(*zw, ids, programs));
  const auto input = [&](std::size_t session, std::string_view keys) { type_into(*zw, ids[session], keys); };
  // Each session's output so far; `echo_after`: flood bytes that came before the echo.
  std::array<std::string, 2> out;
  std::optional<std::size_t> echo_after;
  const auto read_until = [&](const std::function<bool()>& done) {
    while (!done()) {
      auto f = frame::read_frame(*zr);
      ASSERT_TRUE(f) << f.error().message << " with " << out[0].size() << " bytes of the flood";
      if (f->tag != Tag::PtyOutput) continue;
      for (std::size_t i = 0; i < 2; ++i) {
        if (f->payload.size() < 16 || !std::equal(ids[i].begin(), ids[i].end(), f->payload.begin())) continue;
        out[i].append(f->payload.begin() + 16, f->payload.end());
        if (i == 1 && !echo_after && out[1].find('k') != std::string::npos) echo_after = out[0].size();
      }
    }
  };
  ASSERT_NO_FATAL_FAILURE(read_until([&] { return out[0] == "ready\n" && out[1] == "ready\n"; }));
  out = {};

  ASSERT_NO_FATAL_FAILURE(input(0, "\n"));
  // Nothing is read meanwhile: the node queues the flood, as much as it holds.
  std::this_thread::sleep_for(kPause);
  ASSERT_NO_FATAL_FAILURE(input(1, "k"));
  ASSERT_NO_FATAL_FAILURE(read_until([&] { return echo_after && out[0].size() >= flood_out.size(); }));
  EXPECT_EQ(out[1], "k");
  EXPECT_TRUE(out[0] == flood_out) << "the flood came with other bytes: " << out[0].size() << " of "
                                   << flood_out.size();
  // The flood already in the stream comes first (its window and what the node lets it hold
  // unsent); the echo passes the queued rest.
  std::printf("the echo came after %zu of %zu bytes\n", *echo_after, flood_out.size());
  EXPECT_LE(*echo_after, flood_out.size() / 2) << "the echo waited behind " << *echo_after << " bytes";

  // Another flood queued, then its session detached: the Ack still comes after the
  // output queued before it. A TakeWrite of that session, whose answer keeps its place among
  // the session's frames, then shows whether any of it came after the Ack.
  ASSERT_NO_FATAL_FAILURE(input(0, "\n"));
  std::this_thread::sleep_for(kPause);
  const auto request = [&](Tag tag, std::string_view op, std::uint32_t id, std::string_view field) {
    const auto body = fmt::format(R"({{"id":{},"op":"{}",{}}})", id, op, field);
    ASSERT_TRUE(frame::write_frame(*zw, tag, bytes(body)));
    ASSERT_TRUE(zw->flush());
  };
  const auto session0 = uuid::to_string(ids[0]);
  ASSERT_NO_FATAL_FAILURE(request(Tag::Detach, "detach", 77, fmt::format(R"("uuids":["{}"])", session0)));
  std::size_t before_ack = 0, after_ack = 0;
  const auto read_to_answer = [&](std::uint32_t id, std::size_t& counted) {
    for (;;) {
      auto f = frame::read_frame(*zr);
      ASSERT_TRUE(f) << f.error().message;
      if (f->tag == Tag::Ack || f->tag == Tag::Error) {
        auto r = record::decode<Ack>(f->payload);
        if (f->tag == Tag::Error || (r && r->id == id)) return;
      } else if (f->tag == Tag::PtyOutput && f->payload.size() >= 16 &&
                 std::equal(ids[0].begin(), ids[0].end(), f->payload.begin())) {
        counted += f->payload.size() - 16;
      }
    }
  };
  ASSERT_NO_FATAL_FAILURE(read_to_answer(77, before_ack));
  ASSERT_NO_FATAL_FAILURE(request(Tag::TakeWrite, "takeWrite", 78, fmt::format(R"("uuid":"{}")", session0)));
  ASSERT_NO_FATAL_FAILURE(read_to_answer(78, after_ack));
  EXPECT_GT(before_ack, 0u);
  EXPECT_EQ(after_ack, 0u) << "after the Ack of its Detach, " << after_ack << " bytes of the session came ("
                           << before_ack << " before)";
  ctl.conn->close(0, "done");
}

TEST_F(BulkOrderTest, AFloodThatFillsAPeersQueueLeavesRoomForAnotherSessionsOutput) {
  // More than the peer's queue and its stream hold together.
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; text.size() < (24u << 20); ++i) {
    text += kDigits[static_cast<std::uint8_t>(content_[i % content_.size()] + i / content_.size()) & 63];
    if (text.size() % 77 == 76) text += '\n';
  }
  std::ofstream(dir_ / "flood.txt", std::ios::binary) << text;
  // What the quiet session prints on a key: a few screens, more than one frame of the flood.
  const std::string screens = text.substr(0, 16 * 1024);
  std::ofstream(dir_ / "screens.txt", std::ios::binary) << screens;

  PeerOnNode served(relay_.url());
  ASSERT_NO_FATAL_FAILURE(serve(served));
  auto& zw = served.ctl.out;
  auto& zr = served.ctl.in;
  const std::array<uuid::Uuid, 2> ids = {uuid::new_v4(), uuid::new_v4()};
  const std::array<std::string, 2> programs = {
      fmt::format("stty raw -echo; echo ready; read x; cat {}", (dir_ / "flood.txt").string()),
      fmt::format("stty raw -echo; echo ready; read x; cat {}", (dir_ / "screens.txt").string())};
  ASSERT_NO_FATAL_FAILURE(spawn_programs(*zw, ids, programs));
  const auto input = [&](std::size_t session, std::string_view keys) { type_into(*zw, ids[session], keys); };
  std::array<std::string, 2> out;
  const auto read_until = [&](const std::function<bool()>& done) {
    while (!done()) {
      auto f = frame::read_frame(*zr);
      ASSERT_TRUE(f) << f.error().message << " with " << out[0].size() << " bytes of the flood and "
                     << out[1].size() << " of the quiet session";
      if (f->tag != Tag::PtyOutput) continue;
      for (std::size_t i = 0; i < 2; ++i) {
        if (f->payload.size() < 16 || !std::equal(ids[i].begin(), ids[i].end(), f->payload.begin())) continue;
        out[i].append(f->payload.begin() + 16, f->payload.end());
      }
    }
  };
  ASSERT_NO_FATAL_FAILURE(read_until([&] { return out[0] == "ready\n" && out[1] == "ready\n"; }));
  out = {};

  ASSERT_NO_FATAL_FAILURE(input(0, "\n"));
  // Nothing is read meanwhile: the node queues the flood until it refuses it.
  std::this_thread::sleep_for(2 * kPause);
  ASSERT_NO_FATAL_FAILURE(input(1, "\n"));
  std::this_thread::sleep_for(kPause);
  ASSERT_NO_FATAL_FAILURE(read_until([&] { return out[1].size() >= screens.size(); }));
  EXPECT_TRUE(out[1] == screens) << "the quiet session's output came with other bytes";
  EXPECT_EQ(text.compare(0, out[0].size(), out[0]), 0) << "the flood came with other bytes";
  std::printf("the quiet session's output came whole after %zu bytes of the flood\n", out[0].size());
  served.ctl.conn->close(0, "done");
}

// Detaching several sessions at once: the Ack still comes after the output of each that was
// queued before it, although some of it was held back for the stream.
TEST_F(BulkOrderTest, TheAckOfADetachNamingSeveralSessionsComesAfterTheirQueuedOutput) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; text.size() < (2u << 20); ++i) {
    text += kDigits[static_cast<std::uint8_t>(content_[i]) & 63];
    if (text.size() % 77 == 76) text += '\n';
  }
  std::ofstream(dir_ / "flood.txt", std::ios::binary) << text;

  PeerOnNode served(relay_.url());
  ASSERT_NO_FATAL_FAILURE(serve(served));
  auto& zw = served.ctl.out;
  auto& zr = served.ctl.in;
  const std::array<uuid::Uuid, 2> ids = {uuid::new_v4(), uuid::new_v4()};
  const std::string program =
      fmt::format("stty raw -echo; echo ready; while read x; do cat {}; done", (dir_ / "flood.txt").string());
  ASSERT_NO_FATAL_FAILURE(spawn_programs(*zw, ids, std::array<std::string, 2>{program, program}));
  const auto write = [&](Tag tag, std::span<const std::uint8_t> body) {
    ASSERT_TRUE(frame::write_frame(*zw, tag, body));
    ASSERT_TRUE(zw->flush());
  };
  // Each session's output until the answer `id` came (none: until both said "ready").
  std::array<std::size_t, 2> out{};
  const auto read_to = [&](std::optional<std::uint32_t> id) {
    out = {};
    for (;;) {
      if (!id && out[0] == 6 && out[1] == 6) return;
      auto f = frame::read_frame(*zr);
      ASSERT_TRUE(f) << f.error().message;
      if (id && (f->tag == Tag::Ack || f->tag == Tag::Error)) {
        auto r = record::decode<Ack>(f->payload);
        ASSERT_EQ(f->tag, Tag::Ack) << e2e::text(*f);
        if (r && r->id == *id) return;
      }
      if (f->tag != Tag::PtyOutput || f->payload.size() < 16) continue;
      for (std::size_t i = 0; i < 2; ++i) {
        if (std::equal(ids[i].begin(), ids[i].end(), f->payload.begin())) out[i] += f->payload.size() - 16;
      }
    }
  };
  ASSERT_NO_FATAL_FAILURE(read_to(std::nullopt));

  for (const auto& id : ids) {
    std::vector<std::uint8_t> body(id.begin(), id.end());
    body.push_back('\n');
    ASSERT_NO_FATAL_FAILURE(write(Tag::Input, body));
  }
  // Nothing is read meanwhile: the node queues both floods, most of them held back.
  std::this_thread::sleep_for(kPause);
  const auto request = [&](Tag tag, std::string_view op, std::uint32_t id, const std::string& field) {
    ASSERT_NO_FATAL_FAILURE(write(tag, bytes(fmt::format(R"({{"id":{},"op":"{}",{}}})", id, op, field))));
  };
  ASSERT_NO_FATAL_FAILURE(request(Tag::Detach, "detach", 77,
                                  fmt::format(R"("uuids":["{}","{}"])", uuid::to_string(ids[0]), uuid::to_string(ids[1]))));
  ASSERT_NO_FATAL_FAILURE(read_to(77));
  const auto before_ack = out;
  // A TakeWrite's answer keeps its place among its session's frames: whatever of the
  // session came between the Ack and it came after the Ack.
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(request(Tag::TakeWrite, "takeWrite", 78 + i, fmt::format(R"("uuid":"{}")", uuid::to_string(ids[i]))));
    ASSERT_NO_FATAL_FAILURE(read_to(78 + i));
    EXPECT_GT(before_ack[i], 0u);
    EXPECT_EQ(out[0] + out[1], 0u) << "after the Ack of their Detach, " << out[0] << " and " << out[1]
                                   << " bytes of the sessions came (" << before_ack[0] << " and " << before_ack[1]
                                   << " before)";
  }
  served.ctl.conn->close(0, "done");
}

// A node that answers the link's handshake, then reads nothing until released, and then
// notes the order in which the link's frames came: their tags and, for a pushed chunk, its
// index in `content` (kChunks when its bytes are not that chunk's). The link numbers
// requests its own way, so their ids tell nothing.
class PausedNode {
 public:
  PausedNode(const std::string& relay, const std::string& content) : peer_(relay), content_(content) {
    if (!peer_.online()) return;
    peer_.serve([this](const Connection& conn, BiStream s) {
      {
        std::lock_guard lock(mu_);
        // A links again at once when its link closes: that connection is another one.
        if (!conn_) conn_ = conn;
      }
      serve(std::move(s));
    });
  }
  ~PausedNode() {
    release();
    peer_.close();
  }
  bool online() const { return peer_.online(); }
  EndpointId id() const { return peer_.id(); }

  bool wait_linked() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return linked_; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Why the first link's connection closed, once it has.
  std::optional<std::string> closed_because() {
    std::lock_guard lock(mu_);
    if (!conn_) return std::nullopt;
    auto why = conn_->close_reason();
    if (!why) return std::nullopt;
    return why->text();
  }
  // The frames read until `done` holds for them, at most 30 s.
  std::vector<std::pair<Tag, std::uint32_t>> read_until(
      const std::function<bool(const std::vector<std::pair<Tag, std::uint32_t>>&)>& done) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return done(frames_) || ended_; });
    return frames_;
  }

 private:
  void serve(BiStream s) {
    if (!e2e::answer_link_hello(s)) return;
    auto zr = LayerReader::create(std::make_unique<RecvStream>(std::move(s.recv)));
    auto zw = LayerWriter::create(std::make_unique<SendStream>(std::move(s.send)), 1);
    if (!zr || !zw) return;
    {
      std::unique_lock lock(mu_);
      linked_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    for (;;) {
      auto f = frame::read_frame(*zr);
      std::lock_guard lock(mu_);
      if (!f) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      std::uint32_t index = 0;
      if (f->tag == Tag::PushFile) {
        index = kChunks;
        if (auto chunk = fsops::decode_push(f->payload); chunk && chunk->offset / wire::MAX_CHUNK < kChunks) {
          const auto at = static_cast<std::uint32_t>(chunk->offset / wire::MAX_CHUNK);
          const std::string_view data(reinterpret_cast<const char*>(chunk->data.data()), chunk->data.size());
          if (data == std::string_view(content_).substr(at * wire::MAX_CHUNK, wire::MAX_CHUNK)) index = at;
        }
      } else if (f->tag == Tag::Input) {
        // A key, or a piece of a paste numbered by its first byte.
        index = f->payload.size() == 17 ? kKeyIndex : f->payload.size() > 16 ? f->payload[16] : kKeyIndex + 1;
      }
      frames_.emplace_back(f->tag, index);
      cv_.notify_all();
    }
  }

  support::OverlayPeer peer_;
  const std::string& content_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool linked_ = false;    // guarded by mu_
  bool released_ = false;  // guarded by mu_
  bool ended_ = false;     // guarded by mu_
  std::optional<Connection> conn_;  // guarded by mu_: the first link's
  std::vector<std::pair<Tag, std::uint32_t>> frames_;  // guarded by mu_
};

// A linked to the node, once A reports it online.
void link(e2e::RelayNode& a, PausedNode& b, const std::string& relay) {
  a.start(relay);
  e2e::Client linker(a.d.socket(), 30s);
  linker.handshake();
  linker.send(Tag::ConnectNode, fmt::format(R"({{"id":2,"nodeId":"{}","relayUrl":"{}","insecureRelay":true}})",
                                            b.id().to_hex(), relay));
  ASSERT_TRUE(b.wait_linked()) << "A never linked the node";
  const std::string online = fmt::format(R"("nodeId":"{}","status":"online")", b.id().to_hex());
  for (;;) {
    auto f = linker.recv();
    ASSERT_TRUE(f) << "A never reported the node online: " << f.error().message;
    if (f->tag == Tag::NodeStateChanged && e2e::text(*f).find(online) != std::string::npos) break;
  }
}

// Two clients on A, each with a session on B that A routes its input to although the node
// answers nothing yet.
struct TwoTypists {
  TwoTypists(e2e::RelayNode& a, const PausedNode& b) : clients{e2e::Client(a.d.socket(), 30s), e2e::Client(a.d.socket(), 30s)} {
    for (std::size_t i = 0; i < 2; ++i) {
      clients[i].handshake();
      clients[i].send(Tag::Spawn,
                      fmt::format(R"({{"id":{},"op":"spawn","uuid":"{}","kind":"term","cols":80,"rows":24,"nodeId":"{}"}})",
                                  10 + i, uuid::to_string(ids[i]), b.id().to_hex()));
    }
    std::this_thread::sleep_for(kPause);
  }
  // Input from client `who` to its session.
  void type(std::size_t who, std::string_view data) {
    std::string body(ids[who].begin(), ids[who].end());
    body += data;
    clients[who].send(Tag::Input, body);
  }
  const std::array<uuid::Uuid, 2> ids = {uuid::new_v4(), uuid::new_v4()};
  std::array<e2e::Client, 2> clients;  // kPaster's, then kTypist's
};
constexpr std::size_t kPaster = 0, kTypist = 1;

// The pieces of a paste B received, by their numbers, and how many came before the key.
std::pair<std::vector<std::uint32_t>, std::optional<std::size_t>> split_paste(
    const std::vector<std::pair<Tag, std::uint32_t>>& frames) {
  std::vector<std::uint32_t> pasted;
  std::optional<std::size_t> key_after;
  for (const auto& [tag, index] : frames) {
    if (tag != Tag::Input) continue;
    if (index == kKeyIndex) key_after = pasted.size();
    else pasted.push_back(index);
  }
  return {pasted, key_after};
}

TEST_F(BulkOrderTest, AnotherClientsRequestPassesTheChunksQueuedForANodeThatStoppedReading) {
  PausedNode b(relay_.url(), content_);
  ASSERT_TRUE(b.online());
  e2e::RelayNode a;
  ASSERT_NO_FATAL_FAILURE(link(a, b, relay_.url()));
  e2e::Client pusher(a.d.socket(), 30s);
  pusher.handshake();
  push(pusher, b.id());
  // A queues the chunks for the link meanwhile: the node reads none of them.
  std::this_thread::sleep_for(kPause);
  e2e::Client small(a.d.socket(), 30s);
  small.handshake();
  small.send(Tag::List, fmt::format(R"({{"id":{},"op":"list","nodeId":"{}"}})", kListId, b.id().to_hex()));
  // The request reaches the link before the node reads again.
  std::this_thread::sleep_for(kPause);
  b.release();

  const auto frames = b.read_until([](const auto& fs) {
    std::size_t pushes = 0;
    bool list = false;
    for (const auto& [tag, index] : fs) {
      pushes += tag == Tag::PushFile;
      list = list || tag == Tag::List;
    }
    return pushes == kChunks && list;
  });
  std::vector<std::uint32_t> pushed;
  std::optional<std::size_t> list_after;
  for (const auto& [tag, index] : frames) {
    if (tag == Tag::PushFile) pushed.push_back(index);
    if (tag == Tag::List) list_after = pushed.size();
  }
  ASSERT_EQ(pushed.size(), kChunks) << "the push did not arrive whole";
  for (std::uint32_t i = 0; i < kChunks; ++i) EXPECT_EQ(pushed[i], i) << "chunks out of order or with other bytes";
  ASSERT_TRUE(list_after) << "the request never came";
  std::printf("the request came after %zu of %u chunks\n", *list_after, kChunks);
  EXPECT_LE(*list_after, kChunks / 4) << "the request waited behind " << *list_after << " chunks";
}

// A node that never reads again holds the chunks waiting for its stream for good: the link
// is closed as for a write stuck that long, not left wedged.
TEST_F(BulkOrderTest, ChunksWaitingForANodeThatReadsNothingCloseTheLinkAsAStuckWriteWould) {
  PausedNode b(relay_.url(), content_);
  ASSERT_TRUE(b.online());
  e2e::RelayNode a;
  ASSERT_NO_FATAL_FAILURE(link(a, b, relay_.url()));
  e2e::Client pusher(a.d.socket(), 30s);
  pusher.handshake();
  push(pusher, b.id());
  // The write watchdog's 10 s, with room for a loaded machine.
  EXPECT_TRUE(e2e::eventually([&] { return b.closed_because().has_value(); }, 40s)) << "the link stayed wedged";
  const auto why = b.closed_because();
  EXPECT_NE(why.value_or("").find("write timeout"), std::string::npos) << why.value_or("open");
}


TEST_F(BulkOrderTest, AnotherClientsKeyPassesAPasteQueuedForANodeThatStoppedReading) {
  PausedNode b(relay_.url(), content_);
  ASSERT_TRUE(b.online());
  e2e::RelayNode a;
  ASSERT_NO_FATAL_FAILURE(link(a, b, relay_.url()));
  // Each client starts a session on B; A routes their input there although the node
  // answers nothing yet.
  TwoTypists on_b(a, b);
  constexpr std::uint32_t kPieces = 64;  // 4 MiB, as much as the stream's send buffer holds
  // Noise, as a paste of compressed or random text would be, led by the piece's number.
  for (std::uint32_t i = 0; i < kPieces; ++i) {
    on_b.type(kPaster, static_cast<char>(i) + content_.substr(i * 64 * 1024, 64 * 1024 - 1));
  }
  std::this_thread::sleep_for(kPause);
  on_b.type(kTypist, "k");
  // The key reaches the link before the node reads again.
  std::this_thread::sleep_for(kPause);
  b.release();

  const auto frames = b.read_until([](const auto& fs) {
    return std::count_if(fs.begin(), fs.end(), [](const auto& f) { return f.first == Tag::Input; }) >= kPieces + 1;
  });
  const auto [pasted, key_after] = split_paste(frames);
  ASSERT_EQ(pasted.size(), kPieces) << "the paste did not arrive whole";
  for (std::uint32_t i = 0; i < kPieces; ++i) EXPECT_EQ(pasted[i], i) << "the paste out of order";
  ASSERT_TRUE(key_after) << "the key never came";
  std::printf("the key came after %zu of %u pieces of the paste\n", *key_after, kPieces);
  EXPECT_LE(*key_after, kPieces / 4) << "the key waited behind " << *key_after << " pieces of the paste";
}


// A paste that does not stop fills the link's queue, and is dropped past its bounds; another
// client's key typed meanwhile still finds room, and reaches the node once it reads again.
TEST_F(BulkOrderTest, APasteThatFillsTheLinkLeavesRoomForAnotherClientsKey) {
  PausedNode b(relay_.url(), content_);
  ASSERT_TRUE(b.online());
  e2e::RelayNode a;
  ASSERT_NO_FATAL_FAILURE(link(a, b, relay_.url()));
  TwoTypists on_b(a, b);
  // Pieces as a terminal reads a paste, more of them than the link's queue and the
  // stream's buffer hold together.
  constexpr std::uint32_t kPieces = 10000;
  constexpr std::size_t kPiece = 1024;
  const std::size_t spans = content_.size() / kPiece;
  for (std::uint32_t i = 0; i < kPieces; ++i) {
    on_b.type(kPaster, static_cast<char>(i) + content_.substr((i % spans) * kPiece, kPiece - 1));
  }
  on_b.type(kTypist, "k");
  // The key reaches the link before the node reads again.
  std::this_thread::sleep_for(kPause);
  b.release();

  const auto frames = b.read_until([](const auto& fs) {
    return std::any_of(fs.begin(), fs.end(), [](const auto& f) { return f.first == Tag::Input && f.second == kKeyIndex; });
  });
  const auto [pasted, key_after] = split_paste(frames);
  ASSERT_TRUE(key_after) << "the key was dropped with the paste (" << pasted.size() << " pieces came)";
  std::printf("the key came after %zu of %u pieces of the paste\n", *key_after, kPieces);
  for (std::size_t i = 0; i < pasted.size(); ++i) EXPECT_EQ(pasted[i], i % 256) << "the paste out of order";
}

}  // namespace
}  // namespace bulk_order_test
