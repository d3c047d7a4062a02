/*
 * Creates or rewrites quarnd.json under the root and reports the result on stderr. run() looks for
 * the file, asks before rewriting it unless forced, then applies the options and resolves the node
 * key inside one ServiceConfig::edit call. Only after that succeeds does it print the identity and
 * go on to the account and service steps, whose outcome does not alter the exit status.
 */
#include "node/init_cmd.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/console.h"
#include "core/identity.h"
#include "core/store.h"
#include "node/account.h"
#include "node/line_input.h"
#include "node/macos.h"
#include "node/service_config.h"
#include "proto/utf8.h"

namespace init_cmd {
namespace {

namespace fs = std::filesystem;

int failed(std::string_view text) {
  console::print(stderr, "quarnd --init: {}\n", text);
  return 1;
}

// Any stat failure counts as absent, including a dangling symbolic link or a directory that may
// not be searched.
bool status_readable(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// No and Failed are kept apart because declining exits with 0 and a failed read with 1.
enum class Answer { Yes, No, Failed };

// Asks before an existing file is rewritten; a read failure is reported here.
Answer confirm_overwrite(const fs::path& config) {
  console::print(stderr, "quarnd --init: {} already exists. Overwrite? (node identity is kept) [y/N] ", config.string());
  std::fflush(stderr);
  auto line = line_input::stdin_lines().read_line();
  if (!line) {
    failed(fmt::format("reading stdin: {}", line.error()));
    return Answer::Failed;
  }
  // No line at all is not the same as an empty line, which falls through to No below without this
  // hint.
  if (!*line) {
    console::print(stderr, "(no input - pass --force to overwrite non-interactively)\n");
    return Answer::No;
  }
  // Trimmed and lowered in ASCII only, so " YES " is accepted, while "yep" or an empty line means
  // No.
  std::string answer(utf8::trim(**line));
  for (char& c : answer) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return answer == "y" || answer == "yes" ? Answer::Yes : Answer::No;
}

}  // namespace

int run(const cli::InitArgs& args) {
  auto root = store::quarn_root();
  if (!root) return failed(root.error());
  const fs::path config = *root / "quarnd.json";
  const bool existed = status_readable(config);

  if (existed && !args.force) {
    switch (confirm_overwrite(config)) {
      case Answer::Yes:
        break;
      case Answer::Failed:
        return 1;
      case Answer::No:
        console::print(stderr, "quarnd --init: aborted - {} left unchanged\n", config.string());
        return 0;
    }
  }

  bool new_key = false;
  std::optional<ServiceConfig::NodeKey> key;
  auto cfg = ServiceConfig::edit([&](ServiceConfig& c) -> std::expected<bool, std::string> {
    // A new relay sets both fields: given without the insecure option, it also clears a stored
    // insecure_relay. The insecure option alone keeps the stored relay, and with neither option
    // both fields stay as they were.
    if (args.relay) {
      c.relay = *args.relay;
      c.insecure_relay = args.insecure_relay;
    } else if (args.insecure_relay) {
      c.insecure_relay = true;
    }
    // Worked out before resolve_node_key(), so it tells what was found rather than what resolving
    // left behind.
    new_key = !c.node_key && !status_readable(*root / "quarnd.key");
    auto resolved = c.resolve_node_key();
    if (!resolved) return std::unexpected(resolved.error());
    key.emplace(std::move(*resolved));
    return true;  // rewritten in its canonical form even when nothing changed
  });
  if (!cfg) return failed(cfg.error());

  console::print(stderr, "quarnd: {} {}\n", existed ? "re-initialized" : "initialized", config.string());
  if (!cfg->relay) {
    console::print(stderr, "quarnd:   relay     (none - local AF_UNIX socket only)\n");
  } else {
    console::print(stderr, "quarnd:   relay     {}{}\n", *cfg->relay,
               cfg->insecure_relay ? "  (insecure TLS - dev only)" : "");
  }
  const auto& id = key->key.public_key();
  console::print(stderr, "quarnd:   identity  {} ({})\n", identity::fingerprint(id), new_key ? "new" : "preserved");
  console::print(stderr, "quarnd:   endpoint  {}\n", identity::endpoint_text(id));

  account::enroll_at_init(args.no_account);

  if (args.install_service) {
    macos::install_at_init(args.copy_binary);
  } else {
    console::print(
        stderr,
        "\nNext: install the service (`quarnd service install`) or run `quarnd` directly, then `quarnd pair`.\n");
  }
  return 0;
}

}  // namespace init_cmd
