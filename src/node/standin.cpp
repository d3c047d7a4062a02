#include "node/standin.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <sodium.h>

#include <fmt/format.h>

#include "core/utf8.h"

namespace standin {

namespace {
std::string_view trim(std::string_view s) {
  const auto ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}
}  // namespace

std::string default_relay_url() {
  if (const char* v = std::getenv("QUARN_RELAY_URL"); v && utf8::valid(v)) {
    if (auto t = trim(v); !t.empty()) return std::string(t);
  }
  return "https://relay.quarn.example";
}

void set_node_config_dir() {
  namespace fs = std::filesystem;
  fs::path dir;
  if (const char* v = std::getenv("QUARN_CONFIG_DIR"); v && *v) dir = v;
  else if (const char* h = std::getenv("HOME")) dir = fs::path(h) / ".quarn";
  else return;
  fs::path last;
  for (const auto& part : dir) {
    if (!part.empty()) last = part;
  }
  if (last != "node") dir /= "node";
  ::setenv("QUARN_CONFIG_DIR", dir.c_str(), 1);
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid length at {}", text.size() / 4 * 4));
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected(fmt::format("invalid symbol at {}", end ? end - text.data() : 0));
  }
  out.resize(len);
  return out;
}

std::expected<std::string, std::string> parse_relay_url(std::string_view text) {
  constexpr std::string_view scheme = "https://";
  if (!text.starts_with(scheme)) return std::unexpected(std::string("relay URL must start with https://"));
  std::string_view host = text.substr(scheme.size());
  if (host.ends_with('/')) host.remove_suffix(1);
  if (host.empty()) return std::unexpected(std::string("empty host"));
  return std::string(text);
}

void init_console(std::uint8_t) {}

void log_info(std::string_view target, std::string_view message) {
  std::fprintf(stderr, "INFO %.*s: %.*s\n", int(target.size()), target.data(), int(message.size()), message.data());
}

}  // namespace standin
