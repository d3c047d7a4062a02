#include "node/serve.h"

#include <cstdio>

namespace serve {

int start(const cli::ServeArgs&) {
  std::fputs("quarnd: not yet able to serve\n", stderr);
  return 1;
}

}  // namespace serve
