/*
 * Checks how the allowlist is joined with the connections the daemon reports, and how the joined
 * rows are laid out as a table.
 */
#include "node/peers_cmd.h"

#include <gtest/gtest.h>

#include "core/identity.h"

namespace {

// The first byte fixes the sort order of the ids; the last keeps their final characters from being
// all zeros.
identity::EndpointId key(std::uint8_t first) {
  identity::EndpointId id{};
  id[0] = first;
  id[31] = 1;
  return id;
}

TEST(PeersCmdTest, RowsJoinTheAllowlistAndTheDaemonsConnections) {
  const identity::PeerSet authorized = {key(0x10), key(0x30)};
  const std::string a = identity::endpoint_text(key(0x10));
  const std::string b = identity::endpoint_text(key(0x20));
  const std::string c = identity::endpoint_text(key(0x30));
  // Deliberately out of order: rows come back sorted by id. The third peer appears twice and its
  // later entry wins, and the second is missing from the allowlist, so it is listed as not
  // authorized.
  std::vector<PeerStatus> live = {
      {c, "daemon-short", "relay", 5, std::nullopt, std::nullopt, "https://r"},
      {b, "b-short", "direct", 9, "10.0.0.2", 4000, std::nullopt},
      {c, "later-wins", "mixed", 7, "::1", 5, "https://r"},
  };
  auto rows = peers_cmd::build_rows(authorized, live);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (PeerRow{a, a.substr(0, 8) + "..." + a.substr(56), true, "offline", "none"}));
  EXPECT_EQ(rows[1], (PeerRow{b, "b-short", false, "online", "direct", 9, "10.0.0.2", 4000, std::nullopt}));
  EXPECT_EQ(rows[2], (PeerRow{c, "later-wins", true, "online", "mixed", 7, "::1", 5, "https://r"}));

  // No list at all means the state is unknown, whereas a list without the peer means offline.
  auto unknown = peers_cmd::build_rows(authorized, std::nullopt);
  ASSERT_EQ(unknown.size(), 2u);
  EXPECT_EQ(unknown[0].state, "unknown");
  EXPECT_EQ(unknown[0].conn_type, "none");
  EXPECT_TRUE(peers_cmd::build_rows({}, std::vector<PeerStatus>{}).empty());
}

TEST(PeersCmdTest, TableLayout) {
  // The asterisk marks a peer that is not authorized and uses up one blank of padding, keeping the
  // columns aligned.
  std::vector<PeerRow> rows = {
      {"x", "0123abcd...89abcdef", true, "unknown", "none"},
      {"y", "fedcba98...76543210", false, "online", "direct", 42, "192.168.10.200", 40000, "https://relay.example"},
  };
  EXPECT_EQ(peers_cmd::render_table(rows),
            "PEER                   STATE     TYPE        RTT  DIRECT (ip:port)       RELAY\n"
            "0123abcd...89abcdef    unknown   none          -  -                      -\n"
            "fedcba98...76543210*   online    direct     42ms  192.168.10.200:40000   https://relay.example\n");
}

}  // namespace
