/*
 * Checks the relay protocol's parsers on literal inputs, with no sockets or threads: frame heads,
 * fixed-size payloads, the HTTP upgrade request and the reflection answer. Most tests walk a table
 * of inputs and expected results, with accepted and refused values side by side at each limit. The
 * cases share no state, so a row can be added or moved freely.
 */
#include "p2p/relay_wire.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using relay_wire::FrameType;
using relay_wire::HeadStatus;

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(RelayWireTest, HeadWaitsForFourBytesAndRefusesLongPayloads) {
  struct Case {
    std::vector<uint8_t> have;
    HeadStatus status;
    std::size_t len;
  };
  // The first byte is the type and the next three are the length, high byte first: 01 00 1f is
  // 65536 + 31 = 65567, the largest length accepted. Four bytes are enough for Ready, even with
  // none of the payload there yet.
  const Case cases[] = {
      {bytes({}), HeadStatus::NeedMore, 0},
      {bytes({5, 0, 0}), HeadStatus::NeedMore, 0},
      {bytes({5, 0, 0, 33}), HeadStatus::Ready, 33},
      {bytes({5, 0x01, 0x00, 0x1f}), HeadStatus::Ready, relay_wire::kMaxPayload},
      {bytes({5, 0x01, 0x00, 0x20}), HeadStatus::TooLong, relay_wire::kMaxPayload + 1},
      {bytes({9, 0xff, 0xff, 0xff, 1}), HeadStatus::TooLong, 0xffffff},
  };
  for (const auto& c : cases) {
    relay_wire::Head head{};
    EXPECT_EQ(relay_wire::next_head(c.have, head), c.status) << c.have.size();
    // A refused head still reports its length, so TooLong rows check it too; NeedMore has no
    // length to compare.
    if (c.status != HeadStatus::NeedMore) {
      EXPECT_EQ(head.len, c.len);
    }
  }
}

TEST(RelayWireTest, FixedPayloadsNeedTheirExactSizes) {
  // One byte more than an auth payload, so the whole vector serves as the oversized case.
  std::vector<uint8_t> p(97, 7);
  EXPECT_FALSE(relay_wire::parse_routed(std::span(p).first(32)));
  // 32 bytes precede the datagram, which may not be empty: 33 leaves a datagram of 1.
  auto routed = relay_wire::parse_routed(std::span(p).first(33));
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->datagram.size(), 1u);
  EXPECT_TRUE(relay_wire::parse_auth(std::span(p).first(96)));
  EXPECT_FALSE(relay_wire::parse_auth(p));
  EXPECT_FALSE(relay_wire::parse_auth(std::span(p).first(95)));
  EXPECT_TRUE(relay_wire::parse_key32(std::span(p).first(32)));
  EXPECT_FALSE(relay_wire::parse_key32(std::span(p).first(31)));
  EXPECT_FALSE(relay_wire::parse_key32(std::span(p).first(33)));
}

TEST(RelayWireTest, UpgradeRequest) {
  // Header names and the protocol value match in any letter case, but the path must be /relay.
  const std::pair<std::string, bool> cases[] = {
      {relay_wire::upgrade_request("relay.example"), true},
      {"GET /relay HTTP/1.1\r\nUPGRADE: Quarn-Relay\r\n\r\n", true},
      {"GET /other HTTP/1.1\r\nUpgrade: quarn-relay\r\n\r\n", false},
      {"GET /relay HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", false},
      // Bytes above 0x7f compare as themselves, whatever the sign of char.
      {"GET /relay HTTP/1.1\r\nX: \xff\xc0\r\nupgrade: quarn-relay\r\n\r\n", true},
      {"GET /relay HTTP/1.1\r\nupgrade: quarn-rel\xe1y\r\n\r\n", false},
  };
  for (const auto& [head, ok] : cases) EXPECT_EQ(relay_wire::is_upgrade_request(head), ok) << head;
  EXPECT_EQ(relay_wire::first_line("GET /relay HTTP/1.1\r\nHost: x\r\n\r\n"), "GET /relay HTTP/1.1");
  EXPECT_EQ(relay_wire::first_line("no line end"), "no line end");
}

TEST(RelayWireTest, ReflectionAnswer) {
  struct Case {
    std::string_view text;
    std::optional<std::pair<std::string_view, uint16_t>> want;
  };
  // Ports run from 1 to 65535, and an IPv6 address keeps its brackets.
  const Case cases[] = {
      {"203.0.113.5:41641", std::pair{"203.0.113.5", uint16_t{41641}}},
      {"[2001:db8::1]:443", std::pair{"[2001:db8::1]", uint16_t{443}}},
      {"1.2.3.4:0", std::nullopt},
      {"1.2.3.4:65536", std::nullopt},
      {"1.2.3.4:", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = relay_wire::parse_reflect_answer(c.text);
    // Stops the test on a mismatch, so c.want holds a value wherever r does below.
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(r->ip, c.want->first);
      EXPECT_EQ(r->port, c.want->second);
    }
  }
}

}  // namespace
