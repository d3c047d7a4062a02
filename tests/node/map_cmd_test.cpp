/*
 * Checks the texts of the map command: shortened ids, the mapping table, its JSON form and the
 * line shown after an add. The helper runs print_table on two in-memory streams and returns what
 * each received. Table rows and JSON go to the first, and counts and hints to the second, so
 * redirected output holds data alone.
 */
#include "node/map_cmd.h"

#include <cstdio>

#include <gtest/gtest.h>

namespace {

// What print_table writes to stdout and stderr.
std::pair<std::string, std::string> printed(const std::vector<Mapping>& mappings, bool json) {
  char* out_buf = nullptr;
  char* err_buf = nullptr;
  std::size_t out_len = 0, err_len = 0;
  std::FILE* out = ::open_memstream(&out_buf, &out_len);
  std::FILE* err = ::open_memstream(&err_buf, &err_len);
  map_cmd::print_table(mappings, json, out, err);
  // open_memstream sets the buffer and length reliably only after a flush or close, so both
  // streams are closed before the strings are built. The buffers then belong to the caller and are
  // freed below.
  std::fclose(out);
  std::fclose(err);
  std::pair<std::string, std::string> r{std::string(out_buf, out_len), std::string(err_buf, err_len)};
  std::free(out_buf);
  std::free(err_buf);
  return r;
}

TEST(MapCmdTest, ShortIdKeepsTextsUnder22BytesWhole) {
  EXPECT_EQ(map_cmd::short_id(std::string(21, 'a')), std::string(21, 'a'));
  // At 22 bytes the id is cut to its first eight and last eight characters around an ellipsis.
  EXPECT_EQ(map_cmd::short_id("0123456789abcdefghijkl"), "01234567\u2026efghijkl");
  EXPECT_EQ(map_cmd::short_id("01a271f0-13a5-721f-b12c-617402d38e9e"), "01a271f0\u202602d38e9e");
  EXPECT_EQ(map_cmd::short_id(""), "");
}

TEST(MapCmdTest, TableHasFixedColumnsAndMarksDisabledMappings) {
  // The shortened id is 17 characters but 19 bytes; seven blanks fill it to the column's 24, so
  // padding counts characters. The 35-character path is too wide for its column and is printed
  // whole, followed by two blanks.
  const std::vector<Mapping> ms{
      {"01a271f0-13a5-721f-b12c-617402d38e9e", "tcp", "8080", "127.0.0.1:80", std::string(64, 'b'), true, "ro", "web"},
      {"short", "unix", "/a/very/long/local/socket/path.sock", "/r.sock", "node", false, "ro", std::nullopt},
  };
  auto [out, err] = printed(ms, false);
  EXPECT_EQ(err, "quarnd: 2 mapping(s)\n");
  EXPECT_EQ(out,
            "ID                      KIND   LOCAL                   REMOTE                  NODE\n"
            "01a271f0\u202602d38e9e       tcp    8080                    127.0.0.1:80            bbbbbbbb\u2026bbbbbbbb\n"
            "short                   unix   /a/very/long/local/socket/path.sock  /r.sock                 node (disabled)\n");
}

// Peers add mappings too: their paths must not reach the terminal as escape sequences.
TEST(MapCmdTest, TableShowsControlCharactersAsQuestionMarks) {
  // Each control byte becomes one question mark and the rest stays, so "[2J" is left as harmless
  // text and a line break cannot split a row.
  const std::vector<Mapping> ms{
      {"id\x1b[2J", "unix", "/tmp/a\x1b]0;t\x07.sock", "/r\r\n.sock", "node\x1b[1A", true, "ro", std::nullopt}};
  auto [out, err] = printed(ms, false);
  EXPECT_EQ(out,
            "ID                      KIND   LOCAL                   REMOTE                  NODE\n"
            "id?[2J                  unix   /tmp/a?]0;t?.sock       /r??.sock               node?[1A\n");
}

TEST(MapCmdTest, EmptyListingsSayNoMappingsOrPrintAnEmptyArray) {
  auto [out, err] = printed({}, false);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "quarnd: no mappings - `quarnd map add` to forward a local port or socket.\n");
  // JSON output stays parseable when empty, and the hint is dropped.
  auto [jout, jerr] = printed({}, true);
  EXPECT_EQ(jout, "[]\n");
  EXPECT_EQ(jerr, "");
}

TEST(MapCmdTest, AddedLineNamesTheMappingOnlyWhenNamed) {
  cli::MapAddArgs add{"tcp", "ro", "8080", "127.0.0.1:80", "N", std::nullopt};
  EXPECT_EQ(map_cmd::added_line(add), "quarnd: mapping added - tcp 8080 \u2192 127.0.0.1:80 on node N");
  add.name = "web";
  EXPECT_EQ(map_cmd::added_line(add), "quarnd: mapping added - \"web\" tcp 8080 \u2192 127.0.0.1:80 on node N");
}

}  // namespace
