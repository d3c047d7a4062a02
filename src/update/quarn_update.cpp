/*
 * Answers what the updater asks about this build and its environment settings. The manifest
 * address comes from the environment or the built-in default, and checked_manifest_url passes it
 * through a scheme and loopback test before handing it out. No setting is cached, so a change
 * takes effect at the next call.
 */
#include "update/quarn_update.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <cstdlib>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include "build_info.h"
#include "core/host.h"
#include "proto/utf8.h"

namespace quarn_update {
namespace {

constexpr std::string_view kPlainHttp = "plain http is accepted only for a loopback host (use https)";

// Whether url starts with scheme, in any case.
bool scheme_is(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

// Whether the URL's host is "localhost", an address in 127.0.0.0/8 or ::1.
bool loopback_host(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // A URL that libcurl cannot parse counts as not loopback, so a plain http one is refused.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || raw == nullptr) return false;
  std::string host(raw);
  curl_free(raw);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (host == "localhost") return true;
  if (host == "[::1]") return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

std::string_view os_name() { return host::platform_name(); }

std::string_view current_version() { return build_info::RELEASE_VERSION; }

std::string manifest_url() {
  if (const char* v = std::getenv(kUrlVar); v != nullptr && utf8::valid(v)) {
    std::string_view trimmed = utf8::trim(v);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(kDefaultManifestUrl);
}

std::expected<std::string, std::string> checked_manifest_url() {
  std::string url = manifest_url();
  // Any "http:" is plain http: libcurl also takes "http:/host" for "http://host".
  if (!scheme_is(url, "http:") || loopback_host(url)) return url;
  return std::unexpected(fmt::format("{} {}: {}", kUrlVar, url, kPlainHttp));
}

std::string printable(std::string_view text) {
  return utf8::show_controls(text, [](std::string& out, std::uint32_t code) {
    if (code < 0x80) fmt::format_to(std::back_inserter(out), "\\x{:02x}", code);
    else fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code);
  });
}

bool auto_update_from(std::optional<std::string_view> value) {
  if (!value) return true;
  std::string word(utf8::trim(*value));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // An empty or unknown word leaves updates on; " OFF " is trimmed and folded to "off" and turns
  // them off.
  return !(word == "0" || word == "no" || word == "off" || word == "false");
}

}  // namespace quarn_update
