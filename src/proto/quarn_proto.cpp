/*
 * Resolves the default relay URL, reading the environment afresh on every call and checking the
 * text as UTF-8 before trimming it.
 */
#include "proto/quarn_proto.h"

#include <cstdlib>

#include "proto/utf8.h"

namespace quarn_proto {

std::string default_relay_url() {
  // An unusable variable counts as unset.
  if (const char* env = std::getenv("QUARN_RELAY_URL")) {
    std::string_view value(env);
    if (utf8::valid(value)) {
      std::string_view trimmed = utf8::trim(value);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::string(kDefaultRelayUrl);
}

}  // namespace quarn_proto
