/*
 * Initialises GnuTLS on the first call; concurrent first callers wait for it.
 */
#include "p2p/tls_library.h"

#include <gnutls/gnutls.h>

namespace tls_library {

int ready() {
  static const int rc = gnutls_global_init();
  return rc;
}

}  // namespace tls_library
