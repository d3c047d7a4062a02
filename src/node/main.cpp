// quarnd: the node daemon and its command-line client.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <unistd.h>

#include "build_info.h"
#include "core/start_clock.h"
#include "hub/server/lifecycle.h"

namespace {

int usage_error(const char* arg) {
  std::fprintf(stderr, "quarnd: unexpected argument '%s'\n", arg);
  return 2;
}

}  // namespace

// Interim entry: `quarnd [--root DIR] [--socket PATH] [--no-relay]` serves the local
// control socket; `--version` / `-V` prints the version. The full command line replaces it.
int main(int argc, char** argv) {
  start_clock::mark();
  std::signal(SIGPIPE, SIG_IGN);
  // The version wins wherever it stands among the arguments.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--version" || a == "-V") {
      std::printf("quarnd %s+%s\n", build_info::RELEASE_VERSION, build_info::BUILD_ID);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if ((a == "--root" || a == "--socket") && i + 1 < argc) {
      ::setenv(a == "--root" ? "QUARN_CONFIG_DIR" : "QUARN_SOCKET", argv[++i], 1);
    } else if (a != "--no-relay") {
      return usage_error(argv[i]);
    }
  }
  lifecycle::set_node_config_dir();
  int status = 0;
  if (auto r = lifecycle::serve(); !r) {
    std::fprintf(stderr, "quarnd: %s\n", r.error().c_str());
    status = 1;
  }
  // Connection, sweep and exit threads may still run: end without static destructors.
  std::fflush(nullptr);
  ::_exit(status);
}
