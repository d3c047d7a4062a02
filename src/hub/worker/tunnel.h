#pragma once
// Tunnel streams (kinds 0x01 TCP, 0x02 Unix socket) of allowlisted peers. The dispatcher
// starts this serving thread; it claims a tunnel slot, reads the TunnelOpen frame, checks
// the target's shape, the forward policy and the level, connects (a TCP name through a
// resolve bounded in time) and pumps bytes until both directions have ended. A rejected
// stream is closed with nothing sent and one warning.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/worker/forward_policy.h"
#include "hub/worker/context.h"
#include "p2p/quic_stream.h"

namespace tunnel {

inline constexpr auto kResolveWait = std::chrono::seconds(8);
inline constexpr auto kConnectTimeout = std::chrono::seconds(8);  // per address

// Serving-thread body; kind is the stream's kind byte (0x01 or 0x02).
void serve_tunnel_stream(BiStream stream, ConnFacts facts, std::shared_ptr<const ForwardPolicy> policy,
                         std::uint8_t kind);

// Whether target has the shape of the stream kind: "host:port" split at the last ':' with
// a non-empty host and a decimal port (one leading '+' allowed) for 0x01; a text starting
// with '/' for 0x02; nothing for any other kind.
bool target_shape_ok(std::uint8_t kind, std::string_view target);

struct SockAddr {
  sockaddr_storage addr{};
  socklen_t len = 0;
};
using Addrs = std::vector<SockAddr>;

// The addresses of "host:port" in the system resolver's order ("[v6]:port" and literal
// addresses used directly); none on failure or when nothing was found.
std::optional<Addrs> resolve_target(const std::string& target);

// An address target ("127.0.0.1:22", "[::1]:22", "::1:22") at once; any other, resolve_target
// on a detached thread "quarn-tunnel-resolve", waited for at most 8 s; none on failure, an
// empty answer or the time limit (the late answer is dropped).
std::optional<Addrs> resolve_target_bounded(const std::string& target);
// The same with the resolver and the wait given (tests).
std::optional<Addrs> resolve_target_bounded(const std::string& target, std::chrono::milliseconds wait,
                                            std::function<std::optional<Addrs>(const std::string&)> resolve);

// A blocking stream socket (close-on-exec, no option set) connected to the first address
// that accepts within timeout; none when no address did.
std::optional<int> connect_tcp(const Addrs& addrs, std::chrono::milliseconds timeout);

}  // namespace tunnel
