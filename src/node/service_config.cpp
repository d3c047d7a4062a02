#include "node/service_config.h"

#include <sys/stat.h>

#include <sodium.h>

#include <fmt/format.h>

#include "core/store.h"
#include "proto/codec.h"
#include "proto/utf8.h"
#include "proto/record.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileName = "quarnd.json";
constexpr std::string_view kKeyFileName = "quarnd.key";
constexpr std::string_view kLockFileName = "quarnd.json.lock";
constexpr mode_t kFileMode = 0600;
constexpr std::uint64_t kDefaultWindowMinutes = 30;

// The codec also reads records in array form, which this file does not allow.
using record::ObjectOnly;

// The file as read: every key optional, absent keys keep the defaults.
struct FileIn {
  std::optional<std::string> relay;
  bool insecure_relay = false;
  std::optional<std::string> node_key;
  std::optional<std::string> token;
  std::optional<std::string> account_email;
  bool forward_allow_any = false;
  std::vector<std::string> forward_allow;
  bool allow_any_file_map = false;
  std::vector<std::string> file_map_allow;
  std::uint32_t compression_level = 3;
  ObjectOnly<IdleTtlConfig> idle_ttl;
};

// The file as written: keys that are left out at their defaults are optional here.
struct FileOut {
  std::optional<std::string> relay;
  bool insecure_relay = false;
  std::optional<std::string> node_key;
  std::optional<std::string> token;
  std::optional<std::string> account_email;
  bool forward_allow_any = false;
  std::optional<std::vector<std::string>> forward_allow;
  bool allow_any_file_map = false;
  std::optional<std::vector<std::string>> file_map_allow;
  std::uint32_t compression_level = 3;
  std::optional<IdleTtlConfig> idle_ttl;
};

}  // namespace

template <>
struct record::Def<IdleTtlConfig> {
  static constexpr std::string_view name = "IdleTtlConfig";
  static constexpr std::size_t array_required = 2;  // never read as an array
  static constexpr auto fields = std::tuple{
      dflt("enabled", &IdleTtlConfig::enabled),
      dflt("windowMinutes", &IdleTtlConfig::window_minutes),
  };
};

template <>
struct record::Def<FileIn> {
  static constexpr std::string_view name = "ServiceConfig";
  static constexpr std::size_t array_required = 11;  // never read as an array
  static constexpr auto fields = std::tuple{
      opt("relay", &FileIn::relay),
      dflt("insecureRelay", &FileIn::insecure_relay),
      opt("nodeKey", &FileIn::node_key),
      opt("token", &FileIn::token),
      opt("accountEmail", &FileIn::account_email),
      dflt("forwardAllowAny", &FileIn::forward_allow_any),
      dflt("forwardAllow", &FileIn::forward_allow),
      dflt("allowAnyFileMap", &FileIn::allow_any_file_map),
      dflt("fileMapAllow", &FileIn::file_map_allow),
      dflt("compressionLevel", &FileIn::compression_level),
      dflt("idleTtl", &FileIn::idle_ttl),
  };
};

template <>
struct record::Def<FileOut> {
  static constexpr std::string_view name = "ServiceConfig";
  static constexpr std::size_t array_required = 11;  // never read as an array
  static constexpr auto fields = std::tuple{
      opt("relay", &FileOut::relay).omit(),
      dflt("insecureRelay", &FileOut::insecure_relay),
      opt("nodeKey", &FileOut::node_key).omit(),
      opt("token", &FileOut::token).omit(),
      opt("accountEmail", &FileOut::account_email).omit(),
      dflt("forwardAllowAny", &FileOut::forward_allow_any),
      opt("forwardAllow", &FileOut::forward_allow).omit(),
      dflt("allowAnyFileMap", &FileOut::allow_any_file_map),
      opt("fileMapAllow", &FileOut::file_map_allow).omit(),
      dflt("compressionLevel", &FileOut::compression_level),
      opt("idleTtl", &FileOut::idle_ttl).omit(),
  };
};

namespace {

std::optional<std::vector<std::string>> unless_empty(const std::vector<std::string>& v) {
  if (v.empty()) return std::nullopt;
  return v;
}

std::expected<fs::path, std::string> in_root(std::string_view name) {
  auto root = store::quarn_root();
  if (!root) return std::unexpected(root.error());
  return *root / name;
}

}  // namespace

std::expected<ServiceConfig, std::string> ServiceConfig::decode(std::string_view text) {
  json::Reader r(text);
  ObjectOnly<FileIn> in;
  if (!record::Codec<ObjectOnly<FileIn>>::read(r, in) || !r.end()) return std::unexpected(r.error_text());
  FileIn& f = in.value;
  return ServiceConfig{std::move(f.relay),         f.insecure_relay,        std::move(f.node_key),
                       std::move(f.token),         std::move(f.account_email), f.forward_allow_any,
                       std::move(f.forward_allow), f.allow_any_file_map,    std::move(f.file_map_allow),
                       f.compression_level,        f.idle_ttl.value};
}

std::string ServiceConfig::encode() const {
  const bool ttl_written = idle_ttl.enabled || idle_ttl.window_minutes != kDefaultWindowMinutes;
  FileOut out{relay,
              insecure_relay,
              node_key,
              token,
              account_email,
              forward_allow_any,
              unless_empty(forward_allow),
              allow_any_file_map,
              unless_empty(file_map_allow),
              compression_level,
              ttl_written ? std::optional(idle_ttl) : std::nullopt};
  std::string text = record::to_json(out, true);
  text.push_back('\n');
  return text;
}

std::expected<ServiceConfig, std::string> ServiceConfig::load() {
  auto path = in_root(kFileName);
  if (!path) return std::unexpected(path.error());
  auto text = store::read_file(*path);
  if (!text) {
    if (text.error().kind == io_error::Kind::NotFound) return ServiceConfig{};
    return std::unexpected(fmt::format("{}: {}", path->string(), text.error().message));
  }
  if (!utf8::valid(*text)) {
    return std::unexpected(fmt::format("{}: stream did not contain valid UTF-8", path->string()));
  }
  auto cfg = decode(*text);
  if (!cfg) return std::unexpected(fmt::format("{}: {}", path->string(), cfg.error()));
  if (cfg->compression_level < 1 || cfg->compression_level > 22) {
    return std::unexpected(fmt::format("quarnd.json compressionLevel {}: out of range 1..=22", cfg->compression_level));
  }
  return cfg;
}

std::expected<fs::path, std::string> ServiceConfig::save() const {
  auto path = in_root(kFileName);
  if (!path) return std::unexpected(path.error());
  if (auto w = store::atomic_write_bytes(*path, encode(), kFileMode); !w) return std::unexpected(w.error());
  return *path;
}

std::expected<ServiceConfig, std::string> ServiceConfig::edit(const Change& change) {
  auto lock_path = in_root(kLockFileName);
  if (!lock_path) return std::unexpected(lock_path.error());
  // Held across the read, the change and the rename: a writer that read the file before
  // another's save would otherwise put the older record back.
  auto lock = store::FileLock::acquire(*lock_path);
  if (!lock) return std::unexpected(lock.error());
  auto cfg = load();
  if (!cfg) return cfg;
  auto changed = change(*cfg);
  if (!changed) return std::unexpected(changed.error());
  if (*changed) {
    if (auto saved = cfg->save(); !saved) return std::unexpected(saved.error());
  }
  return cfg;
}

std::expected<void, std::string> ServiceConfig::forget_node_key() {
  auto edited = edit([](ServiceConfig& c) -> std::expected<bool, std::string> {
    if (!c.node_key) return false;
    c.node_key.reset();
    return true;
  });
  if (!edited) return std::unexpected(edited.error());
  return {};
}

std::expected<ServiceConfig::NodeKey, std::string> ServiceConfig::resolve_node_key() {
  auto key_path = in_root(kKeyFileName);
  if (!key_path) return std::unexpected(key_path.error());
  bool changed = false;
  if (node_key) {
    struct stat st;
    if (::stat(key_path->c_str(), &st) == 0) {
      // A key file always wins; the entry goes unread.
      node_key.reset();
      changed = true;
    } else {
      auto bytes = codec::base64_decode(utf8::trim(*node_key));
      if (!bytes) return std::unexpected(fmt::format("quarnd.json nodeKey: invalid base64: {}", bytes.error()));
      if (bytes->size() != 32) return std::unexpected(std::string("quarnd.json nodeKey: expected 32 key bytes"));
      auto w = store::atomic_write_bytes(*key_path, std::span<const std::uint8_t>(*bytes), kFileMode);
      sodium_memzero(bytes->data(), bytes->size());
      if (!w) return std::unexpected(w.error());
      node_key.reset();
      changed = true;
    }
  }
  auto key = identity::load_or_create_key(*key_path);
  if (!key) return std::unexpected(key.error());
  return NodeKey{std::move(*key), changed};
}
