/*
 * Turns the text of a mapping into what running it needs: an address to bind, the opening frame of
 * a tunnel or file-map stream, and the pieces of a pulled file. At start-up the table is read, a
 * manager starts its enabled mappings, a hook on the node pool re-pushes their state when a node
 * changes, and the manager goes into a process-wide slot guarded by one mutex. Parsing and loading
 * failures come back as values, and start-up logs them. The last part is the signal that a
 * listener thread gives when it has ended.
 */
#include "hub/mapping/mapping.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "core/logging.h"
#include "core/stale_socket.h"
#include "core/store.h"
#include "proto/frame.h"
#include "proto/record.h"
#include "proto/utf8.h"
#include "proto/wire.h"

namespace mapping {
namespace {

constexpr std::string_view kAddrSyntax = "invalid socket address syntax";
constexpr std::string_view kLifecycleTarget = "quarn_hub::server::lifecycle";

std::mutex g_slot_mu;
std::shared_ptr<MappingManager> g_slot;  // guarded by g_slot_mu; filled once

// Digits only, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  // The length check bounds the value at 99999, so it cannot overflow; "70000" gets this far and
  // is refused by the range test. from_chars stops at the first non-digit, so "80x" is caught by
  // comparing the end pointer.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

BindAddr v4(in_addr ip, std::uint16_t port, std::string_view host) {
  BindAddr b;
  auto* sa = reinterpret_cast<sockaddr_in*>(&b.addr);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(port);
  sa->sin_addr = ip;
  b.len = sizeof(sockaddr_in);
  b.text = fmt::format("{}:{}", host, port);
  return b;
}

// Takes "[v6]:port" or "v4:port". An IPv6 address without brackets is refused: "::1" splits at its
// last colon into host ":" and port 1, and inet_pton rejects that host.
std::optional<BindAddr> parse_socket_addr(std::string_view s) {
  if (s.starts_with('[')) {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    std::string host(s.substr(1, close - 1));
    auto port = parse_port(s.substr(close + 2));
    in6_addr ip{};
    if (!port || ::inet_pton(AF_INET6, host.c_str(), &ip) != 1) return std::nullopt;
    BindAddr b;
    auto* sa = reinterpret_cast<sockaddr_in6*>(&b.addr);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(*port);
    sa->sin6_addr = ip;
    b.len = sizeof(sockaddr_in6);
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &ip, buf, sizeof buf);
    // The text is rebuilt from the parsed address, so "[0:0:0:0:0:0:0:1]:80" is reported as
    // "[::1]:80".
    b.text = fmt::format("[{}]:{}", buf, *port);
    return b;
  }
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(s.substr(0, colon));
  auto port = parse_port(s.substr(colon + 1));
  in_addr ip{};
  if (!port || ::inet_pton(AF_INET, host.c_str(), &ip) != 1) return std::nullopt;
  return v4(ip, *port, host);
}

// Builds a whole frame: a four-byte big-endian length, the tag, then the JSON. The length counts
// the tag but not itself: 300 bytes of JSON give n = 301, sent as 00 00 01 2D.
std::expected<std::vector<std::uint8_t>, std::string> descriptor(Tag tag, std::string_view name, std::string json) {
  // The test is >= because the tag takes one byte of the frame: MAX_FRAME - 1 bytes of JSON is the
  // most that fits.
  if (json.size() >= wire::MAX_FRAME) {
    return std::unexpected(fmt::format("serialize {} descriptor: {}", name, frame::kTooLarge));
  }
  std::vector<std::uint8_t> out;
  out.reserve(5 + json.size());
  const auto n = static_cast<std::uint32_t>(json.size() + 1);
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.push_back(static_cast<std::uint8_t>(tag));
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

}  // namespace

std::expected<std::filesystem::path, std::string> mapping_path() {
  auto root = store::quarn_root();
  if (!root) return std::unexpected(root.error());
  return *root / "mapping.json";
}

std::expected<std::vector<Mapping>, std::string> load(const std::filesystem::path& path) {
  auto text = store::read_file(path);
  if (!text) {
    // Only a missing file counts as an empty table. Any other read error must fail, or a later
    // save would overwrite mappings that were merely unreadable.
    if (text.error().kind == io_error::Kind::NotFound) return std::vector<Mapping>{};
    return std::unexpected(fmt::format("read mapping.json: {}", text.error().message));
  }
  auto table = record::decode<std::vector<Mapping>>(*text);
  if (!table) return std::unexpected(fmt::format("parse mapping.json: {}", table.error()));
  return std::move(*table);
}

std::expected<void, std::string> save(const std::filesystem::path& path, const std::vector<Mapping>& mappings) {
  return store::atomic_write_bytes(path, node_messages::mappings_pretty(mappings), 0600);
}

std::expected<BindAddr, std::string> resolve_tcp_bind(std::string_view text) {
  std::string_view t = utf8::trim(text);
  std::string_view digits = t.starts_with('+') ? t.substr(1) : t;
  if (auto port = parse_port(digits)) {
    in_addr lo{};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    return v4(lo, *port, "127.0.0.1");
  }
  if (auto addr = parse_socket_addr(t)) return std::move(*addr);
  return std::unexpected(fmt::format("invalid local bind {} (want a port or host:port): {}", t, kAddrSyntax));
}

UnixPathState clear_stale_socket(const std::string& path) {
  switch (stale_socket::clear_if_stale(path)) {
    case stale_socket::State::Missing: return UnixPathState::Missing;
    case stale_socket::State::Stale: return UnixPathState::Socket;
    case stale_socket::State::Live: return UnixPathState::Live;
    case stale_socket::State::Other: return UnixPathState::Other;
  }
  return UnixPathState::Other;
}

std::expected<std::vector<std::uint8_t>, std::string> build_tunnel_descriptor(std::string_view kind,
                                                                             std::string_view target,
                                                                             std::uint32_t level) {
  TunnelTarget t{std::string(kind), std::string(target), level};
  return descriptor(Tag::TunnelOpen, "TunnelOpen", record::to_json(t));
}

std::expected<std::vector<std::uint8_t>, std::string> build_filemap_descriptor(std::string_view remote,
                                                                              std::string_view mode,
                                                                              std::uint32_t level, bool subscribe) {
  FileMapOpen f{std::string(remote), std::string(mode), level, subscribe};
  return descriptor(Tag::FileMapOpen, "FileMapOpen", record::to_json(f));
}

// Blocks in read_frame until a reply, an error frame or a failed read. The caller gets the same
// nullopt for each kind of failure.
std::optional<PullChunk> read_pull_file_reply(stream::ByteReader& reader) {
  for (;;) {
    auto f = frame::read_frame(reader);
    if (!f || f->tag == Tag::Error) return std::nullopt;
    if (f->tag != Tag::PullFileReply) continue;
    // Must come before payload[4] is read and before data() is called, since taking a subspan past
    // the end of the body is undefined.
    if (f->payload.size() < wire::PULL_HEADER_BYTES) return std::nullopt;
    PullChunk c;
    c.last = f->payload[4] != 0;
    c.body = std::move(f->payload);
    return c;
  }
}

namespace {
// Below this a reply is copied onto the one before it: kept apart, each would hold a
// buffer and its bookkeeping, many times its bytes, for a node sending a byte at a time.
constexpr std::size_t kSmallReply = 64 * 1024;
}  // namespace

// Adds one reply to the version. Each stored chunk after the first starts with at least 64 KiB of
// data, so a full 512 MiB version holds at most 8192 chunks.
bool Generation::add(PullChunk chunk) {
  const std::size_t n = chunk.data().size();
  // Tested before anything changes, so a refused chunk leaves the version as it was. Reaching the
  // cap exactly is allowed.
  if (size_ + n > kGenerationCap) return false;
  size_ += n;
  // An empty reply succeeds but is not stored, so an empty file ends with size 0 and no pieces.
  if (n == 0) return true;
  if (n < kSmallReply && !chunks_.empty()) {
    auto& last = chunks_.back().body;
    const auto data = chunk.data();
    // Only the data is appended, without the reply's header, so data() of the earlier chunk still
    // covers one unbroken run. The append may move that buffer, which invalidates spans taken from
    // pieces() before.
    last.insert(last.end(), data.begin(), data.end());
    return true;
  }
  chunks_.push_back(std::move(chunk));
  return true;
}

// The spans point into chunks_ and own nothing: use them while this object lives and before the
// next add.
std::vector<std::span<const std::uint8_t>> Generation::pieces() const {
  std::vector<std::span<const std::uint8_t>> out;
  out.reserve(chunks_.size());
  for (const auto& c : chunks_) out.push_back(c.data());
  return out;
}

void install_manager(std::shared_ptr<MappingManager> manager) {
  std::lock_guard lock(g_slot_mu);
  if (!g_slot) g_slot = std::move(manager);
}

// Returns a copy of the pointer made under the lock, so the caller's manager stays alive after the
// lock is released.
std::shared_ptr<MappingManager> installed_manager() {
  std::lock_guard lock(g_slot_mu);
  return g_slot;
}

void start_up(const std::shared_ptr<NodePool>& pool) {
  auto path = mapping_path();
  auto manager = path ? MappingManager::load_from(*path, pool)
                      : std::expected<std::shared_ptr<MappingManager>, std::string>(std::unexpected(path.error()));
  if (!manager) {
    logging::warn(kLifecycleTarget, fmt::format("mapping store unavailable: {}", manager.error()));
    return;
  }
  (*manager)->rebind_all();
  // The manager owns the pool and the pool keeps this hook. A shared pointer captured here would
  // close a cycle, and neither would ever be freed.
  std::weak_ptr<MappingManager> weak = *manager;
  pool->set_node_change_hook(std::make_shared<const std::function<void(const std::string&)>>(
      [weak](const std::string& node_id) {
        if (auto m = weak.lock()) m->repush_node(node_id);
      }));
  // Comes last because the move empties *manager, which the steps above still use.
  install_manager(std::move(*manager));
}

}  // namespace mapping

void ListenerHandle::Finished::set() {
  {
    // done changes under the mutex so that a waiter cannot test it, miss the notification and then
    // sleep for its whole limit.
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
}

bool ListenerHandle::Finished::is_done() {
  std::lock_guard lock(mu);
  return done;
}

bool ListenerHandle::Finished::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu);
  // The predicate is tested before sleeping and after each wake-up, so a signal given earlier
  // returns at once and a spurious wake-up is not taken for the finish.
  return cv.wait_for(lock, limit, [&] { return done; });
}
