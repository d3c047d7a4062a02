// quarnd: the node daemon and its command-line client.

#include <cstdio>
#include <cstring>

#include "build_info.h"
#include "core/start_clock.h"

int main(int argc, char** argv) {
  start_clock::mark();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
      std::printf("quarnd %s+%s\n", build_info::RELEASE_VERSION, build_info::BUILD_ID);
      return 0;
    }
  }
  std::fprintf(stderr, "quarnd: not yet able to serve\n");
  return 1;
}
