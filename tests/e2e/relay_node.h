#pragma once
// A daemon serving on a loopback relay, as overlay tests see it from an outside peer.

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/identity.h"
#include "e2e/daemon_support.h"
#include "p2p/endpoint.h"
#include "proto/frame.h"
#include "proto/messages.h"
#include "proto/record.h"
#include "proto/wire.h"

namespace e2e {

// A receive half read with a time limit, so a missing answer fails instead of hanging.
class TimedRecv final : public stream::ByteReader {
 public:
  explicit TimedRecv(RecvStream r) : r_(std::move(r)) {}
  io_error::Result<std::size_t> read_some(std::span<std::uint8_t> buf) override { return r_.read_for(buf, 15s); }

 private:
  RecvStream r_;
};

// What the node sends on `recv` until the end of the stream, as hex; a read error is added
// as "error:<message>".
inline std::string hex_until_end(TimedRecv& recv) {
  std::string out;
  std::array<std::uint8_t, 256> buf;
  for (;;) {
    auto n = recv.read_some(buf);
    if (!n) return out + "error:" + n.error().message;
    if (*n == 0) return out;
    for (std::size_t i = 0; i < *n; ++i) out += fmt::format("{:02x}", buf[i]);
  }
}

// Answers the opening of a node link on `s` as the linked node would: the control stream's
// kind byte and the Hello, then a HelloOk naming `sink` as this end's sink, if any. False
// on anything else.
inline bool answer_link_hello(BiStream& s, std::optional<std::uint64_t> sink = std::nullopt) {
  std::uint8_t kind = 0xff;
  if (!s.recv.read_exact(std::span(&kind, 1)) || kind != 0x00) return false;
  auto hello = frame::read_frame(s.recv);
  if (!hello || hello->tag != Tag::Hello) return false;
  HelloOk ok{0, wire::PROTO_VERSION, 4242, 0};
  ok.sink_id = sink;
  return frame::write_frame(s.send, Tag::HelloOk, record::encode(ok)).has_value();
}

struct RelayNode {
  Daemon d;
  EndpointId id;
  pid_t pid = -1;  // the serving daemon started last

  // Writes quarnd.json when `config` is given, serves on the relay (any free overlay port,
  // heartbeat and auto-update off) with `extra` options and waits until it is online.
  void start(const std::string& relay, std::vector<std::string> extra = {},
             std::optional<std::string> config = std::nullopt) {
    if (config) {
      std::filesystem::create_directories(d.node_root());
      std::ofstream(d.node_root() / "quarnd.json", std::ios::binary) << *config;
    }
    d.set_env("QUARN_OVERLAY_PORT", "0");
    d.set_env("QUARN_AUTO_UPDATE", "0");
    d.set_env("QUARN_HEARTBEAT", "0");
    std::vector<std::string> args{"--relay", relay, "--insecure-relay"};
    args.insert(args.end(), extra.begin(), extra.end());
    d.set_serve_args(std::move(args));
    const std::size_t online_before = count("overlay online as");
    pid = d.start_serving();
    ASSERT_TRUE(eventually([&] { return count("overlay online as") > online_before; }))
        << "daemon never came online; stderr: " << d.stderr_text();
    auto serving = key_of("quarnd.key");
    ASSERT_TRUE(serving);
    id = *serving;
  }
  std::string log() const { return d.log_files(); }
  bool logged(std::string_view text) const {
    return eventually([&] { return log().find(text) != std::string::npos; });
  }
  std::size_t count(std::string_view text) const {
    const std::string all = log();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  // The public key of the node's dialing identity (quarn.key).
  std::optional<EndpointId> dial_id() const { return key_of("quarn.key"); }

 private:
  std::optional<EndpointId> key_of(const char* file) const {
    auto seed = slurp(d.node_root() / file);
    if (seed.size() != 32) return std::nullopt;
    SecretKey k;
    std::copy(seed.begin(), seed.end(), k.seed.begin());
    return k.public_key();
  }
};

}  // namespace e2e
