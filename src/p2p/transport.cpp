#include "p2p/transport.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace transport {

TransportSettings transport_config() {
  TransportSettings t;
  if (const char* v = std::getenv(kConnWindowVar); v != nullptr) {
    std::string_view text(v);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Anything but a plain count in range leaves the node's window alone.
    if (ec == std::errc() && end == text.data() + text.size() && n >= kMinConnWindow &&
        n <= t.connection_receive_window) {
      t.connection_receive_window = n;
    }
  }
  return t;
}

}  // namespace transport
