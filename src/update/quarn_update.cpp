#include "update/quarn_update.h"

#include <cstdlib>

#include "build_info.h"
#include "core/host.h"
#include "proto/utf8.h"

namespace quarn_update {

std::string_view os_name() { return host::platform_name(); }

std::string_view current_version() { return build_info::RELEASE_VERSION; }

std::string manifest_url() {
  if (const char* v = std::getenv(kUrlVar); v != nullptr && utf8::valid(v)) {
    std::string_view trimmed = utf8::trim(v);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(kDefaultManifestUrl);
}

bool auto_update_from(std::optional<std::string_view> value) {
  if (!value) return true;
  std::string word(utf8::trim(*value));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return !(word == "0" || word == "no" || word == "off" || word == "false");
}

}  // namespace quarn_update
