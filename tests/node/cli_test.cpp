/*
 * Pins down the command line grammar of quarnd, including the exact wording of its errors. Most
 * tests are tables: each row pairs an argument list with the parsed value or the error it must
 * give, and one shared loop runs parse_args over them. The location options are tested apart,
 * through functions that take them out of the list and return the remaining arguments. The last
 * test compares the whole usage text.
 */
#include "node/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace cli;

// The expected value is either a full parse result or an error text, so a row states its whole
// outcome and unexpected extra settings in the result fail it too.
struct Case {
  std::vector<std::string> args;
  std::expected<CliArgs, std::string> want;
};

// Lets a table row give a bare message where Case wants an expected; the unexpected converts to
// its error side.
std::unexpected<std::string> err(std::string s) { return std::unexpected(std::move(s)); }

// Brackets make stray spaces and argument borders visible in a failure message: {"-V "} prints as
// [-V ]. An empty list prints as nothing.
std::string show(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "]";
  return out;
}

// ASSERT returns from this function on failure, so a row that succeeds or fails the wrong way
// round ends the table, while a mere difference in value or text lets the later rows run. The
// ASSERT also has to come before got is read, as only one of its two sides exists.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto got = parse_args(c.args);
    if (c.want) {
      ASSERT_TRUE(got) << show(c.args) << ": " << got.error();
      EXPECT_TRUE(*got == *c.want) << show(c.args);
    } else {
      ASSERT_FALSE(got) << show(c.args);
      EXPECT_EQ(got.error(), c.want.error()) << show(c.args);
    }
  }
}

TEST(CliTest, ServeLevelOptions) {
  ServeArgs keys;
  keys.authorized_keys = {"K1", "K2"};
  ServeArgs relay_word;
  // The word after --relay is taken as its value even when it looks like an option, so no_relay
  // stays unset here.
  relay_word.relay = "--no-relay";
  // The row for this one gives --relay twice, a and then b; the last one wins.
  ServeArgs all;
  all.relay = "b";
  all.insecure_relay = all.no_relay = all.service = true;
  InitArgs init;
  init.relay = "r";
  init.insecure_relay = init.force = init.no_account = true;
  // These two are on by default and are switched off by --no-service and --no-copy. The --service
  // in the same row has no effect beside --init.
  init.install_service = init.copy_binary = false;
  // Combinations are judged after the whole list is read: --no-account --bogus reports the unknown
  // word, not the missing --init, and --authorized-key is refused whether it stands before or
  // after --init. Without --init, --force and --no-copy are accepted and change nothing. Verbosity
  // adds up, so -vv -vv -v gives 5. A command word counts only in first place, so -v peers is an
  // error.
  check({
      {{}, CliArgs{ServeArgs{}, 0}},
      {{"--relay"}, err("--relay requires a <url> argument")},
      {{"--relay", "--no-relay"}, CliArgs{relay_word, 0}},
      {{"--relay", "a", "--relay", "b", "--insecure-relay", "--no-relay", "--service"}, CliArgs{all, 0}},
      {{"--authorized-key", "K1", "--authorized-key", "K2"}, CliArgs{keys, 0}},
      {{"--authorized-key"}, err("--authorized-key requires an <EndpointId>")},
      {{"--init", "--no-relay", "--authorized-key", "K"},
       err("--no-relay cannot be combined with --init (it is a serve-time switch, not stored in quarnd.json)")},
      {{"--authorized-key", "K", "--init"},
       err("--authorized-key cannot be combined with --init (it is not stored in quarnd.json; use `quarnd pair`)")},
      {{"--init", "--relay", "r", "--insecure-relay", "-y", "--no-service", "--no-copy", "--no-account", "--service"},
       CliArgs{init, 0}},
      {{"--init", "--force"}, CliArgs{InitArgs{.force = true}, 0}},
      {{"--init", "--yes", "-v"}, CliArgs{InitArgs{.force = true}, 1}},
      {{"--no-account"}, err("--no-account is only meaningful with --init")},
      {{"--force", "--yes", "-y", "--no-service", "--no-copy"}, CliArgs{ServeArgs{}, 0}},
      {{"-vv", "-vv", "-v"}, CliArgs{ServeArgs{}, 5}},
      {{"--verbose"}, CliArgs{ServeArgs{}, 1}},
      {{"-v", "peers"}, err("unknown argument: peers")},
      {{"--version2"}, err("unknown argument: --version2")},
      {{"--no-account", "--bogus"}, err("unknown argument: --bogus")},
      {{"-V "}, err("unknown argument: -V ")},
  });
}

TEST(CliTest, VerbositySaturates) {
  // 128 times -vv makes 256, one more than a byte can hold; the count must stop at 255 rather than
  // wrap round to 0.
  std::vector<std::string> args(128, "-vv");
  auto got = parse_args(args);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->verbosity, 255);
}

TEST(CliTest, CommandGrammars) {
  // Kind, mode and name keep their defaults here, so the row without those options checks what the
  // parser fills in.
  MapAddArgs add;
  add.local = "8080";
  add.remote = "127.0.0.1:80";
  add.node = "N";
  // A copy of the short form with the optional fields set. Its row puts the options in another
  // order, which must not matter.
  MapAddArgs add_full = add;
  add_full.kind = "file";
  add_full.mode = "rw";
  add_full.name = "x";
  // Words in a value's place are taken as they are: pair -v has the code "-v", and peers rm -v abc
  // removes two ids. Some extras are ignored, such as Y in map rm X Y. For map add, a bad kind or
  // mode is reported as soon as it is read, while missing options are reported after the list, in
  // the order local, remote, node. In the positional values, ServiceInstall{false, true} means no
  // start but copy, and the third UpdateArgs flag is true unless --no-restart is given.
  check({
      {{"pair"}, err("pair requires a code: quarnd pair XXXX-XXXX-XXXX")},
      {{"pair", "-v"}, CliArgs{Pair{"-v"}, 0}},
      {{"pair", "ABCD-EF01-2345", "-vv", "--verbose"}, CliArgs{Pair{"ABCD-EF01-2345"}, 3}},
      {{"pair", "c", "extra"}, err("unknown `pair` argument: extra")},
      {{"login"}, CliArgs{Login{}, 0}},
      {{"login", "-v"}, CliArgs{Login{}, 1}},
      {{"login", "now"}, err("unknown `login` argument: now")},
      {{"logout", "x"}, err("unknown `logout` argument: x")},
      {{"peers"}, CliArgs{Peers{PeersList{}}, 0}},
      {{"peers", "ls", "--json", "--json"}, CliArgs{Peers{PeersList{true}}, 0}},
      {{"peers", "list"}, CliArgs{Peers{PeersList{false}}, 0}},
      {{"peers", "--json"}, CliArgs{Peers{PeersList{true}}, 0}},
      {{"peers", "--json", "ls"}, err("unknown `peers` argument: ls")},
      {{"peers", "ls", "-v"}, err("unknown `peers` argument: -v")},
      {{"peers", "rm"}, err("peers remove requires at least one <EndpointId|prefix>")},
      {{"peers", "rm", "-v", "abc"}, CliArgs{Peers{PeersRemove{{"-v", "abc"}}}, 0}},
      {{"peers", "delete", "a"}, CliArgs{Peers{PeersRemove{{"a"}}}, 0}},
      {{"peers", "remove", "a", "b"}, CliArgs{Peers{PeersRemove{{"a", "b"}}}, 0}},
      {{"peers", "show"}, err("unknown `peers` argument: show")},
      {{"map"}, CliArgs{Map{MapList{}}, 0}},
      {{"map", "--json"}, CliArgs{Map{MapList{true}}, 0}},
      {{"map", "ls", "-v"}, err("unknown `map` argument: -v")},
      {{"map", "rm"}, err("map rm requires an <id>")},
      {{"map", "rm", "X", "Y"}, CliArgs{Map{MapRemove{"X"}}, 0}},
      {{"map", "frob"}, err("unknown `map` argument: frob")},
      {{"map", "add", "--local", "8080", "--remote", "127.0.0.1:80", "--node", "N"}, CliArgs{Map{add}, 0}},
      {{"map", "add", "--kind", "file", "--mode", "rw", "--name", "x", "--local", "8080", "--remote", "127.0.0.1:80",
        "--node", "N", "-v"},
       CliArgs{Map{add_full}, 1}},
      {{"map", "add", "--kind", "TCP"}, err("--kind must be tcp, unix or file (got TCP)")},
      {{"map", "add", "--kind", "unix", "--mode", "rx"}, err("--mode must be ro or rw (got rx)")},
      {{"map", "add"}, err("map add requires --local <bind>")},
      {{"map", "add", "--local", "1"}, err("map add requires --remote <target>")},
      {{"map", "add", "--local", "1", "--remote", "2"}, err("map add requires --node <EndpointId>")},
      {{"map", "add", "--kind"}, err("--kind requires <tcp|unix|file>")},
      {{"map", "add", "--mode"}, err("--mode requires <ro|rw>")},
      {{"map", "add", "--local"}, err("--local requires a <bind>")},
      {{"map", "add", "--remote"}, err("--remote requires a <target>")},
      {{"map", "add", "--node"}, err("--node requires an <EndpointId>")},
      {{"map", "add", "--name"}, err("--name requires a <label>")},
      {{"map", "add", "--port"}, err("unknown `map add` argument: --port")},
      {{"terms"}, CliArgs{Terms{false}, 0}},
      {{"terms", "ls", "list", "--json", "ls", "-v"}, CliArgs{Terms{true}, 1}},
      {{"terms", "all"}, err("unknown `terms` argument: all")},
      {{"service"}, err("service requires an action: install | uninstall | status | restart")},
      {{"service", "install", "--no-start"}, CliArgs{Service{ServiceInstall{false, true}}, 0}},
      {{"service", "install", "--no-copy", "-v"}, CliArgs{Service{ServiceInstall{true, false}}, 1}},
      {{"service", "--no-start", "install"}, err("unknown `service` argument: install")},
      {{"service", "status", "--no-copy"}, CliArgs{Service{ServiceStatus{}}, 0}},
      {{"service", "rm"}, CliArgs{Service{ServiceUninstall{}}, 0}},
      {{"service", "remove"}, CliArgs{Service{ServiceUninstall{}}, 0}},
      {{"service", "uninstall"}, CliArgs{Service{ServiceUninstall{}}, 0}},
      {{"service", "restart"}, CliArgs{Service{ServiceRestart{}}, 0}},
      {{"service", "start"}, err("unknown `service` action start (expected: install | uninstall | status | restart)")},
      {{"update"}, CliArgs{UpdateArgs{}, 0}},
      {{"update", "--dry-run", "--no-restart"}, CliArgs{UpdateArgs{true, false, false}, 0}},
      {{"update", "--check", "--force", "-vv"}, CliArgs{UpdateArgs{true, true, true}, 2}},
      {{"update", "now"}, err("unknown `update` argument: now")},
  });
}

// The option is found at any place in the list, with its value as the next word or after an equals
// sign, and the other words keep their order. An empty value after the equals sign still counts as
// given, unlike no option at all. The name must match in full, so --sockets is left for the
// parser.
TEST(CliTest, LocationOptions) {
  struct Row {
    std::vector<std::string> args;
    std::optional<std::string> value;
    std::vector<std::string> rest;
  };
  const Row rows[] = {
      {{"--socket", "/tmp/s", "peers"}, "/tmp/s", {"peers"}},
      {{"peers", "--socket=/tmp/s"}, "/tmp/s", {"peers"}},
      {{"--socket", "--root", "x"}, "--root", {"x"}},
      {{"--socket=", "-v"}, "", {"-v"}},
      {{"--socket", "a", "--socket=b", "terms"}, "b", {"terms"}},
      {{"--sockets", "a"}, std::nullopt, {"--sockets", "a"}},
  };
  for (const auto& r : rows) {
    auto got = take_socket_arg(r.args);
    ASSERT_TRUE(got) << show(r.args);
    EXPECT_EQ(got->value, r.value) << show(r.args);
    EXPECT_EQ(got->rest, r.rest) << show(r.args);
  }
  // --root follows the same rules as --socket: the last of several wins, and each one is removed
  // from the list.
  auto root = take_root_arg({"--root", "/a", "--root", "/b"});
  ASSERT_TRUE(root);
  EXPECT_EQ(root->value, "/b");
  EXPECT_TRUE(root->rest.empty());

  // The option as the last word has no value to take, which is an error rather than a word left in
  // the rest.
  EXPECT_EQ(take_root_arg({"--root"}).error(), "--root requires a <path> argument");
  EXPECT_EQ(take_socket_arg({"peers", "--socket"}).error(), "--socket requires a <path> argument");
}

TEST(CliTest, UsageTextIsExact) {
  // Adjacent literals join without a break, so a new line starts only where \n is written; long
  // synopsis lines run over two literals.
  const std::string want =
      "usage:\n"
      "  quarnd [--socket <path>] [--root <path>] [--relay <url>] [--no-relay] [--insecure-relay] [--authorized-key "
      "<EndpointId>]... [-v|-vv]\n"
      "  quarnd --init [--relay <url>] [--insecure-relay] [--no-service] [--no-copy] [--force] [-v|-vv]\n"
      "  quarnd service install [--no-start] [--no-copy] | uninstall | status | restart\n"
      "  quarnd [--socket <path>] [--root <path>] pair XXXX-XXXX-XXXX [-v|-vv]\n"
      "  quarnd [--socket <path>] [--root <path>] peers [list [--json] | remove <EndpointId|prefix>...]\n"
      "  quarnd [--socket <path>] [--root <path>] map [add --kind <tcp|unix|file> [--mode <ro|rw>] --local <bind> "
      "--remote <target> --node <id> [--name <label>] | list [--json] | rm <id>]\n"
      "  quarnd [--socket <path>] [--root <path>] terms [list] [--json]\n"
      "  quarnd update [--check] [--force] [--no-restart]\n"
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
      "  --no-relay       local-only daemon: skip the default relay\n"
      "                   (https://relay.test:8443; override default via QUARN_RELAY_URL)\n";
  // The relay address is passed in and appears in the --no-relay paragraph; the rest of the text
  // is fixed, down to the final newline.
  EXPECT_EQ(usage_text("https://relay.test:8443"), want);
}

}  // namespace
