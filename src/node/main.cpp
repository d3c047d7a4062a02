// quarnd: the node daemon and its command-line client.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "build_info.h"
#include "core/console.h"
#include "core/host.h"
#include "core/start_clock.h"
#include "core/store.h"
#include "proto/io_error.h"
#include "proto/utf8.h"
#include "node/cli.h"
#include "node/process_args.h"
#include "core/logging.h"
#include "hub/server/lifecycle.h"

namespace {

constexpr std::string_view kNotText = "quarnd: an argument is not valid UTF-8 text\n";

int usage_error(const std::string& text) {
  std::fprintf(stderr, "quarnd: %s\n", text.c_str());
  cli::print_usage();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto filled = host::fill_standard_streams(); !filled) {
    std::fprintf(stderr, "quarnd: open /dev/null for a closed standard stream: %s\n",
                 io_error::os_text(filled.error()).c_str());
    return 1;
  }
  start_clock::mark();
  // Before anything can change the working directory the executable path is relative to.
  process_args::keep(argc, argv);

  // The version walk comes before everything else and stops at the first request.
  if (argc > 0 && !utf8::valid(argv[0])) {
    std::fputs(kNotText.data(), stderr);
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--version" || a == "-V") {
      std::printf("quarnd %s+%s\n", build_info::RELEASE_VERSION, build_info::BUILD_ID);
      return console::finish(0);
    }
    if (!utf8::valid(a)) {
      std::fputs(kNotText.data(), stderr);
      return 1;
    }
  }

  // Writes to a closed peer fail with EPIPE, and writes past a file-size limit with EFBIG,
  // instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // Sessions' exit codes come from waiting for their children, which an ignored SIGCHLD
  // (kept across exec from a parent that set it) leaves to the kernel; and a mask the
  // parent left blocked would keep SIGTERM from stopping the daemon.
  std::signal(SIGCHLD, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  host::cancel_interval_timers();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto socket = cli::take_socket_arg(std::move(args));
  if (!socket) return usage_error(socket.error());
  if (socket->value) ::setenv("QUARN_SOCKET", socket->value->c_str(), 1);
  auto root = cli::take_root_arg(std::move(socket->rest));
  if (!root) return usage_error(root.error());
  if (root->value) ::setenv("QUARN_CONFIG_DIR", root->value->c_str(), 1);
  const auto named_root = store::quarn_root();
  lifecycle::set_node_config_dir();

  auto parsed = cli::parse_args(root->rest);
  if (!parsed) return usage_error(parsed.error());
  // Before any command reads a key, the allowlist or the configuration from the tree.
  if (auto node_dir = store::quarn_root(); named_root && node_dir) {
    if (auto trusted = store::check_root_trust(*named_root, *node_dir); !trusted) {
      std::fprintf(stderr, "quarnd: %s\n", trusted.error().c_str());
      return 1;
    }
  }
  if (parsed->verbosity >= 1) logging::init_console(parsed->verbosity);
  return console::finish(cli::run(*parsed));
}
