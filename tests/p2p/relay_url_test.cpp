/*
 * Checks RelayUrl::parse from both sides: accepted texts must give the expected host, port and
 * printed form, and rejected ones the exact error text.
 */
#include "p2p/relay_url.h"

#include <gtest/gtest.h>

namespace {

TEST(RelayUrlTest, ParsesHostAndPort) {
  struct Row {
    const char* text;
    const char* host;
    uint16_t port;
    // The canonical form: an unwritten port reads as 443 and stays unprinted, a trailing slash
    // goes, and an IPv6 host, held bare in `host`, gets its brackets back.
    const char* shown;
  } rows[] = {
      {"https://relay.example.com", "relay.example.com", 443, "https://relay.example.com"},
      {"https://relay.example.com/", "relay.example.com", 443, "https://relay.example.com"},
      {"https://127.0.0.1:8443", "127.0.0.1", 8443, "https://127.0.0.1:8443"},
      {"https://[::1]:9000", "::1", 9000, "https://[::1]:9000"},
  };
  for (const auto& r : rows) {
    auto u = RelayUrl::parse(r.text);
    ASSERT_TRUE(u.has_value()) << r.text;
    EXPECT_EQ(u->host, r.host) << r.text;
    EXPECT_EQ(u->port, r.port) << r.text;
    EXPECT_EQ(u->to_string(), r.shown) << r.text;
  }
  EXPECT_EQ(RelayUrl::parse("http://x").error(), "relay url must start with https://");
  EXPECT_EQ(RelayUrl::parse("https://x:0").error(), "relay url has an invalid port");
  EXPECT_EQ(RelayUrl::parse("https://x/relay").error(), "relay url must not have a path");
}

TEST(RelayUrlTest, BracketsHoldOnlyAnIpv6Address) {
  // What the brackets hold decides here: a stray bracket, nothing, a name, an IPv4 address, an
  // IPv6 address with a zone suffix.
  for (const char* text : {"https://[[]:7000", "https://[]:7000", "https://[relay.example.com]", "https://[127.0.0.1]:80",
                           "https://[::1%lo]"}) {
    auto u = RelayUrl::parse(text);
    ASSERT_FALSE(u.has_value()) << text << " gave host " << u->host;
    EXPECT_EQ(u.error(), "relay url has an invalid IPv6 host") << text;
  }
  auto u = RelayUrl::parse("https://[fe80::1]");
  ASSERT_TRUE(u.has_value());
  // Printing must lose nothing: the text parses back to an equal value.
  EXPECT_EQ(*RelayUrl::parse(u->to_string()), *u);
}

}  // namespace
