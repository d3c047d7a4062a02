/*
 * Carries out one map action against the running daemon and reports the outcome. run hands the
 * action to perform, which connects, shakes hands, sends a single request and reads its reply
 * before printing anything. A failure at one of those steps comes back as text, which run prints
 * and turns into status 1. Listings go through print_table, which builds lines with row and
 * shortens ids with short_id; additions are confirmed with added_line.
 */
#include "node/map_cmd.h"

#include <cstdio>

#include <fmt/format.h>

#include "hub/mapping/mapping.h"
#include "core/console.h"
#include "node/client.h"
#include "node/table.h"

namespace map_cmd {
namespace {

// The header and the data lines both come through here, which keeps their columns aligned. The
// node is last and gets no width, so a suffix such as " (disabled)" shifts nothing.
std::string row(std::string_view id, std::string_view kind, std::string_view local, std::string_view remote,
                std::string_view node) {
  return fmt::format("{}  {}  {}  {}  {}\n", table::left(id, 22), table::left(kind, 5), table::left(local, 22),
                     table::left(remote, 22), node);
}

// The handshake must succeed before a request is sent, and a change is announced only after its
// ack has arrived.
std::expected<void, std::string> perform(const cli::MapAction& action) {
  auto conn = client::connect();
  if (!conn) return std::unexpected(conn.error());
  if (auto h = client::handshake(conn->read_fd(), conn->write_fd()); !h) return std::unexpected(h.error());
  if (const auto* list = std::get_if<cli::MapList>(&action)) {
    if (auto w = client::send_op(conn->write_fd(), Tag::MapList, OpOnly{1, "mapList", std::nullopt}); !w) {
      return std::unexpected(w.error());
    }
    auto mappings = client::map_list_reply(conn->read_fd());
    if (!mappings) return std::unexpected(mappings.error());
    print_table(*mappings, list->json, stdout, stderr);
    return {};
  }
  if (const auto* rm = std::get_if<cli::MapRemove>(&action)) {
    if (auto w = client::send_map_remove(conn->write_fd(), MapRemoveReq{rm->id}); !w) return std::unexpected(w.error());
    if (auto a = client::await_ack(conn->read_fd()); !a) return std::unexpected(a.error());
    console::print(stderr, "quarnd: mapping {} removed (port freed)\n", rm->id);
    return {};
  }
  // std::get throws when the variant holds another type, so the list and remove cases must have
  // returned by now. A new kind of action needs its own branch above this line.
  const auto& add = std::get<cli::MapAddArgs>(action);
  // Refused here, before a request is written, so the daemon never sees this combination from this
  // command.
  if (add.kind == "file" && add.mode == "rw") return std::unexpected(std::string(mapping::kReadWriteFile));
  MapAddReq req{add.kind, add.local, add.remote, add.node, add.mode, add.name};
  if (auto w = client::send_map_add(conn->write_fd(), req); !w) return std::unexpected(w.error());
  if (auto a = client::await_ack(conn->read_fd()); !a) return std::unexpected(a.error());
  console::print(stderr, "{}\n", added_line(add));
  return {};
}

}  // namespace

std::string short_id(std::string_view text) {
  if (text.size() < 22) return std::string(text);
  // A 22-byte text becomes 8 + 8 bytes around the ellipsis. If a three-byte character fills bytes
  // 7 to 9, the head shrinks to 7 bytes, because byte 8 is a continuation byte.
  auto head = text.substr(0, 8);
  auto tail = text.substr(text.size() - 8);
  // Keep whole characters where a cut falls inside a multi-byte one.
  while (!head.empty() && (static_cast<unsigned char>(text[head.size()]) & 0xC0) == 0x80) head.remove_suffix(1);
  while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) tail.remove_prefix(1);
  return fmt::format("{}\u2026{}", head, tail);
}

std::string added_line(const cli::MapAddArgs& add) {
  // The quoted name carries its own trailing space, so an unnamed mapping leaves no double space
  // before the kind.
  std::string name = add.name ? fmt::format("\"{}\" ", *add.name) : std::string();
  return fmt::format("quarnd: mapping added - {}{} {} \u2192 {} on node {}", name, add.kind, add.local, add.remote,
                     add.node);
}

void print_table(const std::vector<Mapping>& mappings, bool json, std::FILE* out, std::FILE* err) {
  // Tested before the empty case, so a script asking for JSON gets JSON on the output stream even
  // when there are no mappings.
  if (json) {
    console::print(out, "{}\n", node_messages::mappings_pretty(mappings));
    return;
  }
  if (mappings.empty()) {
    console::print(err, "quarnd: no mappings - `quarnd map add` to forward a local port or socket.\n");
    return;
  }
  console::print(err, "quarnd: {} mapping(s)\n", mappings.size());
  std::string text = row("ID", "KIND", "LOCAL", "REMOTE", "NODE");
  for (const auto& m : mappings) {
    text += row(table::printable(short_id(m.id)), table::printable(m.kind), table::printable(m.local),
                table::printable(m.remote), table::printable(short_id(m.node_id)) + (m.enabled ? "" : " (disabled)"));
  }
  console::print(out, text);
  console::flush(out);
}

int run(const cli::MapAction& action) {
  if (auto r = perform(action); !r) {
    console::print(stderr, "quarnd map: {}\n", r.error());
    return 1;
  }
  return 0;
}

}  // namespace map_cmd
