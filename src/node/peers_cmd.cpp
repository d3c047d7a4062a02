/*
 * Lists the allowlisted peers alongside the daemon's live connections, or removes entries by id
 * prefix. run loads the allowlist first and then picks the path. Listing asks the daemon for its
 * status, merges both sources in build_rows and prints the rows as JSON or through render_table;
 * an unreachable daemon only makes the state unknown. Removal edits the file under its lock,
 * without contacting the daemon, and reports misses after the edit.
 */
#include "node/peers_cmd.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "core/console.h"
#include "core/pair.h"
#include "core/store.h"
#include "node/client.h"
#include "node/table.h"
#include "proto/record.h"
#include "proto/utf8.h"

// Must be declared before list uses record::to_json on rows, since a specialization has to precede
// its first use. A field added to PeerRow needs an entry here to reach the JSON.
template <>
struct record::Def<PeerRow> {
  static constexpr std::string_view name = "PeerRow";
  // Equals the number of fields listed below, the four optional ones included; keep the two in
  // step.
  static constexpr std::size_t array_required = 9;
  static constexpr auto fields = std::tuple{
      req("id", &PeerRow::id),
      req("idShort", &PeerRow::id_short),
      req("authorized", &PeerRow::authorized),
      req("state", &PeerRow::state),
      req("connType", &PeerRow::conn_type),
      opt("rttMs", &PeerRow::rtt_ms),
      opt("ip", &PeerRow::ip),
      opt("port", &PeerRow::port),
      opt("relayUrl", &PeerRow::relay_url),
  };
};

namespace peers_cmd {
namespace {

constexpr std::string_view kOnline = "online";
constexpr std::string_view kOffline = "offline";
constexpr std::string_view kUnknown = "unknown";
constexpr std::string_view kNotRemoved = "some peers were not removed (see above)";

// The values are positional and must follow the member order of PeerRow.
PeerRow live_row(const PeerStatus& p, bool authorized) {
  return PeerRow{p.id, p.id_short, authorized, std::string(kOnline), p.conn_type, p.rtt_ms, p.ip, p.port, p.relay_url};
}

// The address column's 21 places hold the longest dotted IPv4 address with its port, 15 + 1 + 5
// characters. The relay comes last, without a width.
std::string line(std::string_view peer, std::string_view state, std::string_view type, std::string_view rtt,
                 std::string_view direct, std::string_view relay) {
  return fmt::format("{}  {}  {}  {}  {}  {}\n", table::left(peer, 21), table::left(state, 8), table::left(type, 6),
                     table::right(rtt, 7), table::left(direct, 21), relay);
}

int failed(std::string_view text) {
  console::print(stderr, "quarnd peers: {}\n", text);
  return 1;
}

int list(const std::filesystem::path& path, const identity::PeerSet& authorized, bool json) {
  std::optional<std::vector<PeerStatus>> live;
  // A failed query is not an error here: live stays unset, which build_rows and the count line
  // below tell apart from a daemon with no connections.
  if (auto reply = client::peers_status()) live = std::move(*reply);
  const auto rows = build_rows(authorized, live);

  if (json) {
    console::print(stdout, "{}\n", record::to_json(rows, true));
    return 0;
  }
  if (rows.empty()) {
    console::print(stderr, "quarnd: no authorized peers ({})\nPair an app with `quarnd pair` to authorize one.\n",
               path.string());
    return 0;
  }
  // Rows can include connected peers outside the allowlist, so the authorized ones are counted
  // rather than taken from the size. The connected count covers both sorts.
  const auto n_auth = std::count_if(rows.begin(), rows.end(), [](const PeerRow& r) { return r.authorized; });
  const auto n_online = std::count_if(rows.begin(), rows.end(), [](const PeerRow& r) { return r.state == kOnline; });
  if (live) {
    console::print(stderr, "quarnd: {} authorized peer(s), {} connected   ({})\n", n_auth, n_online, path.string());
  } else {
    // Without live data the rows come from the allowlist alone, so their number is the number of
    // authorized peers.
    console::print(stderr, "quarnd: {} authorized peer(s); daemon not reachable - live status unknown   ({})\n",
               rows.size(), path.string());
  }
  std::string out = render_table(rows);
  console::print(stdout, out);
  console::flush(stdout);
  // A difference means at least one row carries the "*" mark. With 3 authorized peers and 1 other
  // connection there are 4 rows against 3, and the footnote is printed.
  if (n_auth != static_cast<std::ptrdiff_t>(rows.size())) {
    std::fputs("  (* connected but not in the allowlist)\n", stderr);
  }
  return 0;
}

int remove(const std::filesystem::path& path, const std::vector<std::string>& args) {
  std::vector<identity::EndpointId> removed;
  std::string misses;
  // The prefixes are matched against the file as it stands under its lock, so a key the
  // daemon adds meanwhile is neither lost nor matched unseen.
  auto remaining = pair::edit_allowlist(path, [&](identity::PeerSet& authorized) {
    // Arguments are applied in turn to the shrinking set. With ids starting ab1 and ab2, "ab"
    // alone is ambiguous, but "ab1" followed by "ab" removes both; naming one id twice gives a
    // miss the second time.
    for (const auto& arg : args) {
      const std::string_view prefix = utf8::trim(arg);
      // Matches are collected as copies first, so the set is not modified while it is being
      // iterated.
      std::vector<identity::EndpointId> matches;
      for (const auto& id : authorized) {
        if (identity::endpoint_text(id).starts_with(prefix)) matches.push_back(id);
      }
      if (matches.empty()) {
        misses += fmt::format("  no peer matches {}\n", prefix);
      } else if (matches.size() > 1) {
        misses += fmt::format("  {} is ambiguous ({} peers) - use a longer prefix or the full id\n", prefix,
                              matches.size());
      } else {
        authorized.erase(matches[0]);
        removed.push_back(matches[0]);
      }
    }
    // Tells the edit whether the set changed; misses alone leave it as it was.
    return !removed.empty();
  });
  // The removal lines come after this check, so a failed edit never claims that a peer was
  // removed.
  if (!remaining) return failed(remaining.error());
  std::fputs(misses.c_str(), stderr);
  if (!removed.empty()) {
    for (const auto& id : removed) {
      console::print(stderr, "quarnd: removed {} ({})\n", identity::fingerprint(id), identity::endpoint_text(id));
    }
    console::print(stderr,
               "quarnd: {} peer(s) remain. Restart quarnd for the change to take effect on a running daemon.\n",
               remaining->size());
  }
  // Unique matches are still removed when other arguments miss, but the status is then 1.
  if (!misses.empty()) return failed(kNotRemoved);
  return 0;
}

}  // namespace

std::vector<PeerRow> build_rows(const identity::PeerSet& authorized,
                                const std::optional<std::vector<PeerStatus>>& live) {
  // Holds pointers into live, which must stay unchanged while the map is in use.
  std::map<std::string, const PeerStatus*> by_id;
  if (live) {
    for (const auto& p : *live) by_id[p.id] = &p;  // a later entry for the same id wins
  }
  std::vector<PeerRow> rows;
  for (const auto& key : authorized) {
    std::string id = identity::endpoint_text(key);
    if (auto it = by_id.find(id); it != by_id.end()) {
      rows.push_back(live_row(*it->second, true));
      // Erasing matched entries leaves only connections outside the allowlist. With A and B
      // authorized and B and C connected, A becomes offline, B online, and C is added below as
      // online but unauthorized.
      by_id.erase(it);
      continue;
    }
    rows.push_back(PeerRow{id, pair_messages::id_short(id), true, std::string(live ? kOffline : kUnknown),
                           std::string(pair_messages::kConnNone)});
  }
  for (const auto& [id, p] : by_id) rows.push_back(live_row(*p, false));
  std::sort(rows.begin(), rows.end(), [](const PeerRow& a, const PeerRow& b) { return a.id < b.id; });
  return rows;
}

std::string render_table(const std::vector<PeerRow>& rows) {
  std::string out = line("PEER", "STATE", "TYPE", "RTT", "DIRECT (ip:port)", "RELAY");
  for (const auto& r : rows) {
    // The optionals are tested for presence, not value, so a round trip of 0 shows as "0ms". An
    // address appears only when both ip and port are known.
    out += line(r.authorized ? r.id_short : r.id_short + "*", r.state, r.conn_type,
                r.rtt_ms ? fmt::format("{}ms", *r.rtt_ms) : "-",
                r.ip && r.port ? fmt::format("{}:{}", *r.ip, *r.port) : "-", r.relay_url.value_or("-"));
  }
  return out;
}

std::expected<void, std::string> write_peers(const std::filesystem::path& path, const identity::PeerSet& keys) {
  return pair::write_allowlist(path, keys);
}

int run(const cli::PeersAction& action) {
  auto path = identity::peers_path();
  if (!path) return failed(path.error());
  auto authorized = identity::load_allowlist(*path);
  if (!authorized) return failed(authorized.error());
  // The set loaded above serves the listing only; removal works on the set that the locked edit
  // hands it. A file that fails to load stops both.
  if (const auto* l = std::get_if<cli::PeersList>(&action)) return list(*path, *authorized, l->json);
  return remove(*path, std::get<cli::PeersRemove>(action).ids);
}

}  // namespace peers_cmd
