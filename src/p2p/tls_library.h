#pragma once
// GnuTLS's process-wide set-up (CPU features, the random generator, its ASN.1 trees), made
// before the first credential or session rather than when the library loads: quarnd skips
// the load-time one, whose code and data an idle daemon without a relay would keep resident.

namespace tls_library {

// Sets the library up once per process; 0, or the GnuTLS error of that one attempt to every
// caller. Thread-safe. Callers make it their first GnuTLS call.
int ready();

}  // namespace tls_library
