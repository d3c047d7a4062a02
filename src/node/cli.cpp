/*
 * Turns the command line into a CliArgs, which holds one Command alternative and a verbosity, and
 * runs the handler for it. The table kRows ties this together: parse_args picks a grammar by the
 * first word, usage_text prints the usage lines, and run finds the handler by the alternative's
 * index. A first word that names no command goes to the serve-level grammar, which also covers
 * --init. --socket and --root must be taken out with take_socket_arg and take_root_arg before
 * parsing, since no grammar here knows them. Parse errors come back as text.
 */
#include "node/cli.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "node/commands.h"
#include "proto/quarn_proto.h"

namespace cli {
namespace {

using Args = std::span<const std::string>;
using Parsed = std::expected<CliArgs, std::string>;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// -v / --verbose / -vv; false for any other word.
bool add_verbosity(std::string_view word, std::uint8_t& v) {
  unsigned step = 0;
  if (word == "-v" || word == "--verbose") step = 1;
  else if (word == "-vv") step = 2;
  else return false;
  // Added in a wider type and then capped: 254 + 2 gives 255, where 8-bit arithmetic would wrap to
  // 0.
  unsigned sum = v + step;
  v = static_cast<std::uint8_t>(std::min<unsigned>(sum, std::numeric_limits<std::uint8_t>::max()));
  return true;
}

// --init may stand anywhere among the arguments, so both ServeArgs and InitArgs are filled along
// the way and the choice between them is made after the loop.
Parsed parse_serve_level(Args args) {
  ServeArgs serve;
  InitArgs init;
  bool is_init = false;
  std::uint8_t verbosity = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--relay") {
      // The increment steps onto the value, and the loop's own increment then steps past it. When
      // the option is the last word, i equals the size and args[i] is not read.
      if (++i == args.size()) return fail("--relay requires a <url> argument");
      serve.relay = args[i];
    } else if (a == "--authorized-key") {
      if (++i == args.size()) return fail("--authorized-key requires an <EndpointId>");
      // Repeated keys add up, whereas a repeated --relay keeps the last value.
      serve.authorized_keys.push_back(args[i]);
    } else if (a == "--insecure-relay") {
      serve.insecure_relay = true;
    } else if (a == "--no-relay") {
      serve.no_relay = true;
    } else if (a == "--service") {
      serve.service = true;
    } else if (a == "--init") {
      is_init = true;
    } else if (a == "--force" || a == "--yes" || a == "-y") {
      init.force = true;
    } else if (a == "--no-service") {
      init.install_service = false;
    } else if (a == "--no-copy") {
      init.copy_binary = false;
    } else if (a == "--no-account") {
      init.no_account = true;
    } else if (!add_verbosity(a, verbosity)) {
      return fail(fmt::format("unknown argument: {}", a));
    }
  }
  // Conflicts are judged once all words are read, so "--no-relay --init" and "--init --no-relay"
  // fail alike.
  if (is_init) {
    if (serve.no_relay) {
      return fail("--no-relay cannot be combined with --init (it is a serve-time switch, not stored in quarnd.json)");
    }
    if (!serve.authorized_keys.empty()) {
      return fail("--authorized-key cannot be combined with --init (it is not stored in quarnd.json; use `quarnd pair`)");
    }
    // The relay options were collected in serve because --init may come after them; an init run
    // needs them carried over.
    init.relay = std::move(serve.relay);
    init.insecure_relay = serve.insecure_relay;
    return CliArgs{std::move(init), verbosity};
  }
  if (init.no_account) return fail("--no-account is only meaningful with --init");
  return CliArgs{std::move(serve), verbosity};
}

Parsed parse_pair(Args args) {
  // Must come first: subspan(1) and args[0] are undefined on an empty span.
  if (args.empty()) return fail("pair requires a code: quarnd pair XXXX-XXXX-XXXX");
  std::uint8_t verbosity = 0;
  // The code has to be the first word after pair, and switches may only follow it. Its form is not
  // checked here.
  for (const auto& a : args.subspan(1)) {
    if (!add_verbosity(a, verbosity)) return fail(fmt::format("unknown `pair` argument: {}", a));
  }
  return CliArgs{Pair{args[0]}, verbosity};
}

// Shared grammar of login and logout, which take nothing but verbosity switches; word is used in
// the error text alone.
Parsed parse_account(std::string_view word, Command command, Args args) {
  std::uint8_t verbosity = 0;
  for (const auto& a : args) {
    if (!add_verbosity(a, verbosity)) return fail(fmt::format("unknown `{}` argument: {}", word, a));
  }
  return CliArgs{std::move(command), verbosity};
}

Parsed parse_login(Args args) { return parse_account("login", Login{}, args); }
Parsed parse_logout(Args args) { return parse_account("logout", Logout{}, args); }

// After "ls", "list" or a leading "--json" only "--json" may follow.
std::expected<bool, std::string> list_json(std::string_view word, Args later, bool json) {
  // json comes in as true when the leading word was itself "--json", so "peers --json" and "peers
  // ls --json" give the same result.
  for (const auto& a : later) {
    if (a != "--json") return fail(fmt::format("unknown `{}` argument: {}", word, a));
    json = true;
  }
  return json;
}

Parsed parse_peers(Args args) {
  if (args.empty()) return CliArgs{Peers{PeersList{}}, 0};
  const std::string& first = args[0];
  if (first == "ls" || first == "list" || first == "--json") {
    auto json = list_json("peers", args.subspan(1), first == "--json");
    if (!json) return fail(json.error());
    return CliArgs{Peers{PeersList{*json}}, 0};
  }
  if (first == "rm" || first == "remove" || first == "delete") {
    if (args.size() == 1) return fail("peers remove requires at least one <EndpointId|prefix>");
    // Everything after the action word is a target. The inner braces build the list from that
    // iterator pair, the outer ones the PeersRemove.
    return CliArgs{Peers{PeersRemove{{args.begin() + 1, args.end()}}}, 0};
  }
  return fail(fmt::format("unknown `peers` argument: {}", first));
}

Parsed parse_map_add(Args args) {
  MapAddArgs add;
  std::uint8_t verbosity = 0;
  // These record that an option was given, not that its value is non-empty: --local with an empty
  // text still passes the check for a missing option.
  bool has_local = false, has_remote = false, has_node = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the word after the current option. It captures the loop's i by reference, so the loop
    // continues behind the value.
    auto value = [&](std::string_view missing) -> std::expected<std::string, std::string> {
      if (++i == args.size()) return fail(std::string(missing));
      return args[i];
    };
    std::expected<std::string, std::string> v;
    if (a == "--kind") {
      if (!(v = value("--kind requires <tcp|unix|file>"))) return fail(v.error());
      add.kind = *v;
    } else if (a == "--mode") {
      if (!(v = value("--mode requires <ro|rw>"))) return fail(v.error());
      add.mode = *v;
    } else if (a == "--local") {
      if (!(v = value("--local requires a <bind>"))) return fail(v.error());
      add.local = *v;
      has_local = true;
    } else if (a == "--remote") {
      if (!(v = value("--remote requires a <target>"))) return fail(v.error());
      add.remote = *v;
      has_remote = true;
    } else if (a == "--node") {
      if (!(v = value("--node requires an <EndpointId>"))) return fail(v.error());
      add.node = *v;
      has_node = true;
    } else if (a == "--name") {
      if (!(v = value("--name requires a <label>"))) return fail(v.error());
      add.name = *v;
    } else if (!add_verbosity(a, verbosity)) {
      return fail(fmt::format("unknown `map add` argument: {}", a));
    }
  }
  // Tested after the loop, so a repeated --kind is judged by its last value, and one that was not
  // given by the default in MapAddArgs.
  if (add.kind != "tcp" && add.kind != "unix" && add.kind != "file") {
    return fail(fmt::format("--kind must be tcp, unix or file (got {})", add.kind));
  }
  // The mode is checked for tcp and unix maps as well, not only for file.
  if (add.mode != "ro" && add.mode != "rw") return fail(fmt::format("--mode must be ro or rw (got {})", add.mode));
  if (!has_local) return fail("map add requires --local <bind>");
  if (!has_remote) return fail("map add requires --remote <target>");
  if (!has_node) return fail("map add requires --node <EndpointId>");
  return CliArgs{Map{std::move(add)}, verbosity};
}

Parsed parse_map(Args args) {
  if (args.empty()) return CliArgs{Map{MapList{}}, 0};
  const std::string& first = args[0];
  if (first == "ls" || first == "list" || first == "--json") {
    auto json = list_json("map", args.subspan(1), first == "--json");
    if (!json) return fail(json.error());
    return CliArgs{Map{MapList{*json}}, 0};
  }
  if (first == "rm" || first == "remove" || first == "delete") {
    // args still includes the action word, so a size of 1 means no id. In "map rm 3" the id is
    // args[1], passed on as text.
    if (args.size() == 1) return fail("map rm requires an <id>");
    return CliArgs{Map{MapRemove{args[1]}}, 0};
  }
  if (first == "add") return parse_map_add(args.subspan(1));
  return fail(fmt::format("unknown `map` argument: {}", first));
}

Parsed parse_terms(Args args) {
  Terms terms;
  std::uint8_t verbosity = 0;
  for (const auto& a : args) {
    // The word only names the default action, so it is skipped wherever it stands: "terms --json
    // ls" equals "terms ls --json".
    if (a == "ls" || a == "list") continue;
    if (a == "--json") terms.json = true;
    else if (!add_verbosity(a, verbosity)) return fail(fmt::format("unknown `terms` argument: {}", a));
  }
  return CliArgs{terms, verbosity};
}

Parsed parse_service(Args args) {
  if (args.empty()) return fail("service requires an action: install | uninstall | status | restart");
  ServiceInstall install;
  std::uint8_t verbosity = 0;
  // The switches are read before the action word is judged.
  for (const auto& a : args.subspan(1)) {
    if (a == "--no-start") install.start = false;
    else if (a == "--no-copy") install.copy = false;
    else if (!add_verbosity(a, verbosity)) return fail(fmt::format("unknown `service` argument: {}", a));
  }
  const std::string& action = args[0];
  // The switches read above travel in ServiceInstall; the other actions carry no options besides
  // verbosity.
  if (action == "install") return CliArgs{Service{install}, verbosity};
  if (action == "uninstall" || action == "remove" || action == "rm") return CliArgs{Service{ServiceUninstall{}}, verbosity};
  if (action == "status") return CliArgs{Service{ServiceStatus{}}, verbosity};
  if (action == "restart") return CliArgs{Service{ServiceRestart{}}, verbosity};
  return fail(fmt::format("unknown `service` action {} (expected: install | uninstall | status | restart)", action));
}

Parsed parse_update(Args args) {
  UpdateArgs update;
  std::uint8_t verbosity = 0;
  for (const auto& a : args) {
    // Both spellings set the same flag.
    if (a == "--check" || a == "--dry-run") update.check = true;
    else if (a == "--force") update.force = true;
    else if (a == "--no-restart") update.restart = false;
    else if (!add_verbosity(a, verbosity)) return fail(fmt::format("unknown `update` argument: {}", a));
  }
  return CliArgs{update, verbosity};
}

// One row per command. `word` selects the grammar when it is the first argument (the
// serve-level rows have none); `usage` is the row's line of the usage text, in row order.
struct Row {
  std::string_view word;
  std::size_t command;  // index of the Command alternative the row runs
  std::string_view usage;
  // Null in the --init row. parse_args does not call it there, because it skips rows with an empty
  // word.
  Parsed (*grammar)(Args);
  // Gets the whole CliArgs, verbosity included, and its result is what run returns.
  int (*run)(const CliArgs&);
};

// Finds the position of T among the alternatives of Command at compile time. The fold over ||
// stops at the first match, and the comma expression yields true even when the index stored is 0.
// A T that is no alternative also gives 0, the index of the first one, so rows must name a real
// alternative.
template <class T>
constexpr std::size_t index_of() {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    std::size_t found = 0;
    ((std::is_same_v<T, std::variant_alternative_t<I, Command>> ? (found = I, true) : false) || ...);
    return found;
  }(std::make_index_sequence<std::variant_size_v<Command>>{});
}

// A new command needs an alternative in Command and a row here, or run has no handler for it. Row
// order is the order of the usage lines, and an empty usage text, as for login and logout, prints
// none. The first two rows serve run and usage_text; their grammar is reached through the fallback
// in parse_args.
constexpr Row kRows[] = {
    {"", index_of<ServeArgs>(),
     "  quarnd [--socket <path>] [--root <path>] [--relay <url>] [--no-relay] [--insecure-relay] "
     "[--authorized-key <EndpointId>]... [-v|-vv]",
     parse_serve_level, commands::run_serve},
    {"", index_of<InitArgs>(),
     "  quarnd --init [--relay <url>] [--insecure-relay] [--no-service] [--no-copy] [--force] [-v|-vv]", nullptr,
     commands::run_init},
    {"service", index_of<Service>(), "  quarnd service install [--no-start] [--no-copy] | uninstall | status | restart",
     parse_service, commands::run_service},
    {"pair", index_of<Pair>(), "  quarnd [--socket <path>] [--root <path>] pair XXXX-XXXX-XXXX [-v|-vv]", parse_pair,
     commands::run_pair},
    {"peers", index_of<Peers>(),
     "  quarnd [--socket <path>] [--root <path>] peers [list [--json] | remove <EndpointId|prefix>...]", parse_peers,
     commands::run_peers},
    {"map", index_of<Map>(),
     "  quarnd [--socket <path>] [--root <path>] map [add --kind <tcp|unix|file> [--mode <ro|rw>] --local <bind> "
     "--remote <target> --node <id> [--name <label>] | list [--json] | rm <id>]",
     parse_map, commands::run_map},
    {"terms", index_of<Terms>(), "  quarnd [--socket <path>] [--root <path>] terms [list] [--json]", parse_terms,
     commands::run_terms},
    {"update", index_of<UpdateArgs>(), "  quarnd update [--check] [--force] [--no-restart]", parse_update,
     commands::run_update},
    {"login", index_of<Login>(), "", parse_login, commands::run_login},
    {"logout", index_of<Logout>(), "", parse_logout, commands::run_logout},
};

// Ends in the middle of the --no-relay entry: usage_text appends the entry's last line, which
// needs the default relay passed in at run time.
constexpr std::string_view kUsageTail =
    "  quarnd --version | -V\n"
    "\n"
    "  --socket <path>  bind/dial this AF_UNIX socket file instead of\n"
    "                   ~/.quarn/daemon.sock (the daemon's pid lock + session\n"
    "                   state still live under the root).\n"
    "  --root <path>    choose the PARENT of the node's quarn root for\n"
    "                   THIS invocation - exported as QUARN_CONFIG_DIR. The standalone\n"
    "                   node ALWAYS appends `/node`: default `~/.quarn/node`,\n"
    "                   `--root /custom` -> `/custom/node` (idempotent). serve\n"
    "                   (bind), pair, peers, terms, and map all resolve the same\n"
    "                   tree; pid lock + socket + session state + keys live under it.\n"
    "  --no-relay       local-only daemon: skip the default relay\n";

// Accepts "--root /a" and "--root=/a" at any position, and the last one given wins. The other
// words keep their order: "--root /a pair X" gives the value "/a" and the rest "pair X".
std::expected<Taken, std::string> take_arg(std::vector<std::string> args, std::string_view word) {
  Taken out;
  const std::string prefix = fmt::format("{}=", word);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == word) {
      if (i + 1 == args.size()) return fail(fmt::format("{} requires a <path> argument", word));
      // Steps onto the value and moves it out; that word is not visited again, so it does not end
      // up in rest.
      out.value = std::move(args[++i]);
    } else if (args[i].starts_with(prefix)) {
      // Nothing after the equals sign gives an empty value, not an error.
      out.value = args[i].substr(prefix.size());
    } else {
      out.rest.push_back(std::move(args[i]));
    }
  }
  return out;
}

}  // namespace

std::expected<Taken, std::string> take_socket_arg(std::vector<std::string> args) {
  return take_arg(std::move(args), "--socket");
}

std::expected<Taken, std::string> take_root_arg(std::vector<std::string> args) {
  return take_arg(std::move(args), "--root");
}

std::expected<CliArgs, std::string> parse_args(std::span<const std::string> args) {
  if (!args.empty()) {
    for (const Row& row : kRows) {
      // A command word counts only in first place: "-v pair X" goes to the serve-level grammar and
      // fails on "pair". Without the test for an empty word, an empty first argument would match
      // the serve row and be dropped instead of being reported as unknown.
      if (!row.word.empty() && args[0] == row.word) return row.grammar(args.subspan(1));
    }
  }
  return parse_serve_level(args);
}

std::string usage_text(std::string_view default_relay) {
  std::string out = "usage:\n";
  for (const Row& row : kRows) {
    if (!row.usage.empty()) fmt::format_to(std::back_inserter(out), "{}\n", row.usage);
  }
  out += kUsageTail;
  // The spaces line this up with the text column of the --no-relay entry that kUsageTail leaves
  // open.
  fmt::format_to(std::back_inserter(out), "                   ({}; override default via QUARN_RELAY_URL)\n",
                 default_relay);
  return out;
}

void print_usage() {
  std::string text = usage_text(quarn_proto::default_relay_url());
  std::fwrite(text.data(), 1, text.size(), stderr);
}

int run(const CliArgs& args) {
  for (const Row& row : kRows) {
    // The index identifies the alternative held, so the first row with that index decides, and two
    // rows for one command would leave the second unused.
    if (row.command == args.command.index()) return row.run(args);
  }
  return 1;  // every alternative has a row
}

}  // namespace cli
