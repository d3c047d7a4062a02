#pragma once
// The busy-link benchmark's world apart from its loads: the relay path held by blocking a
// daemon's UDP, the file pulled and pushed, and the small client whose round trips are timed.

#include <sched.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "core/scratch.h"
#include "overlay_fixture.h"
#include "proto/uuid.h"

namespace busy_link {

using namespace overlay_bench;
using nodes::Json;
namespace tags = nodes::tags;

inline constexpr std::size_t kMaxChunk = 256 * 1024;
inline constexpr auto kGap = 3ms;  // between two round trips: each starts from a quiet client
inline constexpr auto kNoHang = 30s;
inline constexpr const char* kEchoProgram = "stty raw -echo; echo ready; exec cat";

// The UDP ports of the sockets process `pid` holds.
inline std::vector<std::uint16_t> udp_ports_of(pid_t pid) {
  std::set<std::string> inodes;
  const auto fds = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
    const auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::uint16_t> ports;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::vector<std::string> f;
      for (std::string w; row >> w && f.size() < 10;) f.push_back(w);
      if (f.size() < 10 || !inodes.contains(f[9])) continue;
      ports.push_back(static_cast<std::uint16_t>(std::stoul(f[1].substr(f[1].rfind(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

// Drops every UDP datagram to or from the sockets of `pid` (input hook, so senders see no
// error), through an nftables table named after this process, removed on destruction.
class UdpBlock {
 public:
  explicit UdpBlock(pid_t pid) : table_(fmt::format("quarn_bench_{}", ::getpid())) {
    const auto ports = udp_ports_of(pid);
    if (ports.empty() || ::geteuid() != 0) return;
    std::string set;
    for (auto p : ports) set += fmt::format("{}{}", set.empty() ? "" : ", ", p);
    const auto rules = fmt::format(
        "table inet {0} {{\n chain in {{\n  type filter hook input priority -10; policy accept;\n"
        "  udp dport {{ {1} }} drop\n  udp sport {{ {1} }} drop\n }}\n}}\n",
        table_, set);
    FILE* nft = ::popen("nft -f - >/dev/null 2>&1", "w");
    if (!nft) return;
    std::fputs(rules.c_str(), nft);
    ok_ = ::pclose(nft) == 0;
  }
  ~UdpBlock() {
    if (ok_ && std::system(("nft delete table inet " + table_ + " >/dev/null 2>&1").c_str()) != 0) {
      std::fprintf(stderr, "busy_link_bench: nft table %s left behind\n", table_.c_str());
    }
  }
  UdpBlock(const UdpBlock&) = delete;
  UdpBlock& operator=(const UdpBlock&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string table_;
  bool ok_ = false;
};

// The file B serves: pattern() repeated, so every chunk can be checked.
inline std::filesystem::path pull_file(std::uint64_t bytes) {
  static const scratch::Dir dir;  // removed at exit
  const auto path = dir.path() / "big.bin";
  if (std::filesystem::exists(path)) return path;
  std::ofstream out(path, std::ios::binary);
  const auto& p = pattern();
  for (std::uint64_t at = 0; at < bytes;) {
    const auto n = std::min<std::uint64_t>(p.size(), bytes - at);
    out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(n));
    at += n;
  }
  return path;
}

inline bool holds_pattern(std::uint64_t offset, std::string_view data) {
  const auto& p = pattern();
  for (std::size_t done = 0; done < data.size();) {
    const std::size_t at = (offset + done) % p.size();
    const std::size_t len = std::min(data.size() - done, p.size() - at);
    if (std::memcmp(data.data() + done, p.data() + at, len) != 0) return false;
    done += len;
  }
  return true;
}

// A client of A past its Hello.
inline bool hello(BufferedClient& c) {
  return c.send(tags::Hello, R"({"id":1,"op":"hello","proto":4,"appPid":1,"compressionLevel":3})") &&
         c.wait(tags::HelloOk, "", 10s);
}

// A session `u` on `node` running `program`, spawned by a client past its Hello.
inline bool spawn_on(BufferedClient& c, const std::string& node, const uuid::Uuid& u, const std::string& program) {
  const auto session = uuid::to_string(u);
  Json spawn{{"id", 10}, {"op", "spawn"}, {"uuid", session}, {"kind", "term"}, {"cols", 200}, {"rows", 50},
             {"shell", "/bin/sh"}, {"execCmd", program}, {"nodeId", node}};
  return c.send(tags::Spawn, spawn.dump()) && c.wait(tags::Spawned, session, 15s);
}
inline void kill_on(BufferedClient& c, const std::string& node, const std::string& session) {
  c.send(tags::Kill, Json{{"id", 11}, {"op", "kill"}, {"uuid", session}, {"nodeId", node}}.dump());
  (void)c.wait(tags::Ack, "", 10s);
}

// The client that asks small things of B: `List` with B's nodeId, and keys typed into a
// session on B whose program echoes each byte.
class SmallClient {
 public:
  SmallClient(const std::filesystem::path& socket, std::string node) : c_(socket), node_(std::move(node)) {
    const auto u = uuid::new_v4();
    session_ = uuid::to_string(u);
    prefix_.assign(u.begin(), u.end());
    if (!hello(c_) || !spawn_on(c_, node_, u, kEchoProgram)) return;
    std::string seen;
    while (seen.find("ready") == std::string::npos) {
      auto f = c_.next(15s);
      if (!f) return;
      if (f->first == tags::PtyOutput && f->second.substr(0, 16) == prefix_) seen += f->second.substr(16);
    }
    while (c_.next(200ms)) {
      // The terminal settles.
    }
    ok_ = true;
  }
  ~SmallClient() {
    if (ok_) kill_on(c_, node_, session_);
  }
  bool ok() const { return ok_; }

  // Microseconds from the request until its reply; negative when none came.
  double list() {
    const std::uint32_t id = next_id_++;
    const auto t0 = Clock::now();
    c_.send(tags::List, Json{{"id", id}, {"op", "list"}, {"nodeId", node_}}.dump());
    return c_.wait(tags::ListReply, fmt::format("\"id\":{}", id), kNoHang) ? micros(Clock::now() - t0) : -1;
  }
  // Microseconds from the key until its echo; negative when none came.
  double key(char k) {
    const auto t0 = Clock::now();
    c_.send(tags::Input, prefix_ + k);
    while (auto f = c_.next(kNoHang)) {
      if (f->first == tags::PtyOutput && f->second.substr(0, 16) == prefix_ &&
          f->second.find(k, 16) != std::string_view::npos) {
        return micros(Clock::now() - t0);
      }
    }
    return -1;
  }

 private:
  BufferedClient c_;
  std::string node_, session_, prefix_;
  std::uint32_t next_id_ = 100000;  // ids of one width: "id":N never matches a longer one
  bool ok_ = false;
};

struct Probes {
  Spread list, key;
  std::size_t unanswered = 0;
};

// `n` round trips of each kind, interleaved with a short pause before each.
inline Probes probe(SmallClient& c, std::size_t n) {
  std::vector<double> list, key;
  Probes out;
  for (std::size_t i = 0; i < n && out.unanswered == 0; ++i) {
    std::this_thread::sleep_for(kGap);
    const double l = c.list();
    std::this_thread::sleep_for(kGap);
    const double k = c.key(static_cast<char>('a' + i % 26));
    for (auto [v, into] : {std::pair{l, &list}, std::pair{k, &key}}) {
      if (v < 0) ++out.unanswered;
      else into->push_back(v);
    }
  }
  out.list = Spread::of(std::move(list));
  out.key = Spread::of(std::move(key));
  return out;
}

// What a bulk transfer did while it ran.
}  // namespace busy_link
